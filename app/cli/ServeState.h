// ServeState: what `serve` knows of its rig (the nodes, their last samples, the upload jobs),
// kept up to date by the log's writer as one of its listeners and read by the HTTP threads;
// and the event stream's subscribers, each with a queue of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/RigLogger.h"
#include "readings/Alerts.h"

namespace kelt::cli {

class AlertListener;

// One client of the event stream. The writer's thread puts whole messages in; the client's
// HTTP thread takes them out. A client that falls too far behind is dropped (its stream ends,
// and a browser's EventSource connects again) rather than hold anything up or lose messages
// without a sign.
class StreamClient {
public:
    static constexpr std::size_t kMaxQueued = 4096;  // over a minute of 64 nodes at 1 Hz

    // Waits up to `timeout` for messages; all that are queued, oldest first. Empty on a time-out.
    [[nodiscard]] std::vector<std::string> Take(std::chrono::milliseconds timeout);
    // True once the client was dropped or the service stops: its stream ends.
    [[nodiscard]] bool Closed() const;

private:
    friend class ServeState;
    void Put(const std::string& message);
    void Close();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

// What a job's node came to.
struct UploadNodeState {
    std::string key;        // the node's key in the worker events
    std::int64_t node = 0;  // its id in the log
    std::string serial;
    std::string label;
    std::string state = "waiting";  // waiting, uploading, complete, unchanged, failed, skipped
    int percent = 0;
    std::string before;
    std::optional<std::string> after;
    std::optional<std::string> message;
    [[nodiscard]] bool Final() const { return state != "waiting" && state != "uploading"; }
};

struct UploadJob {
    std::int64_t id = 0;
    std::int64_t started = 0;  // ms since 1970
    std::string file;          // the name the client gave
    std::int64_t size = 0;
    std::string path;  // where the file waits until the job is done; empty for a past job
    std::vector<UploadNodeState> nodes;
    [[nodiscard]] bool Done() const;
};

// The answer of a node's worker to a label or relay command.
struct CommandAnswer {
    bool ok = false;
    nlohmann::json reply;  // the worker's reply event
};

class ServeState final : public RigListener {
public:
    // `logger` runs the writer; its log is read here on the writer's thread only.
    explicit ServeState(RigLogger& logger);
    ~ServeState() override;

    // The alerts to show with the nodes and in the metrics; set before the writer runs.
    void SetAlerts(const AlertListener* alerts) { alerts_ = alerts; }
    // An alert that fired or resolved (the writer's thread): told to the streams.
    void OnAlert(const AlertChange& change);

    // Reads past upload jobs from the log; a job the service was stopped in the middle of is
    // finished there as failed for each node that had not confirmed. Call before the writer runs.
    void Recover();

    // Listener (the writer's thread).
    void OnIdentity(const std::string& key, std::int64_t node, const LogNodeIdentity& identity,
                    bool returning) override;
    void OnSample(const std::string& key, std::int64_t node, const ReadingsSample& sample,
                  const nlohmann::json& faults) override;
    void OnLost(const std::string& key, std::int64_t node, const std::string& why) override;
    void OnAnswer(const std::string& key, const nlohmann::json& event) override;
    void OnCommitted() override;

    // Any thread.
    [[nodiscard]] nlohmann::json NodesJson() const;
    [[nodiscard]] std::optional<nlohmann::json> NodeJson(const std::string& serial) const;
    [[nodiscard]] nlohmann::json JobsJson() const;
    [[nodiscard]] std::optional<nlohmann::json> JobJson(std::int64_t id) const;
    // The log's id of the node with this serial; nothing when unknown.
    [[nodiscard]] std::optional<std::int64_t> NodeId(const std::string& serial) const;
    // Why a write to the node cannot be done now (404 unknown, 409 absent, busy in an upload
    // or not a lamp controller); nothing when it can.
    struct Refusal {
        int status;
        std::string message;
    };
    [[nodiscard]] std::optional<Refusal> CheckWritable(const std::string& serial,
                                                       bool controller_only) const;
    // The firmware version ("2.3.7") a present node runs; empty when unknown.
    [[nodiscard]] std::string FirmwareOf(const std::string& serial) const;
    [[nodiscard]] std::string MetricsText() const;

    // Sends a label or relay command to the node's worker and waits up to `timeout` for its
    // answer. Nothing on a time-out.
    [[nodiscard]] std::optional<CommandAnswer> Command(const std::string& serial,
                                                       nlohmann::json command,
                                                       std::chrono::milliseconds timeout);
    // Starts an upload of the file at `path` (taken over: removed when the job is done) to the
    // nodes `serials`; those whose firmware is `skip_version` are skipped. The job as it starts.
    [[nodiscard]] nlohmann::json StartUpload(const std::vector<std::string>& serials,
                                             const std::string& path, const std::string& file,
                                             std::int64_t size, const std::string& skip_version);

    [[nodiscard]] std::shared_ptr<StreamClient> Subscribe();
    void Unsubscribe(const std::shared_ptr<StreamClient>& client);
    // Ends every stream (the service stops).
    void CloseStreams();

private:
    struct Node {
        std::string key;
        std::int64_t id = 0;
        LogNodeIdentity identity;
        bool present = false;
        std::optional<ReadingsSample> last;
        nlohmann::json faults = nlohmann::json::object();
        std::int64_t samples = 0;
        std::optional<std::int64_t> job;  // the upload job running on it
    };
    struct Waiting {
        bool done = false;
        CommandAnswer answer;
    };

    // `active`: the alerts firing now, when the caller read them already (one read for a list).
    [[nodiscard]] nlohmann::json NodeJsonLocked(
        const Node& node, const std::vector<ActiveAlert>* active = nullptr) const;
    [[nodiscard]] std::vector<ActiveAlert> ActiveAlerts() const;
    [[nodiscard]] static nlohmann::json JobJsonOf(const UploadJob& job);
    [[nodiscard]] const Node* BySerialLocked(const std::string& serial) const;
    // Sends `message` as event `kind` to every stream client; under mutex_.
    void PublishLocked(const std::string& kind, const nlohmann::json& data);
    // Writes the end of a job's node into the log and tells the streams; writer's thread.
    void FinishNode(UploadJob& job, UploadNodeState& node, const std::string& state,
                    const nlohmann::json& result);

    RigLogger& logger_;
    const AlertListener* alerts_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;  // by key
    std::map<std::int64_t, UploadJob> jobs_;
    std::int64_t next_job_ = 1;
    std::map<std::string, std::int64_t> uploads_by_result_;
    std::vector<std::shared_ptr<StreamClient>> clients_;
    std::uint64_t next_message_ = 1;
    std::int64_t last_event_ = 0;  // the newest log event told to the streams (writer's thread)

    std::mutex commands_mutex_;
    std::condition_variable answered_;
    std::map<std::int64_t, Waiting> waiting_;
};

}  // namespace kelt::cli
