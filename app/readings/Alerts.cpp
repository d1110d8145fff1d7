// Alerts: the rule file's reader and the engine that follows each node's rules.
#include "readings/Alerts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace kelt {
namespace {

using nlohmann::json;
using Seconds = std::chrono::duration<double>;

// The highest rule-file version ParseAlertRules reads: a file without "version" is read as this
// one, and a file with a larger number is refused rather than half-understood.
constexpr int kRuleFileVersion = 1;
// A hold of at most a year: longer is a mistake, and would overflow the milliseconds.
constexpr double kMaxHoldSeconds = 365.0 * 24 * 3600;

// The shortest text that reads back as `value` ("70", "0.5", "207.25"), whatever the locale.
std::string NumberText(double value) {
    // With no format given, to_chars writes the shortest text that reads back exactly. A failed
    // conversion yields "?" instead of throwing, so building a message never fails.
    char text[32];
    const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

// `value` with a fixed number of decimals, whatever the locale.
std::string FixedText(double value, int decimals) {
    // Fixed notation writes every integer digit, so a huge value (1e300 needs over 300 characters)
    // does not fit in 64 and comes out as "?".
    char text[64];
    const auto [end, ec] =
        std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed, decimals);
    std::string result = ec == std::errc() ? std::string(text, end) : std::string("?");
    // A tiny negative value prints as "-0.0" (-0.04 at one decimal) or "-0" at none; when nothing
    // but '-', '0' and '.' remains, the sign is dropped. result is never empty here, so result[0]
    // can be read.
    if (result[0] == '-' && result.find_first_not_of("-0.") == std::string::npos) {
        result.erase(0, 1);  // "-0.0" of a value just below zero
    }
    return result;
}

// No space is added for a channel without a unit, so "70" stays "70" and "70" with "°C" becomes
// "70 °C".
std::string WithUnit(const std::string& number, std::string_view unit) {
    return unit.empty() ? number : number + " " + std::string(unit);
}

// Looks the name up against every channel's InfoOf name, exactly and case-sensitively. An unknown
// name gives nullopt, which the reader turns into an error and ReadDetail leaves as no channel.
std::optional<Channel> ChannelNamed(const std::string& name) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const auto channel = static_cast<Channel>(i);
        if (InfoOf(channel).name == name) {
            return channel;
        }
    }
    return std::nullopt;
}

// The separator goes only between parts: {"a", "b"} with " or " gives "a or b", and an empty list
// gives "".
std::string Joined(const std::vector<std::string>& parts, const std::string& between) {
    std::string result;
    for (const std::string& part : parts) {
        result += (result.empty() ? "" : between) + part;
    }
    return result;
}

// The rule's text when the file gives none: "circuit_temperature above 70 °C for 30 s".
std::string TextOf(const AlertRule& rule) {
    // Holds are kept in milliseconds and shown in seconds: 30000 ms gives " for 30 s" and 1500 ms
    // " for 1.5 s". A zero hold adds nothing.
    const std::string hold = rule.hold.count() > 0
                                 ? " for " + NumberText(Seconds(rule.hold).count()) + " s"
                                 : std::string();
    if (rule.kind == AlertKind::Silent) {
        return "Node silent or unplugged" + (hold.empty() ? std::string() : hold);
    }
    if (rule.kind == AlertKind::Firmware) {
        // {"1.2", "1.3"} gives "Firmware other than 1.2 or 1.3".
        return "Firmware other than " + Joined(rule.firmware, " or ");
    }
    std::vector<std::string> names;
    for (const Channel c : rule.channels) {
        names.emplace_back(InfoOf(c).name);
    }
    // Reading rules always have at least one channel, because Channels refuses a missing or empty
    // list and this runs after ReadLimits. The unit comes from the first channel only.
    const std::string_view unit = InfoOf(rule.channels.front()).unit;
    std::string text = Joined(names, " or ");
    // The unit follows the upper number only, as in "... outside 10 to 20 °C".
    if (rule.kind == AlertKind::Outside) {
        text +=
            " outside " + NumberText(*rule.low) + " to " + WithUnit(NumberText(*rule.high), unit);
    } else if (rule.kind == AlertKind::Above) {
        text += " above " + WithUnit(NumberText(*rule.high), unit);
    } else {
        text += " below " + WithUnit(NumberText(*rule.low), unit);
    }
    // A condition with both bounds reads as "while NAME above X and below Y"; the "and" is added
    // only when there is an "above".
    if (rule.condition) {
        const AlertCondition& c = *rule.condition;
        const std::string_view cunit = InfoOf(c.channel).unit;
        text += " while " + std::string(InfoOf(c.channel).name);
        if (c.above) {
            text += " above " + WithUnit(NumberText(*c.above), cunit);
        }
        if (c.below) {
            text += std::string(c.above ? " and" : "") + " below " +
                    WithUnit(NumberText(*c.below), cunit);
        }
    }
    // The hold goes last so it covers the whole sentence, condition included.
    return text + hold;
}

