// ErrTrap: the program's numbered errors, the saved error record and the one handling pattern.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/platform.h"

namespace kelt {

// ---- Error numbers ---------------------------------------------------------------------------

// Program errors lie in 0x1000..0x1FFF; anything else is a platform or run-time error.
inline constexpr std::int32_t kProgramErrorFirst = 0x1000;
inline constexpr std::int32_t kProgramErrorLast = 0x1FFF;

inline constexpr std::int32_t kErrLocal = 0x1200;   // ErrSYS_Node: the program's own refusal
inline constexpr std::int32_t kErrComms = 0x1201;   // ErrSYS_Comms
inline constexpr std::int32_t kErrSensor = 0x1202;  // ErrSYS_Sensor
inline constexpr std::int32_t kErrSubDev = 0x1203;  // ErrSYS_SubDev
inline constexpr std::int32_t kErrDevice = 0x1204;  // ErrSYS_Device
inline constexpr std::int32_t kErrLinkUnexpected = 0x1164;  // ErrAPI_Unexpected

// Run-time errors of the platform that the core raises itself (the numbers the platform uses).
inline constexpr std::int32_t kErrInvalidCall = 5;       // "Invalid procedure call or argument"
inline constexpr std::int32_t kErrOverflow = 6;          // "Overflow"
inline constexpr std::int32_t kErrOutOfMemory = 7;       // "Out of memory"
inline constexpr std::int32_t kErrSubscript = 9;         // "Subscript out of range"
inline constexpr std::int32_t kErrTypeMismatch = 13;     // "Type mismatch"
inline constexpr std::int32_t kErrUnloadedInLoad = 364;  // a window unloaded while loading

[[nodiscard]] constexpr bool IsProgramError(std::int32_t number) noexcept {
    return number >= kProgramErrorFirst && number <= kProgramErrorLast;
}

// The program error for a non-zero node status s (0x1000 + s).
[[nodiscard]] constexpr std::int32_t StatusError(std::int32_t status) noexcept {
    return kProgramErrorFirst + status;
}
// The program error for a negative link result r (0x1000 + 256 + |r|). Computed in 64 bits:
// |INT32_MIN| has no 32-bit value; such a result wraps as the 32-bit number it becomes.
[[nodiscard]] constexpr std::int32_t LinkResultError(std::int32_t result) noexcept {
    const std::int64_t magnitude = result < 0 ? -static_cast<std::int64_t>(result) : result;
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(kProgramErrorFirst + 256 + magnitude));
}

// ---- The error -------------------------------------------------------------------------------

