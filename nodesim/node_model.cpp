// The simulated node's answers, the lamp controller's readings and its clock.
#include "node_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>

namespace nodesim {
namespace {

// The constructor cuts the configured label to this length, and ItemWrite refuses a longer label
// with kDataTooLong.
constexpr std::size_t kMaxLabel = 32;
// This scale byte replaces the normal one in an auxiliary record when the auxiliary sensor is
// faulty, and the record's value is then 0.
constexpr std::uint8_t kFaultyScale = 0x80;
constexpr std::uint8_t kTenths = 0xFF;  // scale -1
constexpr std::uint8_t kWhole = 0x00;
constexpr std::uint8_t kDegreeCode = 0x01;

const ModelFacts kController{
    "TOR4 Environmental Lamp Controller", 5, {0x54, 0x4C, 0x00, 0x00, 0x00}, "C2", 7, 20161};
const ModelFacts kDimmer{
    "DIM6 Six Channel Dimmer", 3, {0x54, 0x4C, 0x00, 0x00, 0x01}, "A1", 2, 10412};

// The second is clamped to 59, so a leap second reported as 60 still stays inside the 0..59 range
// that ItemWrite enforces.
ClockTime LocalNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return ClockTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour,        tm.tm_min,     std::min(tm.tm_sec, 59)};
}

// Counts seconds from 1970-01-01 00:00:00, which is day 0 of DaysFromCivil, with no time zone
// applied; CivilFromSeconds reverses it.
std::int64_t ToSeconds(const ClockTime& c) {
    return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// Returns a unit sine of t seconds that repeats every period seconds, with results from -1 to 1; a
// period of 1800 repeats every half hour.
double Wave(double t, double period, double phase = 0.0) {
    return std::sin(2.0 * std::numbers::pi * t / period + phase);
}

// A record is four bytes: the tag, the scale, then the value as a 16-bit two's-complement number,
// high byte first. A value of -5 goes out as FF FB.
void AddRecord(Bytes& out, std::uint8_t tag, std::uint8_t scale, int value) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out.push_back(tag);
    out.push_back(scale);
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The value is sent in tenths under scale kTenths: 21.46 rounds to 215 and goes out as 00 D7.
void AddTenths(Bytes& out, std::uint8_t tag, double value) {
    AddRecord(out, tag, kTenths, static_cast<int>(std::lround(value * 10.0)));
}

// The order of this table is the order AllReadings returns, and FactsOf and ParseReading search it
// front to back. The last field marks readings that are carried in tenths.
const std::vector<ReadingFacts> kReadings{
    {Reading::Circuit, "circuit", 0x92, "°C", true},
    {Reading::Outside, "outside", 0x93, "°C", true},
    {Reading::Inside, "inside", 0x94, "°C", true},
    {Reading::Aux, "aux", 0x95, "°C", true},
    {Reading::Fan1, "fan1", 0x98, "rpm", false},
    {Reading::Fan2, "fan2", 0x99, "rpm", false},
    {Reading::Fan3, "fan3", 0x9A, "rpm", false},
    {Reading::Fan4, "fan4", 0x9B, "rpm", false},
    {Reading::Mains, "mains", 0x90, "V", true},
    {Reading::Current, "current", 0x91, "A", true},
    {Reading::Humidity, "humidity", 0x96, "%", true},
    {Reading::HumidityAux, "humidity-aux", 0x97, "%", true},
};

// The number a reading's record carries for `value`; nullopt when it does not fit.
std::optional<int> Encoded(const ReadingFacts& facts, double value) {
    // Tenths readings accept -32768..32767 in tenths, and whole readings accept 0..32767. The
    // upper bound sits half a step above the maximum so that lround stays in range: 3276.74 gives
    // 32767.4 and fits, while 3276.75 gives 32767.5 and is refused.
    const double scaled = facts.tenths ? value * 10.0 : value;
    const double low = facts.tenths ? -32768.0 : 0.0;
    // NaN and infinities are turned away by isfinite before any comparison is made.
    if (!std::isfinite(scaled) || scaled < low - 0.5 || scaled >= 32767.5) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(scaled));
}

}  // namespace

