// LogCli: options of the readings log's commands, and the choice of the nodes to log.
#include "cli/LogCli.h"

#include <cstdlib>

namespace kelt::cli {

namespace {

// The alert options, the same for every command that logs.
void AddAlertOptions(CLI::App& command, AlertOptions& a) {
    // The options write straight into the AlertOptions passed in, so log and serve keep separate
    // settings under the same option texts.
    command.add_option("--alerts", a.file,
                       "alert rules from this JSON file instead of the built-in ones (" +
                           std::string(kInstalledAlertRules) + ")");
    command.add_flag("--no-alerts", a.off, "evaluate no alert rules");
    command.add_option("--on-alert", a.on_alert,
                       "run this program at each alert that fires or resolves: the alert in "
                       "KELT_ALERT_* and KELT_NODE_* variables and as JSON on its standard "
                       "input");
    command.add_option("--on-alert-timeout", a.on_alert_timeout,
                       "seconds after which the program is stopped (default 10)");
}

}  // namespace

// Options bind to fields of the returned LogCli, so it must outlive parsing. Allocating it on the
// heap keeps those addresses fixed while the pointer is moved. info and readings must already be
// registered on app.
std::unique_ptr<LogCli> AddLogCommands(CLI::App& app) {
    auto cli = std::make_unique<LogCli>();
    LogRequest& r = cli->request;
    cli->log = app.add_subcommand(
        "log", "record the readings of nodes into a log file until Ctrl-C or SIGTERM");
    cli->log->add_flag("--all", r.all, "every attached USB node");
    // Ports and names stay raw strings until CompleteChoice parses them after the command line is
    // read.
    cli->log->add_option("--ports", cli->ports, "USB ports by number: 1,3,5");
    cli->log->add_option("--names", cli->names, "USB ports by name, comma-separated");
    cli->log->add_option("--db", r.db, "the log file (default: " + DefaultLogFile() + ")");
    cli->log->add_option("--every", r.every, "seconds between readings (default 1, at least 0.5)");
    // The Option is kept so the run step can tell whether --keep was given at all, which keep's
    // default of 0 cannot show.
    cli->keep_option =
        cli->log->add_option("--keep", cli->keep, "delete samples older than DAYS as it goes");
    AddAlertOptions(*cli->log, r.alerts);

    ServeRequest& v = cli->serve_request;
    cli->serve = app.add_subcommand(
        "serve",
        "log nodes as 'log' does and serve them over HTTP: a dashboard, a JSON API under "
        "/api/v1 and Prometheus metrics at /metrics, until Ctrl-C or SIGTERM");
    cli->serve->add_flag("--all", v.all, "every attached USB node, and those plugged in later");
    cli->serve->add_option("--ports", cli->serve_ports, "USB ports by number: 1,3,5");
    cli->serve->add_option("--names", cli->serve_names, "USB ports by name, comma-separated");
    cli->serve->add_option("--db", v.db, "the log file (default: " + DefaultLogFile() + ")");
    cli->serve->add_option("--every", v.every,
                           "seconds between readings (default 1, at least 0.5)");
    cli->serve_keep_option = cli->serve->add_option("--keep", cli->serve_keep,
                                                    "delete samples older than DAYS as it goes");
    cli->serve->add_option("--listen", v.listen,
                           "the address and port to serve on (default 127.0.0.1:" +
                               std::to_string(kDefaultServePort) + ")");
    cli->serve->add_option("--token-file", v.token_file,
                           "the token that writes (and reads on a non-loopback address) need, "
                           "in a file only its owner can read; without it a new token is made "
                           "at each start and its file named");
    cli->serve->add_flag("--public-read", v.public_read,
                         "reads on a non-loopback address without the token");
    cli->serve->add_option("--max-upload", v.max_upload_mib,
                           "the largest firmware file taken, in MiB (default 16)");
    AddAlertOptions(*cli->serve, v.alerts);

    ExportRequest& e = cli->export_request;
    cli->log_export = app.add_subcommand("log-export", "one node's samples of a log as CSV");
    cli->log_export->add_option("--db", e.db, "the log file (default: " + DefaultLogFile() + ")");
    cli->log_export->add_option("--node", e.node, "the node's serial or label");
    cli->log_export->add_option("--from", e.from, "from this date and time (ISO 8601)");
    cli->log_export->add_option("--to", e.to, "up to this date and time (ISO 8601)");
    cli->log_export->add_option("--csv", e.csv, "the CSV file to write")->required();

    cli->nodes = app.add_subcommand("nodes", "the nodes of a log with their first and last sample");
    cli->nodes->add_option("--db", cli->nodes_db,
                           "the log file (default: " + DefaultLogFile() + ")");
    cli->nodes->add_flag("--json", cli->json, "JSON output");

    cli->worker = app.add_subcommand("log-worker", "");
    cli->worker->group("");  // hidden: the readings of one USB node or of the network nodes
    // The worker shares request.every with log's --every; only one of them is parsed in a run.
    cli->worker->add_option("--every", r.every);
    cli->worker->add_flag("--once", cli->worker_once);
    cli->worker->add_flag("--identity", cli->worker_identity);
    cli->worker->add_option("--chip", cli->worker_chip);  // the node's chip serial

    // info and readings take a set of nodes too, as the rig upload.
    cli->info = app.get_subcommand("info");
    cli->readings = app.get_subcommand("readings");
    // Both commands bind the same rig fields, which works because only one of them is parsed.
    for (CLI::App* command : {cli->info, cli->readings}) {
        command->add_flag("--all", cli->rig.all, "every attached USB node, in parallel");
        command->add_option("--ports", cli->rig_ports, "USB ports by number: 1,3,5");
        command->add_option("--names", cli->rig_names, "USB ports by name, comma-separated");
    }
    cli->info->add_flag("--csv", cli->info_csv, "CSV output (with a set of nodes)");
    return cli;
}

namespace {

// The ports of --ports, the names of --names, and the program's own selection as one choice.
void CompleteChoice(RigChoice& choice, const std::string& ports, const std::string& names,
                    const Selection& selection) {
    // "1,3,5" appends 1, 3 and 5. "0", "70000" or "3x" throw UsageError, because strtol must
    // consume the whole item and the value must lie in 1 to 65535.
    for (const std::string& p : ports.empty() ? std::vector<std::string>{} : SplitList(ports)) {
        char* end = nullptr;
        const long n = std::strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || n < 1 || n > 0xFFFF) {
            throw UsageError("not a port number: \"" + p + "\"");
        }
        choice.ports.push_back(static_cast<int>(n));
    }
    if (!names.empty()) {
        for (const std::string& name : SplitList(names)) {
            choice.names.push_back(name);
        }
    }
    if (selection.net) {
        // The program's --net replaces choice.net, while --port and --name are appended after the
        // list items.
        choice.net = SplitList(*selection.net);
    }
    if (selection.port) {
        choice.ports.push_back(*selection.port);
    }
    if (selection.name) {
        choice.names.push_back(*selection.name);
    }
}

bool Chosen(const CLI::App* command, const char* option) {
    // count() > 0 means the option was given. get_option throws when the command has no such
    // option, so --json, --watch and --csv must exist on info and readings.
    return command->get_option(option)->count() > 0;
}

}  // namespace

