// Worker processes on POSIX: posix_spawn with the output on a pipe, poll across the pipes, and the
// standard input on a pipe of its own for the commands a worker takes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "cli/WorkerProcess.h"

extern char** environ;

namespace kelt::cli {

namespace {

std::string SelfPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("kelt-cli") : self.string();
}

class PosixWorker final : public WorkerProcess {
public:
    PosixWorker(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
    ~PosixWorker() override {
        if (pid_ > 0) {
            Stop();
            (void)Wait();
        }
        CloseOut();
        CloseIn();
    }

    bool Send(const std::string& line) override {
        if (in_ < 0) {
            return false;
        }
        const std::string whole = line + "\n";
        // Small lines go into the pipe whole or not at all (PIPE_BUF), so a full pipe never
        // leaves half a command behind.
        if (whole.size() > PIPE_BUF) {
            return false;
        }
        ssize_t n = -1;
        do {
            n = ::write(in_, whole.data(), whole.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(whole.size());
    }

    bool ReadLines(const std::function<void(const std::string&)>& take) override {
        if (out_ < 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n > 0) {
            TakeLines(pending_, chunk, static_cast<std::size_t>(n), take);
            return true;
        }
        if (n < 0 && errno == EINTR) {
            return true;
        }
        CloseOut();
        return false;
    }

    void Stop() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
        }
    }

    std::optional<int> Wait() override {
        CloseOut();
        if (pid_ <= 0) {
            return code_;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status)) {
            code_ = WEXITSTATUS(status);
        }
        return code_;
    }

    [[nodiscard]] int out() const { return out_; }

private:
    void CloseOut() {
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }
    void CloseIn() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }

    pid_t pid_;
    int out_;
    int in_;  // the worker's standard input, non-blocking
    std::string pending_;
    std::optional<int> code_;
};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::Start(std::vector<std::string> args, bool own_group) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    int ins[2];
    if (::pipe2(ins, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    // The parent's end never blocks: a worker that does not read its commands holds nothing up.
    (void)::fcntl(ins[1], F_SETFL, O_NONBLOCK);
    args.insert(args.begin(), SelfPath());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ins[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing else of the parent's: a descriptor that another thread opened without
    // close-on-exec (libmosquitto's connection) would outlive the parent in its workers.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(ins[0]);
    if (spawned != 0) {
        ::close(fds[0]);
        ::close(ins[1]);
        return nullptr;
    }
    return std::make_unique<PosixWorker>(pid, fds[0], ins[1]);
}

std::vector<std::size_t> WaitForWorkers(const std::vector<WorkerProcess*>& workers,
                                        std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const auto* worker = static_cast<const PosixWorker*>(workers[i]);
        if (worker != nullptr && worker->out() >= 0) {
            fds.push_back({worker->out(), POLLIN, 0});
            owners.push_back(i);
        }
    }
    std::vector<std::size_t> ready;
    if (fds.empty()) {
        // Nothing to wait for: the time still passes, so that a caller's loop does not spin.
        ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return ready;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) > 0) {
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents != 0) {
                ready.push_back(owners[k]);
            }
        }
    }
    return ready;
}

}  // namespace kelt::cli
