// The simulated node: its identity, the lamp controller's state and the answer to each command.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_file.h"
#include "node_frame.h"

namespace nodesim {

// Node status codes the simulated node answers with.
namespace status {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kConstraint = 1;
inline constexpr std::uint8_t kCommandUnknown = 2;
inline constexpr std::uint8_t kNotAnOption = 3;
inline constexpr std::uint8_t kDataTooLong = 5;
inline constexpr std::uint8_t kDataMissing = 6;
inline constexpr std::uint8_t kSystemMode = 7;
inline constexpr std::uint8_t kDataChecksum = 10;
inline constexpr std::uint8_t kIncompatible = 11;
}  // namespace status

// Command bytes the node knows.
namespace command {
inline constexpr std::uint8_t kModel = 0x00;
inline constexpr std::uint8_t kHardwareRevision = 0x01;
inline constexpr std::uint8_t kFirmwareRevision = 0x02;
inline constexpr std::uint8_t kSerialNumber = 0x03;
inline constexpr std::uint8_t kUniqueId = 0x04;
inline constexpr std::uint8_t kFirmwareRecord = 0x41;
inline constexpr std::uint8_t kFirmwareConfirm = 0x42;
inline constexpr std::uint8_t kFirmwareBuild = 0x4F;
inline constexpr std::uint8_t kFrontPanel = 0x51;
inline constexpr std::uint8_t kItemRead = 0x58;
inline constexpr std::uint8_t kItemWrite = 0x59;
inline constexpr std::uint8_t kReset = 0xFD;
}  // namespace command

// Items of the lamp controller's read and write commands.
namespace item {
inline constexpr std::uint8_t kStatus = 0x01;
inline constexpr std::uint8_t kLabel = 0x02;
inline constexpr std::uint8_t kClock = 0x03;
inline constexpr std::uint8_t kRelay = 0x04;
inline constexpr std::uint8_t kModuleTest = 0x0F;
inline constexpr std::uint8_t kDrive = 0x20;
}  // namespace item

enum class Model { Controller, Dimmer };
enum class SensorState { Present, Absent, Faulty };

// What kind of node to simulate.
struct NodeConfig {
    Model model = Model::Controller;
    bool older = false;              // an older node without 0x01, 0x03, 0x4F and model number
    std::uint8_t device_number = 1;  // last byte of the unique identifier
    bool clock_unset = false;        // the clock starts unset (month 0)
    SensorState aux_sensor = SensorState::Present;  // the auxiliary air sensor (tags 0x95, 0x97)
    bool fan4_fitted = false;                       // fan 4 (tag 0x9B) reports a speed
    bool keeps_firmware = false;  // confirms uploads but goes on running its old firmware
    std::string label = "Greenhouse 1";
    bool label_supported = true;  // false: label reads and writes answer "not an option" (3)
    std::string serial = "400217";
    std::int64_t clock_offset_s = 0;  // the clock starts this far from the wall time
    double reading_offset_s = 0.0;    // the readings' slow waves start this far on
};

// The fixed identity facts of a model.
struct ModelFacts {
    const char* name;
    std::uint16_t model_number;
    std::array<std::uint8_t, 5> uid_prefix;  // the unique identifier without its last byte
    const char* hardware_revision;
    int firmware_patch;  // the last part of the firmware revision before any upload
    std::uint32_t build;
};
[[nodiscard]] const ModelFacts& FactsOf(Model model);

// The lamp controller's readings in its status block that can be pinned to a value.
enum class Reading {
    Mains,
    Current,
    Circuit,
    Outside,
    Inside,
    Aux,
    Humidity,
    HumidityAux,
    Fan1,
    Fan2,
    Fan3,
    Fan4,
};

// How a reading is named, tagged and encoded.
struct ReadingFacts {
    Reading reading;
    const char* name;  // as the control commands spell it ("circuit", "humidity-aux", ...)
    std::uint8_t tag;  // its record in the status block
    const char* unit;  // its display unit ("°C", "V", "A", "%", "rpm")
    bool tenths;       // encoded in tenths (scale -1), otherwise whole (rpm)
};
[[nodiscard]] const std::vector<ReadingFacts>& AllReadings();
[[nodiscard]] const ReadingFacts& FactsOf(Reading reading);
[[nodiscard]] std::optional<Reading> ParseReading(std::string_view name);
// Why `value` (in the reading's unit) cannot be reported, or an empty text when it can: the
// encoded number must fit its record (tenths or whole rpm, 16 bits).
[[nodiscard]] std::string CheckReadingValue(Reading reading, double value);
// The value with its unit as the node reports it: "85 °C", "230.4 V", "1200 rpm".
[[nodiscard]] std::string ReadingText(Reading reading, double value);

// A calendar date and time as the controller's clock holds it.
struct ClockTime {
    int year = 2000;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

// The node: Respond() turns one request payload into one reply payload (echo, status, data).
// Not synchronised; the server guards it.
class NodeModel {
public:
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
    using WallSource = std::function<ClockTime()>;

