// RigLogger: the writer process that starts a worker a node, takes their events into the
// readings log, commits them in batches and tells its listeners.
#include "cli/RigLogger.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "cli/Console.h"
#include "cli/LogShared.h"
#include "core/DeviceMonitor.h"

namespace kelt::cli {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// Whether the request is `--all` alone and no USB port is plugged in now: a port listed but
// absent to the monitor (a configured virtual device without its socket) does not count.
bool NothingAttached(const RigChoice& request, const DeviceMonitor* monitor) {
    // Only a bare `--all` can wait: any explicit port, name or network node gives false.
    if (!request.all || !request.ports.empty() || !request.names.empty() || !request.net.empty()) {
        return false;
    }
    const std::vector<UsbPort> ports = ChosenUsbPorts(request);
    // Without a monitor every chosen port counts as plugged, so this is true only when no USB port
    // is chosen at all.
    return std::none_of(ports.begin(), ports.end(), [monitor](const UsbPort& port) {
        return monitor == nullptr || monitor->Plugged(port.name);
    });
}

// Takes in the monitor's changes when it has any, without waiting.
void DispatchWaiting(DeviceMonitor& monitor, int timeout_ms) {
    // Without a notification descriptor nothing is read; otherwise it waits at most timeout_ms,
    // and a timeout of 0 does not wait.
    pollfd fd{monitor.NotifyFd(), POLLIN, 0};
    if (fd.fd >= 0 && ::poll(&fd, 1, timeout_ms) > 0) {
        monitor.Dispatch();
    }
}

// `--all` with no node attached (a service started before its nodes): waits for a port to
// appear, as `ports --watch` sees it, and takes the nodes listed then. Nothing when a stop
// signal came first. Where ports cannot be watched (no monitor) the list is looked at every
// few seconds instead.
std::vector<Worker> WaitForNodes(const RigChoice& request, DeviceMonitor* monitor) {
    Err("kelt-cli: no USB node attached: waiting for one to be plugged in\n");
    constexpr auto kLookEvery = std::chrono::seconds(5);
    bool appeared = false;
    if (monitor) {
        // The listener only records that some port appeared; whether it is one of the chosen ports
        // is checked again by NothingAttached below.
        monitor->SetListener([&appeared](const DeviceEvent& event) {
            appeared = appeared || event.change == DeviceChange::Appeared;
        });
    }
    auto next_look = Steady::now() + kLookEvery;
    while (!StopRequested()) {
        // Without a monitor the ports are looked at every five seconds instead of on an event.
        if (appeared || (!monitor && Steady::now() >= next_look)) {
            appeared = false;
            next_look = Steady::now() + kLookEvery;
            if (!NothingAttached(request, monitor)) {
                // LogTargets is asked again here so that it sees the ports that are present now.
                return LogTargets(request);
            }
        }
        // Stop signals interrupt the wait; the time-out bounds a signal that came just before.
        if (monitor) {
            DispatchWaiting(*monitor, 500);
        } else {
            ::poll(nullptr, 0, 500);
        }
    }
    // An empty list means a stop was requested before any node came.
    return {};
}

}  // namespace

RigLogger::RigLogger(const LogRequest& request) : request_(request) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(request.every >= kMinEvery)) {
        throw UsageError("--every takes at least 0.5 seconds");
    }
    // Refuses 0, negative values and NaN; no value at all means nothing is pruned.
    if (request.keep_days && !(*request.keep_days > 0)) {
        throw UsageError("--keep takes a number of days above 0");
    }
    path_ = request.db.empty() ? DefaultLogFile() : request.db;
    // The nodes are checked before the file is made: a refused request leaves nothing behind.
    // `--all` with nothing attached is no mistake: the log waits for its nodes.
    if (request.all) {
        // Only `--all` follows the ports; other requests have no monitor, so FollowPorts does
        // nothing for them.
        monitor_ = MakePortMonitor();
    }
    // With nothing attached workers_ stays empty and Run waits for a node before logging.
    if (!NothingAttached(request, monitor_.get())) {
        for (Worker& w : LogTargets(request)) {
            AddWorker(std::move(w));
        }
    }
    log_ = ReadingsLog::Open(path_, ReadingsLog::Mode::Write);
}

