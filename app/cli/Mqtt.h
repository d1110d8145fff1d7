// Mqtt: a rig's readings published to an MQTT broker for the building's systems (Home Assistant
// among them), and the label and relay commands taken from it. `log` and `serve` attach it to
// their RigLogger the same way: CheckMqtt before anything is opened, then AttachMqtt.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/LogCommand.h"

namespace kelt::cli {

class AlertListener;
class RigLogger;

// The MQTT options checked: where the broker is and what to publish under which names.
struct MqttSettings {
    std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
    int port = 1883;
    bool tls = false;
    std::string ca_file;
    std::string user;  // empty: no login
    std::string password;
    std::string site;
    std::string prefix;
    std::string discovery_prefix;
    bool commands = false;
    std::size_t queue = 0;

    // "mqtt://host:port" as messages name the broker (never with the login).
    [[nodiscard]] std::string Broker() const;
};

inline constexpr std::size_t kMaxMqttQueue = 1'000'000;

// The settings of `options`, nothing when no broker is named. UsageError for a URL, site, prefix
// or queue size it does not take, for mqtts:// without a CA file, and for a credentials file
// that cannot be read, is open to group or others, or names no user; also when this build has no
// MQTT. The credentials never appear in a message.
[[nodiscard]] std::optional<MqttSettings> CheckMqtt(const MqttOptions& options);

// Whether this build publishes to MQTT (POSIX builds with libmosquitto).
[[nodiscard]] bool MqttInThisBuild();

// The site's name from the host's: its first label, with any character that is not a letter, a
// digit, '_' or '-' as '-'.
[[nodiscard]] std::string SiteOfHostName(std::string_view host_name);

// What the MQTT side of a running rig offers to the rest of the program.
class MqttLink {
public:
    virtual ~MqttLink() = default;
    // Publishes an alert's transition of node `serial` (an object, as the alert engine has it)
    // on the node's alert topic; queued as a sample is while the broker is away. Any thread.
    virtual void PublishAlert(const std::string& serial, const nlohmann::json& transition) = 0;
};

// Attaches MQTT to `logger` as a listener of its nodes and starts connecting (in the background:
// a broker that is away is tried again). To be destroyed once the logger's Run has ended (before
// the logger): it then says the nodes and the service are offline and disconnects.
[[nodiscard]] std::unique_ptr<MqttLink> AttachMqtt(RigLogger& logger, const MqttSettings& settings);

// Publishes each alert that starts firing or resolves, as the --on-alert program reads it, on
// its node's alert topic; nothing without alerts. Before the logger's Run.
void PublishAlerts(AlertListener* alerts, MqttLink& mqtt);

}  // namespace kelt::cli
