// ReadingsCsvWriter: header, rows and time stamps of the readings CSV.
#include "readings/ReadingsCsvWriter.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kelt {
// At most three decimals, trailing zeros dropped; std::to_chars never uses the locale.
std::string ReadingsCsvNumber(float value) {
    // std::to_chars with fixed format and precision 3 always writes a decimal point and exactly
    // three decimals. For example, 230.5f gives "230.500", and 100.0f gives "100.000".
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(value),
                                         std::chars_format::fixed, 3);
    // If the conversion fails, the result is an empty string, so the row writes an empty field,
    // just as it does for a gap.
    if (ec != std::errc{}) {
        return {};
    }
    std::string s(text, end);
    // This loop stops at the decimal point at the latest, so it never removes zeros from the
    // integer part. For example, "100.000" becomes "100.", and the next step makes it "100".
    while (s.back() == '0') {
        s.pop_back();
    }
    if (s.back() == '.') {
        s.pop_back();
    }
    // A small negative value such as -0.0004 rounds to "-0.000" and is stripped to "-0". This step
    // writes it as "0".
    return s == "-0" ? "0" : s;
}

std::string IsoTimestampOf(ReadingsSample::Clock::time_point time, bool with_millis) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    // floor, unlike truncation, keeps the milliseconds in 0..999 for times before 1970. For
    // example, -1500 ms splits into -2 s and 500 ms.
    auto secs = floor<seconds>(since);
    const auto millis = duration_cast<milliseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
    std::string result = std::string(base) + (with_millis ? ms : "");
    // The offset is the local time read as UTC less the time itself; strftime's "%z" is not
    // "+hhmm" everywhere (the Windows run time gives the zone's name).
    const sys_days day = year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday;
    const seconds local_as_utc = day.time_since_epoch() + hours(local.tm_hour) +
                                 minutes(local.tm_min) + seconds(local.tm_sec);
    // For example, a local time of 14:05:09 at a UTC time of 13:05:09 gives +60 minutes, which is
    // written as "+01:00". An offset of -330 gives "-05:30".
    const auto offset = duration_cast<minutes>(local_as_utc - secs).count();
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(std::abs(offset) / 60), static_cast<int>(std::abs(offset) % 60));
    result += zone;
    return result;
}

std::string ReadingsCsvHeader() {
    std::string line = "time";
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
        line += ',';
        line += info.name;
        if (!info.unit.empty()) {
            line += " [";
            line += info.unit;
            line += ']';
        }
    }
    return line + "\n";
}

std::string ReadingsCsvRow(const ReadingsSample& sample) {
    std::string line = IsoTimestampMs(sample.time);
    for (const float value : sample.values) {
        line += ',';
        if (!ReadingsSample::IsGap(value)) {
            line += ReadingsCsvNumber(value);
        }
    }
    return line + "\n";
}

bool WriteReadingsCsv(const ReadingsRecorder& recorder, std::ostream& out) {
    out << ReadingsCsvHeader();
    // Writing stops at the first failed row. The result reports the stream's state after the
    // flush.
    for (std::size_t i = 0; i < recorder.Size() && out; ++i) {
        out << ReadingsCsvRow(recorder.At(i));
    }
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace kelt