// Reads one rule of the file; `where` names it in messages ("rule 2 (fan-stalled)").
class RuleReader {
public:
    // where_ is built before anything is checked, so even the "not an object" failure names the
    // rule. The index counts from 0 and is shown from 1. The id is added only when it is a string,
    // so a rule with a bad id is still named by it.
    RuleReader(const json& item, std::size_t index) : item_(item) {
        where_ = "rule " + std::to_string(index + 1);
        if (!item.is_object()) {
            Fail("not an object");
        }
        if (item.contains("id") && item["id"].is_string()) {
            where_ += " (" + item["id"].get<std::string>() + ")";
        }
    }

    // Keys are read in a fixed order. The kind must come before the unknown-key check, which
    // depends on it, and the default text comes last because TextOf needs the channels, limits,
    // condition, hold and expected versions already filled in.
    AlertRule Read() {
        AlertRule rule;
        rule.id = Text("id");
        // An empty id, or one with a space or any other character outside the listed ones, is
        // refused.
        if (rule.id.empty() || rule.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789-_.") != std::string::npos) {
            Fail("\"id\" must be letters, digits, \"-\", \"_\" or \".\"");
        }
        const std::string kind = Text("kind");
        std::vector<std::string> keys{"id", "text", "kind", "severity", "nodes"};
        if (kind == "above" || kind == "below") {
            rule.kind = kind == "above" ? AlertKind::Above : AlertKind::Below;
            // Each kind allows only its own keys. For example, "limit" in a silent rule or "min"
            // in an above rule fails below with a message naming the kind.
            keys.insert(keys.end(), {"channel", "limit", "clear", "while", "hold"});
        } else if (kind == "outside") {
            rule.kind = AlertKind::Outside;
            keys.insert(keys.end(), {"channel", "min", "max", "clear", "while", "hold"});
        } else if (kind == "silent") {
            rule.kind = AlertKind::Silent;
            keys.emplace_back("hold");
        } else if (kind == "firmware") {
            rule.kind = AlertKind::Firmware;
            keys.emplace_back("expect");
        } else {
            Fail("unknown kind \"" + kind + "\" (above, below, outside, silent or firmware)");
        }
        // Unknown keys are caught before any value is read, so a misspelt "clear" fails instead of
        // being ignored.
        for (const auto& [key, value] : item_.items()) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                Fail("\"" + key + "\" is not a key of " + kind + " rules");
            }
        }
        ReadLimits(rule);
        if (item_.contains("while")) {
            rule.condition = Condition(item_["while"]);
        }
        if (item_.contains("hold")) {
            const double hold = Number("hold");
            // This range check rejects negative holds and holds beyond a year.
            if (!(hold >= 0 && hold <= kMaxHoldSeconds)) {
                Fail("\"hold\" must be seconds from 0 to " + NumberText(kMaxHoldSeconds));
            }
            // Seconds are rounded to whole milliseconds: 0.25 s becomes 250 ms. A year is about
            // 3.15e10 ms, which fits easily in the count.
            rule.hold = std::chrono::milliseconds(std::llround(hold * 1000));
        }
        // Without "severity", the rule keeps AlertRule's default severity.
        if (item_.contains("severity")) {
            const std::string severity = Text("severity");
            if (severity != "warning" && severity != "critical") {
                Fail("unknown severity \"" + severity + "\" (warning or critical)");
            }
            rule.severity =
                severity == "critical" ? AlertSeverity::Critical : AlertSeverity::Warning;
        }
        // Without "nodes", the list stays empty and Applies lets the rule cover every node.
        if (item_.contains("nodes")) {
            rule.nodes = Texts("nodes", "serials");
        }
        if (rule.kind == AlertKind::Firmware) {
            // "expect" is required for firmware rules: a missing key reaches Texts as null, which
            // gives no texts and fails.
            rule.firmware = Texts("expect", "firmware versions");
        }
        if (item_.contains("text")) {
            rule.text = Text("text");
            // An explicit text must not be empty. Only an absent one is generated.
            if (rule.text.empty()) {
                Fail("\"text\" is empty");
            }
        } else {
            rule.text = TextOf(rule);
        }
        return rule;
    }

    // Public so ParseAlertRules can report a duplicate id with this rule's name and position.
    [[noreturn]] void Fail(const std::string& what) const {
        throw AlertRuleError(where_ + ": " + what);
    }

