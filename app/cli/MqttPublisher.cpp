// MqttPublisher: the rig's nodes on an MQTT broker: messages made on the writer's thread, sent
// by a network thread through libmosquitto, kept in a bounded queue while the broker is away.
#include "cli/MqttPublisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli/AlertHook.h"
#include "cli/AlertListener.h"
#include "cli/LogProtocol.h"
#include "controller/ManageCycle.h"
#include "readings/ReadingsCsvWriter.h"

namespace kelt::cli {
namespace {

using nlohmann::json;

// Keep-alive passed to mosquitto_connect_async in Connect. A client that stays silent longer than
// this lets the broker publish the "offline" will set in Setup.
constexpr int kKeepAliveSeconds = 30;
// QoS 1 is used for every publish, for the will and for the subscriptions. OnPublishCallback fires
// once per acknowledged message id, and that is how unacked_ drains.
constexpr int kQos = 1;  // every message: the broker acknowledges each one
// How long a stop waits for the last messages to be acknowledged.
constexpr auto kFlushTime = std::chrono::seconds(3);

// A text as one topic level: letters, digits, '_' and '-' kept, anything else '_'.
std::string TopicLevel(const std::string& text) {
    // Works on a copy, replacing each byte outside the kept set. For example "A/B#1" becomes
    // "A_B_1", so a serial can neither split a topic nor act as a '+' or '#' wildcard. An empty
    // text becomes "_", so a topic never gets an empty level.
    std::string level = text;
    for (char& c : level) {
        // The cast to unsigned char is needed because passing a negative char to the <cctype>
        // functions is undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-') {
            c = '_';
        }
    }
    return level.empty() ? "_" : level;
}

// The node's unique identifier as one word: "54 4C 00 00 00 01" -> "544C00000001".
std::string UniqueWord(const LogNodeIdentity& identity) {
    // Keeps only letters and digits, uppercased, so "4c" and "4C" give the same word.
    std::string word;
    for (const char c : identity.unique_id) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    // Falls back to "S" plus the serial as a topic level when unique_id has no letter or digit.
    // For example, serial "7" gives "S7", so the object id is never empty.
    return word.empty() ? "S" + TopicLevel(identity.serial) : word;
}

// How Home Assistant takes each reading: a sensor with its device class, or (for the relay's and
// lamp's states, 0 or 1) a binary sensor.
struct Entity {
    Channel channel;
    const char* name;
    const char* device_class;  // nullptr: none
    const char* icon;          // nullptr: the device class's
    bool binary;
};
// PublishDiscovery walks this table in order, making one discovery config per entry. Entries
// marked binary get an ON/OFF template; the others get a plain sensor with unit and precision.
constexpr std::array<Entity, kChannelCount> kEntities{{
    {Channel::LineVoltage, "Mains voltage", "voltage", nullptr, false},
    {Channel::LampCurrent, "Load current", "current", nullptr, false},
    {Channel::CircuitTemp, "Circuit temperature", "temperature", nullptr, false},
    {Channel::OutsideTemp, "Outside temperature", "temperature", nullptr, false},
    {Channel::InsideTemp, "Inside temperature", "temperature", nullptr, false},
    {Channel::InsideAuxTemp, "Inside aux temperature", "temperature", nullptr, false},
    {Channel::Humidity, "Humidity", "humidity", nullptr, false},
    {Channel::HumidityAux, "Humidity aux", "humidity", nullptr, false},
    {Channel::Fan1, "Fan 1", nullptr, "mdi:fan", false},
    {Channel::Fan2, "Fan 2", nullptr, "mdi:fan", false},
    {Channel::Fan3, "Fan 3", nullptr, "mdi:fan", false},
    {Channel::Fan4, "Fan 4", nullptr, "mdi:fan", false},
    {Channel::FanDrive, "Fan drive", nullptr, "mdi:fan-chevron-up", false},
    {Channel::RelayEnabled, "Relay auto", nullptr, "mdi:electric-switch", true},
    {Channel::PowerOn, "Power on", "power", nullptr, true},
    {Channel::LampOn, "Lamp on", "light", nullptr, true},
}};

// A template that gives `on` for 1, `off` for 0 and "None" (unknown to Home Assistant) for null.
std::string ChoiceTemplate(std::string_view channel, const char* on, const char* off) {
    // For channel "x", on "ON" and off "OFF" this builds "{% if value_json.readings.x is none
    // %}None{% elif value_json.readings.x %}ON{% else %}OFF{% endif %}". The path always goes
    // through readings, so "relay_auto" must be a reading name.
    const std::string value = "value_json.readings." + std::string(channel);
    return "{% if " + value + " is none %}None{% elif " + value + " %}" + on + "{% else %}" + off +
           "{% endif %}";
}

// The readings of a sample by channel name at the node's resolution (230.1, never a float's
// binary tail), null for a gap.
json StateReadings(const ReadingsSample& sample) {
    // Keys are the channel names from InfoOf, the same names the value templates in
    // PublishDiscovery read.
    json values = json::object();
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const float v = sample.values[i];
        const ChannelInfo& info = InfoOf(static_cast<Channel>(i));
        // Rounds through the decimal scale. With decimals 1, v = 230.0999984 gives
        // round(2300.999984) / 10 = 230.1. A NaN or infinite value becomes null, which the
        // templates turn into None.
        const double scale = std::pow(10.0, info.decimals);
        values[std::string(info.name)] =
            std::isfinite(v) ? json(std::round(static_cast<double>(v) * scale) / scale)
                             : json(nullptr);
    }
    return values;
}

