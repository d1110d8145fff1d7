// Console on POSIX: signals, isatty, and UTF-8 throughout.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "cli/Console.h"
#include "core/DeviceMonitor.h"

namespace kelt::cli {

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) {
    g_stop.store(true);
}

}  // namespace

void CatchStopRequests() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return g_stop.load();
}

void DispatchUntilStopped(DeviceMonitor& monitor) {
    CatchStopRequests();
    // The stop signals are let through only while waiting, so none is missed between the
    // check and the wait.
    sigset_t stops;
    sigset_t waiting;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGINT);
    ::sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    ::sigdelset(&waiting, SIGINT);
    ::sigdelset(&waiting, SIGTERM);
    while (!g_stop.load()) {
        pollfd fd{monitor.NotifyFd(), POLLIN, 0};
        if (::ppoll(&fd, 1, nullptr, &waiting) > 0) {
            monitor.Dispatch();
        }
    }
}

bool OutputRedraws() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

std::string ConsoleText(std::string_view utf8, Stream) {
    return std::string(utf8);
}

}  // namespace kelt::cli
