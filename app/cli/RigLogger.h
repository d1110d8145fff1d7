// RigLogger: the log's writer at work: a worker process a USB node and one for the network nodes,
// their events taken into the readings log, committed in batches and told to listeners. `log`
// runs it alone; `serve` runs it with listeners and sends the workers commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/LogCommand.h"
#include "cli/LogProtocol.h"
#include "readings/ReadingsLog.h"

namespace kelt {
class DeviceMonitor;
}

namespace kelt::cli {

// What a listener is told, on the writer's thread, in the order it happens. `key` is the
// node's key in the worker events ("chip:VS000001", "usb:2", "net:127.0.0.2"); `node` its id
// in the log, 0 while it has none.
class RigListener {
public:
    virtual ~RigListener() = default;
    // A node found, found again after it was lost (`returning`), or read again (a new label or
    // firmware). Its row in the log is up to date.
    virtual void OnIdentity(const std::string& /*key*/, std::int64_t /*node*/,
                            const LogNodeIdentity& /*identity*/, bool /*returning*/) {}
    // A sample, and the fault texts of its faulty sensors by channel name.
    virtual void OnSample(const std::string& /*key*/, std::int64_t /*node*/,
                          const ReadingsSample& /*sample*/, const nlohmann::json& /*faults*/) {}
    // A node that stopped answering or was unplugged.
    virtual void OnLost(const std::string& /*key*/, std::int64_t /*node*/,
                        const std::string& /*why*/) {}
    // A worker's answer to a command ("reply" and "upload" events).
    virtual void OnAnswer(const std::string& /*key*/, const nlohmann::json& /*event*/) {}
    // A batch was committed: what was added so far is in the file.
    virtual void OnCommitted() {}
    // Every turn of the writer's loop (about ten a second), for what depends on time alone.
    virtual void OnTick(std::chrono::system_clock::time_point /*now*/) {}
};

class RigLogger {
public:
    // Opens the log (LogError) and chooses the nodes (UsageError). `--all` follows the USB
    // ports: a node plugged in later gets a worker of its own.
    explicit RigLogger(const LogRequest& request);
    ~RigLogger();
    RigLogger(const RigLogger&) = delete;
    RigLogger& operator=(const RigLogger&) = delete;

    void AddListener(RigListener& listener) { listeners_.push_back(&listener); }
    [[nodiscard]] const std::string& Path() const { return path_; }
    // The log; on the writer's thread only (in Run, listeners and posted jobs).
    [[nodiscard]] ReadingsLog& Log() { return *log_; }

    // Logs until SIGINT or SIGTERM; the exit status as `log` gives it. `waiting`: started with no
    // node attached, wait for one before saying what is logged.
    int Run();

    // Runs `job` on the writer's thread at its next turn (within about 100 ms); any thread.
    void Post(std::function<void()> job);
    // Sends a command to the worker of node `key` (writer's thread). False when no worker of it
    // runs or it does not take the command now.
    bool Send(const std::string& key, const nlohmann::json& command);
    // An id for a command that no other sender has used, so that each listener knows its own
    // answers; any thread.
    [[nodiscard]] std::int64_t NewCommandId() { return ++command_ids_; }

    // Prints a line of the log's report: the time and `text`.
    static void Say(const std::string& text);

private:
    using SystemClockTime = std::chrono::system_clock::time_point;
    struct NodeState {
        std::optional<std::int64_t> id;
        std::string label;  // "USB 2 (Sim Node)" or "net 127.0.0.2"
        bool online = false;
        bool fatal = false;
        bool told_absent = false;
    };

    void Take(Worker& worker, const std::string& text);
    void Lost(const std::string& key, NodeState& node, SystemClockTime now, const std::string& why);
    void Ended(const Worker& worker);
    [[nodiscard]] bool AllFatal(const Worker& worker);
    void ReadWorker(Worker& worker);
    void AddWorker(Worker worker);
    // Takes in the ports plugged in since the last look (`--all` only).
    void FollowPorts();
    void RunPosted();

    LogRequest request_;
    std::string path_;
    std::unique_ptr<DeviceMonitor> monitor_;
    std::unique_ptr<ReadingsLog> log_;
    std::vector<Worker> workers_;
    std::map<std::string, NodeState> nodes_;
    std::vector<RigListener*> listeners_;
    std::int64_t samples_ = 0;
    std::atomic<std::int64_t> command_ids_{0};
    bool ports_changed_ = false;

    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
};

}  // namespace kelt::cli