// pthread_sigmask affects only the calling thread, the network thread. SIGINT and SIGTERM are then
// delivered to the program's other threads. A write to a closed broker socket fails with EPIPE
// instead of raising SIGPIPE's default action.
void BlockStopSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

// The publisher is built first, so its network thread is already connecting before the logger
// starts delivering node events. The caller owns it through the MqttLink pointer.
std::unique_ptr<MqttLink> AttachMqtt(RigLogger& logger, const MqttSettings& settings) {
    auto publisher = std::make_unique<MqttPublisher>(logger, settings);
    logger.AddListener(*publisher);
    return publisher;
}

// The observer captures `mqtt` by reference, so the link must outlive any alert change the
// listener reports. AlertHook::JsonOf gives text, which is parsed back to JSON because
// PublishAlert takes an object.
void PublishAlerts(AlertListener* alerts, MqttLink& mqtt) {
    if (alerts != nullptr) {
        alerts->AddObserver([&mqtt](const AlertChange& change) {
            mqtt.PublishAlert(change.alert.serial, json::parse(AlertHook::JsonOf(change)));
        });
    }
}

// For example, prefix "kelt" and site "lab" give base_ "kelt/lab" and status_topic_
// "kelt/lab/status".
MqttPublisher::MqttPublisher(RigLogger& logger, MqttSettings settings)
    : logger_(logger),
      settings_(std::move(settings)),
      base_(settings_.prefix + "/" + settings_.site),
      status_topic_(base_ + "/status") {
    // mosquitto_lib_init runs once per process, however many publishers are made.
    static std::once_flag lib_ready;
    std::call_once(lib_ready, [] { mosquitto_lib_init(); });
    // The self-pipe lets the writer's thread wake the network thread's poll. O_NONBLOCK keeps Wake
    // from blocking and ends the drain loops at an empty pipe. O_CLOEXEC keeps the ends out of
    // started programs.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw NodeFailure("MQTT: cannot make a pipe");
    }
    // A throwing constructor runs no destructor, so the client and both pipe ends are released
    // here by hand.
    if (!Setup()) {
        if (mosq_ != nullptr) {
            mosquitto_destroy(mosq_);
        }
        ::close(wake_[0]);
        ::close(wake_[1]);
        // When TLS is on, the message blames the CA file, since the TLS calls are the added ways
        // Setup can fail.
        throw UsageError(settings_.tls ? "--mqtt-ca: cannot use " + settings_.ca_file + " for TLS"
                                       : "MQTT: cannot make a client");
    }
    // Seeded before the thread exists, so no lock is needed yet. The first connection then
    // publishes "online" with the other retained messages.
    retained_[status_topic_] = "online";
    // Started last, because Run uses mosq_, the pipe and retained_, all of which are ready by this
    // point.
    thread_ = std::thread(&MqttPublisher::Run, this);
}

