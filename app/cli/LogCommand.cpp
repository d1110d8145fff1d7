// LogCommand: `log`: the writer process that starts a worker a node, takes their events into the
// readings log and commits them in batches.
#include "cli/LogCommand.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/Console.h"
#include "cli/LogProtocol.h"
#include "cli/LogShared.h"
#include "core/DataFolder.h"
#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"

namespace kelt::cli {
namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

struct NodeState {
    std::optional<std::int64_t> id;
    std::string label;  // "USB 2 (Sim Node)" or "net 127.0.0.2"
    bool online = false;
    bool fatal = false;
    bool told_absent = false;
};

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
            log_.Add(*node.id, SampleOfEvent(event));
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
        Out("%s  %s\n", TimeText(SystemClock::now()).c_str(), text.c_str());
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

}  // namespace

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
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
                Err("kelt-cli: no node to log\n");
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
        Err("kelt-cli: %s\n", e.what());
        return kExitFailure;
    }
    Writer::Say("stopped: " + std::to_string(writer.Samples()) + " samples of " +
                std::to_string(writer.Known()) + " nodes in " + path);
    return code;
}

}  // namespace kelt::cli
