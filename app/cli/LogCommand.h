// LogCommand: kelt-cli's readings log: recording a rig into a log file, and reading it back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliSupport.h"

namespace kelt::cli {

// The log file used when --db is not given: readings.db in the user's data folder
// (UserDataFolder: $XDG_DATA_HOME/<company>/<product>, with ~/.local/share when it is not set).
[[nodiscard]] std::string DefaultLogFile();

// Where the Debian package installs the built-in alert rules, as a file to start one's own from.
inline constexpr const char* kInstalledAlertRules = "/usr/share/kelt/alerts.json";

// The alerts of `log` (and of anything else that runs a RigLogger): which rules, and the program
// told of each alert that starts firing or resolves.
struct AlertOptions {
    std::string file;                // --alerts: a rule file; empty: the built-in rules
    bool off = false;                // --no-alerts
    std::string on_alert;            // --on-alert: a program; empty: none
    double on_alert_timeout = 10.0;  // --on-alert-timeout: seconds a run may take
};

// `log`: which nodes, how often, where, for how long samples are kept, and the alerts.
struct LogRequest : RigChoice {
    std::string db;
    double every = 1.0;  // seconds, at least kMinEvery
    std::optional<double> keep_days;
    AlertOptions alerts;
};
inline constexpr double kMinEvery = 0.5;

// Records until SIGINT or SIGTERM, then commits what it has, evaluating the alert rules as it
// goes. Exit status 2 for a log or a rule file that cannot be used, 1 when writing fails while
// logging (a full disk).
int LogRig(const LogRequest& request);

// The hidden worker: reads the readings of `targets` (one USB node, or network nodes in turn)
// every `every` seconds and writes them as JSON lines on standard output until it is stopped;
// `once`: one round; `readings` false: the identities only.
int LogWorker(const std::vector<Selection>& targets, double every, bool once = false,
              bool readings = true);

// `info` and `readings` of a set of nodes, queried in parallel as the rig upload does: a table,
// JSON or CSV on standard output (`readings_csv`: the readings as CSV into that file). Exit
// status 1 when any node failed.
enum class RigFormat { Table, Json, Csv };
int RigInfo(const RigChoice& choice, RigFormat format);
int RigReadings(const RigChoice& choice, bool json_out, const std::string& readings_csv);

// `log-export`: one node's samples in [from, to) as the readings history's CSV, written whole
// or not at all.
struct ExportRequest {
    std::string db;
    std::string node;  // serial or label; may be empty when the log holds one node
    std::string from;  // ISO 8601 date and time, local time unless it has an offset or Z
    std::string to;
    std::string csv;
};
int LogExport(const ExportRequest& request);

// `nodes`: the nodes of a log with their first and last sample.
int LogNodes(const std::string& db, bool json_out);

// "2026-12-13", "2026-12-13T23:10", "2026-12-13 23:10:05.250+01:00", "...Z"; local time
// unless an offset is given. Nothing for anything else.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseLogTime(
    const std::string& text);

}  // namespace kelt::cli