// Called from the constructor and again from Lost on the network thread. The second call
// reinitialises the same client with the same `this` as userdata, so the callbacks keep finding
// the publisher. For example, id "kelt/lab" becomes "kelt-lab".
bool MqttPublisher::Setup() {
    // One client name a site: a service started again takes the place of one that was killed,
    // and the broker says the old one's last will at once instead of after its keep-alive.
    std::string id = base_;
    std::replace(id.begin(), id.end(), '/', '-');
    if (mosq_ == nullptr) {
        // The `true` requests a clean session: the broker keeps no subscriptions for this id,
        // which is why Connected subscribes again at every connection.
        mosq_ = mosquitto_new(id.c_str(), true, this);
        if (mosq_ == nullptr) {
            return false;
        }
    } else if (mosquitto_reinitialise(mosq_, id.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // Sets the MQTT protocol version to 3.1.1.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The service's status: "offline" from the broker when the connection ends without a
    // goodbye (a killed service, a lost network).
    mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", kQos, true);
    if (!settings_.user.empty()) {
        // An empty password is passed as nullptr, giving a login with a user name only.
        mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    // The broker's certificate is checked against the CA file, and its name against the host's.
    if (settings_.tls && (mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr,
                                            nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
                          mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
                          mosquitto_tls_insecure_set(mosq_, false) != MOSQ_ERR_SUCCESS)) {
        // Returning false here makes the constructor throw. From Lost the result is ignored.
        return false;
    }
    // These callbacks run inside mosquitto_loop, called from Turn and Flush on the network thread.
    // There they touch connack_, refusal_, last_error_, unacked_ and announce_ without the mutex.
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::OnConnectCallback);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::OnPublishCallback);
    mosquitto_message_callback_set(mosq_, &MqttPublisher::OnMessageCallback);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::OnLogCallback);
    return true;
}

// Sets every node's availability and the service status to "offline" while the thread still runs,
// so Flush can still send them. nodes_ is read here on the destroying thread, which is only sound
// once the logger's Run has ended.
MqttPublisher::~MqttPublisher() {
    for (const auto& [key, node] : nodes_) {
        SetRetained(NodeTopic(node.segment, "availability"), "offline");
    }
    SetRetained(status_topic_, "offline");
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes the thread so it sees stopping_ at once instead of after up to a second of poll.
    Wake();
    thread_.join();
    // Destroyed only after join, since the network thread uses the client until Flush returns.
    mosquitto_destroy(mosq_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // The logger's loop has ended: said here, not posted.
    const std::lock_guard lock(mutex_);
    // queued_ counts waiting non-retained messages, and dropped_ counts discarded ones not yet
    // reported. For example, 5 and 2 give "7 messages were not delivered".
    if (queued_ > 0 || dropped_ > 0) {
        RigLogger::Say("MQTT: " + std::to_string(queued_ + dropped_) +
                       " messages were not delivered to " + settings_.Broker());
    }
}

// For example, base "kelt/lab", segment "SN1" and leaf "state" give "kelt/lab/SN1/state".
std::string MqttPublisher::NodeTopic(const std::string& segment, const char* leaf) const {
    return base_ + "/" + segment + "/" + leaf;
}

// Posted to the logger's thread so all output comes from one place. `text` is captured by value
// because the lambda runs later.
void MqttPublisher::Say(const std::string& text) {
    logger_.Post([text] { RigLogger::Say("MQTT: " + text); });
}

void MqttPublisher::Wake() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);  // a full pipe wakes the thread all the same
}

// ---- The writer's thread ------------------------------------------------------------------------

void MqttPublisher::SetRetained(const std::string& topic, const std::string& payload) {
    {
        // retained_, queue_ and connected_ are shared with the network thread (Connected, Lost,
        // Turn), hence the lock.
        const std::lock_guard lock(mutex_);
        const auto found = retained_.find(topic);
        // An unchanged payload queues nothing. A repeated "online", or discovery for a node seen
        // again, costs no traffic.
        if (found != retained_.end() && found->second == payload) {
            return;
        }
        retained_[topic] = payload;
        if (!connected_) {
            return;  // the whole set goes out when the connection is made
        }
        // Retained messages are not counted in queued_. The --mqtt queue bound therefore covers
        // only states, results and alerts.
        queue_.push_back({topic, payload, true});
    }
    Wake();
}

void MqttPublisher::Enqueue(const std::string& topic, const std::string& payload) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back({topic, payload, false});
        ++queued_;
        // Past the bound, the oldest non-retained message is removed. With a bound of 100, the
        // 101st message pushes out the first state. Retained messages are never dropped here.
        if (queued_ > settings_.queue) {
            // The oldest message that is not retained goes.
            const auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                             [](const Message& m) { return !m.retain; });
            queue_.erase(oldest);
            --queued_;
            ++dropped_;
        }
    }
    Wake();
}

