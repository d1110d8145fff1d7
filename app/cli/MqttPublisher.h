// MqttPublisher: a rig's nodes on an MQTT broker through libmosquitto: their state, availability
// and Home Assistant discovery, and the label and relay commands taken from it (POSIX builds with
// libmosquitto; AttachMqtt makes one).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/Mqtt.h"
#include "cli/RigLogger.h"

struct mosquitto;
struct mosquitto_message;

namespace kelt::cli {

// Two threads share it:
// - the writer's thread, in the listener's calls and the jobs it posts to the logger, keeps the
//   nodes, turns what happens into messages and carries out commands;
// - a network thread of its own does every libmosquitto call after the start: it connects,
//   publishes what is queued, reads, and connects again after a loss with a back-off. It calls
//   mosquitto_loop whenever the connection or the queue has something to do, rather than
//   mosquitto_loop_start, whose loop ends for good on some errors (a failed name lookup, TLS).
// Between them: the queue, the retained messages and the connection's state, under one mutex.
class MqttPublisher final : public RigListener, public MqttLink {
public:
    MqttPublisher(RigLogger& logger, MqttSettings settings);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void OnIdentity(const std::string& key, std::int64_t node, const LogNodeIdentity& identity,
                    bool returning) override;
    void OnSample(const std::string& key, std::int64_t node, const ReadingsSample& sample,
                  const nlohmann::json& faults) override;
    void OnLost(const std::string& key, std::int64_t node, const std::string& why) override;
    void OnAnswer(const std::string& key, const nlohmann::json& event) override;
    void OnTick(std::chrono::system_clock::time_point now) override;

    void PublishAlert(const std::string& serial, const nlohmann::json& transition) override;

    // A first back-off of a second, doubled after each failed attempt up to this.
    static constexpr std::chrono::seconds kMaxBackOff{30};
    // Messages handed to libmosquitto and not yet acknowledged, at most.
    static constexpr std::size_t kWindow = 100;
    // A command's answer is given up on after this.
    static constexpr std::chrono::seconds kAnswerTime{30};

private:
    using Steady = std::chrono::steady_clock;
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };
    // A node as the writer's thread knows it.
    struct Node {
        std::string segment;  // its serial as a topic level
        LogNodeIdentity identity;
        bool online = false;
    };
    struct Pending {
        std::string segment;
        std::string command;
        Steady::time_point sent;
    };

    [[nodiscard]] std::string NodeTopic(const std::string& segment, const char* leaf) const;
    // Keeps the retained message of `topic` and publishes it when it changed (writer's thread).
    void SetRetained(const std::string& topic, const std::string& payload);
    // Queues a message that is not retained; when the queue is full the oldest goes.
    void Enqueue(const std::string& topic, const std::string& payload);
    void PublishDiscovery(const Node& node);
    void Command(const std::string& segment, const std::string& command, const std::string& payload,
                 bool retained);
    void Result(const std::string& segment, nlohmann::json result);
    // A line of the log's report, printed on the writer's thread.
    void Say(const std::string& text);

    // Network thread.
    // Makes the client (again): login, TLS, last will, callbacks. False when TLS cannot be set.
    bool Setup();
    void Run();
    void Turn();
    void Connect();
    void Lost(const std::string& why);
    void Connected();
    void Pump();
    void Flush();
    void Wake();
    static void OnConnectCallback(mosquitto* mosq, void* self, int rc);
    static void OnPublishCallback(mosquitto* mosq, void* self, int mid);
    static void OnMessageCallback(mosquitto* mosq, void* self, const mosquitto_message* message);
    static void OnLogCallback(mosquitto* mosq, void* self, int level, const char* text);

    RigLogger& logger_;
    const MqttSettings settings_;
    const std::string base_;  // "kelt/site"
    const std::string status_topic_;
    mosquitto* mosq_ = nullptr;
    int wake_[2] = {-1, -1};

    // Writer's thread only.
    std::map<std::string, Node> nodes_;            // by key
    std::map<std::string, std::string> segments_;  // key by segment
    std::map<std::int64_t, Pending> pending_;      // commands sent, by id

    // Network thread only.
    bool socket_ = false;  // a connection being made or made
    bool ever_connected_ = false;
    bool connack_ = false;    // a CONNACK that accepts came in the last turn
    std::string refusal_;     // why the broker refused the connection
    std::string last_error_;  // libmosquitto's last error line (a TLS failure's details)
    bool announce_ = false;   // Home Assistant came online: the retained messages again
    std::chrono::seconds back_off_{1};
    Steady::time_point next_attempt_{};
    bool outage_told_ = false;
    // Handed to libmosquitto and not acknowledged yet, by message id, in order.
    std::deque<std::pair<int, Message>> unacked_;

    // Shared, under mutex_.
    std::mutex mutex_;
    std::deque<Message> queue_;
    std::size_t queued_ = 0;  // of queue_, the messages that are not retained
    std::map<std::string, std::string> retained_;
    bool connected_ = false;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;

    std::thread thread_;
};

}  // namespace kelt::cli
