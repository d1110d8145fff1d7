// LogCommand: `log`: the rig's readings recorded into the log by the writer and its workers.
#include "cli/LogCommand.h"

#include "cli/AlertListener.h"
#include "cli/LogShared.h"
#include "cli/RigLogger.h"
#include "core/DataFolder.h"

namespace kelt::cli {

std::string DefaultLogFile() {
    return (UserDataFolder() / "readings.db").string();
}

int LogRig(const LogRequest& request) {
    // A rule file that cannot be used is refused before the log is made.
    (void)AlertRulesOf(request.alerts);
    std::unique_ptr<RigLogger> logger;
    try {
        logger = std::make_unique<RigLogger>(request);
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    const std::unique_ptr<AlertListener> alerts = AttachAlerts(*logger, request.alerts);
    return logger->Run();
}

}  // namespace kelt::cli
