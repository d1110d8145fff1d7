// LogCli: the readings log's commands of kelt-cli (log, log-export, nodes) and their options.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

#include "cli/CliSupport.h"
#include "cli/LogCommand.h"
#include "cli/ServeCommand.h"

namespace kelt::cli {

struct LogCli {
    CLI::App* log = nullptr;
    CLI::App* log_export = nullptr;
    CLI::App* nodes = nullptr;
    CLI::App* worker = nullptr;
    LogRequest request;
    std::string ports;
    std::string names;
    double keep = 0;
    CLI::Option* keep_option = nullptr;
    ExportRequest export_request;
    std::string nodes_db;
    bool json = false;
    bool worker_once = false;
    bool worker_identity = false;
    std::string worker_chip;
    // info and readings of a set of nodes
    CLI::App* info = nullptr;
    CLI::App* readings = nullptr;
    RigChoice rig;
    std::string rig_ports;
    std::string rig_names;
    bool info_csv = false;
    // serve
    CLI::App* serve = nullptr;
    ServeRequest serve_request;
    std::string serve_ports;
    std::string serve_names;
    double serve_keep = 0;
    CLI::Option* serve_keep_option = nullptr;
};

// Adds the commands to `app`.
std::unique_ptr<LogCli> AddLogCommands(CLI::App& app);
// Runs the log command that was chosen, with the program's --port, --name and --net; nothing
// when another command was chosen.
std::optional<int> RunLogCommands(LogCli& cli, const Selection& selection);

}  // namespace kelt::cli
