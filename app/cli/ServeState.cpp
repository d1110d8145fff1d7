// ServeState: the rig as `serve` shows it, its upload jobs and its event stream.
#include "cli/ServeState.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cli/AlertListener.h"
#include "cli/ServeValues.h"

namespace kelt::cli {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

namespace {

// The current wall-clock time in the same millisecond units that LogMillisOf gives for sample and
// event times. That lets NodeJsonLocked subtract a sample's time from it directly to get an age.
std::int64_t NowMillis() {
    return LogMillisOf(SystemClock::now());
}

// The event kind that ends a job's node.
LogEventKind KindOfResult(const std::string& state) {
    // Only "complete" and "unchanged" get their own event kinds. Every other state is logged as
    // UploadFailed, including "failed", a missing state or an unknown word from a worker.
    if (state == "complete") {
        return LogEventKind::UploadComplete;
    }
    if (state == "unchanged") {
        return LogEventKind::UploadUnchanged;
    }
    return LogEventKind::UploadFailed;
}

// An alert as the API shows it.
json AlertJson(const ActiveAlert& a) {
    // JSON has no NaN, so an unset numeric value or limit becomes null. When the alert carries a
    // firmware string, "value" shows that string instead of the number.
    const auto number = [](double v) { return std::isnan(v) ? json(nullptr) : json(v); };
    return {{"rule", a.rule},
            {"text", a.text},
            {"severity", NameOf(a.severity)},
            {"serial", a.serial},
            {"label", a.label},
            {"since", LogMillisOf(a.since)},
            {"value", a.firmware.empty() ? number(a.value) : json(a.firmware)},
            {"value_text", a.ValueText()},
            {"limit", number(a.limit)}};
}

// The reverse of KindOfResult, used when Recover replays the log. Any kind other than the two
// successes reads back as "failed".
std::string ResultOfKind(LogEventKind kind) {
    switch (kind) {
        case LogEventKind::UploadComplete:
            return "complete";
        case LogEventKind::UploadUnchanged:
            return "unchanged";
        default:
            return "failed";
    }
}

}  // namespace

// --- StreamClient --------------------------------------------------------------------------

std::vector<std::string> StreamClient::Take(std::chrono::milliseconds timeout) {
    // The predicate wakes early once a message is queued or the client is closed. After a time-out
    // the queue is still emptied, which gives an empty vector. Moving the whole deque out and
    // clearing it hands each message to the reader exactly once. A caller that gets nothing should
    // ask Closed to tell a quiet stream from an ended one.
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

// Locked because Put and Close set the flag from other threads.
bool StreamClient::Closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

// Called from ServeState while mutex_ is held. A closed client discards every later message. Even
// a single message is held by each client, so a slow reader never blocks the others.
void StreamClient::Put(const std::string& message) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // For example, with 4096 messages already waiting, the 4097th closes the client and
        // discards all of them. Take then returns empty and Closed turns true.
        if (queue_.size() >= kMaxQueued) {
            // Too far behind: dropped whole, so that what it did get has no hole in it.
            closed_ = true;
            queue_.clear();
        } else {
            queue_.push_back(message);
        }
    }
    // Notified after the lock is released, so the woken reader does not block at once on the mutex
    // it needs.
    ready_.notify_one();
}

// Wakes a reader waiting in Take so its stream ends now rather than after its time-out.
void StreamClient::Close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
}

// "skipped" counts as final, so a job whose nodes were all skipped is done from the start. A job
// with no nodes at all is also done, since all_of holds on an empty range.
bool UploadJob::Done() const {
    return std::all_of(nodes.begin(), nodes.end(),
                       [](const UploadNodeState& n) { return n.Final(); });
}

// --- ServeState ----------------------------------------------------------------------------

ServeState::ServeState(RigLogger& logger) : logger_(logger) {}

// Streams close first, so the HTTP threads waiting in Take return. Any job still holding a path
// has its file removed. The error_code overload keeps a missing file from throwing out of the
// destructor.
ServeState::~ServeState() {
    CloseStreams();
    for (const auto& [id, job] : jobs_) {
        if (!job.path.empty()) {
            std::error_code ec;
            std::filesystem::remove(job.path, ec);
        }
    }
}

