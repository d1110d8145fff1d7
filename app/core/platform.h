// Platform interfaces of the program core: message boxes, the clock, web links, program exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelt {

// ---- Message boxes ---------------------------------------------------------------------------

enum class Icon : std::uint8_t { None, Critical, Exclamation, Information, Question };

enum class Buttons : std::uint8_t {
    OK,
    OKCancel,
    AbortRetryIgnore,
    YesNoCancel,
    YesNo,
    RetryCancel
};

enum class Answer : std::uint8_t { OK, Cancel, Abort, Retry, Ignore, Yes, No };

// One modal message: what the user sees and which button is focused (0 = the first).
struct MessageRequest {
    std::string text;     // UTF-8; "\n" separates lines
    std::string caption;  // never empty: ShowMessage puts in the program's title
    Icon icon = Icon::None;
    Buttons buttons = Buttons::OK;
    int default_button = 0;
};

// Shows a modal message box and returns the button the user chose.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual Answer Show(const MessageRequest& request) = 0;
};

// ---- Clock -----------------------------------------------------------------------------------

// The time of day as the user's calendar sees it (the weekly update check, the clock window).
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
};

// ---- Web links -------------------------------------------------------------------------------

// Hands a web address to the system's browser. Only called with http and https addresses.
class WebOpener {
public:
    virtual ~WebOpener() = default;
    [[nodiscard]] virtual bool Open(std::string_view address) = 0;
};

// ---- Ending the program ----------------------------------------------------------------------

// Thrown by a scripted ProgramExit so that a test sees where the program would have ended.
// Deliberately not a std::exception: the error trap's handlers let it pass untouched.
struct ProgramEnded {
    int exit_code;
};

// Ends the program after a fatal failure (an unset company name, an error at the top of an
// event). The default implementation calls std::exit.
class ProgramExit {
public:
    virtual ~ProgramExit() = default;
    [[noreturn]] virtual void End(int exit_code) = 0;
};

// ---- The installed instances -----------------------------------------------------------------
//
// One instance of each interface serves the whole program; the Qt layer installs its own at
// start-up, tests install scripted ones. Everything here runs on the user-interface thread.
// Each Install returns the instance it replaced so that a caller can put it back.

std::unique_ptr<MessageBoxes> InstallMessageBoxes(std::unique_ptr<MessageBoxes> boxes);
std::unique_ptr<Clock> InstallClock(std::unique_ptr<Clock> clock);
std::unique_ptr<WebOpener> InstallWebOpener(std::unique_ptr<WebOpener> opener);
std::unique_ptr<ProgramExit> InstallProgramExit(std::unique_ptr<ProgramExit> exit);

// The installed instances (defaults when nothing was installed: message boxes written to
// standard error answering the cautious button, the system clock, no browser, std::exit).
[[nodiscard]] MessageBoxes& CurrentMessageBoxes();
[[nodiscard]] Clock& CurrentClock();
[[nodiscard]] WebOpener& CurrentWebOpener();
[[nodiscard]] ProgramExit& CurrentProgramExit();

// Shows a message through the installed message boxes; an empty caption becomes the program's
// title.
Answer ShowMessage(std::string_view text, Icon icon = Icon::None, Buttons buttons = Buttons::OK,
                   std::string_view caption = {}, int default_button = 0);

// The current time from the installed clock.
[[nodiscard]] std::chrono::system_clock::time_point Now();

// Days since 30 December 1899 of the local calendar date of `when` (the program's day number).
[[nodiscard]] std::int32_t DayNumber(std::chrono::system_clock::time_point when);

// Days since 30 December 1899 of a calendar date.
[[nodiscard]] std::int32_t DayNumberOf(int year, unsigned month, unsigned day);

// Ends the program through the installed ProgramExit.
[[noreturn]] void EndProgram(int exit_code);

// The button a box without a user would take: the one that neither confirms nor repeats.
[[nodiscard]] Answer CautiousAnswer(Buttons buttons) noexcept;

}  // namespace kelt
