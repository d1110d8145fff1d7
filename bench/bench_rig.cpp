// bench_rig: a rig upload with kelt-cli, eight simulated nodes in parallel beside one node, each
// node answering every request after 2 ms. The eight nodes come from one simulator process
// (vorn-nodesim --nodes 8), or with --separate from eight processes of one node each.
//
//   bench_rig [--records N] [--rounds N] [--separate]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datafile_generator.h"

// Declared so that posix_spawn hands each child this process's environment, including the
// XDG_CONFIG_HOME set before the simulators start and the KELT_VIRTUAL_FTDI set after them, which
// only the kelt-cli runs therefore see.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv[0] as a path, since posix_spawn does no PATH search, with standard output truncated
// into `output` and standard error left as this program's. It returns -1 when the spawn fails.
// `args` is taken by value because argv needs non-const char pointers into strings that stay alive
// until the call returns.
pid_t Spawn(std::vector<std::string> args, const char* output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns its exit code, or -1 when it did not exit normally, for
// example when killed by a signal.
int WaitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The simulator prints its "listening on" line once it serves the socket.
bool WaitListening(const fs::path& log) {
    // Polls every 20 ms for up to 30 s, reopening the log each time so that new output is seen.
    // Only the first line is checked, so "listening on" must be the first thing the simulator
    // prints.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        FILE* f = std::fopen(log.c_str(), "r");
        if (f != nullptr) {
            char line[512] = {};
            const bool ok = std::fgets(line, sizeof line, f) != nullptr &&
                            std::strstr(line, "listening on") != nullptr;
            std::fclose(f);
            if (ok) {
                return true;
            }
        }
        ::usleep(20000);
    }
    return false;
}

// Measures wall time from spawn to exit of one kelt-cli upload with steady_clock. A non-zero exit
// ends the whole program with status 1 after pointing at cli.log, which each call overwrites.
double Upload(const std::string& file, const std::string& ports, const fs::path& folder) {
    const auto start = Clock::now();
    const pid_t pid =
        Spawn({KELT_CLI, "upload", file, "--ports", ports}, (folder / "cli.log").c_str());
    const int code = WaitFor(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0) {
        std::fprintf(stderr, "bench_rig: kelt-cli failed (%d), see %s\n", code,
                     (folder / "cli.log").c_str());
        std::exit(1);
    }
    return seconds;
}

// Sorts a copy. With an even count it takes the upper of the two middle values, so four rounds
// give index 2.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int records = 400;
    int rounds = 3;
    bool separate = false;
    // Unknown arguments are ignored, and a value flag without a following argument is skipped.
    // atoi turns a non-number into 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--separate") == 0) {
            separate = true;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--records") == 0) {
            records = std::atoi(argv[++i]);
        } else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[++i]);
        }
    }
    linkcore::testing::Temp_Folder folder;
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    // Holds records 0 to `records`, which is why the report prints records + 1 per node. For
    // example, 400 gives 401 records.
    const std::string file = folder.Write(
        "fw.fud", linkcore::testing::Firmware_Text(static_cast<std::uint16_t>(records)));

    constexpr int kNodes = 8;
    std::vector<pid_t> sims;
    std::string devices;
    if (separate) {
        // Each one-node simulator is started and confirmed listening before the next one, so a
        // failure names the simulator that did not start.
        for (int i = 1; i <= kNodes; ++i) {
            const fs::path socket = folder.path() / ("node" + std::to_string(i) + ".sock");
            const fs::path log = folder.path() / ("sim" + std::to_string(i) + ".log");
            // The socket name nodeN.sock has to match the one the device list below gives for Node
            // N.
            sims.push_back(Spawn({KELT_NODESIM, "--no-udp", "--device", std::to_string(i), "--usb",
                                  socket.string(), "--fault", "delay,ms=2"},
                                 log.c_str()));
            if (!WaitListening(log)) {
                std::fprintf(stderr, "bench_rig: simulator %d did not start\n", i);
                return 1;
            }
        }
    } else {
        const fs::path log = folder.path() / "sim.log";
        // One process serves all eight nodes under the temp folder. The device list below expects
        // it to create node1.sock through node8.sock there.
        sims.push_back(Spawn({KELT_NODESIM, "--nodes", std::to_string(kNodes), "--no-udp", "--usb",
                              folder.path().string(), "--fault", "delay,ms=2"},
                             log.c_str()));
        if (!WaitListening(log)) {
            std::fprintf(stderr, "bench_rig: the simulator did not start\n");
            return 1;
        }
    }
    for (int i = 1; i <= kNodes; ++i) {
        const fs::path socket = folder.path() / ("node" + std::to_string(i) + ".sock");
        // Builds "Node 1=<folder>/node1.sock;Node 2=<folder>/node2.sock;…". The leading ";" is
        // left out only for the first entry.
        devices += (i > 1 ? ";" : "") + ("Node " + std::to_string(i)) + "=" + socket.string();
    }
    ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);

    std::vector<double> one;
    std::vector<double> eight;
    for (int round = 0; round < rounds; ++round) {
        // One-node and eight-node uploads alternate within each round, so changes in machine load
        // during the run fall on both series alike.
        one.push_back(Upload(file, "1", folder.path()));
        eight.push_back(Upload(file, "1,2,3,4,5,6,7,8", folder.path()));
    }
    // The simulators are stopped and reaped before the figures are printed.
    for (const pid_t pid : sims) {
        ::kill(pid, SIGTERM);
        (void)WaitFor(pid);
    }
    const double t1 = Median(one);
    const double t8 = Median(eight);
    std::printf("cores: %ld, %d records per node, every reply after 2 ms, median of %d rounds\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), records + 1, rounds);
    std::printf("simulator: %s\n", separate ? "eight processes of one node"
                                            : "one process of eight nodes (--nodes 8)");
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("load average of the machine: %.1f\n", load[0]);
    std::printf("rounds (one / eight):");
    for (std::size_t i = 0; i < one.size(); ++i) {
        std::printf(" %.2f/%.2f", one[i], eight[i]);
    }
    std::printf("\none node:    %.2f s\n", t1);
    std::printf("eight nodes: %.2f s\n", t8);
    // The goal compares the median eight-node time with the median one-node time. For example, 2.6
    // s against 2.0 s gives 1.30, which is met.
    std::printf("ratio:       %.2f (goal: at most 1.3: %s)\n", t8 / t1,
                t8 / t1 <= 1.3 ? "met" : "missed");
    return 0;
}
