// CliProcess: runs kelt-cli as a child process and collects its output and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelt::testing {

struct CliResult {
    int code = -1;  // exit status; -1 when it did not end normally
    std::string out;
    std::string err;
};

// A running kelt-cli with its standard output and error captured. The environment is the test
// process's own (settings folder, virtual devices). With `hold_output` its standard output
// starts full, so that kelt-cli stops at its first write there until Wait or OutputSoFar reads
// (what a pager that is not scrolled does); the filling is not part of the output collected.
class CliProcess {
public:
    explicit CliProcess(std::vector<std::string> args, bool hold_output = false) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            return;
        }
        if (hold_output) {
            (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
            const int size = ::fcntl(out[1], F_GETPIPE_SZ);
            const std::string filling(static_cast<std::size_t>(size > 0 ? size : 0), '.');
            if (::write(out[1], filling.data(), filling.size()) ==
                static_cast<ssize_t>(filling.size())) {
                held_ = filling.size();
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        args.insert(args.begin(), KELT_CLI);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~CliProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)Wait();
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void Signal(int signal) const { ::kill(pid_, signal); }

    // Reads until both outputs end, then collects the exit status.
    CliResult Wait() {
        while (out_ >= 0 || err_ >= 0) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0) {
                break;
            }
            Drain(fds[0], out_, result_.out);
            Drain(fds[1], err_, result_.err);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        result_.out.erase(0, std::exchange(held_, 0));
        return result_;
    }

    // What standard output holds so far (reads what is waiting, without blocking long).
    const std::string& OutputSoFar() {
        pollfd fd{out_, POLLIN, 0};
        if (out_ >= 0 && ::poll(&fd, 1, 100) > 0) {
            Drain(fd, out_, result_.out);
        }
        return result_.out;
    }

private:
    static void Drain(const pollfd& fd, int& handle, std::string& into) {
        if (handle < 0 || fd.revents == 0) {
            return;
        }
        char chunk[4096];
        const ssize_t n = ::read(handle, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
        } else {
            ::close(handle);
            handle = -1;
        }
    }

    pid_t pid_ = -1;
    std::size_t held_ = 0;  // bytes of filling at the start of the output
    int out_ = -1;
    int err_ = -1;
    CliResult result_;
};

inline CliResult RunCli(std::vector<std::string> args) {
    CliProcess process(std::move(args));
    return process.Wait();
}

}  // namespace kelt::testing
