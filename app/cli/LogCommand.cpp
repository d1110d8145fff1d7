// LogCommand: `log`: the rig's readings recorded into the log by the writer and its workers.
#include "cli/LogCommand.h"

#include "cli/LogShared.h"
#include "cli/Mqtt.h"
#include "cli/RigLogger.h"
#include "core/DataFolder.h"

namespace kelt::cli {

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
}

int LogRig(const LogRequest& request) {
    // MQTT's options are checked before the log file is made.
    const std::optional<MqttSettings> mqtt_settings = CheckMqtt(request.mqtt);
    std::unique_ptr<RigLogger> logger;
    try {
        logger = std::make_unique<RigLogger>(request);
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    std::unique_ptr<MqttLink> mqtt;
    if (mqtt_settings) {
        mqtt = AttachMqtt(*logger, *mqtt_settings);
    }
    const int code = logger->Run();
    mqtt.reset();  // the nodes and the service said offline, then disconnected
    return code;
}

}  // namespace kelt::cli