const std::vector<ReadingFacts>& AllReadings() {
    return kReadings;
}

// A Reading not in the table falls back to the first entry instead of failing.
const ReadingFacts& FactsOf(Reading reading) {
    for (const auto& facts : kReadings) {
        if (facts.reading == reading) {
            return facts;
        }
    }
    return kReadings.front();
}

// The name must match a table name exactly, such as "humidity-aux"; anything else gives nullopt.
std::optional<Reading> ParseReading(std::string_view name) {
    for (const auto& facts : kReadings) {
        if (name == facts.name) {
            return facts.reading;
        }
    }
    return std::nullopt;
}

// An empty string means the value fits. Otherwise the message gives the accepted range in the
// reading's unit, such as "fan1 takes 0 to 32767 rpm".
std::string CheckReadingValue(Reading reading, double value) {
    const ReadingFacts& facts = FactsOf(reading);
    if (Encoded(facts, value)) {
        return {};
    }
    return std::string(facts.name) + " takes " +
           (facts.tenths ? "-3276.8 to 3276.7 " : "0 to 32767 ") + facts.unit;
}

std::string ReadingText(Reading reading, double value) {
    const ReadingFacts& facts = FactsOf(reading);
    // A value that does not fit is shown as 0.
    const int encoded = Encoded(facts, value).value_or(0);
    std::string text = std::to_string(encoded);
    if (facts.tenths) {
        // Tenths as the record carries them, without a trailing ".0".
        const int whole = encoded / 10;
        const int tenth = std::abs(encoded % 10);
        text = (encoded < 0 && whole == 0 ? "-" : "") + std::to_string(whole);
        if (tenth != 0) {
            text += "." + std::to_string(tenth);
        }
    }
    return text + " " + facts.unit;
}

// Every model other than Controller gets the dimmer facts.
const ModelFacts& FactsOf(Model model) {
    return model == Model::Controller ? kController : kDimmer;
}

// Counts days from 1970-01-01 using the 4/100/400 leap rule for every year. Years are taken to
// start in March, so the leap day falls at the end of the year. Tracing 1970-01-01 gives y 1969,
// era 4, yoe 369, mp 10, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(int year, int month, int day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Plain division rounds toward zero, so negative years are shifted first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

ClockTime CivilFromSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ % keeps the sign of the dividend, so -1 second gives days 0 and rest -1. Moving back one
    // day gives day -1 at second 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March: 0..9 are March..December, and 10 and 11 are January and
    // February, which belong to the next civil year.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return ClockTime{year,
                     month,
                     day,
                     static_cast<int>(rest / 3600),
                     static_cast<int>(rest / 60 % 60),
                     static_cast<int>(rest % 60)};
}

// A month outside 1..12 gives 0, so ItemWrite's day check then refuses any day.
int DaysInMonth(int year, int month) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    // Under this rule 2000 is a leap year and 2100 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
}

// Without a time source the steady clock is used. start_ is read from now_, so now_ has to be
// initialised first. start_ and clock_set_at_ both hold the construction instant, so Seconds()
// starts near 0.
NodeModel::NodeModel(NodeConfig config, TimeSource now, WallSource wall)
    : config_(std::move(config)),
      now_(now ? std::move(now) : TimeSource([] { return std::chrono::steady_clock::now(); })),
      start_(now_()),
      label_(config_.label.substr(0, std::min(config_.label.size(), kMaxLabel))),
      clock_set_at_(start_) {
    // With clock_unset the clock stays empty until an item write sets it. Otherwise it starts at
    // the wall time, or at local time when there is no wall source, plus the configured offset.
    if (!config_.clock_unset) {
        clock_base_ = ToSeconds(wall ? wall() : LocalNow()) + config_.clock_offset_s;
    }
    const ModelFacts& f = FactsOf(config_.model);
    const bool controller = config_.model == Model::Controller;
    // The controller starts at version 2.3 and the dimmer at 1.7, with the patch and build taken
    // from the model facts.
    firmware_ = FirmwareVersion{controller ? 2 : 1, controller ? 3 : 7, f.firmware_patch, f.build};
}