// Each worker is stopped, whether or not its process is running.
RigLogger::~RigLogger() {
    for (Worker& w : workers_) {
        StopWorker(w);
    }
}

void RigLogger::Say(const std::string& text) {
    Out("%s  %s\n", TimeText(std::chrono::system_clock::now()).c_str(), text.c_str());
    // Flushed so that each line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

void RigLogger::AddWorker(Worker worker) {
    for (const Selection& s : worker.targets) {
        // The same naming as in the workers' labels: "net" plus the address, or the worker's label
        // for USB.
        nodes_[KeyOf(s)].label = s.net ? "net " + *s.net : worker.label;
    }
    workers_.push_back(std::move(worker));
}

void RigLogger::Take(Worker& worker, const std::string& text) {
    const json event = json::parse(text, nullptr, false);
    // A line that is not a JSON event is kept as the worker's note, which Ended later gives as the
    // reason its nodes were lost.
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        if (!text.empty()) {
            worker.note = text;
        }
        return;
    }
    const std::string kind = event.value("event", "");
    const std::string key = event.value("key", "");
    // Creates the node's state for a key not seen before, even when the event has no key.
    NodeState& node = nodes_[key];
    // Events carry the worker's time, so that they fall in order with its samples.
    const auto now = event.contains("t") ? LogTimeOf(event.value("t", std::int64_t{0}))
                                         : std::chrono::system_clock::now();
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
        // A node read again while it answers (after a new label or an upload) is not back.
        const bool returning = node.id.has_value() && !node.online;
        const bool first = !node.id.has_value();
        const auto before = log_->Pending();
        node.id = log_->Register(id, now);
        if (returning) {
            log_->AddEvent(*node.id, now, LogEventKind::Back);
            Say(node.label + ": back");
        } else if (first) {
            Say(node.label + ": logging serial " + id.serial + ", label \"" + id.label +
                "\", firmware " + FirmwareWithBuild(id.firmware, id.build));
        }
        // Register is taken to have recorded a change when the log's pending count grew by more
        // than the Back event that a return adds.
        if (log_->Pending() > before + (returning ? 1 : 0)) {
            Say(node.label + ": firmware changed to " + FirmwareWithBuild(id.firmware, id.build));
        }
        node.online = true;
        for (RigListener* l : listeners_) {
            l->OnIdentity(key, *node.id, id, returning);
        }
    } else if (kind == "sample" && node.id) {
        const ReadingsSample sample = SampleOfEvent(event);
        log_->Add(*node.id, sample);
        ++samples_;
        const json faults = event.contains("faults") ? event["faults"] : json::object();
        for (RigListener* l : listeners_) {
            l->OnSample(key, *node.id, sample, faults);
        }
    } else if (kind == "lost") {
        Lost(key, node, now, event.value("message", ""));
    } else if (kind == "fatal") {
        // A fatal node stays marked; a worker whose nodes are all fatal is never restarted by Run.
        node.fatal = true;
        Say(node.label + ": not logged: " + event.value("message", ""));
    } else if (kind == "reply" || kind == "upload") {
        for (RigListener* l : listeners_) {
            l->OnAnswer(key, event);
        }
    }
}

void RigLogger::Lost(const std::string& key, NodeState& node, SystemClockTime now,
                     const std::string& why) {
    const bool was_online = node.online;
    // Only a node that was online and identified gets an Unplugged event in the log.
    if (node.online && node.id) {
        log_->AddEvent(*node.id, now, LogEventKind::Unplugged, why);
        Say(node.label + ": unplugged or silent: " + why);
    } else if (!node.id && !node.fatal && !node.told_absent) {
        Say(node.label + ": not answering yet: " + why);
        node.told_absent = true;
    }
    node.online = false;
    // Listeners hear of an identified node only when it goes offline, and of an unidentified one
    // each time, with id 0.
    if (was_online || !node.id) {
        for (RigListener* l : listeners_) {
            l->OnLost(key, node.id.value_or(0), why);
        }
    }
}