private:
    void ReadLimits(AlertRule& rule) const {
        // Silent and firmware rules have no channel or limits, and their key lists already refused
        // "channel", "limit" and "clear".
        if (rule.kind == AlertKind::Silent || rule.kind == AlertKind::Firmware) {
            return;
        }
        // A missing "channel" reaches Channels as null and fails there with the channel message.
        rule.channels = Channels(item_.contains("channel") ? item_["channel"] : json());
        if (rule.kind == AlertKind::Outside) {
            rule.low = Number("min");
            rule.high = Number("max");
            // The bounds must differ: min equal to max fails, as would min above max.
            if (!(*rule.low < *rule.high)) {
                Fail("\"min\" must be below \"max\"");
            }
            // The clear range narrows where the alert resolves. With min 10, max 30 and clear [12,
            // 28], the rule fires below 10 or above 30 and resolves only back within 12 to 28.
            if (item_.contains("clear")) {
                const json& clear = item_["clear"];
                if (!clear.is_array() || clear.size() != 2 || !clear[0].is_number() ||
                    !clear[1].is_number()) {
                    Fail("\"clear\" of an outside rule must be [low, high]");
                }
                rule.clear_low = clear[0].get<double>();
                rule.clear_high = clear[1].get<double>();
                if (!(*rule.clear_low >= *rule.low && *rule.clear_high <= *rule.high &&
                      *rule.clear_low <= *rule.clear_high)) {
                    Fail("\"clear\" must be a range within \"min\" and \"max\"");
                }
            }
            return;
        }
        // "limit" is required for above and below rules. Without "clear", the limit itself is also
        // where the alert resolves.
        const double limit = Number("limit");
        if (rule.kind == AlertKind::Above) {
            rule.high = limit;
            if (item_.contains("clear")) {
                rule.clear_high = Number("clear");
                // With limit 70 and clear 65, the rule fires above 70 and resolves only at 65 or
                // below. A clear of 70 behaves like no clear.
                if (!(*rule.clear_high <= limit)) {
                    Fail("\"clear\" must be at or below the limit " + NumberText(limit));
                }
            }
        } else {
            rule.low = limit;
            if (item_.contains("clear")) {
                rule.clear_low = Number("clear");
                // Mirror of the above case: with limit 10 and clear 12, the rule fires below 10
                // and resolves at 12 or above.
                if (!(*rule.clear_low >= limit)) {
                    Fail("\"clear\" must be at or above the limit " + NumberText(limit));
                }
            }
        }
    }

    // Keys and number types are checked before the channel, so a stray key fails even when the
    // channel is also wrong. Both bounds may be given, which makes the condition a band: above X
    // and below Y.
    AlertCondition Condition(const json& item) const {
        if (!item.is_object()) {
            Fail("\"while\" must be an object: {\"channel\": NAME, \"above\": X}");
        }
        AlertCondition condition;
        for (const auto& [key, value] : item.items()) {
            if (key != "channel" && key != "above" && key != "below") {
                Fail("\"" + key + "\" is not a key of \"while\" (channel, above, below)");
            }
            if (key != "channel" && !value.is_number()) {
                Fail("\"while\": \"" + key + "\" must be a number");
            }
        }
        const std::vector<Channel> channel =
            Channels(item.contains("channel") ? item["channel"] : json());
        if (channel.size() != 1) {
            Fail("\"while\" takes one channel");
        }
        condition.channel = channel.front();
        if (item.contains("above")) {
            condition.above = item["above"].get<double>();
        }
        if (item.contains("below")) {
            condition.below = item["below"].get<double>();
        }
        if (!condition.above && !condition.below) {
            Fail("\"while\" needs \"above\" or \"below\"");
        }
        return condition;
    }

    // Accepts one name or a non-empty list of names. The order is kept, and it matters: the engine
    // fires with the earliest listed channel that goes out in a sample. Unknown and repeated names
    // fail.
    std::vector<Channel> Channels(const json& item) const {
        std::vector<std::string> names;
        if (item.is_string()) {
            names.push_back(item.get<std::string>());
        } else if (item.is_array() && !item.empty() &&
                   std::all_of(item.begin(), item.end(),
                               [](const json& name) { return name.is_string(); })) {
            names = item.get<std::vector<std::string>>();
        } else {
            Fail("\"channel\" must be a channel's name or a list of them");
        }
        std::vector<Channel> channels;
        for (const std::string& name : names) {
            const auto channel = ChannelNamed(name);
            if (!channel) {
                Fail("unknown channel \"" + name + "\"");
            }
            if (std::find(channels.begin(), channels.end(), *channel) != channels.end()) {
                Fail("channel \"" + name + "\" is named twice");
            }
            channels.push_back(*channel);
        }
        return channels;
    }

    // A missing key and a key of the wrong type give different messages.
    std::string Text(const char* key) const {
        if (!item_.contains(key)) {
            Fail("\"" + std::string(key) + "\" is missing");
        }
        if (!item_[key].is_string()) {
            Fail("\"" + std::string(key) + "\" must be a text");
        }
        return item_[key].get<std::string>();
    }

    // is_number also accepts JSON integers, so "limit": 70 and "limit": 70.0 read the same.
    double Number(const char* key) const {
        if (!item_.contains(key)) {
            Fail("\"" + std::string(key) + "\" is missing");
        }
        if (!item_[key].is_number()) {
            Fail("\"" + std::string(key) + "\" must be a number");
        }
        return item_[key].get<double>();
    }

    // A text or a non-empty list of non-empty texts.
    std::vector<std::string> Texts(const char* key, const char* what) const {
        // A missing key, an empty list, a list holding a non-text, or an empty text all end in the
        // same failure, because each leaves texts empty or holding "".
        const json& item = item_.contains(key) ? item_[key] : json();
        std::vector<std::string> texts;
        if (item.is_string()) {
            texts.push_back(item.get<std::string>());
        } else if (item.is_array() && std::all_of(item.begin(), item.end(), [](const json& text) {
                       return text.is_string();
                   })) {
            texts = item.get<std::vector<std::string>>();
        }
        if (texts.empty() ||
            std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.empty(); })) {
            Fail("\"" + std::string(key) + "\" must be a list of " + what);
        }
        return texts;
    }

    // A reference into the parsed file. A reader is only valid while that json lives, as in
    // ParseAlertRules' loop.
    const json& item_;
    std::string where_;
};

