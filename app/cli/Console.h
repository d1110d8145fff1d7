// Console: what kelt-cli needs of the terminal it runs in, one source file per platform: the
// stop request (Ctrl-C), whether progress may redraw lines, the command line, and its one output
// path: texts in the console's encoding, JSON as UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelt {
class DeviceMonitor;
}

namespace kelt::cli {

// From now on Ctrl-C (and SIGTERM; on Windows the console's break and close events) sets the
// stop request instead of ending the program, so that a loop ends between two steps.
void CatchStopRequests();
[[nodiscard]] bool StopRequested();

// Hands the monitor's events on as they come until a stop request (Ctrl-C).
void DispatchUntilStopped(DeviceMonitor& monitor);

// Whether standard output is a terminal that takes cursor control sequences (on a Windows
// console: its virtual-terminal mode, switched on here where the console has it). Otherwise
// progress is written as plain lines.
[[nodiscard]] bool OutputRedraws();

// The program's arguments as UTF-8 (on Windows read again as UTF-16 from the system).
[[nodiscard]] std::vector<std::string> Utf8Arguments(int argc, char** argv);

enum class Stream { Out, Err };

// A UTF-8 text as the console of `stream` shows it: unchanged where the console takes UTF-8 (and
// on POSIX), else in the console's code page, or the ANSI code page when that stream goes to a
// file or pipe.
[[nodiscard]] std::string ConsoleText(std::string_view utf8, Stream stream = Stream::Out);

// The compiler checks the arguments against the format (MinGW's C++ formats as glibc does).
#if defined(__MINGW32__)
#define KELT_PRINTF(at, from) __attribute__((format(gnu_printf, at, from)))
#elif defined(__GNUC__)
#define KELT_PRINTF(at, from) __attribute__((format(printf, at, from)))
#else
#define KELT_PRINTF(at, from)
#endif

// Every text kelt-cli prints goes through these: printf's formatting of UTF-8 texts, then
// ConsoleText of standard output (Out) or standard error (Err).
void Out(const char* format, ...) KELT_PRINTF(1, 2);
void Err(const char* format, ...) KELT_PRINTF(1, 2);
// Bytes that stay UTF-8 whatever the console: JSON, and a worker's lines to its parent.
void OutUtf8(const char* format, ...) KELT_PRINTF(1, 2);

}  // namespace kelt::cli
