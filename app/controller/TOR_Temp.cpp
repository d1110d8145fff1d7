// TOR_Temp: item reads and writes of the lamp controller and the texts of its readings.
#include "controller/TOR_Temp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "core/platform.h"
#include "nodes/COM_Node.h"

namespace kelt {
namespace {

// Command bytes of an item read or write; the item codes below pick what is read or written.
constexpr std::uint8_t kItemRead = 0x58;
constexpr std::uint8_t kItemWrite = 0x59;
constexpr std::uint8_t kItemStatus = 0x01;
constexpr std::uint8_t kItemLabel = 0x02;
constexpr std::uint8_t kItemClock = 0x03;
constexpr std::uint8_t kItemRelay = 0x04;
constexpr std::uint8_t kItemModuleTest = 0x0F;
constexpr std::uint8_t kItemDrive = 0x20;

// Tags of status records; the auxiliary air (0x95) and humidity (0x97) tags and fans 2 and 3
// (0x99, 0x9A) are reached by offset from these.
constexpr std::uint8_t kTagRelay = 0x80;
constexpr std::uint8_t kTagVoltage = 0x90;
constexpr std::uint8_t kTagCurrent = 0x91;
constexpr std::uint8_t kTagCircuit = 0x92;
constexpr std::uint8_t kTagOutside = 0x93;
constexpr std::uint8_t kTagAir = 0x94;
constexpr std::uint8_t kTagHumidity = 0x96;
constexpr std::uint8_t kTagFan1 = 0x98;
constexpr std::uint8_t kTagFan4 = 0x9B;
constexpr std::uint8_t kTagDrive = 0x9C;

// Each record is tag, scale, value high byte, value low byte; this scale marks a faulty sensor.
constexpr std::uint8_t kScaleFaulty = 0x80;
constexpr std::size_t kRecordSize = 4;

constexpr const char* kAbsent = " - -";

// Records with other tags are skipped by Update and never get a position.
bool IsKnownTag(std::uint8_t tag) {
    return tag == kTagRelay || (tag >= 0x90 && tag <= kTagDrive);
}

// The voltage, current and circuit sensors report a fault as an error; the others as "FAULT".
const char* FaultText(std::uint8_t tag) {
    // Covers the voltage, current and circuit tags, 0x90 to 0x92.
    return tag <= kTagCircuit ? "#ERROR#" : "FAULT";
}

}  // namespace

TOR_Temp::TOR_Temp(const COM_Node& node) : TOR_Temp(node.Link()) {}

TOR_Temp::TOR_Temp(std::shared_ptr<LinkApi> link) : link_(std::move(link)) {}

// ---- Exchanges ---------------------------------------------------------------------------------

ByteSeq TOR_Temp::Exchange(const ByteSeq& request) {
    // The request must fit in kCommandBufferSize bytes; `length` goes in as the request's length
    // and comes back as the reply's, in the same buffer.
    std::vector<std::uint8_t> buffer(kCommandBufferSize, 0);
    std::copy(request.bytes().begin(), request.bytes().end(), buffer.begin());
    std::int32_t length = ByteCount(request);
    const std::int32_t c = link_->Command(buffer.data(), &length);
    // A failure raises, so nothing below runs and no reply is returned.
    if (c != 0) {
        RaiseNodeFailure(CommandCode(c), {});
    }
    NodeAnswered();
    // A negative length becomes 0 and a length beyond the buffer is capped, so the reply never
    // reaches past the buffer.
    buffer.resize(
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, buffer.size()));
    return ByteSeq(std::move(buffer));
}

ByteSeq TOR_Temp::SendGet(std::uint8_t item) {
    return Exchange(Splice(kItemRead, item));
}

// The reply is dropped; a failed exchange still raises in Exchange.
void TOR_Temp::SendSet(std::uint8_t item, const ByteSeq& payload) {
    (void)Exchange(Splice(kItemWrite, item, payload));
}

// ---- Status block ------------------------------------------------------------------------------

