// RigInventory: `info` and `readings` of a set of nodes: one round of the log's workers, shown as
// a table, JSON or CSV.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "cli/Console.h"
#include "cli/LogCommand.h"
#include "cli/LogProtocol.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsRecorder.h"

namespace kelt::cli {
namespace {

using nlohmann::json;

// One entry per chosen node, in the order of the workers and their targets; identity and sample
// hold the node's raw events, and message holds a start failure, the message of any other event,
// or "no answer" once the round is over.
struct RigAnswer {
    std::string node;  // "USB 2 (Sim Node)" or "net 127.0.0.2"
    json identity;     // null when none came
    json sample;
    std::string message;
};

// One round of every chosen node: USB workers all at once, the network nodes in turn.
std::vector<RigAnswer> AskRig(const RigChoice& choice, bool readings) {
    // LogTargets groups the chosen nodes into workers, each with one or more targets.
    std::vector<Worker> workers = LogTargets(choice);
    std::vector<RigAnswer> answers;
    std::map<std::string, std::size_t> index;
    for (const Worker& w : workers) {
        for (const Selection& sel : w.targets) {
            // Maps a node's key to its position in answers, so that events, which carry only the
            // key, find their entry.
            index[KeyOf(sel)] = answers.size();
            // A network node is named by its address; a USB node takes its worker's label.
            answers.push_back({sel.net ? "net " + *sel.net : w.label, nullptr, nullptr, ""});
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (Worker& w : workers) {
        // A worker that cannot be started keeps no process, so the loop below treats it as already
        // finished and its nodes keep this message.
        if (!Spawn(w, 1.0, true, readings)) {
            for (const Selection& sel : w.targets) {
                answers[index[KeyOf(sel)]].message = "the worker process could not be started";
            }
        }
    }
    // Runs until every worker's process has ended and been reset.
    for (;;) {
        // Rebuilt each turn so that position k matches workers[k]; a finished worker gives a null
        // entry.
        std::vector<WorkerProcess*> running;
        for (Worker& w : workers) {
            running.push_back(w.process.get());
        }
        if (std::all_of(running.begin(), running.end(), [](auto* p) { return !p; })) {
            break;
        }
        // WaitForWorkers gives the positions of the workers with output ready, or none after 200
        // ms.
        for (const std::size_t k : WaitForWorkers(running, std::chrono::milliseconds(200))) {
            Worker& w = workers[k];
            // A false result is taken as the worker's end: the process is waited for and dropped
            // below.
            const bool open = w.process->ReadLines([&](const std::string& line) {
                const json event = json::parse(line, nullptr, false);
                // A line that is not a JSON object with a "key" is kept as the worker's note, the
                // last non-empty one winning.
                if (event.is_discarded() || !event.is_object() || !event.contains("key")) {
                    w.note = line.empty() ? w.note : line;
                    return;
                }
                // Events for keys that were not asked for are ignored.
                const auto at = index.find(event.value("key", ""));
                if (at == index.end()) {
                    return;
                }
                RigAnswer& answer = answers[at->second];
                const std::string kind = event.value("event", "");
                if (kind == "identity") {
                    answer.identity = event;
                } else if (kind == "sample") {
                    answer.sample = event;
                } else {
                    answer.message = event.value("message", "");
                }
            });
            if (!open) {
                (void)w.process->Wait();
                w.process.reset();
            }
        }
    }
    // What counts as an answer depends on the command: a sample for readings, an identity for
    // info.
    for (RigAnswer& a : answers) {
        const bool missing = readings ? a.sample.is_null() : a.identity.is_null();
        if (missing && a.message.empty()) {
            a.message = "no answer";
        }
    }
    return answers;
}

// Quotes a CSV field only when it holds a comma, quote, CR or LF, doubling each quote: a"b becomes
// "a""b", while plain text passes unchanged.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Characters on a terminal: UTF-8 continuation bytes take no room ("°C").
std::size_t Shown(const std::string& text) {
    // Counts the bytes whose top two bits are not 10: "°C" is three bytes, of which one is a
    // continuation byte, so it counts 2.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first row sets the number of columns; each column is as wide as its widest cell plus two
// spaces, and the last column is not padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], Shown(row[c]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                // A column 5 wide with the cell "ab" gets 5 + 2 - 2 = 5 spaces.
                line += std::string(width[c] + 2 - Shown(row[c]), ' ');
            }
        }
        // Drops the padding that empty cells leave at the end of a row.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        Out("%s\n", line.c_str());
    }
}

std::string PlateText(std::int64_t plate) {
    char text[16];
    // Prints the low 32 bits as eight hex digits: 255 gives "0x000000FF".
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(plate));
    return text;
}

}  // namespace

