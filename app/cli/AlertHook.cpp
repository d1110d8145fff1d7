// AlertHook: the --on-alert program's runs, one at a time, from the hook's own thread.
#include "cli/AlertHook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/CliSupport.h"
#include "readings/ReadingsCsvWriter.h"

extern char** environ;

namespace kelt::cli {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// True only for a regular file that the process may execute. access checks with the real user and
// group ids, and stat follows symlinks, so a link to an executable passes.
bool Executable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The counts 11 and 10 are the prefixes' lengths. Inherited variables with these prefixes are left
// out, so the values EnvironmentOf adds are the only ones of their names that the program sees.
bool OwnVariable(const char* entry) {
    return std::strncmp(entry, "KELT_ALERT_", 11) == 0 ||
           std::strncmp(entry, "KELT_NODE_", 10) == 0;
}

// "400217 (Greenhouse 1)", "400217", or the node's key when it has no serial.
std::string NodeText(const ActiveAlert& alert) {
    const std::string who = alert.serial.empty() ? alert.node : alert.serial;
    return alert.label.empty() ? who : who + " (" + alert.label + ")";
}

// "10", "1.5"
std::string SecondsText(std::chrono::milliseconds time) {
    std::ostringstream text;
    // The classic locale keeps the decimal point a "." whatever global locale is set. With the
    // stream's default precision, 1500 ms prints as "1.5" and 10000 ms as "10".
    text.imbue(std::locale::classic());
    text << static_cast<double>(time.count()) / 1000.0;
    return text.str();
}

}  // namespace

AlertHook::AlertHook(std::string program, std::chrono::milliseconds timeout, Report report)
    : program_(std::move(program)), timeout_(timeout), report_(std::move(report)) {
    // The environment is copied now: the hook's thread never reads it while another thread
    // might change it.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!OwnVariable(*entry)) {
            environment_.emplace_back(*entry);
        }
    }
    // The thread starts last, after the environment copy is complete, because Loop and RunOne read
    // environment_ without the mutex.
    thread_ = std::thread([this] { Loop(); });
}

