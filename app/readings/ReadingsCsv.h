// ReadingsCsv: the lamp controller's readings as numbers with units, and their CSV lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings/ReadingsRecorder.h"

namespace kelt {

class TOR_Temp;

// One reading as the management window lists it: its caption, its unit and its channel, whose
// name (InfoOf) a machine-readable output (CSV header, JSON) names it by.
struct ReadingColumn {
    const char* caption;  // "AC Voltage", "Fan 1", ...
    const char* unit;     // "V", "°C", "rpm", "%", "" for the on/off lamps
    Channel channel;      // its channel in a ReadingsSample (and so its CSV column)
};

// Every reading in the management window's order: voltage, current, four temperatures, two
// humidities, four fan speeds, fan drive, power lamp, lamp-on lamp.
[[nodiscard]] const std::vector<ReadingColumn>& ReadingColumns();

// The readings of one status block. `text` holds each reading as the window shows it (" - -",
// "FAULT", "230.0 V"); `sample` the numbers (SampleOf), and `value` each column's number of it
// exactly as the CSV row writes it ("." as its decimal point), or nothing for a gap: one
// numeric path for every machine-readable output.
struct ReadingsSnapshot {
    std::chrono::system_clock::time_point when;
    std::vector<std::string> text;
    ReadingsSample sample;
    std::vector<std::optional<std::string>> value;
};

// The readings of the controller's stored status block (call Update first); sends nothing.
[[nodiscard]] ReadingsSnapshot TakeReadings(TOR_Temp& tor,
                                            std::chrono::system_clock::time_point when);

// The number in a reading text such as "23.5 °C" or "23,5 °C" (with `decimal_separator`),
// "50%", "Off" (0) or "Full" (100), with "." as its decimal point; nothing for any other text.
[[nodiscard]] std::optional<std::string> ReadingNumber(std::string_view text,
                                                       std::string_view decimal_separator = ".");

// The time as ISO 8601 in local time with its offset: 2026-03-01T14:05:09+01:00.
[[nodiscard]] std::string IsoTimestamp(std::chrono::system_clock::time_point when);

// Appends rows to a CSV file (the readings history's format: ReadingsCsvWriter), writing the
// header first when the file is new or empty. Each row
// goes out in one write and is flushed, so a run stopped between rows leaves only whole rows.
class ReadingsCsvFile {
public:
    // Opens `path` for appending; on failure ok() is false and error() says why.
    explicit ReadingsCsvFile(const std::string& path);
    ~ReadingsCsvFile();
    ReadingsCsvFile(const ReadingsCsvFile&) = delete;
    ReadingsCsvFile& operator=(const ReadingsCsvFile&) = delete;

    [[nodiscard]] bool ok() const { return file_ != nullptr; }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Appends one row (ReadingsCsvRow); false (with error()) when it could not be written.
    bool Append(const ReadingsSample& sample);

private:
    bool Write(const std::string& line);

    std::FILE* file_ = nullptr;
    std::string error_;
};

}  // namespace kelt