void MqttPublisher::PublishDiscovery(const Node& node) {
    const LogNodeIdentity& id = node.identity;
    const std::string unique = UniqueWord(id);
    // `object` is a fixed prefix plus the unique word. It serves as the device identifier, the
    // unique_id stem and the discovery topic level.
    const std::string object = "vorn_" + unique;
    const std::string state_topic = NodeTopic(node.segment, "state");
    // A label names the device only when it is set and is not kLabelNotSupported; otherwise the
    // name is built from the serial.
    const bool named = !id.label.empty() && id.label != kLabelNotSupported;
    const json device{{"identifiers", json::array({object})},
                      {"name", named ? id.label : "Vorn " + id.serial},
                      {"model", id.model},
                      {"manufacturer", "Vorn"},
                      {"sw_version", FirmwareWithBuild(id.firmware, id.build)},
                      {"serial_number", id.serial}};
    // The node's readings are current while both the service and the node are online.
    const json availability{
        {"availability", json::array({{{"topic", status_topic_}},
                                      {{"topic", NodeTopic(node.segment, "availability")}}})},
        {"availability_mode", "all"}};
    // `body` is taken by value, so each entity's JSON is extended on its own copy. Because
    // SetRetained skips unchanged payloads, publishing discovery again for an unchanged node sends
    // nothing.
    const auto config = [&](const char* component, const std::string& leaf, json body) {
        body.update(availability);
        body["unique_id"] = object + "_" + leaf;
        body["device"] = device;
        SetRetained(
            settings_.discovery_prefix + "/" + component + "/" + object + "/" + leaf + "/config",
            body.dump());
    };
    for (const Entity& e : kEntities) {
        const ChannelInfo& info = InfoOf(e.channel);
        const std::string channel(info.name);
        json body{{"name", e.name}, {"state_topic", state_topic}};
        if (e.device_class != nullptr) {
            body["device_class"] = e.device_class;
        }
        if (e.icon != nullptr) {
            body["icon"] = e.icon;
        }
        // Binary entities map 1/0/null to ON/OFF/None through ChoiceTemplate.
        if (e.binary) {
            body["value_template"] = ChoiceTemplate(channel, "ON", "OFF");
            config("binary_sensor", channel, body);
        } else {
            // Numeric entities read the reading as is. The display precision uses the same
            // `decimals` that StateReadings rounds to.
            body["value_template"] = "{{ value_json.readings." + channel + " }}";
            body["unit_of_measurement"] = std::string(info.unit);
            body["state_class"] = "measurement";
            body["suggested_display_precision"] = info.decimals;
            config("sensor", channel, body);
        }
    }
    // The controls of the label and the relay, with commands taken; otherwise none (an empty
    // retained config removes one that an earlier run left).
    const std::string text_topic = settings_.discovery_prefix + "/text/" + object + "/label/config";
    // Computed in both branches: used to remove the control config when commands are off.
    const std::string select_topic =
        settings_.discovery_prefix + "/select/" + object + "/relay/config";
    if (settings_.commands) {
        config("text", "label",
               {{"name", "Label"},
                {"icon", "mdi:label-outline"},
                {"state_topic", state_topic},
                {"value_template", "{{ value_json.label }}"},
                {"command_topic", NodeTopic(node.segment, "label/set")},
                {"max", kMaxLabelLength}});
        // The select shows readings.relay_auto as "auto" for 1 and "off" for 0. These are the same
        // two words Command accepts on relay/set.
        config("select", "relay",
               {{"name", "Relay"},
                {"icon", "mdi:electric-switch"},
                {"state_topic", state_topic},
                {"value_template", ChoiceTemplate("relay_auto", "auto", "off")},
                {"command_topic", NodeTopic(node.segment, "relay/set")},
                {"options", {"auto", "off"}}});
    } else {
        // These empty payloads are stored in retained_ like any other. They are re-sent at every
        // connection, so a stale control config stays removed.
        SetRetained(text_topic, "");
        SetRetained(select_topic, "");
    }
}

