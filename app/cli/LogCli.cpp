// LogCli: options of the readings log's commands, and the choice of the nodes to log.
#include "cli/LogCli.h"

#include <cstdlib>

namespace kelt::cli {

std::unique_ptr<LogCli> AddLogCommands(CLI::App& app) {
    auto cli = std::make_unique<LogCli>();
    LogRequest& r = cli->request;
    cli->log = app.add_subcommand(
        "log", "record the readings of nodes into a log file until Ctrl-C or SIGTERM");
    cli->log->add_flag("--all", r.all, "every attached USB node");
    cli->log->add_option("--ports", cli->ports, "USB ports by number: 1,3,5");
    cli->log->add_option("--names", cli->names, "USB ports by name, comma-separated");
    cli->log->add_option("--db", r.db, "the log file (default: " + DefaultLogFile() + ")");
    cli->log->add_option("--every", r.every, "seconds between readings (default 1, at least 0.5)");
    cli->keep_option =
        cli->log->add_option("--keep", cli->keep, "delete samples older than DAYS as it goes");

    ExportRequest& e = cli->export_request;
    cli->log_export = app.add_subcommand("log-export", "one node's samples of a log as CSV");
    cli->log_export->add_option("--db", e.db, "the log file")->required();
    cli->log_export->add_option("--node", e.node, "the node's serial or label");
    cli->log_export->add_option("--from", e.from, "from this date and time (ISO 8601)");
    cli->log_export->add_option("--to", e.to, "up to this date and time (ISO 8601)");
    cli->log_export->add_option("--csv", e.csv, "the CSV file to write")->required();

    cli->nodes = app.add_subcommand("nodes", "the nodes of a log with their first and last sample");
    cli->nodes->add_option("--db", cli->nodes_db, "the log file")->required();
    cli->nodes->add_flag("--json", cli->json, "JSON output");

    cli->worker = app.add_subcommand("log-worker", "");
    cli->worker->group("");  // hidden: the readings of one USB node or of the network nodes
    cli->worker->add_option("--every", r.every);
    return cli;
}

std::optional<int> RunLogCommands(LogCli& cli, const Selection& selection) {
    if (*cli.worker) {
        std::vector<Selection> targets;
        if (selection.net) {
            for (const std::string& address : SplitList(*selection.net)) {
                targets.push_back(Selection{{}, {}, address});
            }
        } else {
            targets.push_back(selection);
        }
        return LogWorker(targets, cli.request.every);
    }
    if (*cli.log_export) {
        return LogExport(cli.export_request);
    }
    if (*cli.nodes) {
        return LogNodes(cli.nodes_db, cli.json);
    }
    if (!*cli.log) {
        return std::nullopt;
    }
    LogRequest& r = cli.request;
    for (const std::string& p : cli.ports.empty() ? std::vector<std::string>{}
                                                  : SplitList(cli.ports)) {
        char* end = nullptr;
        const long n = std::strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || n < 1 || n > 0xFFFF) {
            throw UsageError("not a port number: \"" + p + "\"");
        }
        r.ports.push_back(static_cast<int>(n));
    }
    if (!cli.names.empty()) {
        r.names = SplitList(cli.names);
    }
    if (selection.net) {
        r.net = SplitList(*selection.net);
    }
    if (selection.port) {
        r.ports.push_back(*selection.port);
    }
    if (selection.name) {
        r.names.push_back(*selection.name);
    }
    if (!r.all && r.ports.empty() && r.names.empty() && r.net.empty()) {
        throw UsageError("log needs --all, --ports, --names or --net");
    }
    if (*cli.keep_option) {
        r.keep_days = cli.keep;
    }
    return LogRig(r);
}

}  // namespace kelt::cli
