// LogInventory: `nodes`: the nodes of a log with their first and last sample.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/Console.h"
#include "cli/LogCommand.h"
#include "cli/LogShared.h"
#include "readings/ReadingsLog.h"

namespace kelt::cli {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

// Opens the log read-only and lists its nodes, either as indented JSON under "nodes" or as an
// aligned table below a header row. A log error ends the command with the usage exit code. With no
// nodes, the JSON list is empty and the table shows only its header.
int LogNodes(const std::string& db, bool json_out) {
    std::vector<LogNode> nodes;
    try {
        nodes = ReadingsLog::Open(db, ReadingsLog::Mode::Read)->Nodes();
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    // A node without samples has no first or last time; the table shows "-" for it, and the JSON
    // shows null.
    const auto when = [](const std::optional<SystemClock::time_point>& t) {
        return t ? TimeText(*t) : std::string("-");
    };
    if (json_out) {
        json list = json::array();
        for (const LogNode& n : nodes) {
            list.push_back({{"serial", n.identity.serial},
                            {"label", n.identity.label},
                            {"model", n.identity.model},
                            {"unique_id", n.identity.unique_id},
                            {"firmware", n.identity.firmware},
                            {"build", n.identity.build},
                            {"link", n.identity.link},
                            {"address", n.identity.address},
                            {"samples", n.samples},
                            {"first", n.first ? json(TimeText(*n.first)) : json(nullptr)},
                            {"last", n.last ? json(TimeText(*n.last)) : json(nullptr)}});
        }
        OutUtf8("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return kExitDone;
    }
    std::vector<std::vector<std::string>> rows{
        {"Serial", "Label", "Firmware", "Link", "Samples", "First", "Last"}};
    for (const LogNode& n : nodes) {
        // The firmware cell folds in the build number, as in "2.1 (build 7)". Link and address
        // share one cell, separated by a space.
        rows.push_back({n.identity.serial, n.identity.label,
                        n.identity.firmware + " (build " + std::to_string(n.identity.build) + ")",
                        n.identity.link + " " + n.identity.address, std::to_string(n.samples),
                        when(n.first), when(n.last)});
    }
    // Each column's width is its longest cell, header included, so every row lines up under the
    // header.
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Each cell except the last is padded to its column's width plus two spaces; with a
            // width of 10, "Serial" gets 6 spaces. The last cell is not padded, so no line ends in
            // blanks.
            line += c + 1 < row.size() ? row[c] + std::string(width[c] + 2 - row[c].size(), ' ')
                                       : row[c];
        }
        Out("%s\n", line.c_str());
    }
    return kExitDone;
}

}  // namespace kelt::cli