// A worker that ended: its nodes are lost until a new worker finds them.
void RigLogger::Ended(const Worker& worker) {
    // Each of the worker's nodes is lost with the worker's last note as the reason, or "the worker
    // ended" when it left none.
    const auto now = std::chrono::system_clock::now();
    for (const Selection& s : worker.targets) {
        const std::string key = KeyOf(s);
        Lost(key, nodes_[key], now, worker.note.empty() ? "the worker ended" : worker.note);
    }
}

bool RigLogger::AllFatal(const Worker& worker) {
    // The lookup creates missing node states; a worker with no targets counts as all fatal.
    return std::all_of(worker.targets.begin(), worker.targets.end(),
                       [&](const Selection& s) { return nodes_[KeyOf(s)].fatal; });
}

void RigLogger::ReadWorker(Worker& worker) {
    // While the worker's output stays open there is nothing more to do.
    if (worker.process->ReadLines([&](const std::string& line) { Take(worker, line); })) {
        return;
    }
    (void)worker.process->Wait();
    worker.process.reset();
    Ended(worker);
    // The worker is started again by Run no sooner than a second from now.
    worker.restart_at = Steady::now() + std::chrono::seconds(1);
}

void RigLogger::FollowPorts() {
    if (!monitor_) {
        return;
    }
    // Takes in pending port events without waiting; the listener set in Run raises ports_changed_.
    DispatchWaiting(*monitor_, 0);
    if (!ports_changed_) {
        return;
    }
    ports_changed_ = false;
    for (const UsbPort& port : ChosenUsbPorts(request_)) {
        if (!monitor_->Plugged(port.name)) {
            continue;
        }
        // Built from the port's number and, when it has one, its serial, so that its key can be
        // compared with the targets already taken.
        const Selection s{
            port.number, {}, {}, port.serial.empty() ? std::nullopt : std::optional(port.serial)};
        const std::string key = KeyOf(s);
        const bool known = std::any_of(workers_.begin(), workers_.end(), [&key](const Worker& w) {
            return std::any_of(w.targets.begin(), w.targets.end(),
                               [&key](const Selection& t) { return KeyOf(t) == key; });
        });
        // Only a port not yet in any worker gets a new one; it has no process, so Run's loop
        // starts it.
        if (!known) {
            Worker worker;
            worker.targets.push_back(s);
            worker.label = "USB " + std::to_string(port.number) + " (" + port.name + ")";
            Say(worker.label + ": plugged in");
            AddWorker(std::move(worker));
        }
    }
}

// Any thread may post; the jobs run on the writer's thread in RunPosted.
void RigLogger::Post(std::function<void()> job) {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(job));
}

void RigLogger::RunPosted() {
    std::vector<std::function<void()>> jobs;
    {
        const std::lock_guard lock(posted_mutex_);
        // Swapped out under the lock and run outside it, so a job may post again without blocking;
        // such jobs run on the next turn.
        jobs.swap(posted_);
    }
    for (auto& job : jobs) {
        job();
    }
}

// Sends to the first worker that serves the key; false when none does, its process is not running,
// or sending fails.
bool RigLogger::Send(const std::string& key, const json& command) {
    for (Worker& w : workers_) {
        for (const Selection& s : w.targets) {
            if (KeyOf(s) == key) {
                json line = command;
                line["key"] = key;
                return w.process && w.process->Send(line.dump());
            }
        }
    }
    return false;
}

