// LogCommand in a build without SQLite 3 (the Windows cross builds): the readings log and the
// commands of a set of nodes built on its workers say that they are not in this build.
#include <filesystem>

#include "cli/LogCommand.h"
#include "cli/Mqtt.h"
#include "core/DataFolder.h"

namespace kelt::cli {
namespace {

[[noreturn]] void NotInThisBuild(const std::string& what) {
    throw NodeFailure(what + " is not available in this build (it has no SQLite)");
}

}  // namespace

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
}

int LogRig(const LogRequest& request) {
    (void)CheckMqtt(request.mqtt);  // says that MQTT is not in this build either
    NotInThisBuild("the readings log");
}

int LogWorker(const std::vector<Selection>&, double, bool, bool) {
    NotInThisBuild("the readings log");
}

int RigInfo(const RigChoice&, RigFormat) {
    NotInThisBuild("info of a set of nodes");
}

int RigReadings(const RigChoice&, bool, const std::string&) {
    NotInThisBuild("readings of a set of nodes");
}

int LogExport(const ExportRequest&) {
    NotInThisBuild("the readings log");
}

int LogNodes(const std::string&, bool) {
    NotInThisBuild("the readings log");
}

std::optional<std::chrono::system_clock::time_point> ParseLogTime(const std::string&) {
    return std::nullopt;
}

}  // namespace kelt::cli
