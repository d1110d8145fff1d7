// ProcessCpu: the CPU time a process has used so far (user and system), for the CPU benchmarks:
// this process's own, or another's from /proc (Linux), with its memory and its children.
#pragma once

#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelt::bench {

struct CpuUse {
    clock_t ticks = 0;  // in clock ticks, sysconf(_SC_CLK_TCK) a second

    [[nodiscard]] double Seconds() const {
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    CpuUse operator-(const CpuUse& earlier) const { return CpuUse{ticks - earlier.ticks}; }
};

inline CpuUse ProcessCpu() {
    tms now{};
    (void)::times(&now);
    return CpuUse{now.tms_utime + now.tms_stime};
}

// The fields of /proc/PID/stat after the command's name (which may hold spaces and brackets):
// [0] is the state, [1] the parent's id, [11] utime, [12] stime. Empty when the process is gone.
inline std::vector<std::string> ProcStatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return {};
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// Another process's CPU time (its own threads, not its children); nothing once it is gone.
inline std::optional<CpuUse> ProcessCpu(pid_t pid) {
    const std::vector<std::string> f = ProcStatFields(pid);
    if (f.size() < 13) {
        return std::nullopt;
    }
    return CpuUse{static_cast<clock_t>(std::strtoll(f[11].c_str(), nullptr, 10) +
                                       std::strtoll(f[12].c_str(), nullptr, 10))};
}

// The processes whose parent is `pid` now.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t child = static_cast<pid_t>(std::atoi(name.c_str()));
        const std::vector<std::string> f = ProcStatFields(child);
        if (f.size() > 1 && std::atoi(f[1].c_str()) == pid) {
            children.push_back(child);
        }
    }
    return children;
}

// A line "Name:   N kB" of /proc/PID/status (VmRSS, VmHWM) or /proc/PID/smaps_rollup (Pss), in
// kB; 0 when absent.
inline long ProcKiB(pid_t pid, const char* file, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

}  // namespace kelt::bench