    explicit NodeModel(NodeConfig config, TimeSource now = nullptr, WallSource wall = nullptr);

    // The reply payload for a request; an empty request gets no reply (nullopt).
    [[nodiscard]] std::optional<Bytes> Respond(std::span<const std::uint8_t> request);

    // State for tests and the display.
    [[nodiscard]] const NodeConfig& config() const { return config_; }
    [[nodiscard]] std::string FirmwareRevision() const;
    [[nodiscard]] std::uint32_t FirmwareBuild() const;
    [[nodiscard]] Bytes UniqueId() const;
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] std::optional<ClockTime> Clock() const;  // nullopt while unset
    [[nodiscard]] bool relay_enabled() const { return relay_enabled_; }
    [[nodiscard]] std::uint8_t module_test() const { return module_test_; }
    [[nodiscard]] std::array<std::uint8_t, 3> drive() const { return drive_; }
    [[nodiscard]] int uploads() const { return uploads_; }
    [[nodiscard]] const FirmwareVersion& firmware() const { return firmware_; }
    [[nodiscard]] Bytes StatusBlock();  // the data of 0x58 0x01
    [[nodiscard]] Bytes FrontPanel();   // the data of 0x51 0x00

    // Pins a reading to `value` (in its unit): the node reports it, and acts on it (a hot
    // circuit trips the relay, the display shows the inside temperature), instead of its slow
    // wave; nullopt returns it to its wave. Returns why not (a dimmer, a sensor or fan that is
    // not there, a value out of range) and then changes nothing; an empty text on success.
    [[nodiscard]] std::string Pin(Reading reading, std::optional<double> value);
    void UnpinAll() { pinned_.clear(); }
    [[nodiscard]] const std::map<Reading, double>& pinned() const { return pinned_; }

private:
    [[nodiscard]] Bytes Reply(std::uint8_t cmd, std::uint8_t code,
                              std::span<const std::uint8_t> data = {}) const;
    [[nodiscard]] Bytes Identity(std::uint8_t cmd, std::span<const std::uint8_t> args);
    [[nodiscard]] Bytes FirmwareRecord(std::span<const std::uint8_t> args);
    [[nodiscard]] Bytes FirmwareConfirm(std::span<const std::uint8_t> args);
    [[nodiscard]] Bytes ItemRead(std::span<const std::uint8_t> args);
    [[nodiscard]] Bytes ItemWrite(std::span<const std::uint8_t> args);
    [[nodiscard]] Bytes Panel(std::span<const std::uint8_t> args);
    void Advance();  // moves the simulated readings on to the present time
    [[nodiscard]] double Seconds() const;
    [[nodiscard]] int RelayState() const;
    // A reading as reported: its pinned value, or `simulated`.
    [[nodiscard]] double Reported(Reading reading, double simulated) const;

    NodeConfig config_;
    TimeSource now_;
    std::chrono::steady_clock::time_point start_;
    std::string label_;
    // Clock: seconds since 1970-01-01 at the moment clock_set_at_, or none while unset.
    std::optional<std::int64_t> clock_base_;
    std::chrono::steady_clock::time_point clock_set_at_;
    bool relay_enabled_ = true;
    std::uint8_t module_test_ = 0;
    std::array<std::uint8_t, 3> drive_{64, 0, 0};  // fans, heater, stirrer
    // Simulated temperatures, moved towards their targets by Advance().
    double inside_temp_ = 18.0;
    double circuit_temp_ = 31.0;
    double last_advance_ = 0.0;
    // Firmware upload in progress.
    std::optional<int> upload_last_;  // highest record number of the upload, from its header
    int upload_next_ = 0;             // record number expected next
    int uploads_ = 0;                 // confirmed uploads
    FirmwareVersion firmware_;        // what the node runs now
    std::optional<FirmwareVersion> upload_stamp_;  // the version a stamped upload brings
    std::map<Reading, double> pinned_;             // readings held at a value
};

// Calendar helpers (proleptic Gregorian).
[[nodiscard]] std::int64_t DaysFromCivil(int year, int month, int day);
[[nodiscard]] ClockTime CivilFromSeconds(std::int64_t seconds);
[[nodiscard]] int DaysInMonth(int year, int month);

}  // namespace nodesim