void TOR_Temp::Update() {
    ByteSeq reply = SendGet(kItemStatus);
    // Valid means the item byte and whole records: 13 bytes is 1 + 3 records; an empty reply fails
    // the size test first, so At(0) is never reached.
    if (reply.size() % kRecordSize != 1 || reply.At(0) != kItemStatus) {
        // Warned once while the node keeps answering so: a refresh every half second must not
        // raise a box each time.
        if (!status_warned_) {
            status_warned_ = true;
            ShowNodeWarning("Invalid response received from device", Icon::Exclamation,
                            "Status Data");
        } else {
            // Later invalid replies in a row go through NodeReplyRejected instead of another box.
            NodeReplyRejected();
        }
        return;
    }
    status_warned_ = false;
    reply_ = reply.bytes();
    // Other tags keep their position from an earlier block when this one lacks them; Record and
    // Value check the tag byte at that place against the new block. Index 0 is the item byte, so 0
    // means no position.
    positions_[kTagFan4 - kFirstTag] = 0;
    for (std::size_t i = 1; i + kRecordSize <= reply_.size(); i += kRecordSize) {
        if (IsKnownTag(reply_[i])) {
            positions_[reply_[i] - kFirstTag] = i;
        }
    }
}

std::optional<std::size_t> TOR_Temp::Record(std::uint8_t tag, bool* absent) {
    // Taken by reference so a cleared position stays cleared for later calls.
    std::size_t& position = positions_[tag - kFirstTag];
    *absent = position == 0;
    if (position == 0) {
        return std::nullopt;
    }
    if (position + kRecordSize > reply_.size()) {
        // Cleared, so this call gives an empty text and the next finds no position and gives " -
        // -".
        position = 0;
        return std::nullopt;
    }
    if (reply_[position] != tag) {
        // The block no longer carries this record; another one now lies at its old place.
        *absent = true;
        return std::nullopt;
    }
    return position;
}

std::string TOR_Temp::Measurement(std::uint8_t tag, const char* unit) {
    bool absent = false;
    const auto at = Record(tag, &absent);
    if (!at) {
        return absent ? kAbsent : "";
    }
    const std::uint8_t scale = reply_[*at + 1];
    if (scale == kScaleFaulty) {
        return FaultText(tag);
    }
    // Big-endian signed value: bytes 0xFF 0x38 give -200.
    const auto value = static_cast<std::int16_t>((reply_[*at + 2] << 8) | reply_[*at + 3]);
    return FormatReading(value, static_cast<std::int8_t>(scale), decimal_separator_) + unit;
}

std::string TOR_Temp::FormatReading(std::int16_t value, std::int8_t scale,
                                    const std::string& decimal_separator) {
    // With scale -1 and value 235 the text is "23.5", or "23,5" with a "," separator; scale 1 and
    // value 12 give 12 * 10 * 2 = 240.
    if (scale == 0) {
        return std::to_string(value);
    }
    if (scale > 0) {
        return std::to_string(static_cast<std::int64_t>(value) * 10 * (scale + 1));
    }
    const int decimals = -scale;
    const double shown = static_cast<double>(value) / (10.0 * decimals);
    char text[320];
    // Decimals are 1 to 128 since the scale is a signed byte, so the widest text fits the buffer.
    std::snprintf(text, sizeof text, "%.*f", decimals, shown);
    std::string result(text);
    // %f writes one dot at most, so this swaps the only one.
    if (const auto dot = result.find('.'); dot != std::string::npos) {
        result.replace(dot, 1, decimal_separator);
    }
    return result;
}

// Value 128 gives 5002, so 50 rest 2 and 50 percent; value 0 gives "Off" through DriveText.
std::uint32_t TOR_Temp::DrivePercent(std::uint16_t value) {
    // (v * 39 + 10) / 100 to the nearest whole number, halves to the even neighbour.
    const std::uint32_t scaled = value * 39u + 10u;
    std::uint32_t percent = scaled / 100;
    const std::uint32_t rest = scaled % 100;
    // Value 60 gives 2350, 23 rest 50; 23 is odd, so it rounds up to 24.
    if (rest > 50 || (rest == 50 && percent % 2 == 1)) {
        ++percent;
    }
    return percent;
}

