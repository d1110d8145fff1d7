// PanelCycle: the front-panel reply as lines and lamps, and the mimics' tick phases.
#include "controller/PanelCycle.h"

#include <algorithm>

#include "controller/ManageCycle.h"
#include "core/ErrTrap.h"
#include "nodes/COM_Node.h"

namespace kelt {
namespace {

// The command sent to read the front panel; each display line is 8 characters, so the reply's
// characters after the two lamp bytes fill lines of this length.
constexpr std::uint8_t kFrontPanel = 0x51;
constexpr std::size_t kLineLength = 8;

// Bit `lamp` of byte a lights red and the same bit of b lights green; both together give yellow.
// Example: a = 0x05, b = 0x04 makes lamp 2 yellow, lamp 0 red and lamp 1 grey.
LampColour LampOf(std::uint8_t a, std::uint8_t b, int lamp) {
    const auto bit = static_cast<std::uint8_t>(1U << lamp);
    const bool red = (a & bit) != 0;
    const bool green = (b & bit) != 0;
    if (red) {
        return green ? LampColour::Yellow : LampColour::Red;
    }
    return green ? LampColour::Green : LampColour::Grey;
}

}  // namespace

PanelView PanelViewOf(const ByteSeq& reply) {
    const auto& bytes = reply.bytes();
    if (bytes.size() < 2) {
        RaiseRuntime(kErrSubscript, "PanelView", "Subscript out of range");
    }
    // The display's characters: NUL shown as a blank, trailing blanks dropped, 8 blanks added.
    std::string text(bytes.begin() + 2, bytes.end());
    std::replace(text.begin(), text.end(), '\0', ' ');
    // When every character is blank, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    text += std::string(kLineLength, ' ');
    // The controller sends the degree sign as code 1 and "F" as code 2.
    std::replace(text.begin(), text.end(), '\x01', '\xB0');
    std::replace(text.begin(), text.end(), '\x02', 'F');

    PanelView view;
    for (std::size_t line = 0; line < 2; ++line) {
        const std::size_t from = line * kLineLength;
        std::string shown = from < text.size() ? text.substr(from, kLineLength) : std::string();
        shown.resize(kLineLength, ' ');
        view.lines[line] = shown;
    }
    for (int lamp = 0; lamp < 6; ++lamp) {
        view.lamps[static_cast<std::size_t>(lamp)] = LampOf(bytes[0], bytes[1], lamp);
    }
    return view;
}

PanelCycle::PanelCycle(COM_Node& node, std::string name, bool faders)
    : node_(node), name_(std::move(name)), faders_on_(faders) {}

PanelCycle::~PanelCycle() = default;

std::string PanelCycle::Initialise() {
    std::string caption;
    // If Handle raises, started_ stays false, so every tick keeps returning Waiting.
    Handle(
        name_ + ".Initialise", [&] { caption = node_.ModelName(); }, ManageCycle::StartCases());
    if (faders_on_) {
        tor_ = std::make_unique<TOR_Temp>(node_);
    }
    started_ = true;
    return caption;
}

PanelCycle::Tick PanelCycle::OnTick() {
    if (!started_) {
        return Tick::Waiting;
    }
    // With faders the ticks alternate: phase 0 reads the panel and phase 1 sends the faders.
    // Without faders every tick reads the panel.
    const bool drive = faders_on_ && phase_ == 1 && tor_ != nullptr;
    const bool done =
        Handle("Display Update",
               [this, drive] {
                   if (drive) {
                       tor_->Control(DriveOf(faders_[0]), DriveOf(faders_[1]), DriveOf(faders_[2]));
                   } else {
                       view_ = PanelViewOf(node_.Command(kFrontPanel, 0));
                   }
               },
               {ShowAndEnd({})});
    // The phase flips even after a failed exchange, so a restarted timer goes on with the other
    // phase.
    if (faders_on_) {
        phase_ = 1 - phase_;
    }
    if (!done) {
        return Tick::Stopped;
    }
    return drive ? Tick::Drive : Tick::Panel;
}

void PanelCycle::SetFader(int index, int value) {
    // Other indices are ignored; values outside 0 to 100 are clamped.
    if (index >= 0 && index < 3) {
        faders_[static_cast<std::size_t>(index)] = std::clamp(value, 0, 100);
    }
}

int PanelCycle::Fader(int index) const {
    return index >= 0 && index < 3 ? faders_[static_cast<std::size_t>(index)] : 0;
}

std::uint8_t PanelCycle::DriveOf(int value) {
    // Example: 50 gives 50 x 255 = 12750, and 12750 / 100 = 127; 100 gives 255 and 0 gives 0.
    return static_cast<std::uint8_t>(std::clamp(value, 0, 100) * 255 / 100);
}

}  // namespace kelt
