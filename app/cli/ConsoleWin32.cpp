// Console on Windows: the console's control events, its virtual-terminal mode and code page.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <atomic>
#include <cstdlib>

#include "cli/Console.h"
#include "core/Codepage.h"
#include "core/DeviceMonitor.h"

namespace kelt::cli {

namespace {

// Set by the console handler thread and read by the loops through StopRequested, hence atomic.
std::atomic<bool> g_stop{false};

// Returning TRUE marks the event handled, so the default handler does not end the process; FALSE
// for any other event passes it on to the next handler.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_stop.store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The system ends the process when this returns: give the loop time to finish its
            // step (a row written whole, workers stopped).
            g_stop.store(true);
            ::Sleep(2000);
            return TRUE;
        default:
            return FALSE;
    }
}

// GetConsoleMode fails on a handle that is a file or pipe, so this tells a real console from
// redirected output.
bool IsConsole(Stream stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(
               ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
               &mode) != 0;
}

// wchar_t is 16 bits on Windows, so the UTF-16 code units are copied across one by one without
// change.
std::wstring WideFromUtf8(std::string_view utf8) {
    const std::u16string text = Utf16FromUtf8(utf8);
    return {text.begin(), text.end()};
}

std::string Utf8FromWide(const wchar_t* text) {
    const std::wstring_view view(text);
    return Utf8FromUtf16(std::u16string(view.begin(), view.end()));
}

}  // namespace

void CatchStopRequests() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() {
    return g_stop.load();
}

// Windows has no port monitor with a descriptor to wait on yet: its events are taken in turn.
void DispatchUntilStopped(DeviceMonitor& monitor) {
    // No waitable handle is used here, so a stop is noticed within about 200 ms plus one Dispatch
    // call.
    CatchStopRequests();
    while (!g_stop.load()) {
        monitor.Dispatch();
        ::Sleep(200);
    }
}

bool OutputRedraws() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(out, &mode)) {
        return false;
    }
    // If the mode is already on, nothing is changed; otherwise the console is asked to switch it
    // on, and a console that refuses leaves progress as plain lines.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // When the system's own split of the command line gives a different count than argc, the
    // narrow argv is used instead, converted from the system code page.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) {
            ::LocalFree(wide);
        }
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) {
            args.push_back(Utf8FromSystemCp(argv[i]));
        }
        return args;
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(Utf8FromWide(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

std::string ConsoleText(std::string_view utf8, Stream stream) {
    // A redirected stream gets the ANSI code page, so a file or pipe holds what other Windows
    // programs expect.
    const UINT page = IsConsole(stream) ? ::GetConsoleOutputCP() : ::GetACP();
    if (page == CP_UTF8) {
        return std::string(utf8);
    }
    const std::wstring wide = WideFromUtf8(utf8);
    // An empty text, or one that yields no UTF-16, gives an empty result and skips the conversion
    // calls.
    if (wide.empty()) {
        return {};
    }
    // The first call only measures; characters the code page lacks come out as its default
    // character.
    const int size = ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    // A failed measurement (size 0 or less) gives an empty string, and the second call then writes
    // nothing.
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
    return text;
}

}  // namespace kelt::cli
