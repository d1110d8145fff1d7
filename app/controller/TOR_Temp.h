// TOR_Temp: the lamp controller's data model (status block, label, clock and settings).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Bytes.h"
#include "nodes/LinkApi.h"

namespace kelt {

class COM_Node;

// Speaks the lamp controller's item read (0x58) and write (0x59) commands over the node's link.
// It keeps the last accepted status block; the readings are formatted from it without sending
// anything. Link and node failures are raised as program errors (0x1000 + status,
// 0x1000 + 256 + |r|); no status code is fatal here. Malformed status, label and clock replies
// are reported with a warning box and do not raise. Texts are UTF-8. Each window makes its own
// instance; user-interface thread only.
class TOR_Temp {
public:
    // A civil date and time of the controller's clock (no time zone); nullopt is the empty date
    // of a clock that was never set or sent nonsense.
    using ClockTime = std::optional<std::chrono::local_seconds>;

    explicit TOR_Temp(const COM_Node& node);
    explicit TOR_Temp(std::shared_ptr<LinkApi> link);

    // Fetches and stores the status block. A reply that is not 0x01 followed by 4-byte records
    // shows "Invalid response received from device" ("Status Data") and keeps the previous one.
    void Update();

    // Readings of the stored block: the value and its unit, " - -" for a reading never seen or
    // missing from the block (a record of another tag at its kept place), an empty text once for
    // a reading whose record lies outside the stored block, and the fault text ("#ERROR#" or
    // "FAULT") for a faulty sensor.
    [[nodiscard]] std::string LineVoltage();
    [[nodiscard]] std::string LampCurrent();
    [[nodiscard]] std::string CircuitTemp();
    [[nodiscard]] std::string ExtTemperature();
    [[nodiscard]] std::string AirTemperature(bool aux);
    [[nodiscard]] std::string RelHumidity(bool aux);
    // Fan 1 to 4 in revolutions per minute; any other number gives " - -".
    [[nodiscard]] std::string FanSpeed(std::int32_t fan);
    // The fan drive: "Off", "Full" or a percentage such as "50%".
    [[nodiscard]] std::string FanOutput();

    // Relay and load state of the stored block (false when absent or not a plain value).
    [[nodiscard]] bool RelayEnabled();
    [[nodiscard]] bool RelayClosed();
    [[nodiscard]] bool LoadRunning();
    // Sends the relay mode: true "Auto", false off.
    void RelayEnabled(bool enabled);
    // Sends the module test: 0 none, 1 to 3 the slot under test.
    void Testing(std::uint8_t slot);
    // Sends the fan, heater and stirrer drive, each 0 to 255.
    void Control(std::uint8_t fans, std::uint8_t heat, std::uint8_t stirrer);

    // The controller's label; "-ERROR-" (after a "Device Label" warning) for a malformed reply.
    [[nodiscard]] std::string Label();
    // Sends the label in the system code page; an empty text sends no payload.
    void Label(const std::string& text);

    // The controller's clock; a date beyond its unit carries over (31 April is 1 May).
    [[nodiscard]] ClockTime Clock();
    // Whether the last clock read was malformed (and warned about), rather than never set.
    [[nodiscard]] bool ClockRejected() const { return clock_rejected_; }
    // Sets the controller's clock.
    void Clock(std::chrono::local_seconds when);

    // The decimal separator of readings with tenths (the system's; "." by default).
    void SetDecimalSeparator(std::string separator) { decimal_separator_ = std::move(separator); }

    // A 16-bit value with its scale byte as text: 0 whole, -1 tenths with one decimal, s < -1 the
    // value divided by 10 * |s| with |s| decimals, s > 0 the value times 10 * (s + 1).
    [[nodiscard]] static std::string FormatReading(std::int16_t value, std::int8_t scale,
                                                   const std::string& decimal_separator);
    // The fan drive percentage text of an unsigned drive value.
    [[nodiscard]] static std::string DriveText(std::uint16_t value);
    // The fan drive in percent (0 to 100) of an unsigned drive value.
    [[nodiscard]] static std::uint32_t DrivePercent(std::uint16_t value);

    [[nodiscard]] static std::string DataClass() { return "TOR_Temp"; }

    // The stored block's reading of `tag` (0x90 to 0x9C) as a number in its unit (the fan drive
    // in percent), or nullopt when the reading is absent, faulty, outside the block or its
    // position holds another tag. Sends nothing and changes nothing.
    [[nodiscard]] std::optional<double> Value(std::uint8_t tag) const;
    // The stored relay and load state value (0 to 3), or nullopt when it cannot be read.
    [[nodiscard]] std::optional<std::int32_t> RelayState() const;

private:
    static constexpr std::uint8_t kFirstTag = 0x80;
    static constexpr std::size_t kTagSlots = 0x9C - kFirstTag + 1;

    ByteSeq SendGet(std::uint8_t item);
    void SendSet(std::uint8_t item, const ByteSeq& payload);
    ByteSeq Exchange(const ByteSeq& request);
    // The position of the tag's record when it lies wholly inside the stored block; a position
    // outside is cleared. nullopt with `absent` set: never seen, or the record now at the kept
    // position carries another tag.
    std::optional<std::size_t> Record(std::uint8_t tag, bool* absent);
    std::string Measurement(std::uint8_t tag, const char* unit);
    std::int32_t RelayValue();

    std::shared_ptr<LinkApi> link_;
    std::vector<std::uint8_t> reply_;
    std::array<std::size_t, kTagSlots> positions_{};
    bool status_warned_ = false;  // the last status reply was invalid and was warned about
    bool clock_rejected_ = false;
    std::string decimal_separator_ = ".";
};

}  // namespace kelt