void MqttPublisher::OnIdentity(const std::string& key, std::int64_t,
                               const LogNodeIdentity& identity, bool) {
    // operator[] creates the entry at a key's first identity.
    Node& node = nodes_[key];
    const std::string segment = TopicLevel(identity.serial);
    // A new serial on the same key sends the previous node offline and drops its segment. Commands
    // to the old serial are then refused as unknown.
    if (!node.segment.empty() && node.segment != segment) {
        // Another node on the same port: the one before is away.
        SetRetained(NodeTopic(node.segment, "availability"), "offline");
        segments_.erase(node.segment);
    }
    node.segment = segment;
    node.identity = identity;
    node.online = true;
    // segments_ maps the topic level back to the logger's key, which is how Command finds the node
    // behind a command topic.
    segments_[segment] = key;
    // Discovery goes out before availability turns "online", so the entities exist when they
    // become available.
    PublishDiscovery(node);
    SetRetained(NodeTopic(segment, "availability"), "online");
}

void MqttPublisher::OnSample(const std::string& key, std::int64_t, const ReadingsSample& sample,
                             const json& faults) {
    const auto found = nodes_.find(key);
    // A sample for a key that has had no identity has no segment to publish under and is dropped.
    if (found == nodes_.end()) {
        return;
    }
    const LogNodeIdentity& id = found->second.identity;
    // The state carries the identity fields with each reading. The label text entity reads `label`
    // from here, and the faults field is always an object.
    const json state{{"t", LogMillisOf(sample.time)},
                     {"time", IsoTimestampMs(sample.time)},
                     {"serial", id.serial},
                     {"label", id.label},
                     {"firmware", id.firmware},
                     {"build", id.build},
                     {"readings", StateReadings(sample)},
                     {"faults", faults.is_object() ? faults : json::object()}};
    // States are not retained and count against the queue bound, so they are the messages dropped
    // while the broker is away.
    Enqueue(NodeTopic(found->second.segment, "state"), state.dump());
}

void MqttPublisher::OnLost(const std::string& key, std::int64_t, const std::string&) {
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) {
        return;
    }
    // The node stays in nodes_ marked absent, so Command refuses it with a reason and a later
    // identity on the key reuses the entry.
    found->second.online = false;
    SetRetained(NodeTopic(found->second.segment, "availability"), "offline");
}

void MqttPublisher::Result(const std::string& segment, json result) {
    // Results carry wall-clock milliseconds and go on <base>/<segment>/result, not retained.
    result["t"] = LogMillisOf(std::chrono::system_clock::now());
    Enqueue(NodeTopic(segment, "result"), result.dump());
}

void MqttPublisher::OnAnswer(const std::string&, const json& event) {
    // Only "reply" events whose id is in pending_ lead to a result. Others, including events with
    // no id (looked up as -1), are ignored.
    if (event.value("event", "") != "reply") {
        return;
    }
    const auto found = pending_.find(event.value("id", std::int64_t{-1}));
    if (found == pending_.end()) {
        return;  // another sender's command
    }
    // Copied before erase, because erasing invalidates `found`.
    const Pending pending = found->second;
    pending_.erase(found);
    json result{{"command", pending.command}, {"ok", event.value("ok", false)}};
    if (result["ok"] == true) {
        // Command registers only "label" or "relay", so any other command name is treated as
        // relay.
        const char* what = pending.command == "label" ? "label" : "relay";
        if (event.contains(what)) {
            result[what] = event[what];
        }
    } else {
        result["message"] = event.value("message", "the node refused");
    }
    Result(pending.segment, result);
}

// Expiry is measured on the steady clock from each command's send time; the tick's wall time is
// not used.
void MqttPublisher::OnTick(std::chrono::system_clock::time_point) {
    const auto now = Steady::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.sent < kAnswerTime) {
            ++it;
            continue;
        }
        Result(it->second.segment, {{"command", it->second.command},
                                    {"ok", false},
                                    {"message", "no answer from the node in time"}});
        // erase returns the next iterator, which keeps the loop valid while removing.
        it = pending_.erase(it);
    }
}

