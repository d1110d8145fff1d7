// The installed platform instances and their defaults for a program without windows.
#include "core/platform.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/build_settings.h"

namespace kelt {
namespace {

// Without windows a message goes to standard error and takes the cautious answer, so that
// nothing repeats or confirms on its own.
class StderrMessageBoxes final : public MessageBoxes {
public:
    // Prints "[caption] text" on standard error. For example, YesNo comes back as No and
    // AbortRetryIgnore as Abort.
    Answer Show(const MessageRequest& request) override {
        std::fprintf(stderr, "[%s] %s\n", request.caption.c_str(), request.text.c_str());
        return CautiousAnswer(request.buttons);
    }
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override {
        return std::chrono::system_clock::now();
    }
};

// Refuses every address, so OpenWebAddress returns false until a real opener is installed.
class NoBrowser final : public WebOpener {
public:
    [[nodiscard]] bool Open(std::string_view /*address*/) override { return false; }
};

class StdExit final : public ProgramExit {
public:
    [[noreturn]] void End(int exit_code) override { std::exit(exit_code); }
};

// installed starts empty, and Get builds a Default on first use. Installing a null pointer makes
// the next Get build a fresh Default. Swap returns whatever was held, which is null if nothing was
// installed and Get never ran.
template <class Interface, class Default>
struct Slot {
    std::unique_ptr<Interface> installed;
    Interface& Get() {
        if (!installed) {
            installed = std::make_unique<Default>();
        }
        return *installed;
    }
    std::unique_ptr<Interface> Swap(std::unique_ptr<Interface> next) {
        std::swap(installed, next);
        return next;
    }
};

// Each slot is a function-local static, built on first call rather than at program start, so it
// exists whenever another file's code first reaches it.
Slot<MessageBoxes, StderrMessageBoxes>& BoxSlot() {
    static Slot<MessageBoxes, StderrMessageBoxes> slot;
    return slot;
}
Slot<Clock, SystemClock>& ClockSlot() {
    static Slot<Clock, SystemClock> slot;
    return slot;
}
Slot<WebOpener, NoBrowser>& WebSlot() {
    static Slot<WebOpener, NoBrowser> slot;
    return slot;
}
Slot<ProgramExit, StdExit>& ExitSlot() {
    static Slot<ProgramExit, StdExit> slot;
    return slot;
}

}  // namespace

// The returned pointer is the replaced instance. Passing it back to the same Install restores it,
// and dropping it destroys that instance.
std::unique_ptr<MessageBoxes> InstallMessageBoxes(std::unique_ptr<MessageBoxes> boxes) {
    return BoxSlot().Swap(std::move(boxes));
}
std::unique_ptr<Clock> InstallClock(std::unique_ptr<Clock> clock) {
    return ClockSlot().Swap(std::move(clock));
}
std::unique_ptr<WebOpener> InstallWebOpener(std::unique_ptr<WebOpener> opener) {
    return WebSlot().Swap(std::move(opener));
}
std::unique_ptr<ProgramExit> InstallProgramExit(std::unique_ptr<ProgramExit> exit) {
    return ExitSlot().Swap(std::move(exit));
}

// A returned reference stays valid only until the next Install of the same interface, since that
// hands the old instance back to the caller.
MessageBoxes& CurrentMessageBoxes() {
    return BoxSlot().Get();
}
Clock& CurrentClock() {
    return ClockSlot().Get();
}
WebOpener& CurrentWebOpener() {
    return WebSlot().Get();
}
ProgramExit& CurrentProgramExit() {
    return ExitSlot().Get();
}

// An empty caption is replaced by build::kTitle, so every request reaches the boxes with a
// caption.
Answer ShowMessage(std::string_view text, Icon icon, Buttons buttons, std::string_view caption,
                   int default_button) {
    MessageRequest request;
    request.text = std::string(text);
    request.caption = std::string(caption.empty() ? build::kTitle : caption);
    request.icon = icon;
    request.buttons = buttons;
    request.default_button = default_button;
    return CurrentMessageBoxes().Show(request);
}

std::chrono::system_clock::time_point Now() {
    return CurrentClock().Now();
}

// Counts days from 30 December 1899. For example, 31 December 1899 gives 1 and 1 January 1900
// gives 2; earlier dates give negative numbers.
std::int32_t DayNumberOf(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} /
                        std::chrono::day{day}};
    const sys_days epoch{std::chrono::year{1899} / December / 30};
    return static_cast<std::int32_t>((date - epoch).count());
}

// The time is first turned into the local calendar date, so the day changes at local midnight, not
// UTC midnight.
std::int32_t DayNumber(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return DayNumberOf(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday));
}

// Reached only if End returns despite being noreturn.
void EndProgram(int exit_code) {
    CurrentProgramExit().End(exit_code);
    std::abort();  // an End that returned broke its promise
}

// Buttons with a Cancel, and any value outside the listed cases, fall through to Cancel.
Answer CautiousAnswer(Buttons buttons) noexcept {
    switch (buttons) {
        case Buttons::OK:
            return Answer::OK;
        case Buttons::AbortRetryIgnore:
            return Answer::Abort;
        case Buttons::YesNo:
            return Answer::No;
        case Buttons::OKCancel:
        case Buttons::YesNoCancel:
        case Buttons::RetryCancel:
            break;
    }
    return Answer::Cancel;
}

}  // namespace kelt
