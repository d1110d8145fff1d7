// LogCommand: the log's writer process and its workers, the export and the node list.
#include "cli/LogCommand.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cli/Console.h"
#include "cli/WorkerProcess.h"
#include "controller/TOR_Temp.h"
#include "core/Bytes.h"
#include "core/DataFolder.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/build_settings.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsLog.h"

namespace kelt::cli {
namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// A worker whose writer is gone ends.
void Emit(const json& event) {
    std::printf("%s\n", event.dump().c_str());
    if (std::fflush(stdout) != 0) {
        std::_Exit(kExitFailure);
    }
}

std::string TimeText(SystemClock::time_point t) {
    return IsoTimestampOf(t, false);
}

// Sleeps until `until` or a stop signal.
void SleepUntil(Steady::time_point until) {
    while (!StopRequested() && Steady::now() < until) {
        std::this_thread::sleep_for(
            std::min<Steady::duration>(until - Steady::now(), std::chrono::milliseconds(50)));
    }
}

// ---- The worker ------------------------------------------------------------------------------

// A USB node by its chip's serial where it has one: identical nodes may swap numbers.
std::string KeyOf(const Selection& s) {
    if (s.net) {
        return "net:" + *s.net;
    }
    return s.serial ? "chip:" + *s.serial : "usb:" + std::to_string(s.port.value_or(0));
}

struct Target {
    Selection selection;
    std::string key;
    std::unique_ptr<Session> session;
    bool online = false;
    bool lost_told = false;
    bool fatal = false;
};

json IdentityOf(Session& session, const Selection& selection, const std::string& key) {
    COM_Node& node = session.Node();
    const std::int32_t plate = node.ModelPlate();
    std::string label;
    if (plate == kControllerPlate) {
        TOR_Temp tor(node);
        label = tor.Label();
    }
    std::string address = session.Description();
    if (address.rfind("USB ", 0) == 0) {
        address.erase(0, 4);
    } else if (selection.net) {
        address = *selection.net;
    }
    return {{"event", "identity"},
            {"key", key},
            {"t", LogMillisOf(SystemClock::now())},
            {"unique_id", HexText(node.NodeUID(), " ")},
            {"model", node.ModelName()},
            {"plate", plate},
            {"serial", node.SerialNo()},
            {"label", label},
            {"hardware", node.HardwareVer()},
            {"firmware", node.FirmwareVer()},
            {"build", node.FirmwareBuild()},
            {"link", selection.net ? "net" : "usb"},
            {"address", address}};
}

// One reading of `target`, opening it first when needed. Network nodes share the local port,
// so with several of them each session is closed after its reading.
void ReadOnce(Target& target, bool close_after, bool readings) {
    try {
        if (!target.session) {
            target.session = Session::Open(target.selection, false);
            if (!target.online) {
                Emit(IdentityOf(*target.session, target.selection, target.key));
                target.online = true;
                target.lost_told = false;
            }
        }
        if (!readings) {
            target.session.reset();
            return;
        }
        RequireController(target.session->Node());
        TOR_Temp tor(target.session->Node());
        tor.Update();
        const ReadingsSample sample = SampleOf(tor, SystemClock::now());
        json values = json::array();
        for (const float v : sample.values) {
            values.push_back(std::isfinite(v) ? json(v) : json(nullptr));
        }
        Emit({{"event", "sample"},
              {"key", target.key},
              {"t", LogMillisOf(sample.time)},
              {"v", values}});
        if (close_after) {
            target.session.reset();
        }
    } catch (const NodeFailure& e) {
        // Not a lamp controller: it has no readings to log.
        Emit({{"event", "fatal"}, {"key", target.key}, {"message", e.what()}});
        target.fatal = true;
        target.session.reset();
    } catch (...) {
        const std::string text = CaughtErrorText();
        target.session.reset();
        if (target.online || !target.lost_told) {
            Emit({{"event", "lost"},
                  {"key", target.key},
                  {"t", LogMillisOf(SystemClock::now())},
                  {"message", text}});
        }
        target.online = false;
        target.lost_told = true;
    }
}

// ---- The writer ------------------------------------------------------------------------------

struct Worker {
    std::vector<Selection> targets;
    std::string label;  // for messages
    std::unique_ptr<WorkerProcess> process;
    std::string note;  // its last line that was not an event
    Steady::time_point restart_at{};
};

struct NodeState {
    std::optional<std::int64_t> id;
    std::string label;  // "USB 2 (Sim Node)" or "net 127.0.0.2"
    bool online = false;
    bool fatal = false;
    bool told_absent = false;
};

// `once`: one round and no more; `readings` false: the identities only.
bool Spawn(Worker& worker, double every, bool once = false, bool readings = true) {
    char every_text[32];
    std::snprintf(every_text, sizeof every_text, "%g", every);
    std::vector<std::string> args{"log-worker", "--every", every_text};
    if (once) {
        args.emplace_back("--once");
    }
    if (!readings) {
        args.emplace_back("--identity");
    }
    std::string nets;
    for (const Selection& s : worker.targets) {
        if (s.net) {
            nets += (nets.empty() ? "" : ",") + *s.net;
        } else {
            args.insert(args.end(), {"--port", std::to_string(*s.port)});
            if (s.serial) {
                args.insert(args.end(), {"--chip", *s.serial});
            }
        }
    }
    if (!nets.empty()) {
        args.insert(args.end(), {"--net", nets});
    }
    // The workers leave the writer's stop signals to the writer: it stops them itself after
    // its last commit.
    worker.process = WorkerProcess::Start(std::move(args), true);
    return worker.process != nullptr;
}

void StopWorker(Worker& worker) {
    if (worker.process) {
        worker.process->Stop();
        (void)worker.process->Wait();
        worker.process.reset();
    }
}

std::vector<Worker> LogTargets(const RigChoice& request) {
    std::vector<Worker> workers;
    for (const UsbPort& port : ChosenUsbPorts(request)) {
        Worker worker;
        worker.targets.push_back(Selection{
            port.number, {}, {}, port.serial.empty() ? std::nullopt : std::optional(port.serial)});
        worker.label = "USB " + std::to_string(port.number) + " (" + port.name + ")";
        workers.push_back(std::move(worker));
    }
    if (!request.net.empty()) {
        // One worker takes the network nodes in turn: each session binds the local port.
        Worker worker;
        worker.label = "network";
        for (const std::string& address : request.net) {
            if (!ParseIpv4(address)) {
                throw UsageError("not an IPv4 address: \"" + address + "\"");
            }
            worker.targets.push_back(Selection{{}, {}, address});
        }
        workers.push_back(std::move(worker));
    }
    if (workers.empty()) {
        throw UsageError("no node chosen: no USB port is attached");
    }
    return workers;
}

class Writer {
public:
    Writer(ReadingsLog& log, const std::vector<Worker>& workers) : log_(log) {
        for (const Worker& w : workers) {
            for (const Selection& s : w.targets) {
                nodes_[KeyOf(s)].label = s.net ? "net " + *s.net : w.label;
            }
        }
    }