// Works in two passes. The first maps each log node id to its serial and label. The second replays
// the upload events in the order written, grouping them by the "job" number in each event's
// detail. Events whose detail is not a JSON object, or has no "job", are skipped. The parse does
// not throw, so bad text simply fails the object test.
void ServeState::Recover() {
    ReadingsLog& log = logger_.Log();
    std::map<std::int64_t, std::string> serials;
    std::map<std::int64_t, std::string> labels;
    for (const LogNode& n : log.NodeSpans()) {
        serials[n.id] = n.identity.serial;
        labels[n.id] = n.identity.label;
    }
    std::map<std::int64_t, UploadJob> jobs;
    for (const LogEvent& e : log.Events()) {
        // This range test assumes every upload kind lies between UploadStarted and UploadFailed in
        // the enum's order.
        if (e.kind < LogEventKind::UploadStarted || e.kind > LogEventKind::UploadFailed) {
            continue;
        }
        const json detail = json::parse(e.detail, nullptr, false);
        if (!detail.is_object() || !detail.contains("job")) {
            continue;
        }
        const std::int64_t id = detail.value("job", std::int64_t{0});
        UploadJob& job = jobs[id];
        job.id = id;
        // An event from a node id not among the spans gets an empty serial here, since operator[]
        // inserts a blank entry.
        const std::string serial = serials[e.node];
        auto node = std::find_if(job.nodes.begin(), job.nodes.end(),
                                 [&](const UploadNodeState& n) { return n.serial == serial; });
        if (e.kind == LogEventKind::UploadStarted) {
            // The job's start time comes from its first UploadStarted event. Later start events
            // for further nodes keep it but rewrite file and size, which StartUpload logs the same
            // for each node.
            job.started = job.nodes.empty() ? LogMillisOf(e.time) : job.started;
            job.file = detail.value("file", "");
            job.size = detail.value("size", std::int64_t{0});
            UploadNodeState n;
            n.serial = serial;
            n.label = labels[e.node];
            n.before = detail.value("before", "");
            n.node = e.node;
            job.nodes.push_back(n);
        } else if (node != job.nodes.end()) {
            node->state = ResultOfKind(e.kind);
            // Progress is never logged, so a replayed node has percent 0 unless it succeeded. A
            // success sets it to 100.
            node->percent = node->state == "failed" ? node->percent : 100;
            if (detail.contains("after") && detail["after"].is_string()) {
                node->after = detail["after"].get<std::string>();
            }
            if (detail.contains("message") && detail["message"].is_string()) {
                node->message = detail["message"].get<std::string>();
            }
        }
    }
    // A job the service stopped in: its unfinished nodes failed, and the log says so.
    const auto now = SystemClock::now();
    // Each node left waiting or uploading is marked failed, and an UploadFailed event is added for
    // it. The next Recover then sees the node as final and does not fail it again. next_job_ moves
    // past the highest recovered id: with jobs 1 and 4 it becomes 5.
    for (auto& [id, job] : jobs) {
        for (UploadNodeState& n : job.nodes) {
            if (n.Final()) {
                continue;
            }
            n.state = "failed";
            n.message = "interrupted: the service stopped before the node confirmed the upload";
            log.AddEvent(n.node, now, LogEventKind::UploadFailed,
                         json{{"job", id}, {"message", *n.message}}.dump());
        }
        next_job_ = std::max(next_job_, id + 1);
    }
    // Writes the added failure events before any new job can be logged after them.
    log.Commit();
    const auto newest = log.EventsAfter(0, 1);
    const std::lock_guard lock(mutex_);
    jobs_ = std::move(jobs);
    // OnCommitted publishes only events after this id, so events already in the log at start are
    // not sent to streams.
    last_event_ = newest.empty() ? 0 : newest.back().id;
}

// Frames one server-sent event as id, event and data lines ended by a blank line, for example "id:
// 7\nevent: node\ndata: {...}\n\n". dump() without indentation keeps the data on one line. The id
// counts every publish and is shared by all clients. Holding mutex_ gives every client the same
// order.
void ServeState::PublishLocked(const std::string& kind, const json& data) {
    const std::string message = "id: " + std::to_string(next_message_++) + "\nevent: " + kind +
                                "\ndata: " + data.dump() + "\n\n";
    for (const auto& client : clients_) {
        client->Put(message);
    }
}

// A linear scan, because nodes_ is keyed by worker key, not serial. If two nodes shared a serial,
// the first in key order would win. Returns nullptr when none matches. The caller holds mutex_.
const ServeState::Node* ServeState::BySerialLocked(const std::string& serial) const {
    for (const auto& [key, node] : nodes_) {
        if (node.identity.serial == serial) {
            return &node;
        }
    }
    return nullptr;
}