AlertHook::~AlertHook() {
    {
        const std::lock_guard lock(mutex_);
        // stop_ is set under the mutex so that Loop's wait cannot miss it between testing its
        // predicate and sleeping. join then waits for any run under way, which its time-out and
        // the kill grace bound.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void AlertHook::Add(const AlertChange& change) {
    bool dropped = false;
    {
        const std::lock_guard lock(mutex_);
        // At the cap the oldest change gives way: with 256 waiting, a 257th pops the front and the
        // queue stays at 256.
        if (queue_.size() >= kMaxQueued) {
            queue_.pop_front();
            dropped = true;
        }
        queue_.push_back(change);
    }
    wake_.notify_one();
    // The report is made after the mutex is released, so a slow report never holds up the hook's
    // thread taking its next change.
    if (dropped) {
        report_("alert hook: " + std::to_string(kMaxQueued) +
                " runs waiting; the oldest is dropped");
    }
}

std::string AlertHook::Find(const std::string& program) {
    if (program.empty()) {
        throw UsageError("--on-alert needs a program");
    }
    // A name holding a "/" is used as given, relative to the working directory if it is relative,
    // and is never looked up in PATH.
    if (program.find('/') != std::string::npos) {
        if (!Executable(program)) {
            throw UsageError("--on-alert: " + program + " is not an executable file");
        }
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Each colon-separated entry is tried in order, and an empty one means the working directory.
    // With PATH "/usr/local/bin::/bin" the candidates are /usr/local/bin/x, ./x and /bin/x. The
    // bound start <= size lets a trailing colon yield its empty entry before the loop ends.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (Executable(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    throw UsageError("--on-alert: no program " + program + " in PATH");
}

std::vector<std::string> AlertHook::EnvironmentOf(const AlertChange& change) {
    const ActiveAlert& a = change.alert;
    // These are built fresh for each change and appended after the saved environment. Firmware
    // alerts get an empty unit.
    return {"KELT_ALERT_STATE=" + std::string(NameOf(change.state)),
            "KELT_ALERT_RULE=" + a.rule,
            "KELT_ALERT_TEXT=" + a.text,
            "KELT_ALERT_SEVERITY=" + std::string(NameOf(a.severity)),
            "KELT_ALERT_VALUE=" + a.ValueText(false),
            "KELT_ALERT_UNIT=" + std::string(a.kind == AlertKind::Firmware ? "" : a.Unit()),
            "KELT_ALERT_LIMIT=" + a.LimitText(false),
            "KELT_ALERT_TIME=" + IsoTimestampOf(change.time, false),
            "KELT_NODE_SERIAL=" + a.serial,
            "KELT_NODE_LABEL=" + a.label};
}

std::string AlertHook::JsonOf(const AlertChange& change) {
    const ActiveAlert& a = change.alert;
    // The log event's detail (rule, text, value, limit, severity, channel), and more.
    json object = json::parse(DetailJsonOf(change));
    // The fields below are added to the detail object, or overwrite any of the same name.
    object["state"] = NameOf(change.state);
    object["kind"] = NameOf(a.kind);
    object["unit"] = a.kind == AlertKind::Firmware ? "" : std::string(a.Unit());
    object["time"] = IsoTimestampOf(change.time, false);
    object["since"] = IsoTimestampOf(a.since, false);
    object["serial"] = a.serial;
    object["label"] = a.label;
    // Compact output on one line, ended by a newline. The replace handler puts U+FFFD in place of
    // invalid UTF-8 in strings instead of throwing.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void AlertHook::Loop() {
    // Signals go to the writer's thread (its stop requests); the runs' children get their own
    // mask and defaults.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // After a wake, stop_ is checked before the queue, so once stopping no waiting change is
        // run, however many remain.
        if (stop_) {
            break;
        }
        // The change is moved out and the mutex is released for the whole run, so Add never waits
        // on a program.
        const AlertChange change = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        RunOne(change);
        lock.lock();
    }
    // Whatever was still queued at stop is dropped and only counted: one gives "1 run not made",
    // three give "3 runs not made".
    if (!queue_.empty()) {
        report_("alert hook: stopping; " + std::to_string(queue_.size()) + " run" +
                (queue_.size() == 1 ? "" : "s") + " not made");
    }
}

void AlertHook::RunOne(const AlertChange& change) {
    const std::string who = NodeText(change.alert) + ": alert hook for " + change.alert.rule + " " +
                            NameOf(change.state);
    // Each run gets its own copy of the saved environment plus the change's variables. envp points
    // into these strings, so they must outlive posix_spawn.
    std::vector<std::string> environment = environment_;
    for (std::string& entry : EnvironmentOf(change)) {
        environment.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = program_;
    // argv needs non-const char*, so the path is copied. It is the program's only argument,
    // argv[0].
    char* argv[] = {program.data(), nullptr};

    int in[2];
    // O_CLOEXEC keeps both ends out of the child except as the duplicate on standard input, which
    // dup2 makes without the flag. The write end must not reach the child, or the child would
    // never see end of input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        report_(who + ": not started: " + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing of the writer's (worker pipes, the log) is left open in the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals stay ignored across exec: SIGPIPE, which the writer ignores, and those a
    // service manager or nohup may have ignored.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    // A spawned child inherits the calling thread's mask, which here has every signal blocked by
    // Loop, so the mask is emptied. setpgroup 0 makes the child leader of a new group whose id is
    // its pid, the group that kill(-pid) below targets.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // The parent's read end was closed at once, so that when the program ends or closes its input,
    // writes fail instead of filling the pipe.
    if (spawned != 0) {
        ::close(in[1]);
        report_(who + ": not started: " + std::strerror(spawned));
        return;
    }

    // The JSON goes in as the program takes it; a program that does not read it is no fault.
    const std::string input = JsonOf(change);
    std::size_t written = 0;
    int pipe_in = in[1];
    (void)::fcntl(pipe_in, F_SETFL, O_NONBLOCK);
    // Non-blocking writes keep the loop turning, and the time-out checked, while the program
    // leaves its input unread.
    const auto started = Steady::now();
    std::optional<Steady::time_point> termed;
    bool killed = false;
    int status = 0;
    while (true) {
        // The loop ends when the child is reaped or waitpid fails for a reason other than an
        // interrupt. status is filled in only in the first case.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (pipe_in >= 0) {
            const ssize_t n = ::write(pipe_in, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // The pipe is closed once everything is written, which gives the program end of input.
            // It is also closed on any error other than EAGAIN or EINTR, such as EPIPE when the
            // program has closed its end.
            if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(pipe_in);
                pipe_in = -1;
            }
        }
        const auto now = Steady::now();
        // With a 10 s time-out the group gets SIGTERM at about 10 s and, if it is still running,
        // SIGKILL kKillGrace later, at about 12 s. The checks come roughly every 20 ms.
        if (!termed && now - started >= timeout_) {
            ::kill(-pid, SIGTERM);
            termed = now;
        } else if (termed && !killed && now - *termed >= kKillGrace) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        // Only a pending write is waited on. Otherwise the count is 0, and poll just sleeps 20 ms
        // without looking at the pollfd.
        pollfd wait{pipe_in, POLLOUT, 0};
        (void)::poll(&wait, pipe_in >= 0 && written < input.size() ? 1 : 0, 20);
    }
    // A program that ended before reading all its input leaves the pipe open here.
    if (pipe_in >= 0) {
        ::close(pipe_in);
    }
    // Any run that got SIGTERM is reported as killed, even if it then exited on its own.
    if (termed) {
        report_(who + ": killed after " + SecondsText(timeout_) + " s" +
                (killed ? " (did not end on SIGTERM)" : ""));
    } else if (WIFEXITED(status)) {
        report_(who + ": exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        report_(who + ": ended by signal " + std::to_string(WTERMSIG(status)));
    }
}

}  // namespace kelt::cli