    void Take(Worker& worker, const std::string& text) {
        const json event = json::parse(text, nullptr, false);
        if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
            if (!text.empty()) {
                worker.note = text;
            }
            return;
        }
        const std::string kind = event.value("event", "");
        const std::string key = event.value("key", "");
        NodeState& node = nodes_[key];
        // Events carry the worker's time, so that they fall in order with its samples.
        const auto now =
            event.contains("t") ? LogTimeOf(event.value("t", std::int64_t{0})) : SystemClock::now();
        if (kind == "identity") {
            LogNodeIdentity id;
            id.unique_id = event.value("unique_id", "");
            id.model = event.value("model", "");
            id.plate = event.value("plate", 0);
            id.serial = event.value("serial", "");
            id.label = event.value("label", "");
            id.firmware = event.value("firmware", "");
            id.build = event.value("build", -1);
            id.link = event.value("link", "");
            id.address = event.value("address", "");
            const bool returning = node.id.has_value();
            const auto before = log_.Pending();
            node.id = log_.Register(id, now);
            if (returning) {
                log_.AddEvent(*node.id, now, LogEventKind::Back);
                Say(node.label + ": back");
            } else {
                Say(node.label + ": logging serial " + id.serial + ", label \"" + id.label +
                    "\", firmware " + id.firmware + " (build " + std::to_string(id.build) + ")");
            }
            if (log_.Pending() > before + (returning ? 1 : 0)) {
                Say(node.label + ": firmware changed to " + id.firmware + " (build " +
                    std::to_string(id.build) + ")");
            }
            node.online = true;
        } else if (kind == "sample" && node.id) {
            ReadingsSample sample;
            sample.time = LogTimeOf(event.value("t", std::int64_t{0}));
            const json& values = event["v"];
            for (std::size_t i = 0; i < kChannelCount; ++i) {
                sample.values[i] = i < values.size() && values[i].is_number()
                                       ? values[i].get<float>()
                                       : ReadingsSample::kGap;
            }
            log_.Add(*node.id, sample);
            ++samples_;
        } else if (kind == "lost") {
            Lost(node, now, event.value("message", ""));
        } else if (kind == "fatal") {
            node.fatal = true;
            Say(node.label + ": not logged: " + event.value("message", ""));
        }
    }

