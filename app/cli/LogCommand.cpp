// LogCommand: `log`: the rig's readings recorded into the log by the writer and its workers.
#include "cli/LogCommand.h"

#include "cli/AlertListener.h"
#include "cli/LogShared.h"
#include "cli/Mqtt.h"
#include "cli/RigLogger.h"
#include "core/DataFolder.h"

namespace kelt::cli {

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
}

int LogRig(const LogRequest& request) {
    // A rule file or MQTT options that cannot be used are refused before the log is made.
    (void)AlertRulesOf(request.alerts);
    const std::optional<MqttSettings> mqtt_settings = CheckMqtt(request.mqtt);
    std::unique_ptr<RigLogger> logger;
    try {
        logger = std::make_unique<RigLogger>(request);
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    const std::unique_ptr<AlertListener> alerts = AttachAlerts(*logger, request.alerts);
    std::unique_ptr<MqttLink> mqtt;
    if (mqtt_settings) {
        mqtt = AttachMqtt(*logger, *mqtt_settings);
        PublishAlerts(alerts.get(), *mqtt);
    }
    const int code = logger->Run();
    mqtt.reset();  // the nodes and the service said offline, then disconnected
    return code;
}

}  // namespace kelt::cli
