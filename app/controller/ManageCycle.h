// ManageCycle: what the lamp controller's management window shows and sends (start, readings
// refresh, label, relay, module test, reset), without the window.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/TOR_Temp.h"
#include "core/ErrTrap.h"

namespace kelt {

class COM_Node;

// The texts and lamps of one status refresh, as the window shows them.
struct ManageReadings {
    std::string voltage;              // Data_ACV
    std::string current;              // Data_ACC
    std::string circuit;              // Data_PCT
    std::string outside;              // Data_ATE
    std::string inside;               // Data_ATM
    std::string inside_aux;           // Data_ATA
    std::string humidity;             // Data_RHM
    std::string humidity_aux;         // Data_RHA
    std::array<std::string, 4> fans;  // Data_RPM(1) to Data_RPM(4)
    std::string drive;                // Data_FDL (no leading blank)
    bool power_on = false;            // Shape_Mimic(0) green: the relay is closed
    bool lamp_on = false;             // Shape_Mimic(1) green: closed and the load runs
    bool relay_enabled = false;
    friend bool operator==(const ManageReadings&, const ManageReadings&) = default;
};

// The label shown for a controller that has none: its label read answers status 3 (the
// error kErrLabelNotAnOption).
inline constexpr const char* kLabelNotSupported = " - NOT SUPPORTED -";
inline constexpr std::int32_t kErrLabelNotAnOption = 0x1003;

// What Initialise leaves for the window to show.
struct ManageStart {
    std::string caption;  // the node's model name
    std::string label;    // the label read, or " - NOT SUPPORTED -"
    bool label_editable = false;
    bool relay_auto = false;  // the relay option to select (nothing is sent for it)
    bool refreshed = false;   // the first refresh succeeded: Readings() hold its readings
};

// The management window's core. It owns the window's TOR_Temp and runs every exchange under
// the error trap's handling pattern with the window's titles, so a window only draws what it
// returns and starts or stops its timer. User-interface thread only.
class ManageCycle {
public:
    // The refresh period of the window's timer.
    static constexpr std::chrono::milliseconds kInterval{500};

    enum class Refresh : std::uint8_t {
        Shown,    // new readings (also after a rejected block: the old ones again)
        Stopped,  // an error was shown; stop the timer and keep the last readings
    };

    // `name` is the window's name, the first part of every title.
    ManageCycle(COM_Node& node, std::string name = "TOR4_Manage");

    // Steps 1 to 5 of the window's start: caption, label, one refresh, relay option. Raises
    // what its failure cases pass on; Retry prompts run under "Label Edit".
    ManageStart Initialise();
    [[nodiscard]] bool Initialised() const { return initialised_; }
    // The window has started its timer: the relay option now sends.
    void MarkInitialised() { initialised_ = true; }

    // One status refresh (each tick). An error is shown under "<name> Status Update".
    Refresh RefreshStatus();
    [[nodiscard]] const ManageReadings& Readings() const { return readings_; }

    // Called with the readings of every successful refresh, in the order added (the place for
    // anything that follows the readings, such as a recorder).
    using Listener = std::function<void(const ManageReadings&)>;
    void AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }

    // Enter in the label box: sends the trimmed text when it differs from the remembered label.
    // Returns the text the box should show afterwards: unchanged (nullopt) or the remembered
    // label after an error that was shown.
    std::optional<std::string> UpdateLabel(const std::string& box_text);
    [[nodiscard]] const std::string& RememberedLabel() const { return label_; }

    // The relay options: only once initialised; errors are passed on.
    void Relay(bool automatic);
    // The module test options 0 to 3; errors are passed on.
    void ModuleTest(std::uint8_t slot);
    // Reset (0xFD); errors are ignored.
    void Reset();

    // The system's decimal separator for readings with tenths.
    void SetDecimalSeparator(std::string separator);

    [[nodiscard]] TOR_Temp& Tor() { return tor_; }

    // The cases of a start step that talks to the node: Retry under "Label Edit" for a bad or
    // missing responder reply (Cancel: 0x1204) and a connection problem (Cancel: 0x1201),
    // 0x1020 raises 0x1204 at once.
    [[nodiscard]] static std::vector<Case> StartCases();

private:
    void Fill();

    COM_Node& node_;
    std::string name_;
    TOR_Temp tor_;
    ManageReadings readings_;
    std::string label_;
    bool initialised_ = false;
    std::vector<Listener> listeners_;
};

}  // namespace kelt