// Gives no alerts until SetAlerts has been called.
std::vector<ActiveAlert> ServeState::ActiveAlerts() const {
    return alerts_ ? alerts_->Active() : std::vector<ActiveAlert>{};
}

// "age" is seconds since the last sample: a sample 2500 ms old gives 2.5. Alerts are matched to
// the node by its key.
json ServeState::NodeJsonLocked(const Node& node, const std::vector<ActiveAlert>* active) const {
    const LogNodeIdentity& id = node.identity;
    json out{{"serial", id.serial},       {"label", id.label},       {"model", id.model},
             {"unique_id", id.unique_id}, {"firmware", id.firmware}, {"build", id.build},
             {"link", id.link},           {"address", id.address},   {"present", node.present},
             {"samples", node.samples}};
    if (node.last) {
        const std::int64_t t = LogMillisOf(node.last->time);
        out["last"] = {{"t", t},
                       {"age", static_cast<double>(NowMillis() - t) / 1000.0},
                       {"readings", ReadingsJson(*node.last)},
                       {"faults", node.faults}};
    } else {
        out["last"] = nullptr;
    }
    out["alerts"] = json::array();
    // "own" stays empty when the caller passed a list. The alerts are read here only for a single
    // node.
    const std::vector<ActiveAlert> own = active ? std::vector<ActiveAlert>{} : ActiveAlerts();
    for (const ActiveAlert& a : active ? *active : own) {
        if (a.node == node.key) {
            out["alerts"].push_back(AlertJson(a));
        }
    }
    out["upload"] = nullptr;
    // FinishNode clears node.job, so "upload" is shown only while this node's part of the job
    // runs.
    if (node.job) {
        const auto job = jobs_.find(*node.job);
        if (job != jobs_.end()) {
            for (const UploadNodeState& n : job->second.nodes) {
                if (n.key == node.key) {
                    out["upload"] = {
                        {"job", *node.job}, {"state", n.state}, {"percent", n.percent}};
                }
            }
        }
    }
    return out;
}

json ServeState::NodesJson() const {
    const std::lock_guard lock(mutex_);
    // A single snapshot serves the whole list, so every node is checked against the same set of
    // alerts.
    const std::vector<ActiveAlert> active = ActiveAlerts();  // once for every node
    json nodes = json::array();
    for (const auto& [key, node] : nodes_) {
        nodes.push_back(NodeJsonLocked(node, &active));
    }
    json units = json::object();
    json titles = json::object();
    // Walks channels by casting 0 … kChannelCount−1 to Channel, keying each unit and title by the
    // channel's name.
    for (std::size_t c = 0; c < kChannelCount; ++c) {
        const ChannelInfo& info = InfoOf(static_cast<Channel>(c));
        units[std::string(info.name)] = std::string(info.unit);
        titles[std::string(info.name)] = std::string(info.title);
    }
    return {{"time", NowMillis()}, {"nodes", nodes}, {"units", units}, {"titles", titles}};
}

std::optional<json> ServeState::NodeJson(const std::string& serial) const {
    const std::lock_guard lock(mutex_);
    const Node* node = BySerialLocked(serial);
    return node ? std::optional(NodeJsonLocked(*node)) : std::nullopt;
}

std::optional<std::int64_t> ServeState::NodeId(const std::string& serial) const {
    const std::lock_guard lock(mutex_);
    const Node* node = BySerialLocked(serial);
    return node ? std::optional(node->id) : std::nullopt;
}

// An unknown serial and an empty firmware field both give an empty string.
std::string ServeState::FirmwareOf(const std::string& serial) const {
    const std::lock_guard lock(mutex_);
    const Node* node = BySerialLocked(serial);
    return node ? node->identity.firmware : std::string();
}

// The checks run in a fixed order, and the first that fails decides the answer. An absent node in
// the middle of an upload gets "is absent", not "is being updated".
std::optional<ServeState::Refusal> ServeState::CheckWritable(const std::string& serial,
                                                             bool controller_only) const {
    const std::lock_guard lock(mutex_);
    const Node* node = BySerialLocked(serial);
    if (!node) {
        return Refusal{404, "no node with serial " + serial};
    }
    if (!node->present) {
        return Refusal{409, "node " + serial + " is absent"};
    }
    if (node->job) {
        return Refusal{409, "node " + serial + " is being updated"};
    }
    if (controller_only && node->identity.plate != kControllerPlate) {
        return Refusal{409, "node " + serial + " is not a lamp controller"};
    }
    return std::nullopt;
}