double NodeModel::Seconds() const {
    return std::chrono::duration<double>(now_() - start_).count();
}

std::string NodeModel::FirmwareRevision() const {
    return VersionText(firmware_);
}

std::uint32_t NodeModel::FirmwareBuild() const {
    return firmware_.build;
}

// The UID is the model's fixed prefix with the configured device number appended as the last byte.
Bytes NodeModel::UniqueId() const {
    const ModelFacts& f = FactsOf(config_.model);
    Bytes uid(f.uid_prefix.begin(), f.uid_prefix.end());
    uid.push_back(config_.device_number);
    return uid;
}

// The clock runs on the time source from the moment it was last set, not from construction.
std::optional<ClockTime> NodeModel::Clock() const {
    if (!clock_base_) {
        return std::nullopt;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(now_() - clock_set_at_).count();
    return CivilFromSeconds(*clock_base_ + elapsed);
}

// Every reply payload is the echoed command byte, a status code, then any data.
Bytes NodeModel::Reply(std::uint8_t cmd, std::uint8_t code,
                       std::span<const std::uint8_t> data) const {
    Bytes reply;
    reply.reserve(2 + data.size());
    reply.push_back(cmd);
    reply.push_back(code);
    for (std::uint8_t b : data) {
        reply.push_back(b);
    }
    return reply;
}

// Identity and firmware-upload commands answer on every model. Item, panel and reset commands
// answer only on the controller. Anything else echoes the command with kCommandUnknown.
std::optional<Bytes> NodeModel::Respond(std::span<const std::uint8_t> request) {
    if (request.empty()) {
        return std::nullopt;  // nothing to echo
    }
    const std::uint8_t cmd = request[0];
    const auto args = request.subspan(1);
    switch (cmd) {
        case command::kModel:
        case command::kHardwareRevision:
        case command::kFirmwareRevision:
        case command::kSerialNumber:
        case command::kUniqueId:
        case command::kFirmwareBuild:
            return Identity(cmd, args);
        case command::kFirmwareRecord:
            return FirmwareRecord(args);
        case command::kFirmwareConfirm:
            return FirmwareConfirm(args);
        default:
            break;
    }
    if (config_.model == Model::Controller) {
        switch (cmd) {
            case command::kItemRead:
                return ItemRead(args);
            case command::kItemWrite:
                return ItemWrite(args);
            case command::kFrontPanel:
                return Panel(args);
            case command::kReset:
                if (!args.empty()) {
                    return Reply(cmd, status::kDataTooLong);
                }
                // A restart: outputs and module test go back to their defaults; the label,
                // clock and relay mode are kept.
                Advance();
                drive_ = {64, 0, 0};
                module_test_ = 0;
                return Reply(cmd, status::kOk);
            default:
                break;
        }
    }
    return Reply(cmd, status::kCommandUnknown);
}

Bytes NodeModel::Identity(std::uint8_t cmd, std::span<const std::uint8_t> args) {
    const ModelFacts& facts = FactsOf(config_.model);
    const bool older = config_.older;
    // Commands that take one selector byte.
    auto selector = [&](std::uint8_t& sel) -> std::optional<std::uint8_t> {
        if (args.empty()) {
            return status::kDataMissing;
        }
        if (args.size() > 1) {
            return status::kDataTooLong;
        }
        sel = args[0];
        return std::nullopt;
    };
    // zero_end adds a NUL terminator; serial and firmware revision use it, while the name and
    // hardware revision do not.
    auto text = [&](const std::string& s, bool zero_end) {
        Bytes data(s.begin(), s.end());
        if (zero_end) {
            data.push_back(0);
        }
        return Reply(cmd, status::kOk, data);
    };
    std::uint8_t sel = 0;
    switch (cmd) {
        case command::kModel:
            // Older nodes refuse any argument other than a single zero byte with kDataTooLong,
            // never kNotAnOption. An empty argument still gets kDataMissing from selector.
            if (older && !args.empty() && (args.size() > 1 || args[0] != 0)) {
                return Reply(cmd, status::kDataTooLong);
            }
            if (auto bad = selector(sel)) {
                return Reply(cmd, *bad);
            }
            if (sel == 0) {
                return text(facts.name, false);
            }
            if (sel == 1) {
                // The model number goes low byte first, so 20161 is sent as C1 4E.
                const std::array<std::uint8_t, 2> number{
                    static_cast<std::uint8_t>(facts.model_number & 0xFF),
                    static_cast<std::uint8_t>(facts.model_number >> 8)};
                return Reply(cmd, status::kOk, number);
            }
            return Reply(cmd, status::kNotAnOption);
        case command::kHardwareRevision:
            if (older) {
                return Reply(cmd, status::kCommandUnknown);
            }
            if (!args.empty()) {
                return Reply(cmd, status::kDataTooLong);
            }
            return text(facts.hardware_revision, false);
        case command::kFirmwareRevision:
        case command::kSerialNumber:
            if (older && cmd == command::kSerialNumber) {
                return Reply(cmd, status::kCommandUnknown);
            }
            if (auto bad = selector(sel)) {
                return Reply(cmd, *bad);
            }
            // Only selector 1 returns text; every other selector gets kNotAnOption.
            if (sel != 1) {
                return Reply(cmd, status::kNotAnOption);
            }
            return text(cmd == command::kSerialNumber ? config_.serial : FirmwareRevision(), true);
        case command::kUniqueId:
            if (!args.empty()) {
                return Reply(cmd, status::kDataTooLong);
            }
            return Reply(cmd, status::kOk, UniqueId());
        case command::kFirmwareBuild: {
            if (older) {
                return Reply(cmd, status::kCommandUnknown);
            }
            if (!args.empty()) {
                return Reply(cmd, status::kDataTooLong);
            }
            const std::uint32_t b = FirmwareBuild();
            // The build goes low byte first, so build 20161 gives C1 4E 00 00.
            const std::array<std::uint8_t, 4> data{
                static_cast<std::uint8_t>(b & 0xFF), static_cast<std::uint8_t>((b >> 8) & 0xFF),
                static_cast<std::uint8_t>((b >> 16) & 0xFF), static_cast<std::uint8_t>(b >> 24)};
            return Reply(cmd, status::kOk, data);
        }
        default:
            return Reply(cmd, status::kCommandUnknown);
    }
}

// An upload is a header record numbered 0, then records 1 through the last number in order, then a
// confirm.
Bytes NodeModel::FirmwareRecord(std::span<const std::uint8_t> args) {
    constexpr std::uint8_t cmd = command::kFirmwareRecord;
    if (args.size() < kRecordSize) {
        return Reply(cmd, status::kDataMissing);
    }
    if (args.size() > kRecordSize) {
        return Reply(cmd, status::kDataTooLong);
    }
    // Reads a little-endian 16-bit field at the given offset.
    auto word = [&](std::size_t at) { return args[at] | (args[at + 1] << 8); };
    const int number = word(0);
    if (number == 0) {
        // The header names the format revision and the highest record number.
        const int revision = word(18);
        // A header with a revision above 3 also abandons any upload already in progress.
        if (revision > 3) {
            upload_last_.reset();
            return Reply(cmd, status::kIncompatible);
        }
        // The simulator's own files name the version they bring and carry checksums.
        upload_stamp_ = StampOf(args);
        // A stamped header with a bad checksum clears both the upload and the stamp, so any
        // records that follow get kSystemMode.
        if (upload_stamp_ && !RecordSumOk(args)) {
            upload_last_.reset();
            upload_stamp_.reset();
            return Reply(cmd, status::kDataChecksum);
        }
        // Where the header stores the highest record number depends on its revision. A header sent
        // again in the middle of an upload restarts the count at record 1.
        upload_last_ = revision == 3 ? word(12) : word(8);
        upload_next_ = 1;
        return Reply(cmd, status::kOk);
    }
    // Records without a header, out of order, repeated or past the last number are refused without
    // changing upload_next_, so the expected record can still be sent. With last 3, records 1, 2
    // and 3 are accepted and a second 3 is refused.
    if (!upload_last_ || number != upload_next_ || number > *upload_last_) {
        return Reply(cmd, status::kSystemMode);
    }
    // A bad checksum leaves upload_next_ unchanged, so the same record can be sent again.
    if (upload_stamp_ && !RecordSumOk(args)) {
        return Reply(cmd, status::kDataChecksum);
    }
    ++upload_next_;
    return Reply(cmd, status::kOk);
}

Bytes NodeModel::FirmwareConfirm(std::span<const std::uint8_t> args) {
    constexpr std::uint8_t cmd = command::kFirmwareConfirm;
    if (!args.empty()) {
        return Reply(cmd, status::kDataTooLong);
    }
    // Confirm needs every record up to the last: with last 3, upload_next_ must be 4. A header
    // naming 0 as the last record can be confirmed at once.
    if (!upload_last_ || upload_next_ != *upload_last_ + 1) {
        return Reply(cmd, status::kSystemMode);
    }
    // The upload state is cleared here, so a second confirm gets kSystemMode.
    upload_last_.reset();
    upload_next_ = 0;
    ++uploads_;
    if (config_.keeps_firmware) {
        upload_stamp_.reset();  // confirms, but goes on running the old firmware
    } else if (upload_stamp_) {
        firmware_ = *upload_stamp_;
        upload_stamp_.reset();
    } else {
        ++firmware_.patch;  // any other file: revision and build go up by one
        ++firmware_.build;
    }
    return Reply(cmd, status::kOk);
}

// A pinned value replaces the simulated one wherever Reported is used: in the status block, the
// front panel and the relay trip check.
double NodeModel::Reported(Reading reading, double simulated) const {
    const auto it = pinned_.find(reading);
    return it == pinned_.end() ? simulated : it->second;
}

// Returns an empty string on success or a reason on refusal. A nullopt value unpins the reading.
std::string NodeModel::Pin(Reading reading, std::optional<double> value) {
    if (config_.model != Model::Controller) {
        return std::string("a ") + FactsOf(config_.model).name + " has no readings";
    }
    // Auxiliary readings can be pinned only while the auxiliary sensor is Present.
    const bool aux = reading == Reading::Aux || reading == Reading::HumidityAux;
    if (aux && config_.aux_sensor != SensorState::Present) {
        return config_.aux_sensor == SensorState::Absent ? "it has no auxiliary sensor"
                                                         : "its auxiliary sensor is faulty";
    }
    if (reading == Reading::Fan4 && !config_.fan4_fitted) {
        return "it has no fan 4";
    }
    if (!value) {
        Advance();
        pinned_.erase(reading);
        return {};
    }
    if (auto why = CheckReadingValue(reading, *value); !why.empty()) {
        return why;
    }
    Advance();  // the time so far under the old values
    pinned_[reading] = *value;
    return {};
}

// The relay state is 0 when disabled, 3 when the circuit temperature is above 75 (a pinned value
// counts), 1 during a module test, and 2 when the lamp is lit.
int NodeModel::RelayState() const {
    if (!relay_enabled_) {
        return 0;
    }
    if (Reported(Reading::Circuit, circuit_temp_) > 75.0) {
        return 3;  // enabled but tripped open by heat
    }
    return module_test_ != 0 ? 1 : 2;
}

// Moves the inside and circuit temperatures toward their targets as first-order lags with time
// constants of 90 s and 60 s. A step of 90 s closes about 63% of the inside gap, since 1 - e^-1 is
// about 0.632.
void NodeModel::Advance() {
    const double t = Seconds();
    const double dt = t - last_advance_;
    // A zero or negative step, such as two calls at the same instant, changes nothing and keeps
    // last_advance_.
    if (dt <= 0.0) {
        return;
    }
    last_advance_ = t;
    const double outside = 12.0 + 2.5 * Wave(t + config_.reading_offset_s, 1800.0);
    const double lamp = RelayState() == 2 ? 4.0 : 0.0;
    // Worked example: with outside 12, drive {255, 0, 0} and the lamp lit, the target is 12 + 6 +
    // 0 + 4 - 4 = 18.
    const double inside_target =
        outside + 6.0 + drive_[1] * 20.0 / 255.0 + lamp - drive_[0] * 4.0 / 255.0;
    inside_temp_ += (inside_target - inside_temp_) * (1.0 - std::exp(-dt / 90.0));
    const double circuit_target = inside_temp_ + 10.0 + lamp * 2.0;
    // The circuit target uses the inside temperature just updated above, so these two steps must
    // stay in this order.
    circuit_temp_ += (circuit_target - circuit_temp_) * (1.0 - std::exp(-dt / 60.0));
}

Bytes NodeModel::StatusBlock() {
    // Advance runs first, so the temperatures read below are current.
    Advance();
    const double t = Seconds() + config_.reading_offset_s;
    const int relay = RelayState();
    const double outside = 12.0 + 2.5 * Wave(t, 1800.0);
    // A stirrer drive of 0 gives 1 and 255 gives 0, which shrinks the auxiliary offsets as
    // drive_[2] rises.
    const double unstirred = 1.0 - drive_[2] / 255.0;
    const double humidity =
        std::clamp(62.0 - (inside_temp_ - outside) * 1.8 + 1.5 * Wave(t, 400.0), 15.0, 95.0);

    // The block starts with its item byte, and ItemRead passes the block on unchanged.
    Bytes out{item::kStatus};
    AddRecord(out, 0x80, kWhole, relay);
    // Each reading at its value on the wave, or where it is pinned.
    auto tenths = [&](Reading reading, double simulated) {
        AddTenths(out, FactsOf(reading).tag, Reported(reading, simulated));
    };
    tenths(Reading::Mains, 230.0 + 1.8 * Wave(t, 300.0) + 0.4 * Wave(t, 47.0));
    tenths(Reading::Current, relay == 2 ? 4.2 + 0.05 * Wave(t, 61.0) : (relay == 1 ? 0.1 : 0.0));
    tenths(Reading::Circuit, circuit_temp_ + 0.1 * Wave(t, 23.0));
    tenths(Reading::Outside, outside);
    tenths(Reading::Inside, inside_temp_);
    // An absent auxiliary sensor sends no record at all, so the block length depends on the sensor
    // state.
    auto aux = [&](Reading reading, double simulated) {
        if (config_.aux_sensor == SensorState::Faulty) {
            AddRecord(out, FactsOf(reading).tag, kFaultyScale, 0);
        } else if (config_.aux_sensor == SensorState::Present) {
            tenths(reading, simulated);
        }
    };
    aux(Reading::Aux, inside_temp_ + 2.4 * unstirred);
    tenths(Reading::Humidity, humidity);
    aux(Reading::HumidityAux, std::clamp(humidity + 3.0 * unstirred - 1.0, 10.0, 99.0));
    constexpr std::array<Reading, 4> kFans{Reading::Fan1, Reading::Fan2, Reading::Fan3,
                                           Reading::Fan4};
    // Without fan 4 its record is left out.
    const std::size_t fans = config_.fan4_fitted ? 4 : 3;
    for (std::size_t i = 0; i < fans; ++i) {
        // Each fan runs 60 rpm faster than the one before: at drive 255, fan1 is near 2300 and
        // fan4 near 2480, plus a 12 rpm wobble. A drive of 0 gives exactly 0.
        const double rpm = drive_[0] == 0
                               ? 0.0
                               : drive_[0] * (2300.0 + 60.0 * static_cast<double>(i)) / 255.0 +
                                     12.0 * Wave(t, 13.0, static_cast<double>(i));
        AddRecord(out, FactsOf(kFans[i]).tag, kWhole,
                  static_cast<int>(std::lround(Reported(kFans[i], rpm))));
    }
    AddRecord(out, 0x9C, kWhole, drive_[0]);
    return out;
}

// The result is two lamp bytes followed by 16 display characters.
Bytes NodeModel::FrontPanel() {
    Advance();
    const int relay = RelayState();
    // Lamp i uses bit i-1: byte A alone red, byte B alone green, both yellow.
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    auto lamp = [&](int index, bool red, bool green) {
        const auto bit = static_cast<std::uint8_t>(1U << (index - 1));
        if (red) {
            a |= bit;
        }
        if (green) {
            b |= bit;
        }
    };
    lamp(1, false, drive_[1] > 0);                  // Heater
    lamp(2, false, drive_[0] > 0);                  // Fan
    lamp(3, false, true);                           // On
    lamp(4, relay == 3, relay == 1 || relay == 2);  // Relay
    const double circuit = Reported(Reading::Circuit, circuit_temp_);
    const double inside = Reported(Reading::Inside, inside_temp_);
    // This lamp is yellow when inside is above 30 and circuit at most 75, red alone when circuit
    // is above 75, and off otherwise.
    lamp(5, circuit > 75.0 || inside > 30.0, inside > 30.0 && circuit <= 75.0);  // Temp
    lamp(6, module_test_ != 0, module_test_ != 0);  // DMX: yellow during a module test

    char line1[16];
    std::snprintf(line1, sizeof line1, "T%5.1f", std::clamp(inside, -99.9, 999.9));
    std::string display(line1);
    display.push_back(static_cast<char>(kDegreeCode));
    display.push_back('C');
    std::string line2;
    if (module_test_ != 0) {
        line2 = "Test S" + std::to_string(module_test_) + " ";
    } else if (relay == 0) {
        line2 = "RelayOff";
    } else if (relay == 3) {
        line2 = "Hot Trip";
    } else {
        line2 = "Lamp On ";
    }
    // Each half is cut to 8 characters, and every line-2 text above is already exactly 8.
    display = display.substr(0, 8) + line2.substr(0, 8);
    Bytes out;
    out.reserve(2 + display.size());
    out.push_back(a);
    out.push_back(b);
    for (char ch : display) {
        out.push_back(static_cast<std::uint8_t>(ch));
    }
    return out;
}

Bytes NodeModel::Panel(std::span<const std::uint8_t> args) {
    constexpr std::uint8_t cmd = command::kFrontPanel;
    if (args.empty()) {
        return Reply(cmd, status::kDataMissing);
    }
    if (args.size() > 1) {
        return Reply(cmd, status::kDataTooLong);
    }
    // Only option 0 is accepted.
    if (args[0] != 0) {
        return Reply(cmd, status::kNotAnOption);
    }
    return Reply(cmd, status::kOk, FrontPanel());
}

Bytes NodeModel::ItemRead(std::span<const std::uint8_t> args) {
    constexpr std::uint8_t cmd = command::kItemRead;
    if (args.empty()) {
        return Reply(cmd, status::kDataMissing);
    }
    if (args.size() > 1) {
        return Reply(cmd, status::kDataTooLong);
    }
    const std::uint8_t it = args[0];
    // The reply data starts with the item byte, followed by its value.
    Bytes data{it};
    switch (it) {
        case item::kStatus:
            return Reply(cmd, status::kOk, StatusBlock());
        case item::kLabel:
            if (!config_.label_supported) {
                return Reply(cmd, status::kNotAnOption);
            }
            for (char ch : label_) {
                data.push_back(static_cast<std::uint8_t>(ch));
            }
            break;
        case item::kClock: {
            ClockTime c{};
            if (auto set = Clock()) {
                c = *set;
            } else {
                // Never set: year 2000, month and day 0, the time counted since power-up.
                const auto up = static_cast<std::int64_t>(Seconds());
                c = ClockTime{2000,
                              0,
                              0,
                              static_cast<int>(up / 3600 % 24),
                              static_cast<int>(up / 60 % 60),
                              static_cast<int>(up % 60)};
            }
            // The year goes high byte first (2000 is 07 D0), followed by one byte each for month,
            // day, hour, minute and second.
            for (int v : {c.year >> 8, c.year & 0xFF, c.month, c.day, c.hour, c.minute, c.second}) {
                data.push_back(static_cast<std::uint8_t>(v));
            }
            break;
        }
        case item::kRelay:
            data.push_back(relay_enabled_ ? 1 : 0);
            break;
        case item::kModuleTest:
            data.push_back(module_test_);
            break;
        case item::kDrive:
            for (std::uint8_t d : drive_) {
                data.push_back(d);
            }
            break;
        default:
            return Reply(cmd, status::kNotAnOption);
    }
    return Reply(cmd, status::kOk, data);
}

Bytes NodeModel::ItemWrite(std::span<const std::uint8_t> args) {
    constexpr std::uint8_t cmd = command::kItemWrite;
    if (args.empty()) {
        return Reply(cmd, status::kDataMissing);
    }
    const std::uint8_t it = args[0];
    const auto data = args.subspan(1);
    auto exact = [&](std::size_t n) -> std::optional<std::uint8_t> {
        if (data.size() < n) {
            return status::kDataMissing;
        }
        if (data.size() > n) {
            return status::kDataTooLong;
        }
        return std::nullopt;
    };
    switch (it) {
        case item::kLabel:
            if (!config_.label_supported) {
                return Reply(cmd, status::kNotAnOption);
            }
            // Any length from 0 to 32 is accepted, including an empty label, and the raw bytes are
            // stored.
            if (data.size() > kMaxLabel) {
                return Reply(cmd, status::kDataTooLong);
            }
            label_.assign(data.begin(), data.end());
            return Reply(cmd, status::kOk);
        case item::kClock: {
            if (auto bad = exact(7)) {
                return Reply(cmd, *bad);
            }
            const ClockTime c{data[0] << 8 | data[1], data[2], data[3], data[4], data[5], data[6]};
            // Years run from 2000 to 9999. An invalid month makes DaysInMonth return 0, so the day
            // check refuses it; 29 February 2100 is refused too.
            if (c.year < 2000 || c.year > 9999 || c.day < 1 ||
                c.day > DaysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 ||
                c.second > 59) {
                return Reply(cmd, status::kConstraint);
            }
            clock_base_ = ToSeconds(c);
            // Setting the clock restarts the elapsed count from now.
            clock_set_at_ = now_();
            return Reply(cmd, status::kOk);
        }
        case item::kRelay:
            if (auto bad = exact(1)) {
                return Reply(cmd, *bad);
            }
            if (data[0] > 1) {
                return Reply(cmd, status::kConstraint);
            }
            Advance();
            relay_enabled_ = data[0] == 1;
            return Reply(cmd, status::kOk);
        case item::kModuleTest:
            if (auto bad = exact(1)) {
                return Reply(cmd, *bad);
            }
            // 0 ends a test; 1 to 3 choose the stage that the panel shows as "Test S1" and so on.
            if (data[0] > 3) {
                return Reply(cmd, status::kConstraint);
            }
            Advance();
            module_test_ = data[0];
            return Reply(cmd, status::kOk);
        case item::kDrive:
            if (auto bad = exact(3)) {
                return Reply(cmd, *bad);
            }
            // Any three bytes are accepted. Advance runs first, so the time so far is simulated
            // with the old levels.
            Advance();
            std::copy(data.begin(), data.end(), drive_.begin());
            return Reply(cmd, status::kOk);
        default:
            return Reply(cmd, status::kNotAnOption);
    }
}

}  // namespace nodesim