// An exact, case-sensitive match, used for serials and firmware versions.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// The names match the "kind" words of the rule file. The empty result after the switch is only
// reached for a value outside the enum.
const char* NameOf(AlertKind kind) {
    switch (kind) {
        case AlertKind::Above:
            return "above";
        case AlertKind::Below:
            return "below";
        case AlertKind::Outside:
            return "outside";
        case AlertKind::Silent:
            return "silent";
        case AlertKind::Firmware:
            return "firmware";
    }
    return "";
}

const char* NameOf(AlertSeverity severity) {
    return severity == AlertSeverity::Critical ? "critical" : "warning";
}

// Any state other than Firing reads as "resolved".
const char* NameOf(AlertChange::State state) {
    return state == AlertChange::State::Firing ? "firing" : "resolved";
}

std::vector<AlertRule> ParseAlertRules(std::string_view text) {
    // Whitespace-only text gets its own message; an empty document would otherwise surface as a
    // parser error.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        throw AlertRuleError("the file is empty: a rule file holds {\"rules\": [...]}");
    }
    json file;
    try {
        file = json::parse(text);
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without its
        // prefix.
        std::string what = e.what();
        const auto at = what.find("parse error at ");
        throw AlertRuleError("not JSON: " +
                             (at == std::string::npos ? what : what.substr(at + 15)));
    }
    if (!file.is_object()) {
        throw AlertRuleError("not a rule file: an object with \"rules\" expected");
    }
    // Only "version" and "rules" may appear at the top level.
    for (const auto& [key, value] : file.items()) {
        if (key != "version" && key != "rules") {
            throw AlertRuleError("\"" + key + "\" is not a key of a rule file (version, rules)");
        }
    }
    if (file.contains("version")) {
        const json& version = file["version"];
        // The version must be a JSON integer of 1 or more. 1.0 is a float in JSON and is refused,
        // as are 0 and "1".
        if (!version.is_number_integer() || version.get<std::int64_t>() < 1) {
            throw AlertRuleError("\"version\" must be a whole number from 1");
        }
        if (version.get<std::int64_t>() > kRuleFileVersion) {
            throw AlertRuleError("version " + std::to_string(version.get<std::int64_t>()) +
                                 " is of a later Kelt (this one reads version " +
                                 std::to_string(kRuleFileVersion) + ")");
        }
    }
    if (!file.contains("rules") || !file["rules"].is_array()) {
        throw AlertRuleError("\"rules\" must be a list of rules");
    }
    std::vector<AlertRule> rules;
    std::set<std::string> ids;
    // Rules keep the file's order. The engine's per-node rule states are indexed by position in
    // this list.
    for (std::size_t i = 0; i < file["rules"].size(); ++i) {
        RuleReader reader(file["rules"][i], i);
        AlertRule rule = reader.Read();
        // Duplicates are checked after Read, so the id is already known valid. The second rule
        // with an id fails, named by its own reader.
        if (!ids.insert(rule.id).second) {
            reader.Fail("the id is used by an earlier rule too");
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::vector<AlertRule> LoadAlertRules(const std::string& path) {
    // The file is read byte for byte. Inserting an empty file's buffer inserts nothing and sets
    // the failbit, so an empty file is reported as "cannot be read" rather than "the file is
    // empty".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw AlertRuleError(path + ": cannot be read");
    }
    try {
        return ParseAlertRules(text.str());
    } catch (const AlertRuleError& e) {
        // Every parse error is prefixed with the path, so messages read "PATH: rule 2 (ID): ...".
        throw AlertRuleError(path + ": " + e.what());
    }
}

const std::vector<AlertRule>& DefaultAlertRules() {
    // A function-local static: the built-in text is parsed on the first call only, and
    // initialising it is thread-safe by the language. If parsing throws, the static stays unset
    // and the next call tries again.
    static const std::vector<AlertRule> rules = ParseAlertRules(DefaultAlertRulesText());
    return rules;
}

std::string_view ActiveAlert::Unit() const {
    // Silent alerts measure seconds of silence. Alerts without a channel, such as firmware ones,
    // have no unit.
    if (kind == AlertKind::Silent) {
        return "s";
    }
    return channel ? InfoOf(*channel).unit : std::string_view();
}

// Firmware alerts show the version text, and a gap (NaN) shows nothing. Decimals come from the
// channel: a channel with one decimal shows 71.25 as "71.3" (or "71.2", depending on the binary
// value). Without a channel there are none, so a silent value of 42.7 s shows as "43 s".
std::string ActiveAlert::ValueText(bool with_unit) const {
    if (kind == AlertKind::Firmware) {
        return firmware;
    }
    if (std::isnan(value)) {
        return {};
    }
    const int decimals = channel ? InfoOf(*channel).decimals : 0;
    const std::string number = FixedText(value, decimals);
    return with_unit ? WithUnit(number, Unit()) : number;
}

// Limits use the shortest form rather than the channel's decimals, so 70 shows as "70 °C" and a 30
// s hold as "30 s".
std::string ActiveAlert::LimitText(bool with_unit) const {
    if (kind == AlertKind::Firmware) {
        return expected;
    }
    if (std::isnan(limit)) {
        return {};
    }
    return with_unit ? WithUnit(NumberText(limit), Unit()) : NumberText(limit);
}

// NaN becomes null, since JSON has no NaN. Firmware alerts store text in "value" and "limit",
// which is how AlertOfDetail recognises them again. The dump is compact and replaces invalid UTF-8
// instead of throwing.
std::string DetailJsonOf(const AlertChange& change) {
    const ActiveAlert& a = change.alert;
    json detail{{"rule", a.rule}, {"text", a.text}};
    const auto number = [](double v) { return std::isnan(v) ? json() : json(v); };
    if (a.kind == AlertKind::Firmware) {
        detail["value"] = a.firmware;
        detail["limit"] = a.expected;
    } else {
        detail["value"] = number(a.value);
        detail["limit"] = number(a.limit);
    }
    detail["severity"] = NameOf(a.severity);
    if (a.channel) {
        detail["channel"] = std::string(InfoOf(*a.channel).name);
    }
    return detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The keys of an alert event's detail, into `alert`; raises json::exception for a key of another
// type.
void ReadDetail(const nlohmann::json& object, ActiveAlert& alert) {
    // The caller has already checked that "rule" is a string. value() throws a type error when a
    // key exists with another type, which AlertOfDetail catches. A missing text falls back to the
    // rule id.
    alert.rule = object["rule"].get<std::string>();
    alert.text = object.value("text", alert.rule);
    // Any severity other than "critical", missing ones included, reads as a warning.
    alert.severity = object.value("severity", "") == "critical" ? AlertSeverity::Critical
                                                                : AlertSeverity::Warning;
    if (object.contains("channel") && object["channel"].is_string()) {
        // An unknown channel name leaves the alert without a channel, which makes it read as
        // silent below.
        alert.channel = ChannelNamed(object["channel"].get<std::string>());
    }
    const auto number = [&object](const char* key) {
        return object.contains(key) && object[key].is_number() ? object[key].get<double>()
                                                               : ReadingsSample::kGap;
    };
    // A missing or non-numeric value or limit becomes a gap.
    alert.value = number("value");
    alert.limit = number("limit");
    // A text value marks a firmware alert. Otherwise an alert without a channel is taken as
    // silent, and a reading alert keeps ActiveAlert's default kind, because the detail does not
    // record above, below or outside.
    if (object.contains("value") && object["value"].is_string()) {
        alert.kind = AlertKind::Firmware;
        alert.firmware = object["value"].get<std::string>();
        alert.expected = object.value("limit", "");
    } else if (!alert.channel) {
        alert.kind = AlertKind::Silent;
    }
}

}  // namespace

std::optional<ActiveAlert> AlertOfDetail(const std::string& detail) {
    // With exceptions off, malformed text parses to a discarded value. That value is not an
    // object, so it returns nullopt.
    const json object = json::parse(detail, nullptr, false);
    if (!object.is_object() || !object.contains("rule") || !object["rule"].is_string()) {
        return std::nullopt;
    }
    ActiveAlert alert;
    try {
        ReadDetail(object, alert);
    } catch (const json::exception&) {
        return std::nullopt;  // a key of another type: written by something else
    }
    return alert;
}

// ---- the engine ------------------------------------------------------------------------------

AlertEngine::AlertEngine(std::vector<AlertRule> rules) : rules_(std::move(rules)) {}

// operator[] creates a node's state on first mention. Its rule states are sized to rules_, and
// each rule's channel states to that rule's channel count, so the indices used by Sample and
// Identity line up with rules_ and rule.channels. rules_ is fixed at construction, so the resize
// happens once per node.
AlertEngine::NodeState& AlertEngine::NodeOf(const std::string& node) {
    NodeState& state = nodes_[node];
    if (state.rules.size() != rules_.size()) {
        state.rules.resize(rules_.size());
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            state.rules[i].channels.resize(rules_[i].channels.size());
        }
    }
    return state;
}

