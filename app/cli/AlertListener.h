// AlertListener: the alert rules evaluated on the rig that a RigLogger logs: each alert that
// starts firing or resolves is written into the log as an event, said in the log's report and
// handed to the --on-alert program; the alerts firing now are there for others to read (serve).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/AlertHook.h"
#include "cli/LogCommand.h"
#include "cli/RigLogger.h"
#include "readings/Alerts.h"

namespace kelt::cli {

class AlertListener : public RigListener {
public:
    using Observer = std::function<void(const AlertChange&)>;

    // `hook`: the --on-alert program's runner, or none.
    AlertListener(RigLogger& logger, std::vector<AlertRule> rules,
                  std::unique_ptr<AlertHook> hook = nullptr);

    void OnIdentity(const std::string& key, std::int64_t node, const LogNodeIdentity& identity,
                    bool returning) override;
    void OnSample(const std::string& key, std::int64_t node, const ReadingsSample& sample,
                  const nlohmann::json& faults) override;
    void OnLost(const std::string& key, std::int64_t node, const std::string& why) override;
    void OnTick(std::chrono::system_clock::time_point now) override;

    // Told each change after it was logged, on the writer's thread (add before Run).
    void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }

    // The alerts firing now, by node and rule; any thread. A reading rule's value is its
    // channel's newest reading.
    [[nodiscard]] std::vector<ActiveAlert> Active() const;
    [[nodiscard]] const std::vector<AlertRule>& Rules() const { return engine_.Rules(); }

    // "400217 (Greenhouse 1): alert firing: Circuit temperature above 70 °C for 30 s (71.5 °C)"
    [[nodiscard]] static std::string ReportLine(const AlertChange& change);

private:
    void Take(const AlertEngine::Changes& changes);

    RigLogger& logger_;
    AlertEngine engine_;
    std::unique_ptr<AlertHook> hook_;
    std::map<std::string, std::int64_t> node_ids_;  // log ids by node key
    std::vector<Observer> observers_;

    mutable std::mutex active_mutex_;
    std::vector<ActiveAlert> active_;  // the engine's, as of the last change or sample
};

// The rules `options` choose: nothing with --no-alerts, the rule file's, or the built-in ones.
// Checks the hook's program and time-out too. Raises UsageError for a rule file that cannot be
// used (the message names the file and the fault) or options that do not go together; call it
// before anything is logged.
[[nodiscard]] std::optional<std::vector<AlertRule>> AlertRulesOf(const AlertOptions& options);

// Makes the listener that `options` ask for and adds it to `logger`; nothing with --no-alerts.
// Raises UsageError as AlertRulesOf. The listener must outlive the logger's Run.
[[nodiscard]] std::unique_ptr<AlertListener> AttachAlerts(RigLogger& logger,
                                                          const AlertOptions& options);

}  // namespace kelt::cli