int RigLogger::Run() {
    CatchStopRequests();
    ::signal(SIGPIPE, SIG_IGN);
    // Only a bare `--all` with nothing attached gets here without workers.
    if (workers_.empty()) {
        std::vector<Worker> found = WaitForNodes(request_, monitor_.get());
        if (found.empty()) {
            Say("stopped before any node was attached: nothing logged into " + path_);
            return kExitDone;
        }
        for (Worker& w : found) {
            AddWorker(std::move(w));
        }
    }
    if (monitor_) {
        // The flag is cleared by FollowPorts, which then checks the chosen ports.
        monitor_->SetListener([this](const DeviceEvent& event) {
            ports_changed_ = ports_changed_ || event.change == DeviceChange::Appeared;
        });
    }
    std::size_t count = 0;
    for (const Worker& w : workers_) {
        count += w.targets.size();
    }
    Say("logging " + std::to_string(count) + " node" + (count == 1 ? "" : "s") + " into " + path_);

    // Zero keeps everything.
    const std::chrono::seconds keep{
        static_cast<std::int64_t>(request_.keep_days.value_or(0) * 86400)};
    constexpr auto kBatch = std::chrono::seconds(1);
    constexpr auto kPruneEvery = std::chrono::minutes(10);
    // Samples are committed in batches, once a second at most.
    auto last_commit = Steady::now();
    std::optional<Steady::time_point> last_prune;
    int code = kExitDone;
    const auto stop_all = [this] {
        for (Worker& w : workers_) {
            StopWorker(w);
        }
    };
    const auto commit = [this] {
        // Listeners hear of each commit after it is made.
        log_->Commit();
        for (RigListener* l : listeners_) {
            l->OnCommitted();
        }
    };
    try {
        while (!StopRequested()) {
            FollowPorts();
            const auto now = Steady::now();
            for (Worker& w : workers_) {
                // Started when it has no process, its restart time has come and not all its nodes
                // are fatal; a failed start is retried after five seconds.
                if (!w.process && now >= w.restart_at && !AllFatal(w)) {
                    if (!Spawn(w, request_.every)) {
                        w.restart_at = now + std::chrono::seconds(5);
                    }
                }
            }
            std::vector<WorkerProcess*> running;
            for (Worker& w : workers_) {
                running.push_back(w.process.get());
            }
            // Logging ends with a failure only when no process runs and every worker's nodes are
            // all fatal.
            if (std::all_of(running.begin(), running.end(), [](auto* p) { return !p; }) &&
                std::all_of(workers_.begin(), workers_.end(),
                            [this](Worker& w) { return AllFatal(w); })) {
                Err("kelt-cli: no node to log\n");
                code = kExitFailure;
                break;
            }
            // The 100 ms wait bounds each turn, so ports, posted jobs, ticks, commits and pruning
            // keep going while the nodes are quiet.
            for (const std::size_t k : WaitForWorkers(running, std::chrono::milliseconds(100))) {
                ReadWorker(workers_[k]);
            }
            RunPosted();
            for (RigListener* l : listeners_) {
                l->OnTick(std::chrono::system_clock::now());
            }
            if (Steady::now() - last_commit >= kBatch) {
                commit();
                last_commit = Steady::now();
            }
            // keep is keep_days times 86400 seconds, truncated: 1.5 days gives 129600 s; pruning
            // runs on the first turn and then every ten minutes.
            if (keep.count() > 0 && (!last_prune || Steady::now() - *last_prune >= kPruneEvery)) {
                log_->Prune(std::chrono::system_clock::now() - keep);
                last_prune = Steady::now();
            }
        }
        stop_all();
        // The last batch is committed after the workers are stopped.
        commit();
    } catch (const LogError& e) {
        // After a log error the workers are stopped but nothing more is committed; other
        // exceptions are not caught here.
        stop_all();
        Err("kelt-cli: %s\n", e.what());
        return kExitFailure;
    }
    // Counts only the nodes that registered an identity.
    const auto known = std::count_if(nodes_.begin(), nodes_.end(),
                                     [](const auto& n) { return n.second.id.has_value(); });
    Say("stopped: " + std::to_string(samples_) + " samples of " + std::to_string(known) +
        " nodes in " + path_);
    return code;
}

}  // namespace kelt::cli