std::string TOR_Temp::DriveText(std::uint16_t value) {
    const std::uint32_t percent = DrivePercent(value);
    if (percent == 0) {
        return "Off";
    }
    if (percent == 100) {
        return "Full";
    }
    return std::to_string(percent) + "%";
}

std::string TOR_Temp::LineVoltage() {
    return Measurement(kTagVoltage, " V");
}
std::string TOR_Temp::LampCurrent() {
    return Measurement(kTagCurrent, " A");
}
std::string TOR_Temp::CircuitTemp() {
    return Measurement(kTagCircuit, " \u00B0C");
}
std::string TOR_Temp::ExtTemperature() {
    return Measurement(kTagOutside, " \u00B0C");
}

std::string TOR_Temp::AirTemperature(bool aux) {
    // The auxiliary sensor's tag is the next one after the main one.
    return Measurement(static_cast<std::uint8_t>(kTagAir + (aux ? 1 : 0)), " \u00B0C");
}

std::string TOR_Temp::RelHumidity(bool aux) {
    return Measurement(static_cast<std::uint8_t>(kTagHumidity + (aux ? 1 : 0)), " %");
}

std::string TOR_Temp::FanSpeed(std::int32_t fan) {
    // Rejected before the tag sum, which would otherwise reach tags outside the fans.
    if (fan < 1 || fan > 4) {
        return kAbsent;
    }
    return Measurement(static_cast<std::uint8_t>(kTagFan1 + fan - 1), "");
}

// Same record layout, but the drive value is unsigned and shown as a percentage, and its fault
// text is always "FAULT".
std::string TOR_Temp::FanOutput() {
    bool absent = false;
    const auto at = Record(kTagDrive, &absent);
    if (!at) {
        return absent ? kAbsent : "";
    }
    if (reply_[*at + 1] == kScaleFaulty) {
        return "FAULT";
    }
    return DriveText(static_cast<std::uint16_t>((reply_[*at + 2] << 8) | reply_[*at + 3]));
}

// ---- Numeric readings --------------------------------------------------------------------------

std::optional<double> TOR_Temp::Value(std::uint8_t tag) const {
    // Excludes the relay tag; unlike Record this clears no position, since it is const.
    if (tag < kTagVoltage || tag > kTagDrive) {
        return std::nullopt;
    }
    const std::size_t at = positions_[tag - kFirstTag];
    if (at == 0 || at + kRecordSize > reply_.size() || reply_[at] != tag ||
        reply_[at + 1] == kScaleFaulty) {
        return std::nullopt;
    }
    // Read unsigned for the drive and reinterpreted as signed for the other readings.
    const auto raw = static_cast<std::uint16_t>((reply_[at + 2] << 8) | reply_[at + 3]);
    if (tag == kTagDrive) {
        return DrivePercent(raw);
    }
    const auto value = static_cast<std::int16_t>(raw);
    const auto scale = static_cast<std::int8_t>(reply_[at + 1]);
    if (scale == 0) {
        return value;
    }
    if (scale > 0) {
        // The same arithmetic as FormatReading, without rounding to a number of decimals.
        return static_cast<double>(value) * 10.0 * (scale + 1);
    }
    return static_cast<double>(value) / (10.0 * -scale);
}

std::optional<std::int32_t> TOR_Temp::RelayState() const {
    const std::size_t at = positions_[kTagRelay - kFirstTag];
    // The relay record counts only with a scale byte of 0, a plain value.
    if (at == 0 || at + kRecordSize > reply_.size() || reply_[at] != kTagRelay ||
        reply_[at + 1] != 0) {
        return std::nullopt;
    }
    return (reply_[at + 2] << 8) | reply_[at + 3];
}

// ---- Relay and settings ------------------------------------------------------------------------

std::int32_t TOR_Temp::RelayValue() {
    bool absent = false;
    const auto at = Record(kTagRelay, &absent);
    // -1 for absent, cleared or scaled records makes all three relay predicates false.
    if (!at || reply_[*at + 1] != 0) {
        return -1;
    }
    return (reply_[*at + 2] << 8) | reply_[*at + 3];
}

