// Alerts: rules over a rig's readings (a reading out of its limits for a while, a node gone
// silent, a firmware other than expected) and the engine that evaluates them, node by node.
//
// The engine is plain and deterministic: it is told the nodes' identities, samples, losses and
// the time (ticks), and answers with the alerts that started firing or resolved. It reads no
// clock, so the same calls always give the same answers. One thread at a time.
//
// The rule file (JSON, UTF-8):
//
//   {"version": 1,
//    "rules": [
//      {"id": "circuit-hot", "text": "Circuit temperature above 70 °C for 30 s",
//       "kind": "above", "channel": "circuit_temperature", "limit": 70, "hold": 30,
//       "severity": "critical"},
//      {"id": "fan-stalled", "kind": "below",
//       "channel": ["fan1_speed", "fan2_speed", "fan3_speed", "fan4_speed"], "limit": 200,
//       "while": {"channel": "fan_drive", "above": 0}, "hold": 10},
//      {"id": "mains-range", "kind": "outside", "channel": "mains_voltage",
//       "min": 207, "max": 253, "hold": 5},
//      {"id": "silent", "kind": "silent", "hold": 60},
//      {"id": "firmware", "kind": "firmware", "expect": ["2.4.0"], "nodes": ["400217"]}]}
//
// Keys of a rule ("version" is optional; a file of a later version is refused):
//   id        letters, digits, "-", "_" and "."; unique in the file (required)
//   text      the rule for people; made from the rule when absent
//   kind      "above", "below", "outside" (a reading), "silent" (no sample), "firmware"
//   channel   a reading's channel name, or a list of them: the rule fires when any of them is
//             out (each is followed on its own, the alert is one per rule and node)
//   limit     above, below: the limit; the reading is out when strictly above (below) it
//   min, max  outside: the range inside which all is well (min < max)
//   clear     hysteresis: a firing "above" rule resolves only at or below `clear` (<= limit),
//             "below" only at or above it (>= limit), "outside" only inside [a, b] given as
//             [a, b]; without it a rule resolves as soon as the reading is back inside its limit
//   while     {"channel": NAME, "above": X} or "below" (or both): the rule counts only while the
//             other reading is so; while it is not, the rule's channels count as inside
//   hold      seconds (default 0): a reading must stay out this long, a node silent this long
//   severity  "warning" (default) or "critical"
//   nodes     serials the rule applies to (default: every node)
//   expect    firmware: the versions expected, one text or a list
//
// Semantics:
// - A reading rule's channel counts out from its first sample out; the rule fires at the first
//   sample at which it has been out for at least `hold` (measured on the samples' times). A
//   sample inside the limit ends the count and resolves a firing rule (with `clear`, inside the
//   clear value). A gap (an absent or faulty sensor, NaN) changes nothing: it neither fires nor
//   resolves, and a count under way goes on. A sample in which the `while` reading is a gap is
//   taken as a gap of every channel.
// - A lost node (unplugged or not answering) drops the counts under way; its firing alerts stay
//   firing until its samples say otherwise.
// - silent: fires at the first tick at least `hold` after the node's last sample, or after the
//   time it was lost when that is later (a node found but never sampled: after it was found);
//   resolves at its next sample. Only nodes that were found (Identity) are followed.
// - firmware: fires when the node's identity shows a firmware not in `expect`, resolves when
//   it shows one of them.
// - Every rule is evaluated on its own, per node.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readings/ReadingsRecorder.h"

namespace kelt {

enum class AlertKind { Above, Below, Outside, Silent, Firmware };
enum class AlertSeverity { Warning, Critical };
// "above", ...; "warning", "critical".
[[nodiscard]] const char* NameOf(AlertKind kind);
[[nodiscard]] const char* NameOf(AlertSeverity severity);

// "While this other reading is above (below) a value".
struct AlertCondition {
    Channel channel = Channel::FanDrive;
    std::optional<double> above;
    std::optional<double> below;
    bool operator==(const AlertCondition&) const = default;
};

struct AlertRule {
    std::string id;
    std::string text;
    AlertKind kind = AlertKind::Above;
    std::vector<Channel> channels;  // reading rules
    // Out when above `high` or below `low` (above: high only; below: low only; outside: both).
    std::optional<double> high;
    std::optional<double> low;
    // A firing rule resolves at or below `clear_high` and at or above `clear_low` (the limits
    // themselves when not given).
    std::optional<double> clear_high;
    std::optional<double> clear_low;
    std::optional<AlertCondition> condition;
    std::chrono::milliseconds hold{0};
    AlertSeverity severity = AlertSeverity::Warning;
    std::vector<std::string> nodes;     // serials; empty: every node
    std::vector<std::string> firmware;  // firmware rules: the versions expected
    bool operator==(const AlertRule&) const = default;
};

// A rule file that cannot be used; the message says where and why.
class AlertRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rules of a rule file's text. Raises AlertRuleError ("rule 2 (fan-stalled): unknown
// channel \"fan5_speed\"").
[[nodiscard]] std::vector<AlertRule> ParseAlertRules(std::string_view text);
// The rules of the file at `path`; the message starts with the path.
[[nodiscard]] std::vector<AlertRule> LoadAlertRules(const std::string& path);
// The rules used when none are given: packaging/alerts.json, built into the program.
[[nodiscard]] std::string_view DefaultAlertRulesText();
[[nodiscard]] const std::vector<AlertRule>& DefaultAlertRules();

// An alert firing on a node.
struct ActiveAlert {
    using TimePoint = ReadingsSample::Clock::time_point;
    std::string rule;  // the rule's id
    std::string text;
    AlertKind kind = AlertKind::Above;
    AlertSeverity severity = AlertSeverity::Warning;
    std::string node;  // the node's key, as the engine was told it
    std::string serial;
    std::string label;
    std::optional<Channel> channel;  // reading rules: the channel that fired
    // The reading (reading rules), the seconds without a sample (silent); NaN for firmware.
    double value = ReadingsSample::kGap;
    double limit = ReadingsSample::kGap;  // the limit crossed; silent: the hold in seconds
    std::string firmware;                 // firmware rules: the node's firmware
    std::string expected;                 // firmware rules: the versions expected ("2.4.0")
    TimePoint since{};                    // when it fired
    TimePoint started{};                  // when the reading went out (silent: the last sign)

