// Worker processes on Windows: CreateProcess with the output on an anonymous pipe; the pipes
// are watched with PeekNamedPipe, since an anonymous pipe cannot be waited on.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>
#include <thread>

#include "cli/WorkerProcess.h"
#include "core/Codepage.h"

namespace kelt::cli {

namespace {

// On Windows wchar_t is 16 bits, so the UTF-16 code units copy across one to one.
std::wstring Wide(std::string_view utf8) {
    const std::u16string text = Utf16FromUtf8(utf8);
    return {text.begin(), text.end()};
}

// GetModuleFileNameW returns the buffer size when it truncates the path. The loop therefore
// doubles the buffer (260, 520, …) until the path fits with room left over.
std::wstring SelfPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// One argument quoted as the C run time's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // Arguments are joined by one space, and the first one gets none in front.
    if (!line.empty()) {
        line += L' ';
    }
    // An empty argument never takes this branch. It becomes "", so it still reaches the worker as
    // an argument.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are only counted here, because how many to write depends on what follows them.
    // For a\"b the quote gets 1 × 2 + 1 = 3 backslashes, giving "a\\\"b".
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

class Win32Worker final : public WorkerProcess {
public:
    Win32Worker(HANDLE process, HANDLE out) : process_(process), out_(out) {}
    // A worker still running is ended and waited for before its handles close, so no process
    // outlives its object.
    ~Win32Worker() override {
        if (process_ != nullptr) {
            Stop();
            (void)Wait();
        }
        CloseOut();
    }

    // Bytes waiting in the pipe; nothing once the writing end is closed and the pipe empty.
    [[nodiscard]] std::optional<DWORD> Available() const {
        DWORD available = 0;
        if (out_ == nullptr || !::PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
            return std::nullopt;
        }
        return available;
    }

    // The read asks for at most what PeekNamedPipe reported, so ReadFile returns at once instead
    // of waiting on an anonymous pipe. A broken pipe, seen by the peek or the read, closes the
    // output and ends the worker's reading.
    bool ReadLines(const std::function<void(const std::string&)>& take) override {
        const auto available = Available();
        if (!available) {
            CloseOut();
            return false;
        }
        if (*available == 0) {
            return true;  // nothing yet: a read would block
        }
        char chunk[4096];
        DWORD n = 0;
        if (!::ReadFile(out_, chunk, std::min<DWORD>(*available, sizeof chunk), &n, nullptr)) {
            CloseOut();
            return false;
        }
        TakeLines(pending_, chunk, n, take);
        return true;
    }

    // The worker's standard input is the parent's, so no command can be sent.
    bool Send(const std::string&) override { return false; }

    // This terminates the process with code 1 at most once. stopped_ makes Wait report no exit
    // code for a worker ended this way.
    void Stop() override {
        if (process_ != nullptr && !stopped_) {
            stopped_ = ::TerminateProcess(process_, 1) != 0;
        }
    }

    // The output is closed before the wait. A worker blocked on a full pipe then gets a broken
    // pipe instead of blocking forever.
    std::optional<int> Wait() override {
        CloseOut();
        if (process_ == nullptr) {
            return code_;
        }
        ::WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        if (!stopped_ && ::GetExitCodeProcess(process_, &code)) {
            code_ = static_cast<int>(code);
        }
        ::CloseHandle(process_);
        process_ = nullptr;
        return code_;
    }

    // WaitForWorkers watches only workers whose output handle is still open.
    [[nodiscard]] bool open() const { return out_ != nullptr; }

private:
    void CloseOut() {
        if (out_ != nullptr) {
            ::CloseHandle(out_);
            out_ = nullptr;
        }
    }

    HANDLE process_;
    HANDLE out_;
    bool stopped_ = false;
    std::string pending_;
    std::optional<int> code_;
};

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::Start(std::vector<std::string> args, bool own_group) {
    // Only the writing end is inherited. Workers are started from one thread, so no other
    // worker's writing end is open and inheritable at the same time.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return nullptr;
    }
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // The same path serves as the program to start and as the first word of the command line, so
    // the worker sees it as its own argv[0].
    const std::wstring self = SelfPath();
    std::wstring line;
    AppendQuoted(line, self);
    for (const std::string& arg : args) {
        AppendQuoted(line, Wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Standard input is inherited from the parent. Output and error share the one pipe, so their
    // lines interleave as written.
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (own_group ? CREATE_NEW_PROCESS_GROUP : 0);
    // The parent's writing end is closed right after this call, whether or not the start worked.
    // The pipe can then only break once the worker's copy closes, which is how ReadLines and
    // WaitForWorkers see the end.
    const BOOL started = ::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                          nullptr, nullptr, &startup, &info);
    ::CloseHandle(write_end);
    if (!started) {
        ::CloseHandle(read_end);
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    return std::make_unique<Win32Worker>(info.hProcess, read_end);
}

// The pipes are polled every 10 ms until the timeout. A worker counts as ready when bytes wait or
// its pipe has broken.
std::vector<std::size_t> WaitForWorkers(const std::vector<WorkerProcess*>& workers,
                                        std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<std::size_t> ready;
    for (;;) {
        bool any_open = false;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const auto* worker = static_cast<const Win32Worker*>(workers[i]);
            if (worker == nullptr || !worker->open()) {
                continue;
            }
            any_open = true;
            const auto available = worker->Available();
            if (!available || *available > 0) {
                ready.push_back(i);
            }
        }
        // The wait returns at once when no worker has an open pipe, and otherwise only on
        // readiness or the deadline.
        if (!ready.empty() || !any_open || std::chrono::steady_clock::now() >= until) {
            return ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kelt::cli
