// Worker processes of the rig commands: kelt-cli started again with a hidden sub-command, its
// standard output and error read back line by line over a pipe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kelt::cli {

// A started worker: its process and the reading end of its output.
struct WorkerHandle {
    pid_t pid = -1;
    int out = -1;
};

// Starts this program again with `args` (the sub-command first), standard output and error on a
// pipe. `own_group`: in a process group of its own, so the terminal's Ctrl-C reaches only the
// parent, which stops the worker itself. {-1, -1} when it could not be started.
[[nodiscard]] WorkerHandle SpawnWorker(std::vector<std::string> args, bool own_group = false);

// Reads what the worker wrote and hands on each whole line. True while the pipe stays open;
// false once it has ended (the caller then closes `out` and collects the process).
[[nodiscard]] bool ReadWorkerLines(int out, std::string& pending,
                                   const std::function<void(const std::string&)>& take);

}  // namespace kelt::cli
