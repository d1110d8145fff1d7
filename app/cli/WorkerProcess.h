// Worker processes of the rig commands: kelt-cli started again with a hidden sub-command, its
// standard output and error read back line by line over a pipe. One interface, one source file
// per platform (fork-free spawning and poll on POSIX, CreateProcess and named pipes on Windows).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelt::cli {

class WorkerProcess {
public:
    // Starts this program again with `args` (the sub-command first), standard output and error
    // on one pipe. `own_group`: apart from the terminal's Ctrl-C, so that only the parent gets
    // it and stops the worker itself. Null when it could not be started.
    [[nodiscard]] static std::unique_ptr<WorkerProcess> Start(std::vector<std::string> args,
                                                              bool own_group = false);

    // Stops a worker that still runs and collects it.
    virtual ~WorkerProcess() = default;

    // Reads what the worker wrote and hands on each whole line. True while its output stays
    // open; false once it has ended.
    [[nodiscard]] virtual bool ReadLines(const std::function<void(const std::string&)>& take) = 0;
    // Writes `line` and a line end to the worker's standard input, without waiting: false when
    // the pipe is full or closed (the worker is gone or not reading). Only POSIX workers have
    // their standard input on a pipe; on Windows it is the parent's, and nothing is sent.
    [[nodiscard]] virtual bool Send(const std::string& line) = 0;
    // Asks the worker to end (SIGTERM; on Windows the process is ended) without waiting.
    virtual void Stop() = 0;
    // Waits for the worker's end: its exit code, nothing when a signal or Stop ended it.
    [[nodiscard]] virtual std::optional<int> Wait() = 0;

protected:
    WorkerProcess() = default;
};

// Waits up to `timeout` until one of `workers` (null entries are skipped) has output to read or
// has ended; the indices of those that have.
[[nodiscard]] std::vector<std::size_t> WaitForWorkers(const std::vector<WorkerProcess*>& workers,
                                                      std::chrono::milliseconds timeout);

// Splits what came in into whole lines, handing each on; the rest stays in `pending`.
void TakeLines(std::string& pending, const char* data, std::size_t size,
               const std::function<void(const std::string&)>& take);

}  // namespace kelt::cli
