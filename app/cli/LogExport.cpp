// LogExport: `log-export`: one node's samples of a log as the readings history's CSV, and the
// dates and times it is given.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

#include "cli/Console.h"
#include "cli/LogCommand.h"
#include "cli/LogShared.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsLog.h"

namespace kelt::cli {

using SystemClock = std::chrono::system_clock;

// Turns "YYYY-MM-DD" into a time point. The date may be followed by "T" or a space and HH:MM, then
// :SS, then up to three fraction digits, and then "Z" or an offset such as "+02:00" or "+0200".
// Any other text gives nullopt.
std::optional<SystemClock::time_point> ParseLogTime(const std::string& text) {
    // Static, so the pattern is compiled once and shared by all calls.
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?)"
        R"((Z|[+-]\d{2}:?\d{2})?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        return std::nullopt;
    }
    // A group that did not match counts as 0: a date alone stands for midnight, and "HH:MM" for
    // second 0 of that minute.
    const auto number = [&m](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    std::tm tm{};
    tm.tm_year = number(1) - 1900;
    tm.tm_mon = number(2) - 1;
    tm.tm_mday = number(3);
    tm.tm_hour = number(4);
    tm.tm_min = number(5);
    tm.tm_sec = number(6);
    // Only the field ranges are checked here; a seconds value of 60 is let through for a leap
    // second.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    int millis = 0;
    if (m[7].matched) {
        std::string digits = m[7].str();
        // The fraction is padded on the right to three digits: ".5" becomes "500" (500 ms) and
        // ".05" becomes "050" (50 ms).
        digits.resize(3, '0');
        millis = std::stoi(digits);
    }
    std::time_t seconds;
    if (m[8].matched) {
        // With a zone, the fields are read as UTC and the offset is then taken off. For "+05:30"
        // the digits "0530" give 5*3600 + 30*60 = 19800 s, which is subtracted; a "-" offset adds
        // it instead.
        seconds = ::timegm(&tm);
        const std::string zone = m[8].str();
        if (zone != "Z") {
            std::string digits;
            std::copy_if(zone.begin() + 1, zone.end(), std::back_inserter(digits),
                         [](char c) { return c != ':'; });
            const int offset =
                std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
            seconds -= zone[0] == '-' ? -offset : offset;
        }
    } else {
        // Without a zone, the fields are local time, and -1 lets mktime decide whether daylight
        // saving time applies.
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
    }
    return SystemClock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

int LogExport(const ExportRequest& request) {
    std::optional<SystemClock::time_point> from;
    std::optional<SystemClock::time_point> to;
    // An empty bound leaves that end open. A bound that does not parse is a usage error, raised
    // before the log is opened.
    if (!request.from.empty() && !(from = ParseLogTime(request.from))) {
        throw UsageError("not a date and time: \"" + request.from + "\"");
    }
    if (!request.to.empty() && !(to = ParseLogTime(request.to))) {
        throw UsageError("not a date and time: \"" + request.to + "\"");
    }
    std::unique_ptr<ReadingsLog> log;
    std::int64_t node = 0;
    std::vector<ReadingsSample> samples;
    try {
        log = ReadingsLog::Open(request.db, ReadingsLog::Mode::Read);
        // Without --node the log must hold exactly one node, so the node is never guessed among
        // several.
        if (request.node.empty()) {
            const auto nodes = log->Nodes();
            if (nodes.size() != 1) {
                throw UsageError("the log holds " + std::to_string(nodes.size()) +
                                 " nodes: choose one with --node SERIAL or LABEL");
            }
            node = nodes[0].id;
        } else if (const auto found = log->FindNode(request.node)) {
            node = *found;
        } else {
            throw UsageError("no single node with the serial or label \"" + request.node +
                             "\" in " + request.db);
        }
        // Open bounds become the clock's extreme time points, so the query then covers every
        // sample of the node on that side.
        samples = log->Samples(node, from.value_or(SystemClock::time_point::min()),
                               to.value_or(SystemClock::time_point::max()));
    } catch (const LogError& e) {
        // Errors of the log itself are reported and end the command before any file is created.
        return LogFailure(e);
    }
    // Written beside the target and renamed: a failed export leaves no partial file.
    const std::string temporary = request.csv + ".part";
    {
        // Binary mode writes the rows' line endings exactly as the CSV writer produces them.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ReadingsCsvHeader();
        for (const ReadingsSample& s : samples) {
            out << ReadingsCsvRow(s);
        }
        // Flushing before the check makes a late write error, such as a full disk, show in the
        // stream state while the temporary file can still be removed.
        out.flush();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            Err("kelt-cli: cannot write the CSV file %s\n", request.csv.c_str());
            return kExitUsage;
        }
    }
    std::error_code ec;
    // The rename puts the finished file in place as a whole and replaces an older file of that
    // name.
    std::filesystem::rename(temporary, request.csv, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        Err("kelt-cli: cannot write the CSV file %s\n", request.csv.c_str());
        return kExitUsage;
    }
    // The count is printed even when it is zero; the CSV then holds only the header.
    Out("%zu samples written to %s\n", samples.size(), request.csv.c_str());
    return kExitDone;
}

}  // namespace kelt::cli