bool AlertEngine::Applies(const AlertRule& rule, const NodeState& state) const {
    // A node-limited rule applies only once Identity has given the node a serial. Until then the
    // serial is empty, and Texts never accepts an empty serial into the list.
    return rule.nodes.empty() || Contains(rule.nodes, state.serial);
}

// Fills in only what every kind shares, plus the expected firmware list. Callers add the channel,
// value, limit and start.
ActiveAlert AlertEngine::AlertOf(const AlertRule& rule, const std::string& node,
                                 const NodeState& state) const {
    ActiveAlert alert;
    alert.rule = rule.id;
    alert.text = rule.text;
    alert.kind = rule.kind;
    alert.severity = rule.severity;
    alert.node = node;
    alert.serial = state.serial;
    alert.label = state.label;
    if (rule.kind == AlertKind::Firmware) {
        alert.expected = Joined(rule.firmware, " or ");
    }
    return alert;
}

void AlertEngine::Fire(Changes& changes, RuleState& rs, ActiveAlert alert, TimePoint time) {
    // since is when the change happens, while callers set started to when the condition began;
    // with a 30 s hold, started comes 30 s before since. rs.active keeps one copy and the change
    // carries the other.
    alert.since = time;
    rs.active = alert;
    changes.push_back({AlertChange::State::Firing, std::move(alert), time});
}