bool TOR_Temp::RelayEnabled() {
    const std::int32_t v = RelayValue();
    // States 1 to 3 are enabled; 1 and 2 are closed; 2 alone is running load.
    return v >= 1 && v <= 3;
}

bool TOR_Temp::RelayClosed() {
    const std::int32_t v = RelayValue();
    return v == 1 || v == 2;
}

bool TOR_Temp::LoadRunning() {
    return RelayValue() == 2;
}

void TOR_Temp::RelayEnabled(bool enabled) {
    SendSet(kItemRelay, ByteSeq{static_cast<std::uint8_t>(enabled ? 1 : 0)});
}

void TOR_Temp::Testing(std::uint8_t slot) {
    SendSet(kItemModuleTest, ByteSeq{slot});
}

void TOR_Temp::Control(std::uint8_t fans, std::uint8_t heat, std::uint8_t stirrer) {
    SendSet(kItemDrive, ByteSeq{fans, heat, stirrer});
}

// ---- Label -------------------------------------------------------------------------------------

std::string TOR_Temp::Label() {
    const ByteSeq reply = SendGet(kItemLabel);
    if (reply.empty() || reply.At(0) != kItemLabel) {
        ShowNodeWarning("Invalid data returned from device", Icon::Exclamation, "Device Label");
        return "-ERROR-";
    }
    // A reply of the item byte alone is an empty label.
    if (reply.size() == 1) {
        return "";
    }
    return BytesToText(SubBytes(reply, 1, 0));
}

void TOR_Temp::Label(const std::string& text) {
    // Converted from UTF-8 to the system code page before sending.
    const std::string bytes = SystemCpFromUtf8(text);
    SendSet(kItemLabel, ByteSeq(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

// ---- Clock -------------------------------------------------------------------------------------

TOR_Temp::ClockTime TOR_Temp::Clock() {
    using namespace std::chrono;
    // Reset first so ClockRejected tells of this read only.
    clock_rejected_ = false;
    const ByteSeq reply = SendGet(kItemClock);
    const auto& b = reply.bytes();
    // Item byte, year high and low, month, day, hour, minute, second.
    if (b.size() == 8 && b[0] == kItemClock) {
        const int year = (b[1] << 8) | b[2];
        const int month = b[3];
        const int day = b[4];
        // Only year, month and day are bounded; hours, minutes and seconds pass unchecked and
        // carry over.
        if (year >= 2000 && year <= 9999 && month <= 12 && day <= 31) {
            if (month == 0 || day == 0) {
                return std::nullopt;  // a clock that was never set
            }
            // Day and time beyond their unit carry over into the next day or month.
            const local_days first{std::chrono::year(year) / month / 1};
            // Day 31 of a 30-day month is day 1 plus 30 days, the first of the next month; hour 24
            // moves into the next day.
            return first + days(day - 1) + hours(b[5]) + minutes(b[6]) + seconds(b[7]);
        }
    }
    // Reached for a wrong size, wrong item byte or an out-of-range year, month or day.
    clock_rejected_ = true;
    ShowNodeWarning("Invalid Data received from Equipment\nHex Data: " + HexText(reply, ""),
                    Icon::Exclamation, "Real Time Clock");
    return std::nullopt;
}

void TOR_Temp::Clock(std::chrono::local_seconds when) {
    using namespace std::chrono;
    // Split into the local date and the time of day since midnight.
    const local_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    const int year = static_cast<int>(date.year());
    // Year high byte first, the same order Clock reads it back.
    SendSet(kItemClock, ByteSeq{static_cast<std::uint8_t>((year >> 8) & 0xFF),
                                static_cast<std::uint8_t>(year & 0xFF),
                                static_cast<std::uint8_t>(static_cast<unsigned>(date.month())),
                                static_cast<std::uint8_t>(static_cast<unsigned>(date.day())),
                                static_cast<std::uint8_t>(time.hours().count()),
                                static_cast<std::uint8_t>(time.minutes().count()),
                                static_cast<std::uint8_t>(time.seconds().count())});
}

}  // namespace kelt
