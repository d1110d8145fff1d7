// SimProcess: runs vorn-nodesim as a child process for the duration of a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kelt::testing {

// Starts the simulator with the given options and waits (up to 30 s) for its "listening on"
// line; stops it with SIGTERM at the end. ok() tells whether it came up.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> options) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Not the test's terminal: the simulator takes commands on its standard input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> args{KELT_NODESIM};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(pipe_fds[0]);
            return;
        }
        out_ = pipe_fds[0];
        ok_ = WaitFor("listening on", std::chrono::seconds(30));
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& output() const { return output_; }
    // Reads what the simulator printed since, without waiting (its --verbose exchanges).
    const std::string& TakeOutput() {
        pollfd fd{out_, POLLIN, 0};
        while (out_ >= 0 && ::poll(&fd, 1, 0) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return output_;
    }

private:
    bool WaitFor(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return false;  // the simulator ended
            }
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool ok_ = false;
    std::string output_;
};

// A fresh folder for a simulator's socket, removed afterwards.
class SocketFolder {
public:
    SocketFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelt-sim-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~SocketFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;
    [[nodiscard]] std::string socket() const { return (path_ / "node.sock").string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kelt::testing
