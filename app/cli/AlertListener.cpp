// AlertListener: the rig's alerts, from the writer's events into the log, the report and the
// --on-alert program.
#include "cli/AlertListener.h"

#include <cmath>

namespace kelt::cli {

AlertListener::AlertListener(RigLogger& logger, std::vector<AlertRule> rules,
                             std::unique_ptr<AlertHook> hook)
    : logger_(logger), engine_(std::move(rules)), hook_(std::move(hook)) {}

std::string AlertListener::ReportLine(const AlertChange& change) {
    const ActiveAlert& a = change.alert;
    // The node is named by its serial, or by its key when it has none. The reading in parentheses
    // is left off when ValueText gives an empty text.
    std::string line = a.serial.empty() ? a.node : a.serial;
    if (!a.label.empty()) {
        line += " (" + a.label + ")";
    }
    line += std::string(": alert ") + NameOf(change.state) + ": " + a.text;
    const std::string value = a.ValueText();
    return value.empty() ? line : line + " (" + value + ")";
}

void AlertListener::Take(const AlertEngine::Changes& changes) {
    for (const AlertChange& change : changes) {
        const auto id = node_ids_.find(change.alert.node);
        // Only nodes whose log id is known from OnIdentity or OnSample, and is nonzero, get a log
        // event. The report line and the hook still get every change.
        if (id != node_ids_.end() && id->second != 0) {
            logger_.Log().AddEvent(id->second, change.time,
                                   change.state == AlertChange::State::Firing
                                       ? LogEventKind::AlertFiring
                                       : LogEventKind::AlertResolved,
                                   DetailJsonOf(change));
        }
        RigLogger::Say(ReportLine(change));
        if (hook_) {
            hook_->Add(change);
        }
    }
    // The snapshot follows every change, and the newest readings while anything fires; the
    // observers read it already up to date.
    {
        const std::lock_guard lock(active_mutex_);
        // With no change and nothing firing, the copy is skipped. While anything fires, every call
        // refreshes it, so Active shows the newest readings.
        if (!changes.empty() || !active_.empty()) {
            active_ = engine_.Active();
        }
    }
    for (const AlertChange& change : changes) {
        for (const Observer& observer : observers_) {
            observer(change);
        }
    }
}

void AlertListener::OnIdentity(const std::string& key, std::int64_t node,
                               const LogNodeIdentity& identity, bool /*returning*/) {
    // The id is recorded before Take, so the changes of this very call can be logged against it.
    node_ids_[key] = node;
    Take(engine_.Identity(key, identity.serial, identity.label, identity.firmware,
                          std::chrono::system_clock::now()));
}

void AlertListener::OnSample(const std::string& key, std::int64_t node,
                             const ReadingsSample& sample, const nlohmann::json& /*faults*/) {
    node_ids_[key] = node;
    Take(engine_.Sample(key, sample));
}

void AlertListener::OnLost(const std::string& key, std::int64_t /*node*/,
                           const std::string& /*why*/) {
    // No id is recorded here, so these changes reach the log only if an earlier identity or sample
    // recorded the node's id.
    Take(engine_.Lost(key, std::chrono::system_clock::now()));
}

void AlertListener::OnTick(std::chrono::system_clock::time_point now) {
    Take(engine_.Tick(now));
}

std::vector<ActiveAlert> AlertListener::Active() const {
    const std::lock_guard lock(active_mutex_);
    return active_;
}

std::optional<std::vector<AlertRule>> AlertRulesOf(const AlertOptions& options) {
    if (options.off) {
        if (!options.file.empty() || !options.on_alert.empty()) {
            throw UsageError("--no-alerts excludes --alerts and --on-alert");
        }
        return std::nullopt;
    }
    // The time-out is checked even without --on-alert; 0 and anything above 3600 are refused.
    if (!(options.on_alert_timeout > 0 && options.on_alert_timeout <= 3600)) {
        throw UsageError("--on-alert-timeout takes seconds above 0, at most 3600");
    }
    // Find is called only for its UsageError, before anything is logged. AttachAlerts looks the
    // path up again.
    if (!options.on_alert.empty()) {
        (void)AlertHook::Find(options.on_alert);
    }
    if (options.file.empty()) {
        return DefaultAlertRules();
    }
    try {
        return LoadAlertRules(options.file);
    } catch (const AlertRuleError& e) {
        throw UsageError(std::string("--alerts: ") + e.what());
    }
}

std::unique_ptr<AlertListener> AttachAlerts(RigLogger& logger, const AlertOptions& options) {
    std::optional<std::vector<AlertRule>> rules = AlertRulesOf(options);
    if (!rules) {
        return nullptr;
    }
    std::unique_ptr<AlertHook> hook;
    if (!options.on_alert.empty()) {
        // The time-out in seconds becomes whole milliseconds, rounded: 1.5 becomes 1500.
        hook = std::make_unique<AlertHook>(
            AlertHook::Find(options.on_alert),
            std::chrono::milliseconds(std::llround(options.on_alert_timeout * 1000)),
            [](const std::string& text) { RigLogger::Say(text); });
    }
    auto listener = std::make_unique<AlertListener>(logger, std::move(*rules), std::move(hook));
    // The logger is handed the listener by reference, while ownership goes to the caller.
    logger.AddListener(*listener);
    return listener;
}

}  // namespace kelt::cli