    // The value for people: "71.5 °C", "65 s", "2.3.7" (without the unit: "71.5", "65");
    // "" when none.
    [[nodiscard]] std::string ValueText(bool with_unit = true) const;
    // The limit for people: "70 °C", "60 s", "2.4.0"; "" when none.
    [[nodiscard]] std::string LimitText(bool with_unit = true) const;
    // "°C", "rpm", ...; "s" for silence; "" for firmware and a state.
    [[nodiscard]] std::string_view Unit() const;
};

// A rule that started firing on a node, or resolved. A resolved alert carries the value that
// resolved it (silent: the seconds the node was silent) and `since` when it had fired.
struct AlertChange {
    enum class State { Firing, Resolved };
    State state = State::Firing;
    ActiveAlert alert;
    ActiveAlert::TimePoint time{};  // when it fired or resolved
};
// "firing", "resolved".
[[nodiscard]] const char* NameOf(AlertChange::State state);
// The change as compact JSON for the log's event: {"rule","text","value","limit","severity"}
// and "channel" for reading rules; value and limit are numbers (null for none), or texts for
// firmware rules.
[[nodiscard]] std::string DetailJsonOf(const AlertChange& change);
// The alert of a log event's detail as DetailJsonOf wrote it (rule, text, severity, channel,
// value and limit; `since` is left for the event's time); nothing for a detail it cannot read.
[[nodiscard]] std::optional<ActiveAlert> AlertOfDetail(const std::string& detail);

class AlertEngine {
public:
    using TimePoint = ReadingsSample::Clock::time_point;
    using Changes = std::vector<AlertChange>;

    explicit AlertEngine(std::vector<AlertRule> rules);

    [[nodiscard]] const std::vector<AlertRule>& Rules() const { return rules_; }

    // A node found, found again or read again: its serial, label and firmware.
    Changes Identity(const std::string& node, const std::string& serial, const std::string& label,
                     const std::string& firmware, TimePoint time);
    Changes Sample(const std::string& node, const ReadingsSample& sample);
    // The node stopped answering or was unplugged at `time`.
    Changes Lost(const std::string& node, TimePoint time);
    // The time now, for the silence rules.
    Changes Tick(TimePoint now);

    // The alerts firing, by node and then in the rules' order.
    [[nodiscard]] std::vector<ActiveAlert> Active() const;
    [[nodiscard]] std::vector<ActiveAlert> Active(const std::string& node) const;

private:
    struct ChannelState {
        std::optional<TimePoint> out_since;
        bool firing = false;
        double value = ReadingsSample::kGap;
        double limit = ReadingsSample::kGap;
    };
    struct RuleState {
        std::vector<ChannelState> channels;  // reading rules, one per channel of the rule
        std::optional<ActiveAlert> active;
    };
    struct NodeState {
        bool found = false;  // told its identity at least once
        std::string serial;
        std::string label;
        std::string firmware;
        TimePoint last_sign{};  // last sample, found or lost: silence counts from here
        std::vector<RuleState> rules;
    };

    NodeState& NodeOf(const std::string& node);
    [[nodiscard]] bool Applies(const AlertRule& rule, const NodeState& state) const;
    [[nodiscard]] ActiveAlert AlertOf(const AlertRule& rule, const std::string& node,
                                      const NodeState& state) const;
    static void Fire(Changes& changes, RuleState& rs, ActiveAlert alert, TimePoint time);
    static void Resolve(Changes& changes, const NodeState& state, RuleState& rs, double value,
                        TimePoint time);
    void SampleRule(Changes& changes, const AlertRule& rule, const std::string& node,
                    NodeState& state, RuleState& rs, const ReadingsSample& sample);

    std::vector<AlertRule> rules_;
    std::map<std::string, NodeState> nodes_;
};

}  // namespace kelt