    void Lost(NodeState& node, SystemClock::time_point now, const std::string& why) {
        if (node.online && node.id) {
            log_.AddEvent(*node.id, now, LogEventKind::Unplugged, why);
            Say(node.label + ": unplugged or silent: " + why);
        } else if (!node.id && !node.fatal && !node.told_absent) {
            Say(node.label + ": not answering yet: " + why);
            node.told_absent = true;
        }
        node.online = false;
    }

    // A worker that ended: its nodes are lost until a new worker finds them.
    void Ended(const Worker& worker) {
        const auto now = SystemClock::now();
        for (const Selection& s : worker.targets) {
            Lost(nodes_[KeyOf(s)], now, worker.note.empty() ? "the worker ended" : worker.note);
        }
    }

    [[nodiscard]] bool AllFatal(const Worker& worker) {
        return std::all_of(worker.targets.begin(), worker.targets.end(),
                           [&](const Selection& s) { return nodes_[KeyOf(s)].fatal; });
    }
    [[nodiscard]] std::int64_t Samples() const { return samples_; }
    [[nodiscard]] std::size_t Known() const {
        return static_cast<std::size_t>(std::count_if(
            nodes_.begin(), nodes_.end(), [](const auto& n) { return n.second.id.has_value(); }));
    }

    static void Say(const std::string& text) {
        std::printf("%s  %s\n", TimeText(SystemClock::now()).c_str(), text.c_str());
        std::fflush(stdout);
    }

private:
    ReadingsLog& log_;
    std::map<std::string, NodeState> nodes_;
    std::int64_t samples_ = 0;
};

void ReadWorker(Worker& worker, Writer& writer) {
    if (worker.process->ReadLines([&](const std::string& line) { writer.Take(worker, line); })) {
        return;
    }
    (void)worker.process->Wait();
    worker.process.reset();
    writer.Ended(worker);
    worker.restart_at = Steady::now() + std::chrono::seconds(1);
}

int LogFailure(const LogError& e) {
    std::fprintf(stderr, "kelt-cli: %s\n", e.what());
    return kExitUsage;
}

}  // namespace

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
}

int LogWorker(const std::vector<Selection>& selections, double every, bool once, bool readings) {
    CatchStopRequests();
    ::signal(SIGPIPE, SIG_DFL);  // the writer ignores it, and children inherit that
    std::vector<Target> targets;
    for (const Selection& s : selections) {
        Target t;
        t.selection = s;
        t.key = KeyOf(s);
        targets.push_back(std::move(t));
    }
    const bool close_after = targets.size() > 1;
    const auto period = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(every, kMinEvery)));
    auto next = Steady::now();
    while (!StopRequested()) {
        for (Target& target : targets) {
            if (!target.fatal && !StopRequested()) {
                ReadOnce(target, close_after, readings);
            }
        }
        if (once) {
            return kExitDone;
        }
        if (std::all_of(targets.begin(), targets.end(), [](const Target& t) { return t.fatal; })) {
            return kExitFailure;
        }
        next += period;
        if (next < Steady::now()) {
            next = Steady::now();  // a slow round: no burst to catch up
        }
        SleepUntil(next);
    }
    return kExitDone;
}