// The one exception type of the program: number, source and description. `shown` marks an error
// whose failure the user has already been told of in a box: the levels it passes through on its
// way up keep their codes and flow but show nothing more (one failure, one message).
class ProgramError : public std::exception {
public:
    ProgramError(std::int32_t number, std::string source, std::string description,
                 bool shown = false)
        : number_(number),
          source_(std::move(source)),
          description_(std::move(description)),
          shown_(shown) {}
    [[nodiscard]] std::int32_t number() const noexcept { return number_; }
    [[nodiscard]] bool shown() const noexcept { return shown_; }
    [[nodiscard]] const std::string& source() const noexcept { return source_; }
    [[nodiscard]] const std::string& description() const noexcept { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

private:
    std::int32_t number_;
    std::string source_;
    std::string description_;
    bool shown_;
};

// What the world offers the trap: the link library's last-failure text (UTF-8), which completes
// message 0x1164. COM_World implements it.
class LastFailureSource {
public:
    virtual ~LastFailureSource() = default;
    [[nodiscard]] virtual std::string API_LastError() = 0;

protected:
    LastFailureSource() = default;
    LastFailureSource(const LastFailureSource&) = default;
    LastFailureSource& operator=(const LastFailureSource&) = default;
};

// The saved error: the last error caught, and the last local refusal's text.
struct SavedErrorRecord {
    std::int32_t number = 0;
    std::string source;
    std::string description;
    std::string local_text;
    bool shown = false;  // the user has seen a box for this failure
};

// ---- The trap's operations -------------------------------------------------------------------
// All run on the user-interface thread.

// Raises a numbered error: `code` with the 0x1000 bit set. Code 0 raises the saved error again.
// An empty source becomes the executable's name.
[[noreturn]] void RaiseCode(std::int32_t code, std::string_view source = {});

// Raises 0x1200 with the source "Local Error" and `text` as description; keeps the text as the
// local message.
[[noreturn]] void RaiseLocal(std::string_view text);

// Raises the saved error again (number, source, description and whether it was shown).
[[noreturn]] void RaiseAgain();

// Raises a numbered error as RaiseCode does, marked as shown: for a code that stands for a failure
// the user has already answered (Cancel in a Retry box).
[[noreturn]] void RaiseShown(std::int32_t code, std::string_view source);

// Raises a run-time error of the platform's numbering (5, 9, 13 ...) with its own description.
[[noreturn]] void RaiseRuntime(std::int32_t number, std::string_view source,
                               std::string_view description);

// ---- One node failure, one box ----------------------------------------------------------------
// A node that fails (silent, unplugged, refusing) fails every window's next command too: the
// windows refreshing behind the one that showed the failure would each show it again.
//
// The trap keeps the node's failure on show: the kind of the failure last shown (the link
// failed: silent, refusing, gone; or the node answered what the program cannot use: a rejected
// block, a short reply), until the node answers again (for a link failure any reply, for an
// unusable reply a refresh in which the node answered and nothing failed) or the user chooses
// Retry. A timer tick, which is no action of the user's, shows no failure of the kind on show:
// it is the same failure, met again. A failure of another kind, or one after the node has
// answered again, is news and is shown. The user acting does not end the failure on show: a
// refresh that meets it after the user closed another window is still the same failure.
//
// Within one action of the user: once a node failure has been shown, the action's further
// command failures are raised marked as shown until the node answers again, and its warnings
// about replies show nothing more.

// A window's timer tick.
class TickScope {
public:
    TickScope();
    ~TickScope();
    TickScope(const TickScope&) = delete;
    TickScope& operator=(const TickScope&) = delete;

private:
    unsigned long answers_;   // the node's replies when the tick began
    unsigned long troubles_;  // failures and warnings met when the tick began
};

// Something the program does on its own (connecting again after a replug): what fails in it is
// shown to no one. A failure met in it counts as shown, so the levels above it pass it on
// quietly; the caller tells the outcome its own way (the status bar).
class QuietScope {
public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
    // Whether a failure reached a level that would have shown it, in this scope.
    [[nodiscard]] bool Failed() const;

private:
    unsigned long kept_;
};

// Shows a warning about what the node answered (OK button), unless the same failure is on show
// already (a tick), or a box has been shown in the user's current action.
void ShowNodeWarning(std::string_view text, Icon icon, std::string_view title);

// A node command got its reply.
void NodeAnswered();
// The node's reply was rejected again, after a warning about it: no box, but the node has not
// answered normally.
void NodeReplyRejected();
// The user started an action (a click, a key, a window opening): its failure is news again.
// Not for what the program is told by others (a device monitor's report).
void UserActs();
// Raises a failed node command's code as RaiseCode does; marked as shown while the node's failure
// has been shown already in the user's current action.
[[noreturn]] void RaiseNodeFailure(std::int32_t code, std::string_view source);

// Whether the saved error has been shown to the user.
[[nodiscard]] bool ErrorShown();

// Records the error being handled (call inside a catch block) and returns its number.
std::int32_t CatchError();
// The same for an error held as an exception_ptr.
std::int32_t CatchError(const std::exception_ptr& error);

// Shows the saved error under `title`: Retry and Cancel with the question icon when `retry` is
// set, otherwise OK with the information icon. True exactly when the user chose Retry. An error
// already shown is not shown again (false, as for Cancel); once shown, the saved error is marked
// so, and RaiseAgain carries the mark to the callers.
bool ShowError(std::string_view title, bool retry);
// ShowError(title, true).
bool ShowRetry(std::string_view title);

// The name of an error number ("ErrKIP_CommandInst", ...).
[[nodiscard]] std::string ErrorName(std::int32_t number);
// The message shown for a program error number (the local text for 0x1200).
[[nodiscard]] std::string ErrorMessage(std::int32_t number);

// Keeps the world whose last-failure text completes message 0x1164 (nullptr forgets it). The
// world must outlive its use here or be forgotten first.
void UseWorld(LastFailureSource* world);

// A copy of the saved record, and a reset to the state at start-up (no saved error, no world).
[[nodiscard]] SavedErrorRecord SavedError();
void ResetErrorTrap();

// ---- The handling pattern --------------------------------------------------------------------
//
// Every operation of a class or window that can fail runs its body through Handle:
//
//   Handle("COM_Helper.Seize", [&] { ... }, {PassOn({0x1101}), ShowUnder({0x1201}, "...")});
//
// On an error Handle calls CatchError, lets the operation's cases react to the number, and
// otherwise shows the error under the title, ends quietly for 0x1200 and raises anything else
// again to the caller.

// What a case decided about the caught error.
enum class Reaction : std::uint8_t {
    Usual,   // go on with the usual steps (show; absorb 0x1200, raise anything else again)
    Absorb,  // end the operation quietly; the caller goes on
    Repeat,  // run the operation's body again
    Pass,    // raise the error again without showing it
};

// The caught error as a case sees it.
struct Caught {
    std::int32_t number;
    std::string_view title;
};

// One per-operation case: the numbers it applies to (empty: every number) and its reaction.
// A reaction may also raise an error of its own, which leaves the operation.
struct Case {
    std::vector<std::int32_t> numbers;
    std::function<Reaction(const Caught&)> react;
};

// Ready-made cases.
// Ends the operation without a message.
[[nodiscard]] Case Ignore(std::vector<std::int32_t> numbers);
// Shows the error under the operation's title and ends the operation.
[[nodiscard]] Case ShowAndEnd(std::vector<std::int32_t> numbers);
// Raises the error again without a message.
[[nodiscard]] Case PassOn(std::vector<std::int32_t> numbers);
// Shows the error under another title, then raises it again.
[[nodiscard]] Case ShowUnder(std::vector<std::int32_t> numbers, std::string title);
// Offers Retry and Cancel under `retry_title`: Retry runs the body again, Cancel raises
// `cancel_code` (with the operation's title as source), marked as shown: the user has seen the
// failure and chosen to give up. An error already shown counts as Cancel without a box.
[[nodiscard]] Case RetryOrRaise(std::vector<std::int32_t> numbers, std::string retry_title,
                                std::int32_t cancel_code);

namespace detail {
// The handler steps after a failure of the body; returns true to run the body again and false to
// end the operation quietly, or raises.
bool HandleFailure(std::string_view title, const std::vector<Case>& cases);
}  // namespace detail

// Runs `body` under the handling pattern. For a body returning nothing the result tells whether
// it completed (false: an error was absorbed); otherwise the body's value, or nothing when an
// error was absorbed.
template <class Body>
auto Handle(std::string_view title, Body&& body, const std::vector<Case>& cases = {}) {
    using Result = std::remove_cvref_t<std::invoke_result_t<Body&>>;
    for (;;) {
        try {
            if constexpr (std::is_void_v<Result>) {
                body();
                return true;
            } else {
                return std::optional<Result>(body());
            }
        } catch (const ProgramEnded&) {
            throw;
        } catch (...) {
            if (!detail::HandleFailure(title, cases)) {
                if constexpr (std::is_void_v<Result>) {
                    return false;
                } else {
                    return std::optional<Result>();
                }
            }
        }
    }
}

// Runs a window event's body. An error that reaches here has no caller left to handle it: it
// is shown as a run-time error under the program's title (unless it was shown already) and the
// program ends.
void RunEvent(const std::function<void()>& body);

}  // namespace kelt