// Asks every chosen node for its identity only; the exit code is a failure when any node gave
// none.
int RigInfo(const RigChoice& choice, RigFormat format) {
    const std::vector<RigAnswer> answers = AskRig(choice, false);
    const std::vector<std::string> keys{"model", "serial", "label", "hardware", "firmware"};
    bool failed = false;
    if (format == RigFormat::Json) {
        json list = json::array();
        for (const RigAnswer& a : answers) {
            // "ok" is true exactly when an identity event came in.
            json entry{{"node", a.node}, {"ok", !a.identity.is_null()}};
            if (a.identity.is_null()) {
                entry["message"] = a.message;
            } else {
                for (const std::string& key : keys) {
                    entry[key] = a.identity.value(key, "");
                }
                // A missing plate shows as "0x00000000" and a missing build as -1.
                entry["model_plate"] = PlateText(a.identity.value("plate", std::int64_t{0}));
                entry["build"] = a.identity.value("build", -1);
                entry["unique_id"] = a.identity.value("unique_id", "");
            }
            failed = failed || a.identity.is_null();
            list.push_back(entry);
        }
        OutUtf8("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return failed ? kExitFailure : kExitDone;
    }
    // The table and the CSV share these rows, header first.
    std::vector<std::vector<std::string>> rows{{"Node", "Model", "Model plate", "Serial", "Label",
                                                "Hardware", "Firmware", "Build", "Unique ID",
                                                "Error"}};
    for (const RigAnswer& a : answers) {
        if (a.identity.is_null()) {
            // A node without an identity fills only its name and the error column.
            rows.push_back({a.node, "", "", "", "", "", "", "", "", a.message});
            failed = true;
            continue;
        }
        const json& id = a.identity;
        rows.push_back({a.node, id.value("model", ""),
                        PlateText(id.value("plate", std::int64_t{0})), id.value("serial", ""),
                        id.value("label", ""), id.value("hardware", ""), id.value("firmware", ""),
                        BuildText(id.value("build", -1)), id.value("unique_id", ""), ""});
    }
    // Every cell, header included, goes through CsvField, one line per row.
    if (format == RigFormat::Csv) {
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                line += (c > 0 ? "," : "") + CsvField(row[c]);
            }
            Out("%s\n", line.c_str());
        }
    } else {
        PrintTable(rows);
    }
    return failed ? kExitFailure : kExitDone;
}

// Asks every chosen node for one sample, writes the optional CSV file first, then prints JSON or a
// table; the exit code is a failure when any node gave no sample.
int RigReadings(const RigChoice& choice, bool json_out, const std::string& readings_csv) {
    const std::vector<RigAnswer> answers = AskRig(choice, true);
    bool failed = false;
    // Kept in the order of answers, so that samples[k] and answers[k] are the same node.
    std::vector<std::pair<std::string, std::optional<ReadingsSample>>> samples;
    for (const RigAnswer& a : answers) {
        if (a.sample.is_null()) {
            samples.emplace_back(a.node, std::nullopt);
            failed = true;
            continue;
        }
        samples.emplace_back(a.node, SampleOfEvent(a.sample));
    }
    if (!readings_csv.empty()) {
        // "node" and the history's columns, one row per node that answered.
        std::ofstream out(readings_csv, std::ios::binary | std::ios::trunc);
        // The file is truncated and its header written even when no node answered; binary mode
        // keeps the line endings as the row writers give them.
        out << "node," << ReadingsCsvHeader();
        for (const auto& [node, s] : samples) {
            if (s) {
                out << CsvField(node) << "," << ReadingsCsvRow(*s);
            }
        }
        out.flush();
        // Checked after the flush, so a file that could not be opened or written throws here,
        // before anything is printed.
        if (!out) {
            throw NodeFailure("cannot write the CSV file " + readings_csv);
        }
    }
    if (json_out) {
        json list = json::array();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const auto& [node, s] = samples[k];
            json entry{{"node", node}, {"ok", s.has_value()}};
            if (!s) {
                entry["message"] = answers[k].message;
            } else {
                entry["time"] = IsoTimestampMs(s->time);
                // A sample that came without an identity gives a null serial.
                entry["serial"] = answers[k].identity.is_null()
                                      ? json(nullptr)
                                      : json(answers[k].identity.value("serial", ""));
                json values = json::object();
                for (std::size_t i = 0; i < kChannelCount; ++i) {
                    const float v = s->values[i];
                    const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
                    // The value at the node's resolution: 230.1, not 230.10000610351562.
                    const double scale = std::pow(10.0, info.decimals);
                    // With one decimal the scale is 10: 230.10000610 × 10 rounds to 2301, and 2301
                    // / 10 gives 230.1; a value that is not finite becomes null.
                    values[std::string(info.name)] =
                        std::isfinite(v) ? json(std::round(static_cast<double>(v) * scale) / scale)
                                         : json(nullptr);
                }
                entry["readings"] = values;
            }
            list.push_back(entry);
        }
        OutUtf8("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return failed ? kExitFailure : kExitDone;
    }
    // A column per node, a row per reading.
    std::vector<std::vector<std::string>> rows{{"Reading"}};
    // The header row has one column per node, in the order of samples.
    for (const auto& [node, s] : samples) {
        rows[0].push_back(node);
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
        std::vector<std::string> row{std::string(info.title)};
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const auto& s = samples[k].second;
            if (!s) {
                // A node without a sample shows "FAILED" in the first reading's row only and
                // blanks below; its message is printed to stderr after the table.
                row.emplace_back(i == 0 ? "FAILED" : "");
                continue;
            }
            const float v = s->values[i];
            if (!std::isfinite(v)) {
                // A faulty sensor shows its fault as `readings` does; an absent one "-".
                const json faults = answers[k].sample.value("faults", json::object());
                // Faults are looked up by the channel's name; a channel with no fault entry shows
                // "-".
                row.emplace_back(faults.value(std::string(info.name), "-"));
                continue;
            }
            char text[32];
            // Printed with the channel's decimals, then a space and the unit when it has one:
            // 230.14 with one decimal gives "230.1".
            std::snprintf(text, sizeof text, "%.*f", info.decimals, static_cast<double>(v));
            row.emplace_back(std::string(text) + (info.unit.empty() ? "" : " ") +
                             std::string(info.unit));
        }
        rows.push_back(std::move(row));
    }
    PrintTable(rows);
    // Errors go to stderr after the table, so the table on stdout stays whole.
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (!samples[k].second) {
            Err("kelt-cli: %s: %s\n", samples[k].first.c_str(), answers[k].message.c_str());
        }
    }
    return failed ? kExitFailure : kExitDone;
}

}  // namespace kelt::cli