// Reads only the job, so it is static. Its callers hold mutex_. "after" and "message" are null
// until a worker reports them.
json ServeState::JobJsonOf(const UploadJob& job) {
    json nodes = json::array();
    for (const UploadNodeState& n : job.nodes) {
        nodes.push_back({{"serial", n.serial},
                         {"label", n.label},
                         {"state", n.state},
                         {"percent", n.percent},
                         {"before", n.before},
                         {"after", n.after ? json(*n.after) : json(nullptr)},
                         {"message", n.message ? json(*n.message) : json(nullptr)}});
    }
    return {{"id", job.id},     {"started", job.started}, {"file", job.file},
            {"size", job.size}, {"done", job.Done()},     {"nodes", nodes}};
}

json ServeState::JobsJson() const {
    const std::lock_guard lock(mutex_);
    json jobs = json::array();
    // Walked in reverse id order, so the newest job comes first.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        jobs.push_back(JobJsonOf(it->second));
    }
    return {{"jobs", jobs}};
}

std::optional<json> ServeState::JobJson(std::int64_t id) const {
    const std::lock_guard lock(mutex_);
    const auto job = jobs_.find(id);
    return job == jobs_.end() ? std::nullopt : std::optional(JobJsonOf(job->second));
}

// The first identity creates the Node. A returning node keeps its last sample and sample count,
// gets its identity refreshed and is marked present again.
void ServeState::OnIdentity(const std::string& key, std::int64_t id,
                            const LogNodeIdentity& identity, bool) {
    const std::lock_guard lock(mutex_);
    Node& node = nodes_[key];
    node.key = key;
    node.id = id;
    node.identity = identity;
    node.present = true;
    PublishLocked("node", NodeJsonLocked(node));
}

void ServeState::OnSample(const std::string& key, std::int64_t, const ReadingsSample& sample,
                          const json& faults) {
    const std::lock_guard lock(mutex_);
    // A sample arriving before any identity creates a Node whose identity, and so serial, is still
    // empty.
    Node& node = nodes_[key];
    node.last = sample;
    node.faults = faults;
    ++node.samples;
    PublishLocked("sample", {{"serial", node.identity.serial},
                             {"t", LogMillisOf(sample.time)},
                             {"readings", ReadingsJson(sample)},
                             {"faults", faults}});
}

void ServeState::OnLost(const std::string& key, std::int64_t, const std::string&) {
    const std::lock_guard lock(mutex_);
    const auto node = nodes_.find(key);
    // An unknown or already absent node produces no second "node" event.
    if (node == nodes_.end() || !node->second.present) {
        return;
    }
    node->second.present = false;
    PublishLocked("node", NodeJsonLocked(node->second));
}

// Percent becomes 100 only on success; a failure keeps the last reported progress. Only non-empty
// strings from the worker's result reach the log detail and the node. Committing after each node
// keeps a finished result in the file even if the service stops next. The node's job is cleared,
// so CheckWritable allows writes again. When the last node turns final, the job's file is removed
// and its path emptied. The caller holds mutex_.
void ServeState::FinishNode(UploadJob& job, UploadNodeState& node, const std::string& state,
                            const json& result) {
    node.state = state;
    if (state == "complete" || state == "unchanged") {
        node.percent = 100;
    }
    json detail{{"job", job.id}};
    for (const char* field : {"before", "after", "message"}) {
        if (result.contains(field) && result[field].is_string() &&
            !result[field].get<std::string>().empty()) {
            detail[field] = result[field];
        }
    }
    if (detail.contains("after")) {
        node.after = detail["after"].get<std::string>();
    }
    if (detail.contains("message")) {
        node.message = detail["message"].get<std::string>();
    }
    if (detail.contains("before")) {
        node.before = detail["before"].get<std::string>();
    }
    logger_.Log().AddEvent(node.node, SystemClock::now(), KindOfResult(state), detail.dump());
    logger_.Log().Commit();  // a node's result is never lost to a stop that follows
    if (const auto it = nodes_.find(node.key); it != nodes_.end()) {
        it->second.job.reset();
    }
    // Counted by result state for MetricsText.
    ++uploads_by_result_[state];
    RigLogger::Say(node.serial + " (" + node.label + "): upload " + state + ": " + node.before +
                   (node.after ? " -> " + *node.after : std::string()) +
                   (node.message ? " (" + *node.message + ")" : std::string()));
    if (job.Done() && !job.path.empty()) {
        std::error_code ec;
        std::filesystem::remove(job.path, ec);
        job.path.clear();
    }
}

