// ManageCycle: the management window's start, refresh, label and settings over TOR_Temp.
#include "controller/ManageCycle.h"

#include "core/Text.h"
#include "nodes/COM_Node.h"

namespace kelt {
namespace {

constexpr std::int32_t kErrNotAnOption = 0x1003;
constexpr std::int32_t kErrResponseChecksum = 0x1016;
constexpr std::int32_t kErrResponseMissing = 0x1018;
constexpr std::int32_t kErrUnknownPid = 0x1020;
constexpr std::int32_t kErrConnection = 0x1101;
// Single command byte sent by Reset.
constexpr std::uint8_t kResetCommand = 0xFD;

}  // namespace

ManageCycle::ManageCycle(COM_Node& node, std::string name)
    : node_(node), name_(std::move(name)), tor_(node) {}

// Shared case list: checksum and missing-response errors go to RetryOrRaise with kErrDevice, an
// unknown PID raises kErrDevice at once under the caught title, and connection errors go to
// RetryOrRaise with kErrComms.
std::vector<Case> ManageCycle::StartCases() {
    return {RetryOrRaise({kErrResponseChecksum, kErrResponseMissing}, "Label Edit", kErrDevice),
            Case{{kErrUnknownPid},
                 [](const Caught& caught) -> Reaction { RaiseCode(kErrDevice, caught.title); }},
            RetryOrRaise({kErrConnection}, "Label Edit", kErrComms)};
}

ManageStart ManageCycle::Initialise() {
    const std::string title = name_ + ".Initialise";
    std::vector<Case> cases = StartCases();
    // An option the controller does not have skips its step.
    cases.insert(cases.begin(), Ignore({kErrNotAnOption}));

    ManageStart start;
    Handle(
        title, [&] { start.caption = node_.ModelName(); }, cases);
    // A failed label read leaves the label shown as kLabelNotSupported and not editable.
    const bool read = Handle(
        title, [&] { label_ = tor_.Label(); }, cases);
    if (!read) {
        label_ = kLabelNotSupported;
    }
    start.label = label_;
    start.label_editable = read;
    // True only when the status update finished and listeners were told.
    start.refreshed = RefreshStatus() == Refresh::Shown;
    // Read outside Handle, so an error here is not covered by the cases above.
    start.relay_auto = tor_.RelayEnabled();
    return start;
}

void ManageCycle::Fill() {
    // Every text reading is shown with one leading space.
    const auto blank = [](std::string text) { return " " + text; };
    readings_.voltage = blank(tor_.LineVoltage());
    readings_.current = blank(tor_.LampCurrent());
    readings_.circuit = blank(tor_.CircuitTemp());
    readings_.outside = blank(tor_.ExtTemperature());
    readings_.inside = blank(tor_.AirTemperature(false));
    readings_.inside_aux = blank(tor_.AirTemperature(true));
    readings_.humidity = blank(tor_.RelHumidity(false));
    readings_.humidity_aux = blank(tor_.RelHumidity(true));
    // Fans 1 to 4 are stored at indices 0 to 3.
    for (std::int32_t fan = 1; fan <= 4; ++fan) {
        readings_.fans[static_cast<std::size_t>(fan - 1)] = blank(tor_.FanSpeed(fan));
    }
    readings_.drive = tor_.FanOutput();
    const bool closed = tor_.RelayClosed();
    readings_.power_on = closed;
    // The lamp only counts as on while the relay is closed; with it open LoadRunning is not asked.
    readings_.lamp_on = closed && tor_.LoadRunning();
    readings_.relay_enabled = tor_.RelayEnabled();
}

ManageCycle::Refresh ManageCycle::RefreshStatus() {
    // Update and Fill run as one step, so listeners never see readings from a failed update.
    const bool done = Handle(name_ + " Status Update",
                             [this] {
                                 tor_.Update();
                                 Fill();
                             },
                             {ShowAndEnd({})});
    if (!done) {
        return Refresh::Stopped;
    }
    for (const Listener& listener : listeners_) {
        listener(readings_);
    }
    return Refresh::Shown;
}

std::optional<std::string> ManageCycle::UpdateLabel(const std::string& box_text) {
    const std::string text(TrimBlanks(box_text));
    // An unchanged trimmed label needs no write and nothing to restore.
    if (text == label_) {
        return std::nullopt;
    }
    std::optional<std::string> reset;
    std::vector<Case> cases = StartCases();
    // Appended last with an empty code list to catch whatever the shared cases do not: the error
    // is shown, the old label is kept for the box and the error is absorbed.
    cases.push_back(Case{{}, [this, &reset](const Caught& caught) {
                             ShowError(caught.title, false);
                             reset = label_;
                             return Reaction::Absorb;
                         }});
    Handle(
        name_ + " Update Label",
        [this, &text] {
            tor_.Label(text);
            // label_ changes only after the device accepted the write.
            label_ = text;
        },
        cases);
    // Holds the old label when the write failed, so the caller can put it back in the box;
    // otherwise empty.
    return reset;
}

void ManageCycle::Relay(bool automatic) {
    // The relay setting is only sent once initialised_ is set.
    if (initialised_) {
        tor_.RelayEnabled(automatic);
    }
}

void ManageCycle::ModuleTest(std::uint8_t slot) {
    tor_.Testing(slot);
}

void ManageCycle::Reset() {
    // Any error from the reset command is ignored.
    Handle(name_ + ".Reset", [this] { (void)node_.Command(kResetCommand); }, {Ignore({})});
}

void ManageCycle::SetDecimalSeparator(std::string separator) {
    tor_.SetDecimalSeparator(std::move(separator));
}

}  // namespace kelt
