// ClockCounter: the device clock window's core: the shown time counted in timer ticks, the
// clock face it gives, and the controller clock's read and write under their failure tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelt {

class TOR_Temp;

// The positions of the face's three needles and its caption for one time of day.
struct ClockFace {
    std::chrono::local_seconds time{};
    double hours = 0;  // needle 0: 0 to 12, moving on once a minute between the hours
    int minutes = 0;   // needle 1: 0 to 59
    int seconds = 0;   // needle 2: 0 to 59
    bool pm = false;   // caption "PM"; "AM" up to and including the minute from 12:00
    [[nodiscard]] std::string Caption() const { return pm ? "PM" : "AM"; }
};

// The face for the time of day of `t`.
[[nodiscard]] ClockFace FaceOf(std::chrono::local_seconds t);

// The installed clock's present time as the PC's local wall time, in whole seconds.
[[nodiscard]] std::chrono::local_seconds PcNow();

// The shown time is the base time plus the counted seconds. The controller's clock is read once
// (Initialise); from then on every timer tick counts a second, and the window never reads the
// controller again. User-interface thread only.
class ClockCounter {
public:
    // The window's name: the titles of its reports start with it.
    static constexpr const char* kFormName = "Node_Clock";

    // Reads the controller's clock. An unset (or malformed) clock makes the PC's time the base
    // and marks the clock not set. Missing replies and link faults offer Retry under
    // "Real Time Clock"; Cancel raises 0x1204 (for 0x1018) or 0x1201 (0x1101, 0x1103). A local
    // error is shown and ends it (false); any other error is shown and raised again.
    bool Initialise(TOR_Temp& tor);

    // One timer tick: counts a second. The first tick after reading an unset clock shows
    // "Device Clock is not set" and asks for no new display (false); otherwise true: show
    // Face() with the field. Before Initialise has read the clock a tick does nothing (false).
    bool Tick();

    // The PC's present time becomes the base; the display follows on the next tick.
    void SetFromPc();

    // A value typed into the field becomes the base; show the returned face without the field.
    ClockFace Typed(std::chrono::local_seconds value);

    // Writes the shown time to the controller, only once Initialise has read the clock. The
    // failure table is Initialise's under "Set Time Clock"; a Retry sends the time shown then.
    void ApplyTime(TOR_Temp& tor);

    [[nodiscard]] ClockFace Face() const { return FaceOf(Shown()); }
    [[nodiscard]] std::chrono::local_seconds Shown() const {
        return base_ + std::chrono::seconds(counter_);
    }
    [[nodiscard]] std::chrono::local_seconds Base() const { return base_; }
    [[nodiscard]] std::int64_t Counter() const { return counter_; }
    [[nodiscard]] bool NotSet() const { return not_set_; }
    [[nodiscard]] bool Initialised() const { return initialised_; }

private:
    // The empty date: 30 December 1899, midnight.
    std::chrono::local_seconds base_{
        std::chrono::local_days{std::chrono::year{1899} / std::chrono::December / 30}};
    std::int64_t counter_ = 0;
    bool not_set_ = false;
    bool reply_rejected_ = false;  // the clock's reply was malformed and warned about
    bool initialised_ = false;
};

}  // namespace kelt