// Two streams share this path. A "reply" answers a Command waiting under the same id in waiting_.
// Any other event is upload progress, and its id is a job id.
void ServeState::OnAnswer(const std::string& key, const json& event) {
    const std::int64_t id = event.value("id", std::int64_t{0});
    if (event.value("event", "") == "reply") {
        {
            const std::lock_guard lock(commands_mutex_);
            const auto waiting = waiting_.find(id);
            if (waiting == waiting_.end()) {
                // A reply that arrives after its Command gave up finds no entry and is dropped.
                return;  // its request gave up waiting
            }
            waiting->second.done = true;
            waiting->second.answer = {event.value("ok", false), event};
        }
        answered_.notify_all();
        return;
    }
    // An upload's progress or end: the command's id is the job's.
    const std::lock_guard lock(mutex_);
    const auto job = jobs_.find(id);
    if (job == jobs_.end()) {
        return;
    }
    for (UploadNodeState& n : job->second.nodes) {
        if (n.key != key || n.Final()) {
            continue;
        }
        // An event with no state counts as "failed". Percent is clamped, so 140 becomes 100 and −5
        // becomes 0. The job is republished after each node it changes.
        const std::string state = event.value("state", "failed");
        if (state == "uploading") {
            n.state = state;
            n.percent = std::clamp(event.value("percent", 0), 0, 100);
        } else {
            FinishNode(job->second, n, state, event);
        }
        PublishLocked("upload", JobJsonOf(job->second));
    }
}

void ServeState::OnCommitted() {
    // The events written since the last commit, in the order written, to the streams.
    ReadingsLog& log = logger_.Log();
    // At most 1000 events are taken per commit. last_event_ moves only to the last one taken, so
    // any remainder goes out on the next commit. The log is read before taking mutex_, on the
    // writer's thread.
    const std::vector<LogEvent> events = log.EventsAfter(last_event_, 1000);
    if (events.empty()) {
        return;
    }
    last_event_ = events.back().id;
    const std::lock_guard lock(mutex_);
    for (const LogEvent& e : events) {
        // Log events name nodes by log id, so the identity is found by scanning nodes_. An unknown
        // id is sent without an identity.
        const auto node = std::find_if(nodes_.begin(), nodes_.end(),
                                       [&e](const auto& n) { return n.second.id == e.node; });
        PublishLocked("event",
                      EventJson(e, node == nodes_.end() ? nullptr : &node->second.identity));
    }
}

// The waiting entry is made before the command is posted, so even an immediate reply finds it.
// Sending happens later on the writer's thread. If the node's worker is not running, that thread
// fills in a failed answer. Whatever happens, the entry is erased on return, so an answer after
// the time-out is dropped in OnAnswer.
std::optional<CommandAnswer> ServeState::Command(const std::string& serial, json command,
                                                 std::chrono::milliseconds timeout) {
    std::string key;
    {
        const std::lock_guard lock(mutex_);
        const Node* node = BySerialLocked(serial);
        if (!node) {
            return std::nullopt;
        }
        key = node->key;
    }
    // An id of the logger's, apart from those of the other senders (MQTT).
    const std::int64_t id = logger_.NewCommandId();
    {
        const std::lock_guard lock(commands_mutex_);
        waiting_[id] = {};
    }
    command["id"] = id;
    logger_.Post([this, key, command, id] {
        if (!logger_.Send(key, command)) {
            {
                const std::lock_guard lock(commands_mutex_);
                const auto waiting = waiting_.find(id);
                if (waiting == waiting_.end()) {
                    return;
                }
                waiting->second.done = true;
                waiting->second.answer = {
                    false, {{"ok", false}, {"message", "the node's worker does not run now"}}};
            }
            answered_.notify_all();
        }
    });
    std::unique_lock lock(commands_mutex_);
    // answered_ wakes every waiter for any answer, so each one rechecks its own id. The entry
    // exists throughout, since only this thread erases it.
    const bool done = answered_.wait_for(lock, timeout, [this, id] { return waiting_[id].done; });
    std::optional<CommandAnswer> answer;
    if (done) {
        answer = waiting_[id].answer;
    }
    waiting_.erase(id);
    return answer;
}