int LogRig(const LogRequest& request) {
    if (!(request.every >= kMinEvery)) {
        throw UsageError("--every takes at least 0.5 seconds");
    }
    if (request.keep_days && !(*request.keep_days > 0)) {
        throw UsageError("--keep takes a number of days above 0");
    }
    const std::string path = request.db.empty() ? DefaultLogFile() : request.db;
    std::unique_ptr<ReadingsLog> log;
    try {
        log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    std::vector<Worker> workers = LogTargets(request);
    CatchStopRequests();
    ::signal(SIGPIPE, SIG_IGN);
    Writer writer(*log, workers);
    std::size_t count = 0;
    for (const Worker& w : workers) {
        count += w.targets.size();
    }
    Writer::Say("logging " + std::to_string(count) + " node" + (count == 1 ? "" : "s") + " into " +
                path);

    // Zero keeps everything.
    const std::chrono::seconds keep{
        static_cast<std::int64_t>(request.keep_days.value_or(0) * 86400)};
    constexpr auto kBatch = std::chrono::seconds(1);
    constexpr auto kPruneEvery = std::chrono::minutes(10);
    auto last_commit = Steady::now();
    std::optional<Steady::time_point> last_prune;
    int code = kExitDone;
    const auto stop_all = [&workers] {
        for (Worker& w : workers) {
            StopWorker(w);
        }
    };
    try {
        while (!StopRequested()) {
            const auto now = Steady::now();
            for (Worker& w : workers) {
                if (!w.process && now >= w.restart_at && !writer.AllFatal(w)) {
                    if (!Spawn(w, request.every)) {
                        w.restart_at = now + std::chrono::seconds(5);
                    }
                }
            }
            std::vector<WorkerProcess*> running;
            for (Worker& w : workers) {
                running.push_back(w.process.get());
            }
            if (std::all_of(running.begin(), running.end(), [](auto* p) { return !p; }) &&
                std::all_of(workers.begin(), workers.end(),
                            [&writer](Worker& w) { return writer.AllFatal(w); })) {
                std::fprintf(stderr, "kelt-cli: no node to log\n");
                code = kExitFailure;
                break;
            }
            for (const std::size_t k : WaitForWorkers(running, std::chrono::milliseconds(100))) {
                ReadWorker(workers[k], writer);
            }
            if (Steady::now() - last_commit >= kBatch) {
                log->Commit();
                last_commit = Steady::now();
            }
            if (keep.count() > 0 && (!last_prune || Steady::now() - *last_prune >= kPruneEvery)) {
                log->Prune(SystemClock::now() - keep);
                last_prune = Steady::now();
            }
        }
        stop_all();
        log->Commit();
    } catch (const LogError& e) {
        stop_all();
        std::fprintf(stderr, "kelt-cli: %s\n", e.what());
        return kExitFailure;
    }
    Writer::Say("stopped: " + std::to_string(writer.Samples()) + " samples of " +
                std::to_string(writer.Known()) + " nodes in " + path);
    return code;
}

std::optional<SystemClock::time_point> ParseLogTime(const std::string& text) {
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?)"
        R"((Z|[+-]\d{2}:?\d{2})?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        return std::nullopt;
    }
    const auto number = [&m](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    std::tm tm{};
    tm.tm_year = number(1) - 1900;
    tm.tm_mon = number(2) - 1;
    tm.tm_mday = number(3);
    tm.tm_hour = number(4);
    tm.tm_min = number(5);
    tm.tm_sec = number(6);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    int millis = 0;
    if (m[7].matched) {
        std::string digits = m[7].str();
        digits.resize(3, '0');
        millis = std::stoi(digits);
    }
    std::time_t seconds;
    if (m[8].matched) {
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
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
    }
    return SystemClock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

int LogExport(const ExportRequest& request) {
    std::optional<SystemClock::time_point> from;
    std::optional<SystemClock::time_point> to;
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
        samples = log->Samples(node, from.value_or(SystemClock::time_point::min()),
                               to.value_or(SystemClock::time_point::max()));
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    // Written beside the target and renamed: a failed export leaves no partial file.
    const std::string temporary = request.csv + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ReadingsCsvHeader();
        for (const ReadingsSample& s : samples) {
            out << ReadingsCsvRow(s);
        }
        out.flush();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            std::fprintf(stderr, "kelt-cli: cannot write the CSV file %s\n", request.csv.c_str());
            return kExitUsage;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, request.csv, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        std::fprintf(stderr, "kelt-cli: cannot write the CSV file %s\n", request.csv.c_str());
        return kExitUsage;
    }
    std::printf("%zu samples written to %s\n", samples.size(), request.csv.c_str());
    return kExitDone;
}