void AlertEngine::Resolve(Changes& changes, const NodeState& state, RuleState& rs, double value,
                          TimePoint time) {
    // serial and label are taken again from the node, which Identity may have changed since the
    // alert fired. value is the reading at the time of resolving.
    ActiveAlert alert = std::move(*rs.active);
    rs.active.reset();
    alert.serial = state.serial;
    alert.label = state.label;
    alert.value = value;
    changes.push_back({AlertChange::State::Resolved, std::move(alert), time});
}

AlertEngine::Changes AlertEngine::Identity(const std::string& node, const std::string& serial,
                                           const std::string& label, const std::string& firmware,
                                           TimePoint time) {
    NodeState& state = NodeOf(node);
    // The first identity marks the node as found and starts its silence clock. With no samples at
    // all, Tick can still fire a silent rule once the hold has passed.
    if (!state.found) {
        state.found = true;
        state.last_sign = std::max(state.last_sign, time);
    }
    state.serial = serial;
    state.label = label;
    state.firmware = firmware;
    Changes changes;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const AlertRule& rule = rules_[i];
        RuleState& rs = state.rules[i];
        // Only firmware rules are checked here, and an empty firmware text is treated as unknown,
        // so it neither fires nor resolves anything.
        if (rule.kind != AlertKind::Firmware || !Applies(rule, state) || firmware.empty()) {
            continue;
        }
        const bool expected = Contains(rule.firmware, firmware);
        // Three cases. An unexpected version with no alert fires one. An unexpected version with
        // an alert already active updates the reported version silently. An expected version
        // resolves an active alert, with a gap as its value.
        if (!expected && !rs.active) {
            ActiveAlert alert = AlertOf(rule, node, state);
            alert.firmware = firmware;
            alert.started = time;
            Fire(changes, rs, std::move(alert), time);
        } else if (!expected) {
            rs.active->firmware = firmware;
        } else if (rs.active) {
            rs.active->firmware = firmware;
            Resolve(changes, state, rs, ReadingsSample::kGap, time);
        }
    }
    return changes;
}