// Serials with no known node are dropped from the job without a note. The skip test compares bare
// firmware, while "before" also carries the build. A skipped node is counted in the metrics at
// once and never marked busy. Every other node gets the job id, so CheckWritable refuses writes to
// it until it finishes.
json ServeState::StartUpload(const std::vector<std::string>& serials, const std::string& path,
                             const std::string& file, std::int64_t size,
                             const std::string& skip_version) {
    const std::lock_guard lock(mutex_);
    UploadJob job;
    job.id = next_job_++;
    job.started = NowMillis();
    job.file = file;
    job.size = size;
    job.path = path;
    for (const std::string& serial : serials) {
        const Node* node = BySerialLocked(serial);
        if (!node) {
            continue;
        }
        UploadNodeState n;
        n.key = node->key;
        n.node = node->id;
        n.serial = serial;
        n.label = node->identity.label;
        n.before = FirmwareWithBuild(node->identity.firmware, node->identity.build);
        if (!skip_version.empty() && node->identity.firmware == skip_version) {
            n.state = "skipped";
            n.message = "already runs " + skip_version;
            ++uploads_by_result_["skipped"];
        } else {
            nodes_[n.key].job = job.id;
        }
        job.nodes.push_back(n);
    }
    const std::int64_t id = job.id;
    jobs_[id] = std::move(job);
    const json started = JobJsonOf(jobs_[id]);
    PublishLocked("upload", started);
    // The writer's thread logs the start and hands each node's worker its command; a network
    // worker takes its nodes one after another, since they share the local port.
    logger_.Post([this, id] {
        const std::lock_guard held(mutex_);
        UploadJob& running = jobs_[id];
        for (const UploadNodeState& n : running.nodes) {
            if (!n.Final()) {
                logger_.Log().AddEvent(n.node, SystemClock::now(), LogEventKind::UploadStarted,
                                       json{{"job", id},
                                            {"file", running.file},
                                            {"size", running.size},
                                            {"before", n.before}}
                                           .dump());
            }
        }
        // In the file before any node is sent a record: a service stopped from now on finds
        // the job when it starts again.
        logger_.Log().Commit();
        for (UploadNodeState& n : running.nodes) {
            if (n.Final()) {
                continue;
            }
            // A node whose worker cannot take the command fails at once, through the same path as
            // a worker's own failure.
            if (!logger_.Send(n.key, {{"cmd", "upload"}, {"id", id}, {"file", running.path}})) {
                FinishNode(running, n, "failed",
                           {{"message", "the node's worker does not run now"}});
            }
        }
        PublishLocked("upload", JobJsonOf(running));
    });
    return started;
}

// The alert goes out with its new state and time. The node is republished too, since its list of
// alerts changed. The alert's node field is matched against nodes_ keys.
void ServeState::OnAlert(const AlertChange& change) {
    const std::lock_guard lock(mutex_);
    json data = AlertJson(change.alert);
    data["state"] = NameOf(change.state);
    data["t"] = LogMillisOf(change.time);
    PublishLocked("alert", data);
    const auto node = nodes_.find(change.alert.node);
    if (node != nodes_.end()) {
        PublishLocked("node", NodeJsonLocked(node->second));
    }
}

// The client gets every message published after it is added to clients_. Earlier ones are not
// replayed.
std::shared_ptr<StreamClient> ServeState::Subscribe() {
    auto client = std::make_shared<StreamClient>();
    const std::lock_guard lock(mutex_);
    clients_.push_back(client);
    return client;
}

void ServeState::Unsubscribe(const std::shared_ptr<StreamClient>& client) {
    const std::lock_guard lock(mutex_);
    // Removed by pointer. The caller's shared_ptr keeps the client alive after this.
    std::erase(clients_, client);
}

// Closed clients stay in clients_. Put on them returns at once until they unsubscribe.
void ServeState::CloseStreams() {
    const std::lock_guard lock(mutex_);
    for (const auto& client : clients_) {
        client->Close();
    }
}

std::string ServeState::MetricsText() const {
    const std::lock_guard lock(mutex_);
    std::vector<MetricsNode> nodes;
    for (const auto& [key, node] : nodes_) {
        // These pointers point into nodes_. They stay valid only while mutex_ is held, which is
        // why FormatMetrics runs under the lock.
        nodes.push_back(
            {&node.identity, node.present, node.last ? &*node.last : nullptr, node.samples});
    }
    std::vector<MetricsAlert> firing;
    for (const ActiveAlert& a : ActiveAlerts()) {
        firing.push_back({a.rule, a.serial, NameOf(a.severity)});
    }
    return FormatMetrics(nodes, uploads_by_result_, firing);
}

}  // namespace kelt::cli
