// PanelCycle: what the front-panel mimics show and send each tick (display, lamps, faders),
// without the windows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "controller/TOR_Temp.h"
#include "core/Bytes.h"

namespace kelt {

class COM_Node;

enum class LampColour : std::uint8_t { Grey, Green, Red, Yellow };

// The front panel as the mimics draw it.
struct PanelView {
    // Display lines 1 and 2: 8 Windows-1252 characters each (the dot-matrix glyphs' codes).
    std::array<std::string, 2> lines{std::string(8, ' '), std::string(8, ' ')};
    // Lamps 1 to 6: "Heater", "Fan", "On", "Relay", "Temp", "DMX".
    std::array<LampColour, 6> lamps{};
    friend bool operator==(const PanelView&, const PanelView&) = default;
};

// The view of a front-panel reply (lamp byte A, lamp byte B, the display's characters). A reply
// shorter than 2 bytes raises run-time error 9 ("Subscript out of range").
[[nodiscard]] PanelView PanelViewOf(const ByteSeq& reply);

// One mimic window's core: Manage_TOR_UI refreshes the panel on every tick; TOR4_Control
// alternates a panel refresh with sending its three faders. User-interface thread only.
class PanelCycle {
public:
    static constexpr std::chrono::milliseconds kInterval{250};

    enum class Tick : std::uint8_t {
        Panel,    // the panel was read: draw View()
        Drive,    // the faders were sent
        Stopped,  // an error was shown under "Display Update": stop the timer
        Waiting,  // the window's start has not finished: nothing was sent
    };

    // `name` is the window's name; `faders` turns on the fader phase (TOR4_Control).
    PanelCycle(COM_Node& node, std::string name, bool faders);
    ~PanelCycle();
    PanelCycle(const PanelCycle&) = delete;
    PanelCycle& operator=(const PanelCycle&) = delete;

    // The node's model name for the caption (and, with faders, the window's TOR_Temp). Raises
    // what its failure cases pass on; Retry prompts run under "Label Edit".
    std::string Initialise();
    // Initialise has finished: ticks act from now on.
    [[nodiscard]] bool Started() const { return started_; }

    // The timer's tick. The timer runs from the moment the window loads, so ticks that come
    // before the start has finished (while a Retry box of the start is open) do nothing.
    Tick OnTick();
    [[nodiscard]] const PanelView& View() const { return view_; }
    // The phase of the next tick: 0 panel, 1 faders (always 0 without faders).
    [[nodiscard]] int Phase() const { return phase_; }

    // Faders 0 to 2 ("Fans", "Heat", "Stirr"), 0 to 100; they start at 50.
    void SetFader(int index, int value);
    [[nodiscard]] int Fader(int index) const;
    // The drive byte of a fader value: (value x 255) integer-divided by 100.
    [[nodiscard]] static std::uint8_t DriveOf(int value);

private:
    COM_Node& node_;
    std::string name_;
    bool faders_on_;
    std::unique_ptr<TOR_Temp> tor_;
    std::array<int, 3> faders_{50, 50, 50};
    int phase_ = 0;
    bool started_ = false;
    PanelView view_;
};

}  // namespace kelt