// Checked in order: worker, log-export, nodes, info or readings of a set, serve, log. The first
// subcommand that was parsed runs.
std::optional<int> RunLogCommands(LogCli& cli, const Selection& selection) {
    if (*cli.worker) {
        std::vector<Selection> targets;
        // With --net, each address becomes its own Selection. Otherwise the program's selection is
        // the single target, with its serial replaced by --chip when that is given.
        if (selection.net) {
            for (const std::string& address : SplitList(*selection.net)) {
                targets.push_back(Selection{{}, {}, address});
            }
        } else {
            targets.push_back(selection);
            if (!cli.worker_chip.empty()) {
                targets.back().serial = cli.worker_chip;
            }
        }
        // --identity turns the readings argument off, so only identities are read.
        return LogWorker(targets, cli.request.every, cli.worker_once, !cli.worker_identity);
    }
    if (*cli.log_export) {
        if (cli.export_request.db.empty()) {
            cli.export_request.db = DefaultLogFile();
        }
        return LogExport(cli.export_request);
    }
    if (*cli.nodes) {
        return LogNodes(cli.nodes_db.empty() ? DefaultLogFile() : cli.nodes_db, cli.json);
    }
    for (CLI::App* command : {cli.info, cli.readings}) {
        // A comma in --net makes a set. `info --net a,b` runs here, while a single address skips
        // this loop and ends with nothing for the caller to handle.
        const bool net_list = selection.net && selection.net->find(',') != std::string::npos;
        if (!*command ||
            !(cli.rig.all || !cli.rig_ports.empty() || !cli.rig_names.empty() || net_list)) {
            continue;
        }
        // The copy leaves cli.rig unchanged while CompleteChoice adds to it.
        RigChoice choice = cli.rig;
        CompleteChoice(choice, cli.rig_ports, cli.rig_names, selection);
        const bool json_out = Chosen(command, "--json");
        if (command == cli.info) {
            if (json_out && cli.info_csv) {
                throw UsageError("--json and --csv exclude each other");
            }
            // --json wins the format choice, then --csv, else a table; both together were refused
            // just above.
            return RigInfo(choice, json_out       ? RigFormat::Json
                                   : cli.info_csv ? RigFormat::Csv
                                                  : RigFormat::Table);
        }
        if (Chosen(command, "--watch")) {
            throw UsageError("--watch takes one node; 'kelt-cli log' records a set of nodes");
        }
        const std::string csv =
            Chosen(command, "--csv") ? command->get_option("--csv")->as<std::string>() : "";
        return RigReadings(choice, json_out, csv);
    }
    // Reached only when info was chosen without a set of nodes.
    if (*cli.info && cli.info_csv) {
        throw UsageError("--csv takes a set of nodes: --all, --ports, --names or a --net list");
    }
    if (*cli.serve) {
        ServeRequest& v = cli.serve_request;
        CompleteChoice(v, cli.serve_ports, cli.serve_names, selection);
        // The check comes after CompleteChoice, so the program-wide --port, --name or --net alone
        // satisfy it.
        if (!v.all && v.ports.empty() && v.names.empty() && v.net.empty()) {
            throw UsageError("serve needs --all, --ports, --names or --net");
        }
        if (*cli.serve_keep_option) {
            // keep_days is set only when --keep was given and otherwise stays empty.
            v.keep_days = cli.serve_keep;
        }
        return ServeRig(v);
    }
    if (!*cli.log) {
        // Nothing tells the caller another command was chosen.
        return std::nullopt;
    }
    LogRequest& r = cli.request;
    CompleteChoice(r, cli.ports, cli.names, selection);
    if (!r.all && r.ports.empty() && r.names.empty() && r.net.empty()) {
        throw UsageError("log needs --all, --ports, --names or --net");
    }
    if (*cli.keep_option) {
        r.keep_days = cli.keep;
    }
    return LogRig(r);
}

}  // namespace kelt::cli