// Runs on the logger's thread, posted by OnMessageCallback. Every refusal publishes a result with
// "ok": false and the reason. A command that reaches the node is answered later by OnAnswer or
// OnTick.
void MqttPublisher::Command(const std::string& segment, const std::string& command,
                            const std::string& payload, bool retained) {
    json result{{"command", command}, {"ok", false}};
    const auto refuse = [&](const std::string& why) {
        result["message"] = why;
        Result(segment, result);
    };
    if (retained) {
        // A retained command would be carried out again at every connection.
        return refuse("a retained command is not carried out");
    }
    const auto known = segments_.find(segment);
    // `segment` comes straight from the command topic and is matched against TopicLevel(serial) as
    // stored by OnIdentity.
    if (known == segments_.end()) {
        return refuse("no node with serial " + segment + " is logged here");
    }
    const std::string& key = known->second;
    const Node& node = nodes_.at(key);
    if (node.identity.plate != kControllerPlate) {
        return refuse("the node is not a lamp controller");
    }
    if (!node.online) {
        return refuse("the node is absent (unplugged or not answering)");
    }
    json line;
    const std::int64_t id = logger_.NewCommandId();
    if (command == "label") {
        if (const auto problem = LabelProblem(payload)) {
            return refuse(*problem);
        }
        line = {{"cmd", "label"}, {"id", id}, {"label", payload}};
    } else {
        if (payload != "auto" && payload != "off") {
            return refuse("the relay mode is auto or off");
        }
        line = {{"cmd", "relay"}, {"id", id}, {"mode", payload}};
    }
    // Registered as pending only after the worker accepts the line. A refused Send leaves nothing
    // for OnTick to expire.
    if (!logger_.Send(key, line)) {
        return refuse("the node's worker takes no command now");
    }
    pending_[id] = {segment, command, Steady::now()};
}

void MqttPublisher::PublishAlert(const std::string& serial, const json& transition) {
    // Callable from any thread, since Enqueue takes the mutex. TopicLevel gives the same segment
    // OnIdentity stored for the serial.
    Enqueue(NodeTopic(TopicLevel(serial), "alert"), transition.dump());
}

// ---- The network thread -------------------------------------------------------------------------

void MqttPublisher::OnConnectCallback(mosquitto*, void* self, int rc) {
    // Only records the outcome. Turn acts on connack_ after mosquitto_loop returns, and Lost
    // reports refusal_ in place of the disconnect that follows it.
    auto* me = static_cast<MqttPublisher*>(self);
    if (rc == 0) {
        me->connack_ = true;
    } else {
        me->refusal_ = mosquitto_connack_string(rc);
    }
}

void MqttPublisher::OnPublishCallback(mosquitto*, void* self, int mid) {
    auto* me = static_cast<MqttPublisher*>(self);
    // unacked_ holds at most kWindow entries, so the linear search stays short. An unknown mid is
    // ignored.
    const auto acked = std::find_if(me->unacked_.begin(), me->unacked_.end(),
                                    [mid](const auto& m) { return m.first == mid; });
    if (acked != me->unacked_.end()) {
        me->unacked_.erase(acked);
    }
}

void MqttPublisher::OnLogCallback(mosquitto*, void* self, int level, const char* text) {
    // Keeps only the latest error or warning line, to be added in parentheses to the next outage
    // message.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
        static_cast<MqttPublisher*>(self)->last_error_ = text;
    }
}

void MqttPublisher::OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message) {
    auto* me = static_cast<MqttPublisher*>(self);
    const std::string topic = message->topic != nullptr ? message->topic : "";
    // A negative length is clamped to zero, so the string constructor never gets a huge size.
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(message->payloadlen, 0)));
    if (topic == me->settings_.discovery_prefix + "/status") {
        // Home Assistant (re)started: it learns the nodes from their configs again.
        me->announce_ = me->announce_ || payload == "online";
        return;
    }
    // rfind(prefix, 0) == 0 tests that the topic starts with base_ and a slash.
    if (!me->settings_.commands || topic.rfind(me->base_ + "/", 0) != 0) {
        return;
    }
    // <base>/<serial>/label/set or <base>/<serial>/relay/set
    const std::string rest = topic.substr(me->base_.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return;
    }
    const std::string segment = rest.substr(0, slash);
    const std::string leaf = rest.substr(slash + 1);
    if (leaf != "label/set" && leaf != "relay/set") {
        return;
    }
    const std::string command = leaf.substr(0, leaf.find('/'));
    // The broker sets retain when it delivers a stored message at subscription time. Command
    // refuses such messages so a stored command is not replayed.
    const bool retained = message->retain;
    // Posted because Command uses nodes_, segments_ and pending_, which the logger's thread owns.
    // Everything is captured by value.
    me->logger_.Post([me, segment, command, payload, retained] {
        me->Command(segment, command, payload, retained);
    });
}

