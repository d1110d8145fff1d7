// ErrTrap: the error table, the saved error record and the handler steps.
#include "core/ErrTrap.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

#include "core/build_settings.h"

namespace kelt {
namespace {

// How a row's text is completed when it is built.
enum class Completion : std::uint8_t { None, LastFailure, LocalText };

struct ErrorRow {
    std::int32_t number;
    std::string_view name;  // empty: the number has a message but no name
    std::string_view message;
    Completion completion = Completion::None;
};

// The program's error numbers, names and messages; the one place that holds them.
constexpr std::array kErrorTable{
    ErrorRow{0x1001, "ErrKIP_Constraint", "Value sent to a controller is out of allowed Range"},
    ErrorRow{0x1002, "ErrKIP_CommandInst", "The Command sent to the controller is not available"},
    ErrorRow{0x1003, "ErrKIP_NotAnOption",
             "An Option used with a command to the \ncontroller is not available"},
    ErrorRow{0x1004, "ErrKIP_FrameFormat", "A frame sent to a controller is incorrectly formatted"},
    ErrorRow{0x1005, "ErrKIP_DataTooLong", "A frame sent to the controller is too long"},
    ErrorRow{0x1006, "ErrKIP_DataMissing",
             "A frame sent to the controller is missing expected data"},
    ErrorRow{0x1007, "ErrKIP_SystemMode", "A controller is not in correct mode for request"},
    ErrorRow{0x1008, "ErrKIP_SystemBusy", "A controller is Busy"},
    ErrorRow{0x100A, "ErrKIP_DataCheckSum", "A controller reported a Check Sum Error"},
    ErrorRow{0x100B, "ErrKIP_Incompatible", "Invalid data received by controller"},
    ErrorRow{0x1010, "RDM_Device_Response_Wait", "RDM_Device_Response_Wait"},
    ErrorRow{0x1012, "RDM_Device_Response_Overflow", "RDM_Device_Response_Overflow"},
    ErrorRow{0x1013, "ErrRDM_Response_Transac",
             "Unexpected response from responder\nResponse transaction did not match the request"},
    ErrorRow{0x1014, "ErrRDM_Response_SubDev", "Response from responder is from wrong subdevice"},
    ErrorRow{0x1015, "ErrRDM_Response_Format",
             "Bad RDM frame format response received from responder"},
    ErrorRow{0x1016, "ErrRDM_Response_ChkSum", "Bad Check Sum in RDM responder response"},
    ErrorRow{0x1017, "ErrRDM_Response_Parameter",
             "Unexpected response from responder\n"
             "Repsonse parameter or PID did not match the request"},
    ErrorRow{0x1018, "ErrRDM_Response_Missing", "Expected response from responder not received"},
    ErrorRow{0x101A, "", "Identity of responder not the same as was expected"},
    ErrorRow{0x101B, "ErrRDM_Response_Mutex", "A responder failed to mute or is duplicated"},
    ErrorRow{0x101C, "", "A responder is corrupting the discovery routine"},
    ErrorRow{0x101D, "ErrRDM_Response_UnExpected",
             "A response was received from a responder\nNo response was expected"},
    ErrorRow{0x1020, "NR_UNKNOWN_PID", "The PID used is not supported by the responder"},
    ErrorRow{0x1021, "NR_FORMAT_ERROR", "The responder reports a request format error"},
    ErrorRow{0x1022, "NR_HARDWARE_FAULT", "The responder comand failed due to a Hardware Fault"},
    ErrorRow{0x1023, "NR_PROXY_REJECT", "NR_PROXY_REJECT"},
    ErrorRow{0x1024, "NR_WRITE_PROTECT", "The responder is write protected"},
    ErrorRow{0x1025, "NR_UNSUPPORTED_COMMAND_CLASS",
             "The Command Class is not supported by the responder"},
    ErrorRow{0x1026, "NR_DATA_OUT_OF_RANGE",
             "The value submitted is out of range \n for the responder"},
    ErrorRow{0x1027, "NR_BUFFER_FULL", "The responder's buffer is full"},
    ErrorRow{0x1028, "NR_PACKET_SIZE_UNSUPPORTED",
             "The responder does not support the\nsize of request packet sent"},
    ErrorRow{0x1029, "NR_SUB_DEVICE_OUT_OF_RANGE", "The responder does not have this sub device"},
    ErrorRow{0x1101, "ErrAPI_Connection",
             "Problem with connection to controller\n"
             "If problem persists then check controller connection"},
    ErrorRow{0x1102, "ErrAPI_DeviceMissig", "Controller has been disconnected"},
    ErrorRow{0x1103, "ErrAPI_Response_Missing", "Controller is not responding"},
    ErrorRow{0x1104, "ErrAPI_Response_Short", "Controller response is truncated"},
    ErrorRow{0x1105, "ErrAPI_Response_Format", "Response from controller has incorect format"},
    ErrorRow{0x1106, "ErrAPI_Response_Match", "Response from controller does not match request"},
    ErrorRow{0x1107, "ErrAPI_ProgFile_Compat", "Binary File not compatible with this device"},
    ErrorRow{0x1108, "ErrAPI_ProgFile_Corrupt", "Binary File failed Integrity Check"},
    ErrorRow{0x1109, "ErrAPI_ProgFile_Path", "The file Path was not found"},
    ErrorRow{0x110A, "ErrAPI_ProgFile_Name", "The file was not found"},
    ErrorRow{0x110C, "ErrAPI_ClientCall",
             "An erronious call was made to the API by the application"},
    ErrorRow{0x110E, "ErrAPI_PortStatus", "Connection Port is in wrong mode"},
    ErrorRow{0x1164, "ErrAPI_Unexpected", "Unexpected Error returned from Application interface",
             Completion::LastFailure},
    ErrorRow{0x1200, "ErrSYS_Node", "Controller Device Error", Completion::LocalText},
    ErrorRow{0x1201, "ErrSYS_Comms", "Communication error with controller"},
    ErrorRow{0x1202, "ErrSYS_Sensor", "Responder Sensor Error"},
    ErrorRow{0x1203, "ErrSYS_SubDev", "Responder Sub Device Error"},
    ErrorRow{0x1204, "ErrSYS_Device", "Responder Device Error"},
};

constexpr bool TableIsSorted() {
    for (std::size_t i = 1; i < kErrorTable.size(); ++i) {
        if (kErrorTable[i - 1].number >= kErrorTable[i].number ||
            !IsProgramError(kErrorTable[i].number)) {
            return false;
        }
    }
    return true;
}
static_assert(TableIsSorted(), "error rows must be unique, ascending and program errors");

const ErrorRow* FindRow(std::int32_t number) {
    const auto* row =
        std::lower_bound(kErrorTable.begin(), kErrorTable.end(), number,
                         [](const ErrorRow& r, std::int32_t n) { return r.number < n; });
    return (row != kErrorTable.end() && row->number == number) ? row : nullptr;
}

// Failures of the node or its link (node statuses, link results, the comms and device codes).
bool IsNodeFailure(std::int32_t number) {
    return (number > kProgramErrorFirst && number < kErrLocal) ||
           (number > kErrLocal && number <= kErrDevice);
}

// The kinds of a node's failure: its link failed (no reply, a refusal, the device gone), or it
// answered what the program cannot use (a rejected block; a reply too short to read, which
// surfaces as a run-time error).
enum class Failure : std::uint8_t { None, Link, Reply };

Failure KindOf(std::int32_t number) {
    if (IsNodeFailure(number)) {
        return Failure::Link;
    }
    switch (number) {
        case kErrInvalidCall:
        case kErrOverflow:
        case kErrSubscript:
        case kErrTypeMismatch:
            return Failure::Reply;
        default:
            return Failure::None;
    }
}

std::string HexUpper(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

struct TrapState {
    SavedErrorRecord saved;
    SavedErrorRecord current;  // the error most recently handed to CatchError
    LastFailureSource* world = nullptr;
    // A link failure was shown in the user's current action; the node has not answered since.
    bool node_failure_shown = false;
    bool box_in_action = false;  // a box was shown since the user last acted
    // The kind of the node failure last shown, while it lasts: until the node answers again or
    // is asked again with Retry (not when the user acts: a refresh that meets it after the
    // user closed another window is still the same failure).
    Failure on_show = Failure::None;
    int ticks = 0;           // timer ticks running (nested under boxes)
    int quiet = 0;           // quiet scopes running
    unsigned long kept = 0;  // failures kept from the user in them
    // Counts that tell a tick whether the node answered in it and whether anything failed.
    unsigned long answers = 0;
    unsigned long troubles = 0;
};

TrapState& State() {
    static TrapState state;
    return state;
}

// The world's last-failure text. Asking the world may run its own handlers, which must not
// disturb the error being reported, and a failure to ask leaves the text empty.
std::string LastFailureText() {
    TrapState& state = State();
    if (state.world == nullptr) {
        return {};
    }
    const TrapState kept = state;
    std::string text;
    try {
        text = state.world->API_LastError();
    } catch (...) {
        text.clear();
    }
    state.saved = kept.saved;
    state.current = kept.current;
    return text;
}

// Number and texts of any error a handler can meet.
SavedErrorRecord Describe(const std::exception_ptr& error) {
    SavedErrorRecord record;
    record.source = std::string(build::kExeName);
    try {
        std::rethrow_exception(error);
    } catch (const ProgramError& e) {
        record.number = e.number();
        record.source = e.source();
        record.description = e.description();
        record.shown = e.shown();
    } catch (const std::bad_alloc&) {
        record.number = kErrOutOfMemory;
        record.description = "Out of memory";
    } catch (const std::out_of_range& e) {
        record.number = kErrSubscript;
        record.description = std::string("Subscript out of range: ") + e.what();
    } catch (const std::overflow_error& e) {
        record.number = kErrOverflow;
        record.description = std::string("Overflow: ") + e.what();
    } catch (const std::exception& e) {
        record.number = kErrInvalidCall;
        record.description = e.what();
    } catch (...) {
        record.number = kErrInvalidCall;
        record.description = "Unknown error";
    }
    return record;
}

}  // namespace

std::string ErrorName(std::int32_t number) {
    const ErrorRow* row = FindRow(number);
    if (row == nullptr) {
        return "Error Code not Elaborated";
    }
    std::string name(row->name);
    if (row->completion == Completion::LastFailure) {
        name += "\n" + LastFailureText();
    }
    return name;
}

std::string ErrorMessage(std::int32_t number) {
    const ErrorRow* row = FindRow(number);
    if (row == nullptr) {
        std::string low = HexUpper(static_cast<std::uint32_t>(number) & 0xFF);
        if (low.size() < 2) {
            low.insert(low.begin(), '0');
        }
        return "Error Code $" + low + " not Elaborated in this version";
    }
    switch (row->completion) {
        case Completion::LastFailure:
            return std::string(row->message) + "\n" + LastFailureText();
        case Completion::LocalText:
            if (!State().saved.local_text.empty()) {
                return State().saved.local_text;
            }
            break;
        case Completion::None:
            break;
    }
    return std::string(row->message);
}

void RaiseCode(std::int32_t code, std::string_view source) {
    if (code == 0) {
        RaiseAgain();
    }
    const std::int32_t number = code | kProgramErrorFirst;
    std::string hex = "00" + HexUpper(static_cast<std::uint32_t>(code));
    std::string description = ErrorName(number) + "\n$" + hex.substr(hex.size() - 3);
    State().saved.number = number;
    State().saved.shown = false;
    throw ProgramError(number, std::string(source.empty() ? build::kExeName : source),
                       std::move(description));
}

void RaiseShown(std::int32_t code, std::string_view source) {
    try {
        RaiseCode(code, source);
    } catch (const ProgramError& e) {
        State().saved.shown = true;
        throw ProgramError(e.number(), e.source(), e.description(), true);
    }
}

void RaiseLocal(std::string_view text) {
    State().saved.local_text = std::string(text);
    throw ProgramError(kErrLocal, "Local Error", std::string(text));
}

void RaiseAgain() {
    const SavedErrorRecord& saved = State().saved;
    throw ProgramError(saved.number, saved.source, saved.description, saved.shown);
}

void RaiseRuntime(std::int32_t number, std::string_view source, std::string_view description) {
    throw ProgramError(number, std::string(source.empty() ? build::kExeName : source),
                       std::string(description));
}

std::int32_t CatchError(const std::exception_ptr& error) {
    TrapState& state = State();
    if (!error) {
        return state.saved.number;
    }
    ++state.troubles;
    SavedErrorRecord record = Describe(error);
    record.local_text = state.saved.local_text;
    state.current = record;
    if (record.number != kErrUnloadedInLoad) {
        state.saved = record;
    }
    return IsProgramError(state.saved.number) ? state.saved.number : state.current.number;
}

std::int32_t CatchError() {
    return CatchError(std::current_exception());
}

bool ErrorShown() {
    return State().saved.shown;
}

bool ShowError(std::string_view title, bool retry) {
    TrapState& state = State();
    if (state.quiet > 0) {
        ++state.kept;  // the program acted on its own: no one asked
        state.saved.shown = true;
        return false;
    }
    if (state.saved.shown) {
        return false;
    }
    state.saved.shown = true;
    const std::int32_t number = state.saved.number;
    const Failure kind = KindOf(number);
    if (state.ticks > 0 && kind != Failure::None && kind == state.on_show) {
        return false;  // a tick meets the failure the user has been shown
    }
    state.box_in_action = true;
    if (kind != Failure::None) {
        // Set before the box: windows refreshing under it meet the same failure.
        state.on_show = kind;
        state.node_failure_shown = state.node_failure_shown || kind == Failure::Link;
    }
    const std::string text =
        IsProgramError(number) ? ErrorMessage(number) : state.current.description;
    const Answer answer = retry ? ShowMessage(text, Icon::Question, Buttons::RetryCancel, title)
                                : ShowMessage(text, Icon::Information, Buttons::OK, title);
    if (answer == Answer::Retry) {
        UserActs();  // the user asks the node again
        State().on_show = Failure::None;
    }
    return answer == Answer::Retry;
}

void NodeAnswered() {
    TrapState& state = State();
    ++state.answers;
    state.node_failure_shown = false;
    if (state.on_show == Failure::Link) {
        state.on_show = Failure::None;
    }
}

void NodeReplyRejected() {
    ++State().troubles;
}

void UserActs() {
    State().node_failure_shown = false;
    State().box_in_action = false;
}

TickScope::TickScope() : answers_(State().answers), troubles_(State().troubles) {
    ++State().ticks;
}

TickScope::~TickScope() {
    TrapState& state = State();
    --state.ticks;
    // The node answered in this tick and nothing failed: an unusable reply shown before has
    // ended, and the next one is news.
    if (state.answers != answers_ && state.troubles == troubles_ &&
        state.on_show == Failure::Reply) {
        state.on_show = Failure::None;
    }
}

QuietScope::QuietScope() : kept_(State().kept) {
    ++State().quiet;
}

QuietScope::~QuietScope() {
    --State().quiet;
}

bool QuietScope::Failed() const {
    return State().kept != kept_;
}

void ShowNodeWarning(std::string_view text, Icon icon, std::string_view title) {
    TrapState& state = State();
    ++state.troubles;
    if (state.quiet > 0) {
        return;
    }
    // A tick's warning is the failure on show met again, or news; within a user's action one
    // box is enough.
    if (state.ticks > 0 ? state.on_show == Failure::Reply : state.box_in_action) {
        return;
    }
    state.box_in_action = true;
    state.on_show = Failure::Reply;
    (void)ShowMessage(text, icon, Buttons::OK, title);
}

void RaiseNodeFailure(std::int32_t code, std::string_view source) {
    if (State().node_failure_shown) {
        RaiseShown(code, source);
    }
    RaiseCode(code, source);
}

bool ShowRetry(std::string_view title) {
    return ShowError(title, true);
}

void UseWorld(LastFailureSource* world) {
    State().world = world;
}

SavedErrorRecord SavedError() {
    return State().saved;
}

void ResetErrorTrap() {
    State() = TrapState{};
}

// ---- The handling pattern --------------------------------------------------------------------

namespace {

bool Applies(const Case& c, std::int32_t number) {
    return c.numbers.empty() ||
           std::find(c.numbers.begin(), c.numbers.end(), number) != c.numbers.end();
}

}  // namespace

Case Ignore(std::vector<std::int32_t> numbers) {
    return Case{std::move(numbers), [](const Caught&) { return Reaction::Absorb; }};
}

Case ShowAndEnd(std::vector<std::int32_t> numbers) {
    return Case{std::move(numbers), [](const Caught& caught) {
                    ShowError(caught.title, false);
                    return Reaction::Absorb;
                }};
}

Case PassOn(std::vector<std::int32_t> numbers) {
    return Case{std::move(numbers), [](const Caught&) { return Reaction::Pass; }};
}

Case ShowUnder(std::vector<std::int32_t> numbers, std::string title) {
    return Case{std::move(numbers), [title = std::move(title)](const Caught&) {
                    ShowError(title, false);
                    return Reaction::Pass;
                }};
}

Case RetryOrRaise(std::vector<std::int32_t> numbers, std::string retry_title,
                  std::int32_t cancel_code) {
    return Case{std::move(numbers),
                [retry_title = std::move(retry_title), cancel_code](const Caught& caught) {
                    if (ShowRetry(retry_title)) {
                        return Reaction::Repeat;
                    }
                    RaiseShown(cancel_code, caught.title);
                }};
}

namespace detail {

bool HandleFailure(std::string_view title, const std::vector<Case>& cases) {
    const std::int32_t number = CatchError();
    for (const Case& c : cases) {
        if (!Applies(c, number)) {
            continue;
        }
        switch (c.react(Caught{number, title})) {
            case Reaction::Usual:
                break;
            case Reaction::Absorb:
                return false;
            case Reaction::Repeat:
                return true;
            case Reaction::Pass:
                RaiseAgain();
        }
        break;  // the first case that applies decides
    }
    ShowError(title, false);
    if (number == kErrLocal) {
        return false;
    }
    RaiseAgain();
}

}  // namespace detail

void RunEvent(const std::function<void()>& body) {
    try {
        body();
    } catch (const ProgramEnded&) {
        throw;
    } catch (...) {
        CatchError();
        const SavedErrorRecord& record = State().current;
        if (record.shown) {
            EndProgram(1);
        }
        ShowMessage(
            "Run-time error '" + std::to_string(record.number) + "':\n\n" + record.description,
            Icon::Critical, Buttons::OK);
        EndProgram(1);
    }
}

}  // namespace kelt