int LogNodes(const std::string& db, bool json_out) {
    std::vector<LogNode> nodes;
    try {
        nodes = ReadingsLog::Open(db, ReadingsLog::Mode::Read)->Nodes();
    } catch (const LogError& e) {
        return LogFailure(e);
    }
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
        std::printf("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return kExitDone;
    }
    std::vector<std::vector<std::string>> rows{
        {"Serial", "Label", "Firmware", "Link", "Samples", "First", "Last"}};
    for (const LogNode& n : nodes) {
        rows.push_back({n.identity.serial, n.identity.label,
                        n.identity.firmware + " (build " + std::to_string(n.identity.build) + ")",
                        n.identity.link + " " + n.identity.address, std::to_string(n.samples),
                        when(n.first), when(n.last)});
    }
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += c + 1 < row.size() ? row[c] + std::string(width[c] + 2 - row[c].size(), ' ')
                                       : row[c];
        }
        std::printf("%s\n", line.c_str());
    }
    return kExitDone;
}

// ---- A rig's inventory and readings ------------------------------------------------------------

namespace {

struct RigAnswer {
    std::string node;  // "USB 2 (Sim Node)" or "net 127.0.0.2"
    json identity;     // null when none came
    json sample;
    std::string message;
};

// One round of every chosen node: USB workers all at once, the network nodes in turn.
std::vector<RigAnswer> AskRig(const RigChoice& choice, bool readings) {
    std::vector<Worker> workers = LogTargets(choice);
    std::vector<RigAnswer> answers;
    std::map<std::string, std::size_t> index;
    for (const Worker& w : workers) {
        for (const Selection& sel : w.targets) {
            index[KeyOf(sel)] = answers.size();
            answers.push_back({sel.net ? "net " + *sel.net : w.label, nullptr, nullptr, ""});
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (Worker& w : workers) {
        if (!Spawn(w, 1.0, true, readings)) {
            for (const Selection& sel : w.targets) {
                answers[index[KeyOf(sel)]].message = "the worker process could not be started";
            }
        }
    }
    for (;;) {
        std::vector<WorkerProcess*> running;
        for (Worker& w : workers) {
            running.push_back(w.process.get());
        }
        if (std::all_of(running.begin(), running.end(), [](auto* p) { return !p; })) {
            break;
        }
        for (const std::size_t k : WaitForWorkers(running, std::chrono::milliseconds(200))) {
            Worker& w = workers[k];
            const bool open = w.process->ReadLines([&](const std::string& line) {
                const json event = json::parse(line, nullptr, false);
                if (event.is_discarded() || !event.is_object() || !event.contains("key")) {
                    w.note = line.empty() ? w.note : line;
                    return;
                }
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
    for (RigAnswer& a : answers) {
        const bool missing = readings ? a.sample.is_null() : a.identity.is_null();
        if (missing && a.message.empty()) {
            a.message = "no answer";
        }
    }
    return answers;
}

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
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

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
                line += std::string(width[c] + 2 - Shown(row[c]), ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        std::printf("%s\n", line.c_str());
    }
}

std::string PlateText(std::int64_t plate) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(plate));
    return text;
}

}  // namespace

int RigInfo(const RigChoice& choice, RigFormat format) {
    const std::vector<RigAnswer> answers = AskRig(choice, false);
    const std::vector<std::string> keys{"model", "serial", "label", "hardware", "firmware"};
    bool failed = false;
    if (format == RigFormat::Json) {
        json list = json::array();
        for (const RigAnswer& a : answers) {
            json entry{{"node", a.node}, {"ok", !a.identity.is_null()}};
            if (a.identity.is_null()) {
                entry["message"] = a.message;
            } else {
                for (const std::string& key : keys) {
                    entry[key] = a.identity.value(key, "");
                }
                entry["model_plate"] = PlateText(a.identity.value("plate", std::int64_t{0}));
                entry["build"] = a.identity.value("build", -1);
                entry["unique_id"] = a.identity.value("unique_id", "");
            }
            failed = failed || a.identity.is_null();
            list.push_back(entry);
        }
        std::printf("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return failed ? kExitFailure : kExitDone;
    }
    std::vector<std::vector<std::string>> rows{{"Node", "Model", "Model plate", "Serial", "Label",
                                                "Hardware", "Firmware", "Build", "Unique ID",
                                                "Error"}};
    for (const RigAnswer& a : answers) {
        if (a.identity.is_null()) {
            rows.push_back({a.node, "", "", "", "", "", "", "", "", a.message});
            failed = true;
            continue;
        }
        const json& id = a.identity;
        rows.push_back({a.node, id.value("model", ""),
                        PlateText(id.value("plate", std::int64_t{0})), id.value("serial", ""),
                        id.value("label", ""), id.value("hardware", ""), id.value("firmware", ""),
                        std::to_string(id.value("build", -1)), id.value("unique_id", ""), ""});
    }
    if (format == RigFormat::Csv) {
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                line += (c > 0 ? "," : "") + CsvField(row[c]);
            }
            std::printf("%s\n", line.c_str());
        }
    } else {
        PrintTable(rows);
    }
    return failed ? kExitFailure : kExitDone;
}

int RigReadings(const RigChoice& choice, bool json_out, const std::string& readings_csv) {
    const std::vector<RigAnswer> answers = AskRig(choice, true);
    bool failed = false;
    std::vector<std::pair<std::string, std::optional<ReadingsSample>>> samples;
    for (const RigAnswer& a : answers) {
        if (a.sample.is_null()) {
            samples.emplace_back(a.node, std::nullopt);
            failed = true;
            continue;
        }
        ReadingsSample s;
        s.time = LogTimeOf(a.sample.value("t", std::int64_t{0}));
        const json& v = a.sample["v"];
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            s.values[i] =
                i < v.size() && v[i].is_number() ? v[i].get<float>() : ReadingsSample::kGap;
        }
        samples.emplace_back(a.node, s);
    }
    if (!readings_csv.empty()) {
        // "node" and the history's columns, one row per node that answered.
        std::ofstream out(readings_csv, std::ios::binary | std::ios::trunc);
        out << "node," << ReadingsCsvHeader();
        for (const auto& [node, s] : samples) {
            if (s) {
                out << CsvField(node) << "," << ReadingsCsvRow(*s);
            }
        }
        out.flush();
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
                entry["serial"] = answers[k].identity.is_null()
                                      ? json(nullptr)
                                      : json(answers[k].identity.value("serial", ""));
                json values = json::object();
                for (std::size_t i = 0; i < kChannelCount; ++i) {
                    const float v = s->values[i];
                    const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
                    // The value at the node's resolution: 230.1, not 230.10000610351562.
                    const double scale = std::pow(10.0, info.decimals);
                    values[std::string(info.name)] =
                        std::isfinite(v) ? json(std::round(static_cast<double>(v) * scale) / scale)
                                         : json(nullptr);
                }
                entry["readings"] = values;
            }
            list.push_back(entry);
        }
        std::printf("%s\n", json{{"nodes", list}}.dump(2).c_str());
        return failed ? kExitFailure : kExitDone;
    }
    // A column per node, a row per reading.
    std::vector<std::vector<std::string>> rows{{"Reading"}};
    for (const auto& [node, s] : samples) {
        rows[0].push_back(node);
    }
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
        std::vector<std::string> row{std::string(info.title)};
        for (const auto& [node, s] : samples) {
            if (!s) {
                row.emplace_back(i == 0 ? "FAILED" : "");
                continue;
            }
            const float v = s->values[i];
            if (!std::isfinite(v)) {
                row.emplace_back("-");
                continue;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.*f", info.decimals, static_cast<double>(v));
            row.emplace_back(std::string(text) + (info.unit.empty() ? "" : " ") +
                             std::string(info.unit));
        }
        rows.push_back(std::move(row));
    }
    PrintTable(rows);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (!samples[k].second) {
            std::fprintf(stderr, "kelt-cli: %s: %s\n", samples[k].first.c_str(),
                         answers[k].message.c_str());
        }
    }
    return failed ? kExitFailure : kExitDone;
}

}  // namespace kelt::cli
