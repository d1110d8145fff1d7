// ReadingsCsv: readings taken from TOR_Temp's texts and written as CSV lines.
#include "readings/ReadingsCsv.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "controller/TOR_Temp.h"
#include "readings/ReadingsCsvWriter.h"

namespace kelt {

// TakeReadings builds its texts and values in this column order. The order of the list is
// therefore what ties each text to its channel.
const std::vector<ReadingColumn>& ReadingColumns() {
    static const std::vector<ReadingColumn> columns{
        {"AC Voltage", "V", Channel::LineVoltage},
        {"Load Current", "A", Channel::LampCurrent},
        {"Circuit", "\u00B0C", Channel::CircuitTemp},
        {"Outside", "\u00B0C", Channel::OutsideTemp},
        {"Inside", "\u00B0C", Channel::InsideTemp},
        {"Aux", "\u00B0C", Channel::InsideAuxTemp},
        {"Humidity Main", "%", Channel::Humidity},
        {"Humidity Aux", "%", Channel::HumidityAux},
        {"Fan 1", "rpm", Channel::Fan1},
        {"Fan 2", "rpm", Channel::Fan2},
        {"Fan 3", "rpm", Channel::Fan3},
        {"Fan 4", "rpm", Channel::Fan4},
        {"Fan Drive", "%", Channel::FanDrive},
        {"Power On", "", Channel::PowerOn},
        {"Lamp On", "", Channel::LampOn},
    };
    return columns;
}

std::optional<std::string> ReadingNumber(std::string_view text,
                                         std::string_view decimal_separator) {
    // Only leading blanks are skipped; what follows the number is checked further down.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    // These two words must match exactly after the leading blanks: "Off" becomes "0" and "Full"
    // becomes "100".
    if (text == "Off") {
        return "0";
    }
    if (text == "Full") {
        return "100";
    }
    std::string number;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        number += '-';
        ++i;
    }
    bool digits = false;
    bool point = false;
    while (i < text.size()) {
        if (text[i] >= '0' && text[i] <= '9') {
            number += text[i];
            digits = true;
            ++i;
        } else if (!point && digits && !decimal_separator.empty() &&
                   text.substr(i).starts_with(decimal_separator)) {
            number += '.';
            point = true;
            i += decimal_separator.size();
        } else {
            break;
        }
    }
    // A lone "-" or a number ending in the separator, such as "12,", gives nothing.
    if (!digits || number.back() == '.') {
        return std::nullopt;
    }
    // What may follow the number: nothing, "%", or a blank and a unit.
    const std::string_view rest = text.substr(i);
    // For example, "12.5 V" and "45%" pass, while "12.5V" gives nothing.
    if (!rest.empty() && rest != "%" && rest.front() != ' ') {
        return std::nullopt;
    }
    return number;
}

ReadingsSnapshot TakeReadings(TOR_Temp& tor, std::chrono::system_clock::time_point when) {
    ReadingsSnapshot r;
    r.when = when;
    r.sample = SampleOf(tor, when);  // before the texts, which may forget a record's place
    r.text = {tor.LineVoltage(),      tor.LampCurrent(),         tor.CircuitTemp(),
              tor.ExtTemperature(),   tor.AirTemperature(false), tor.AirTemperature(true),
              tor.RelHumidity(false), tor.RelHumidity(true),     tor.FanSpeed(1),
              tor.FanSpeed(2),        tor.FanSpeed(3),           tor.FanSpeed(4),
              tor.FanOutput()};
    // These two states follow the thirteen texts and fill the Power On and Lamp On columns.
    for (const bool on : {tor.RelayClosed(), tor.LoadRunning()}) {
        r.text.emplace_back(on ? "On" : "Off");
    }
    for (const ReadingColumn& column : ReadingColumns()) {
        const float number = r.sample[column.channel];
        // A gap in the sample gives nothing; any other value gives its CSV text.
        r.value.push_back(ReadingsSample::IsGap(number)
                              ? std::nullopt
                              : std::optional<std::string>(ReadingsCsvNumber(number)));
    }
    return r;
}

std::string IsoTimestamp(std::chrono::system_clock::time_point when) {
    return IsoTimestampOf(when, false);
}

ReadingsCsvFile::ReadingsCsvFile(const std::string& path) {
    // Append mode creates the file when it is absent, and every write goes to its end.
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        error_ = path + ": " + std::strerror(errno);
        return;
    }
    // The header is written only to an empty file. If writing it fails, the file is closed and
    // `error_` keeps the reason; Append then returns false.
    if (std::fseek(file_, 0, SEEK_END) == 0 && std::ftell(file_) == 0 &&
        !Write(ReadingsCsvHeader())) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

ReadingsCsvFile::~ReadingsCsvFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool ReadingsCsvFile::Write(const std::string& line) {
    // Each line is flushed at once. On failure, the errno text goes to `error_`.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadingsCsvFile::Append(const ReadingsSample& sample) {
    // This is false when the file could not be opened, or was closed after the header failed.
    return file_ != nullptr && Write(ReadingsCsvRow(sample));
}

}  // namespace kelt