// A reading rule at a sample. Each of its channels is out, back inside, or neither (a gap; a
// firing channel between its clear value and its limit); the rule fires with its first channel
// to fire and resolves with its last one back inside.
void AlertEngine::SampleRule(Changes& changes, const AlertRule& rule, const std::string& node,
                             NodeState& state, RuleState& rs, const ReadingsSample& sample) {
    // A tri-state. true means there is no condition, nullopt means the condition's reading is a
    // gap, and otherwise it holds whether the reading lies past "above" and before "below".
    std::optional<bool> condition = true;
    if (rule.condition) {
        const AlertCondition& c = *rule.condition;
        const float v = sample[c.channel];
        condition = ReadingsSample::IsGap(v)
                        ? std::nullopt
                        : std::optional((!c.above || v > *c.above) && (!c.below || v < *c.below));
    }
    if (!condition) {
        return;  // the condition's reading is a gap: every channel holds its state
    }
    const TimePoint t = sample.time;
    std::optional<std::size_t> fired;
    std::optional<std::size_t> resolved;
    for (std::size_t k = 0; k < rule.channels.size(); ++k) {
        ChannelState& cs = rs.channels[k];
        const float raw = sample[rule.channels[k]];
        if (ReadingsSample::IsGap(raw)) {
            continue;
        }
        // In thousandths, as the log keeps it: 71.3, not the float's 71.30000305.
        const double v = std::round(static_cast<double>(raw) * 1000.0) / 1000.0;
        cs.value = v;
        const bool above = rule.high && v > *rule.high;
        const bool below = rule.low && v < *rule.low;
        // A channel is out only while the condition holds. When the condition is false, every
        // channel counts as inside, so firing channels resolve whatever their values.
        const bool out = *condition && (above || below);
        // For a firing channel, inside means back past the clear value. With limit 70 and clear
        // 65, a reading of 68 is neither out nor inside: it keeps firing and keeps its out_since.
        const bool inside =
            !*condition || (cs.firing ? (!rule.high || v <= rule.clear_high.value_or(*rule.high)) &&
                                            (!rule.low || v >= rule.clear_low.value_or(*rule.low))
                                      : !out);
        if (out) {
            cs.limit = above ? *rule.high : *rule.low;
            // out_since marks the first out sample and survives gap samples. With a 30 s hold and
            // out readings at 0, 10 and 30 s, the channel fires at 30 s; a zero hold fires on the
            // first out sample.
            if (!cs.out_since) {
                cs.out_since = t;
            }
            if (!cs.firing && t - *cs.out_since >= rule.hold) {
                cs.firing = true;
                if (!fired) {
                    // Only the earliest listed channel to fire in this sample is kept; later ones
                    // fire too but do not lead the alert.
                    fired = k;
                }
            }
        } else if (inside) {
            cs.out_since.reset();
            if (cs.firing) {
                cs.firing = false;
                // The last listed channel to come back inside in this sample is the one a
                // resolution reports.
                resolved = k;
            }
        }
    }
    const auto firing = std::find_if(rs.channels.begin(), rs.channels.end(),
                                     [](const ChannelState& cs) { return cs.firing; });
    // A new alert is raised only when none is active. Its start is when the firing channel first
    // went out, not this sample.
    if (!rs.active && fired) {
        const ChannelState& cs = rs.channels[*fired];
        ActiveAlert alert = AlertOf(rule, node, state);
        alert.channel = rule.channels[*fired];
        alert.value = cs.value;
        alert.limit = cs.limit;
        alert.started = *cs.out_since;
        Fire(changes, rs, std::move(alert), t);
    } else if (rs.active && firing == rs.channels.end()) {
        // Resolves once no channel fires. It reports the channel that came back inside in this
        // sample, or the rule's first channel if none did.
        rs.active->channel = rule.channels[resolved.value_or(0)];
        Resolve(changes, state, rs, rs.channels[resolved.value_or(0)].value, t);
    } else if (rs.active) {
        // Still firing: on the channel that fired, or another one that fires too.
        auto k = static_cast<std::size_t>(
            std::find(rule.channels.begin(), rule.channels.end(), *rs.active->channel) -
            rule.channels.begin());
        // If the alert's own channel has stopped firing while another still fires, the alert moves
        // to the earliest listed channel that fires, along with its limit.
        if (!rs.channels[k].firing) {
            k = static_cast<std::size_t>(firing - rs.channels.begin());
            rs.active->channel = rule.channels[k];
            rs.active->limit = rs.channels[k].limit;
        }
        rs.active->value = rs.channels[k].value;
    }
}

