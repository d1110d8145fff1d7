// Runs vorn-nodesim as a child process for tests: its output lines, signals and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

// Owns one child process with the read ends of its stdout and stderr pipes and, if asked, the
// write end of its stdin. Output is collected into stdout_ and stderr_ as Pull reads it, so Line,
// Stdout and Stderr draw on the same buffers. Copying is deleted because the destructor closes
// these descriptors and reaps the child.
class ProgramRun {
public:
    // Its standard input is /dev/null, or with `with_input` a pipe that Input() writes to.
    ProgramRun(const std::string& program, const std::vector<std::string>& args,
               bool with_input = false) {
        int out[2];
        int err[2];
        int in[2] = {-1, -1};
        // Every pipe is made with O_CLOEXEC so that its ends are closed in the executed program;
        // dup2 onto 0, 1 and 2 clears that flag for the copies the child keeps.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        if (with_input && ::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        // argv[0] is the program path, then the arguments, then the null pointer execv requires;
        // the char pointers point into `all`, which lives until the constructor returns.
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        // Child side: if execv fails, _exit(127) ends the copy without running the test process's
        // destructors or atexit handlers.
        if (pid_ == 0) {
            const int input = with_input ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(input, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its write ends just above, so once the child's copies close, read
        // returns 0 and Pull stops.
        out_ = out[0];
        err_ = err[0];
        if (with_input) {
            ::close(in[0]);
            in_ = in[1];
        }
    }
    ~ProgramRun() {
        // A child that Wait has not reaped is killed and reaped here, so a test that fails early
        // leaves no running process or zombie behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        CloseInput();
        if (out_ >= 0) {
            ::close(out_);
        }
        if (err_ >= 0) {
            ::close(err_);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The next line of standard output, or nullopt if none came within `wait`.
    std::optional<std::string> Line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            // Complete lines are taken from the buffered stdout_ first, so several lines that
            // arrive in one read come back one per call, without the newline.
            if (const auto nl = stdout_.find('\n'); nl != std::string::npos) {
                std::string line = stdout_.substr(0, nl);
                stdout_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Each pass waits only for the time left before the shared deadline; a time-out or end
            // of file returns nullopt and leaves any partial line in stdout_.
            if (left.count() <= 0 || !Pull(out_, stdout_, left)) {
                return std::nullopt;
            }
        }
    }
    // Writes to its standard input (made with `with_input`); CloseInput ends it.
    void Input(const std::string& text) const {
        // The result of write is ignored, so a short or failed write goes unreported.
        [[maybe_unused]] const auto n = ::write(in_, text.data(), text.size());
    }
    void CloseInput() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    void Signal(int sig) const { ::kill(pid_, sig); }
    // Waits for the exit; the exit status, or -signal when killed; nullopt on time-out.
    std::optional<int> Wait(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!status_) {
            int st = 0;
            // Polls with WNOHANG every 10 ms so that the deadline can end the wait. A child killed
            // by SIGKILL gives -9.
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // Everything written so far to standard output (unread part) and standard error.
    std::string Stdout() {
        // Drains without blocking and stops at the first poll that finds nothing ready, so output
        // the child has not written yet is not included.
        while (Pull(out_, stdout_, std::chrono::milliseconds(0))) {
        }
        return stdout_;
    }
    std::string Stderr(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        // With a nonzero `wait`, the loop ends only once a whole `wait` passes with no new data,
        // or at end of file.
        while (Pull(err_, stderr_, wait)) {
        }
        return stderr_;
    }

private:
    static bool Pull(int fd, std::string& into, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        // A negative descriptor, a poll time-out or a poll error returns false, and so does end of
        // file or a read error below. Each call reads at most 4096 bytes.
        if (fd < 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // These stay -1 if the constructor returns before the fork.
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int in_ = -1;
    std::string stdout_;
    std::string stderr_;
    // Set once by Wait. Its presence tells the destructor that the child is already reaped.
    std::optional<int> status_;
};

}  // namespace simtest
