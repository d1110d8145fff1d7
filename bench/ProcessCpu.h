// ProcessCpu: the CPU time this process has used so far (user and system), for the CPU benchmarks.
#pragma once

#include <sys/times.h>
#include <unistd.h>

#include <ctime>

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

}  // namespace kelt::bench