AlertEngine::Changes AlertEngine::Sample(const std::string& node, const ReadingsSample& sample) {
    NodeState& state = NodeOf(node);
    state.found = true;
    // The previous sign of life is read before it moves, so a silent alert resolves with the
    // length of the silence. Last sign at 100 s and a sample at 160 s gives 60.
    const TimePoint silent_since = state.last_sign;
    state.last_sign = std::max(state.last_sign, sample.time);
    Changes changes;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const AlertRule& rule = rules_[i];
        RuleState& rs = state.rules[i];
        if (!Applies(rule, state)) {
            continue;
        }
        if (rule.kind == AlertKind::Silent) {
            if (rs.active) {
                Resolve(changes, state, rs, Seconds(sample.time - silent_since).count(),
                        sample.time);
            }
        } else if (rule.kind != AlertKind::Firmware) {
            // Firmware rules are skipped here; only Identity checks them.
            SampleRule(changes, rule, node, state, rs, sample);
        }
    }
    return changes;
}

AlertEngine::Changes AlertEngine::Lost(const std::string& node, TimePoint time) {
    NodeState& state = NodeOf(node);
    // Silence is counted from the loss at the latest. Channels that are not firing forget
    // out_since, so a hold starts again after the node returns instead of spanning the outage.
    // Active alerts stay as they are, and no change is reported.
    state.last_sign = std::max(state.last_sign, time);
    for (RuleState& rs : state.rules) {
        for (ChannelState& cs : rs.channels) {
            if (!cs.firing) {
                cs.out_since.reset();
            }
        }
    }
    return {};
}

AlertEngine::Changes AlertEngine::Tick(TimePoint now) {
    Changes changes;
    for (auto& [node, state] : nodes_) {
        // Nodes never seen by Identity or Sample have no silence clock, so they cannot go silent.
        if (!state.found) {
            continue;
        }
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            const AlertRule& rule = rules_[i];
            RuleState& rs = state.rules[i];
            if (rule.kind != AlertKind::Silent || rs.active || !Applies(rule, state) ||
                now - state.last_sign < rule.hold) {
                continue;
            }
            ActiveAlert alert = AlertOf(rule, node, state);
            alert.value = Seconds(now - state.last_sign).count();
            alert.limit = Seconds(rule.hold).count();
            alert.started = state.last_sign;
            Fire(changes, rs, std::move(alert), now);
        }
    }
    return changes;
}

std::vector<ActiveAlert> AlertEngine::Active() const {
    std::vector<ActiveAlert> active;
    for (const auto& [node, state] : nodes_) {
        for (const RuleState& rs : state.rules) {
            if (rs.active) {
                active.push_back(*rs.active);
                // Copies are refreshed with the node's current serial and label, which may have
                // changed since the alert fired.
                active.back().serial = state.serial;
                active.back().label = state.label;
            }
        }
    }
    return active;
}

std::vector<ActiveAlert> AlertEngine::Active(const std::string& node) const {
    std::vector<ActiveAlert> active = Active();
    // Matches the engine's node key, not the serial.
    std::erase_if(active, [&node](const ActiveAlert& a) { return a.node != node; });
    return active;
}

}  // namespace kelt