void MqttPublisher::Connect() {
    // Cleared so that only log lines from this attempt explain its failure.
    last_error_.clear();
    const int rc =
        mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
    // errno is saved at once, before any other call can overwrite it.
    const int error = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        // socket_ means an attempt is under way or a connection is up. connected_ is set only by
        // Connected, after CONNACK.
        socket_ = true;
    } else {
        Lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(error)) : mosquitto_strerror(rc));
    }
}

void MqttPublisher::Lost(const std::string& why) {
    socket_ = false;
    // The broker's refusal says more than the connection's end that follows it.
    std::string text = refusal_.empty() ? why : refusal_;
    refusal_.clear();
    // For example, "Connection refused." becomes "Connection refused" before the log text is
    // appended.
    while (!text.empty() && text.back() == '.') {
        text.pop_back();  // libmosquitto's texts end in a full stop
    }
    if (!last_error_.empty()) {
        text += " (" + last_error_ + ")";
        last_error_.clear();
    }
    bool was_connected = false;
    {
        const std::lock_guard lock(mutex_);
        was_connected = connected_;
        connected_ = false;
        // What was handed over but not acknowledged goes again, first; the retained messages go
        // again as a whole at the next connection.
        for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it) {
            if (!it->second.retain) {
                queue_.push_front(it->second);
                ++queued_;
            }
        }
        unacked_.clear();
        // Retained messages are removed because Connected queues the whole retained_ set again.
        // Keeping them would send each one twice.
        queue_.erase(
            std::remove_if(queue_.begin(), queue_.end(), [](const Message& m) { return m.retain; }),
            queue_.end());
        // The bound is applied again, dropping from the front. The oldest messages, the returned
        // unacknowledged ones, go first.
        while (queued_ > settings_.queue) {
            queue_.pop_front();
            --queued_;
            ++dropped_;
        }
    }
    // A fresh client for the next attempt: nothing of this connection is sent again by
    // libmosquitto behind the queue's back.
    (void)Setup();
    // Only the first failure of an outage is reported. Connected resets the flag.
    if (!outage_told_) {
        outage_told_ = true;
        Say(std::string(was_connected ? "connection to " + settings_.Broker() + " lost: "
                                      : "cannot connect to " + settings_.Broker() + ": ") +
            text + "; trying again, keeping up to " + std::to_string(settings_.queue) +
            " messages meanwhile");
    }
    // Each failure doubles the wait up to kMaxBackOff. After Connected resets it to one second,
    // the waits run 1, 2, 4, 8 seconds and so on.
    next_attempt_ = Steady::now() + back_off_;
    back_off_ = std::min(back_off_ * 2, kMaxBackOff);
}

void MqttPublisher::Connected() {
    back_off_ = std::chrono::seconds(1);
    outage_told_ = false;
    Say(std::string(ever_connected_ ? "connected again to " : "connected to ") +
        settings_.Broker() + " as site " + settings_.site);
    ever_connected_ = true;
    // With a clean session these subscriptions are made again at every connection. The status
    // topic drives the re-announce in Turn.
    mosquitto_subscribe(mosq_, nullptr, (settings_.discovery_prefix + "/status").c_str(), kQos);
    if (settings_.commands) {
        for (const char* leaf : {"label/set", "relay/set"}) {
            // '+' matches exactly one level, the node's serial segment.
            mosquitto_subscribe(mosq_, nullptr, (base_ + "/+/" + leaf).c_str(), kQos);
        }
    }
    const std::lock_guard lock(mutex_);
    // Set under the lock, so from now on SetRetained queues changes directly instead of only
    // storing them.
    connected_ = true;
    // Every retained message first (the service's status, the nodes' configs and availability),
    // then what waited, in order.
    for (auto it = retained_.rbegin(); it != retained_.rend(); ++it) {
        queue_.push_front({it->first, it->second, true});
    }
}

