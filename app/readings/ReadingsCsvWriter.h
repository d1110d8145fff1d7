// ReadingsCsvWriter: readings samples as CSV, the same whatever the system's number format.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "readings/ReadingsRecorder.h"

namespace kelt {

// ISO 8601 in local time with the offset, with or without milliseconds:
// 2026-12-13T23:10:00.500+01:00, 2026-12-13T23:10:00+01:00.
[[nodiscard]] std::string IsoTimestampOf(ReadingsSample::Clock::time_point time, bool with_millis);
[[nodiscard]] inline std::string IsoTimestampMs(ReadingsSample::Clock::time_point time) {
    return IsoTimestampOf(time, true);
}

// The header: "time" and each channel's name with its unit in brackets ("mains_voltage [V]").
[[nodiscard]] std::string ReadingsCsvHeader();
// A value as a CSV field writes it: "." as its decimal point, at most three decimals, no
// trailing zeros ("230.5", "100", "-2.5").
[[nodiscard]] std::string ReadingsCsvNumber(float value);
// One row: the time stamp, then each value with "." as its decimal point (never the locale's
// separator, which may be the field separator), an empty field for a gap.
[[nodiscard]] std::string ReadingsCsvRow(const ReadingsSample& sample);
// The header and every sample of the recorder, oldest first. False when the stream failed.
bool WriteReadingsCsv(const ReadingsRecorder& recorder, std::ostream& out);

}  // namespace kelt
