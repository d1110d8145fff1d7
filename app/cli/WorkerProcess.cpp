// Worker processes of the rig commands: starting them and reading their lines.
#include "cli/WorkerProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace kelt::cli {

namespace {

std::string SelfPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("kelt-cli") : self.string();
}

}  // namespace

WorkerHandle SpawnWorker(std::vector<std::string> args, bool own_group) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    args.insert(args.begin(), SelfPath());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    WorkerHandle worker;
    const int spawned = ::posix_spawn(&worker.pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return {};
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    worker.out = fds[0];
    return worker;
}

bool ReadWorkerLines(int out, std::string& pending,
                     const std::function<void(const std::string&)>& take) {
    char chunk[4096];
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            take(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return true;
    }
    return n < 0 && errno == EINTR;
}

}  // namespace kelt::cli