void MqttPublisher::Pump() {
    // At most kWindow messages are handed to libmosquitto without acknowledgement. unacked_ is
    // touched only on the network thread.
    while (unacked_.size() < kWindow) {
        Message message;
        {
            const std::lock_guard lock(mutex_);
            if (!connected_ || queue_.empty()) {
                // Dropped messages are reported once the backlog has been fully handed over after
                // a reconnection, and the count starts again.
                if (connected_ && queue_.empty() && dropped_ > 0) {
                    Say(std::to_string(dropped_) +
                        " messages, the oldest, were dropped while the broker was away (the "
                        "queue keeps " +
                        std::to_string(settings_.queue) + ")");
                    dropped_ = 0;
                }
                return;
            }
            message = std::move(queue_.front());
            queue_.pop_front();
            if (!message.retain) {
                --queued_;
            }
        }
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, message.topic.c_str(),
                                         static_cast<int>(message.payload.size()),
                                         message.payload.data(), kQos, message.retain);
        // A non-retained message goes back to the front with its count restored. A retained one is
        // not re-queued, because Connected adds the whole set again.
        if (rc != MOSQ_ERR_SUCCESS) {
            // Not handed over: it stays first in line for the next connection.
            const std::lock_guard lock(mutex_);
            if (!message.retain) {
                queue_.push_front(std::move(message));
                ++queued_;
            }
            return;
        }
        // The mid is stored so OnPublishCallback can match the broker's acknowledgement.
        unacked_.emplace_back(mid, std::move(message));
    }
}

// One turn: waits for the connection, the wake pipe or a second, then lets libmosquitto work.
void MqttPublisher::Turn() {
    // POLLOUT is asked only while libmosquitto has output pending; otherwise a writable socket
    // would end every poll at once.
    pollfd fds[2] = {{wake_[0], POLLIN, 0},
                     {mosquitto_socket(mosq_),
                      static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0}};
    ::poll(fds, 2, 1000);
    char drain[64];
    // Empties the pipe so the next wake is seen as new data.
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    // Reset before the loop, so only a CONNACK arriving in this call leads to Connected.
    connack_ = false;
    // A timeout of 0 is used because poll has already done the waiting.
    const int rc = mosquitto_loop(mosq_, 0, 1);
    // errno is saved before Connected can change it.
    const int error = errno;
    if (connack_) {
        // Handled before the error check, so a connection made and lost in one turn is reported as
        // connected and then lost.
        Connected();
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(error)) : mosquitto_strerror(rc));
        return;
    }
    // Set by OnMessageCallback. The retained set goes behind the messages already waiting.
    if (announce_) {
        announce_ = false;
        const std::lock_guard lock(mutex_);
        for (const auto& [topic, payload] : retained_) {
            queue_.push_back({topic, payload, true});
        }
    }
    Pump();
}

void MqttPublisher::Run() {
    BlockStopSignals();
    while (true) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        // A new attempt is made only once the back-off set by Lost has passed.
        if (!socket_ && Steady::now() >= next_attempt_) {
            Connect();
        }
        if (socket_) {
            // Pump before Turn, so waiting messages are handed over before the thread sleeps in
            // poll.
            Pump();
            Turn();
        } else {
            // Rounded up so the thread does not wake just before the attempt is due and spin.
            // Negative waits are clamped to zero, and the one-second cap keeps stopping_ checked
            // at least every second.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(next_attempt_ - Steady::now(), Steady::duration::zero()));
            pollfd fd{wake_[0], POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
    }
    // Reached only after stopping_ is set, with the destructor's offline messages already stored
    // or queued.
    Flush();
}

// At a stop: the retained messages (the nodes and the service offline), then the rest of the
// queue, go out while the broker acknowledges them, for a few seconds at most; then a clean
// disconnect.
void MqttPublisher::Flush() {
    {
        // Offline before a backlog of states: after a clean disconnect no last will says it.
        const std::lock_guard lock(mutex_);
        // stable_partition puts retained messages first while keeping the order inside each group.
        std::stable_partition(queue_.begin(), queue_.end(),
                              [](const Message& m) { return m.retain; });
    }
    const auto until = Steady::now() + kFlushTime;
    while (socket_ && Steady::now() < until) {
        {
            const std::lock_guard lock(mutex_);
            // Stops early when there is no connection or nothing is left to send or to be
            // acknowledged.
            if (!connected_ || (queue_.empty() && unacked_.empty())) {
                break;
            }
        }
        Pump();
        Turn();
    }
    bool connected = false;
    {
        const std::lock_guard lock(mutex_);
        connected = connected_;
    }
    // A disconnect is sent only on a live connection. Then up to ten 100 ms loops, about a second
    // in all, let it leave until the socket closes.
    if (connected && socket_) {
        mosquitto_disconnect(mosq_);
        for (int turn = 0; turn < 10 && mosquitto_socket(mosq_) >= 0; ++turn) {
            if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
    }
}

}  // namespace kelt::cli
