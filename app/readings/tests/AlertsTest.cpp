// The alert engine over scripted nodes (hold times at their edges, flapping, gaps, hysteresis,
// silence, several rules and nodes), the rule file's reader with its messages, and the default
// rules built into the program against packaging/alerts.json.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "readings/Alerts.h"

namespace kelt {
namespace {

using Clock = ReadingsSample::Clock;
// A fixed base instant: At adds seconds to it and Describe prints changes as seconds since it, so
// the expectations read as plain numbers.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// Fractional seconds are allowed: At(29.999) is kT0 plus 29.999 s, cast to the clock's own tick.
Clock::time_point At(double seconds) {
    return kT0 +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One call into the engine: a sample (channels not named are gaps), a tick, a loss, or the
// node's identity.
struct Step {
    // What chooses the engine call Play makes; t is seconds from kT0.
    enum class What { Sample, Tick, Lost, Found };
    What what = What::Sample;
    double t = 0;
    // Readings by column name; any channel left out is a gap in the sample.
    std::map<std::string, float> values;
    // Node, firmware and serial are all used by Found; samples and losses use only the node.
    std::string node = "n1";
    std::string firmware = "2.3.7";
    std::string serial = "400217";
};

// Initializes in member order, so firmware and serial keep their defaults.
Step S(double t, std::map<std::string, float> values, std::string node = "n1") {
    return {Step::What::Sample, t, std::move(values), std::move(node)};
}
// A tick carries no node; the silence cases fire on ticks.
Step Tick(double t) {
    return {Step::What::Tick, t, {}};
}
// In the cases below a loss drops a hold under way and starts the silence count.
Step Lost(double t, std::string node = "n1") {
    return {Step::What::Lost, t, {}, std::move(node)};
}
// Takes the serial before the firmware, but Step lists firmware first, so the braces below pass
// them in member order.
Step Found(double t, std::string node = "n1", std::string serial = "400217",
           std::string firmware = "2.3.7") {
    return {Step::What::Found, t, {}, std::move(node), std::move(firmware), std::move(serial)};
}
constexpr float kGap = ReadingsSample::kGap;

// Every channel starts as a gap and each named one is set by matching its column name through
// InfoOf; a misspelt name fails the test instead of silently staying a gap.
ReadingsSample SampleOf(const Step& step) {
    ReadingsSample sample;
    sample.time = At(step.t);
    sample.values.fill(kGap);
    for (const auto& [name, value] : step.values) {
        bool known = false;
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            if (InfoOf(static_cast<Channel>(i)).name == name) {
                sample.values[i] = value;
                known = true;
            }
        }
        EXPECT_TRUE(known) << name;
    }
    return sample;
}

// "30 firing circuit-hot n1 71.0 °C": the time in seconds from the start, the change, the rule,
// the node and the value.
std::string Describe(const AlertChange& change) {
    // The seconds use the stream's default format, so 30 prints as 30 and 30.001 as 30.001.
    std::ostringstream text;
    text << std::chrono::duration<double>(change.time - kT0).count() << ' ' << NameOf(change.state)
         << ' ' << change.alert.rule << ' ' << change.alert.node;
    // The value part is added only when the alert gives one.
    const std::string value = change.alert.ValueText();
    if (!value.empty()) {
        text << ' ' << value;
    }
    return text.str();
}

// Feeds the steps in order and flattens the changes each call returns into one list, keeping their
// order; Found always passes the label Greenhouse 1.
std::vector<std::string> Play(AlertEngine& engine, const std::vector<Step>& steps) {
    std::vector<std::string> seen;
    for (const Step& step : steps) {
        AlertEngine::Changes changes;
        switch (step.what) {
            case Step::What::Sample:
                changes = engine.Sample(step.node, SampleOf(step));
                break;
            case Step::What::Tick:
                changes = engine.Tick(At(step.t));
                break;
            case Step::What::Lost:
                changes = engine.Lost(step.node, At(step.t));
                break;
            case Step::What::Found:
                changes = engine.Identity(step.node, step.serial, "Greenhouse 1", step.firmware,
                                          At(step.t));
                break;
        }
        for (const AlertChange& c : changes) {
            seen.push_back(Describe(c));
        }
    }
    return seen;
}

// Fires when the circuit temperature stays above 70 for 30 s.
const char* const kHot = R"({"rules": [{"id": "hot", "kind": "above",
    "channel": "circuit_temperature", "limit": 70, "hold": 30}]})";
// Hold 0 fires on the first sample above 70; clear 65 sets where a firing rule resolves.
const char* const kHotClear = R"({"rules": [{"id": "hot", "kind": "above",
    "channel": "circuit_temperature", "limit": 70, "clear": 65, "hold": 0}]})";
// One rule over four fans, applied only while the fan drive is above 0.
const char* const kFans = R"({"rules": [{"id": "fan", "kind": "below",
    "channel": ["fan1_speed", "fan2_speed", "fan3_speed", "fan4_speed"], "limit": 200,
    "while": {"channel": "fan_drive", "above": 0}, "hold": 10}]})";
// Fires when the mains voltage stays outside 207 to 253 for 5 s.
const char* const kMains = R"({"rules": [{"id": "mains", "kind": "outside",
    "channel": "mains_voltage", "min": 207, "max": 253, "hold": 5}]})";
// No channel: the rule watches the time since the node last sampled.
const char* const kSilent = R"({"rules": [{"id": "silent", "kind": "silent", "hold": 60}]})";
// Three rules of the kinds above in one file, for the independence case.
const char* const kTwo = R"({"rules": [
    {"id": "hot", "kind": "above", "channel": "circuit_temperature", "limit": 70, "hold": 30},
    {"id": "mains", "kind": "outside", "channel": "mains_voltage", "min": 207, "max": 253,
     "hold": 5},
    {"id": "silent", "kind": "silent", "hold": 60}]})";
// Only serial 400217 is checked, against either listed version.
const char* const kFirmware = R"({"rules": [{"id": "fw", "kind": "firmware",
    "expect": ["2.4.0", "2.4.1"], "nodes": ["400217"]}]})";
// Limited to serial 400218; with no hold key it fires on the first sample above, as the last case
// shows.
const char* const kOnly = R"({"rules": [{"id": "hot", "kind": "above",
    "channel": "circuit_temperature", "limit": 70, "nodes": ["400218"]}]})";

// A named script of steps and the exact change lines it must produce, no more and no fewer.
struct EngineCase {
    const char* name;
    const char* rules;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

// gtest prints a failing parameter with this; the name alone keeps the output short.
void PrintTo(const EngineCase& c, std::ostream* out) {
    *out << c.name;
}

class app_readings_AlertEngine : public ::testing::TestWithParam<EngineCase> {};

// A new engine per case, so no state carries over between scripts.
TEST_P(app_readings_AlertEngine, Changes) {
    const EngineCase& c = GetParam();
    AlertEngine engine(ParseAlertRules(c.rules));
    EXPECT_EQ(Play(engine, c.steps), c.expected);
}

const char* const kC = "circuit_temperature";

// HoldJustUnder: 29.999 s out is short of the hold, and 69 at 31 ends the count. HoldJustOver:
// 30.001 is the first sample past the hold, so it fires there with that sample's value.
// OutsideARange: 230 at 4 ends the count begun at 0; the count from 206 at 5 reaches 5 s at 10,
// where 254 fires, and 253 at 12 is inside again.
INSTANTIATE_TEST_SUITE_P(
    Table, app_readings_AlertEngine,
    ::testing::Values(
        EngineCase{"HoldJustUnder",
                   kHot,
                   {S(0, {{kC, 71}}), S(29.999, {{kC, 71}}), S(31, {{kC, 69}})},
                   {}},
        EngineCase{"HoldExactly",
                   kHot,
                   {S(0, {{kC, 71}}), S(29, {{kC, 72}}), S(30, {{kC, 72.5F}})},
                   {"30 firing hot n1 72.5 °C"}},
        EngineCase{"HoldJustOver",
                   kHot,
                   {S(0, {{kC, 71}}), S(30.001, {{kC, 71}}), S(40, {{kC, 71}})},
                   {"30.001 firing hot n1 71.0 °C"}},
        // At the limit itself the reading is not above it: the count starts at 1 s.
        EngineCase{"AtTheLimitIsInside",
                   kHot,
                   {S(0, {{kC, 70}}), S(1, {{kC, 70.1F}}), S(30, {{kC, 71}}), S(31, {{kC, 71}})},
                   {"31 firing hot n1 71.0 °C"}},
        // Out for 20 s, in for a moment, out for 20 s, ...: never 30 s on end.
        EngineCase{"FlappingFasterThanTheHold",
                   kHot,
                   {S(0, {{kC, 75}}), S(20, {{kC, 75}}), S(21, {{kC, 69}}), S(22, {{kC, 75}}),
                    S(42, {{kC, 75}}), S(43, {{kC, 60}}), S(44, {{kC, 75}}), S(73, {{kC, 75}}),
                    S(74, {{kC, 70}})},
                   {}},
        EngineCase{"ResolvesBackInside",
                   kHot,
                   {S(0, {{kC, 75}}), S(30, {{kC, 76}}), S(31, {{kC, 74}}), S(40, {{kC, 69.5F}}),
                    S(41, {{kC, 75}})},
                   {"30 firing hot n1 76.0 °C", "40 resolved hot n1 69.5 °C"}},
        // A gap neither fires (at the hold time) nor breaks the count; nor resolves.
        EngineCase{"GapsHoldTheState",
                   kHot,
                   {S(0, {{kC, 75}}), S(30, {{kC, kGap}}), S(31, {}), S(32, {{kC, 75}}),
                    S(40, {{kC, kGap}}), S(41, {{kC, 60}})},
                   {"32 firing hot n1 75.0 °C", "41 resolved hot n1 60.0 °C"}},
        // With "clear" 65 a firing rule holds between 65 and 70 and resolves at 65.
        EngineCase{"Hysteresis",
                   kHotClear,
                   {S(0, {{kC, 71}}), S(1, {{kC, 68}}), S(2, {{kC, 71}}), S(3, {{kC, 65}}),
                    S(4, {{kC, 68}})},
                   {"0 firing hot n1 71.0 °C", "3 resolved hot n1 65.0 °C"}},
        // Any fan below 200 rpm while the drive is above 0; fan 4 absent (a gap) throughout.
        EngineCase{
            "FanStalledWhileDriven",
            kFans,
            {S(0, {{"fan1_speed", 0}, {"fan2_speed", 0}, {"fan3_speed", 0}, {"fan_drive", 0}}),
             S(20, {{"fan1_speed", 0}, {"fan2_speed", 0}, {"fan3_speed", 0}, {"fan_drive", 0}}),
             S(21, {{"fan1_speed", 1200},
                    {"fan2_speed", 150},
                    {"fan3_speed", 1260},
                    {"fan_drive", 50}}),
             S(31, {{"fan1_speed", 1200},
                    {"fan2_speed", 120},
                    {"fan3_speed", 1260},
                    {"fan_drive", 50}}),
             // fan 2's sensor faulty: still firing; the drive a gap: still firing
             S(32, {{"fan1_speed", 1200}, {"fan3_speed", 1260}, {"fan_drive", 50}}),
             S(33, {{"fan1_speed", 1200}, {"fan2_speed", 900}, {"fan3_speed", 1260}}),
             S(34, {{"fan1_speed", 1200},
                    {"fan2_speed", 900},
                    {"fan3_speed", 1260},
                    {"fan_drive", 50}})},
            {"31 firing fan n1 120 rpm", "34 resolved fan n1 900 rpm"}},
        // The drive going to 0 ends it: the fans are still by command.
        EngineCase{"FanRuleEndsWithTheDrive",
                   kFans,
                   {S(0, {{"fan1_speed", 100}, {"fan_drive", 30}}),
                    S(10, {{"fan1_speed", 90}, {"fan_drive", 30}}),
                    S(11, {{"fan1_speed", 0}, {"fan_drive", 0}})},
                   {"10 firing fan n1 90 rpm", "11 resolved fan n1 0 rpm"}},
        // One fan after the other: the alert stays one, until the last fan is back.
        EngineCase{"FansOneAfterTheOther",
                   kFans,
                   {S(0, {{"fan1_speed", 0}, {"fan2_speed", 900}, {"fan_drive", 30}}),
                    S(10, {{"fan1_speed", 0}, {"fan2_speed", 0}, {"fan_drive", 30}}),
                    S(20, {{"fan1_speed", 900}, {"fan2_speed", 0}, {"fan_drive", 30}}),
                    S(21, {{"fan1_speed", 900}, {"fan2_speed", 950}, {"fan_drive", 30}})},
                   {"10 firing fan n1 0 rpm", "21 resolved fan n1 950 rpm"}},
        // Back inside before the hold ends the count; either side of the range fires.
        EngineCase{"OutsideARange",
                   kMains,
                   {S(0, {{"mains_voltage", 205}}), S(4, {{"mains_voltage", 230}}),
                    S(5, {{"mains_voltage", 206}}), S(10, {{"mains_voltage", 254}}),
                    S(11, {{"mains_voltage", 260}}), S(12, {{"mains_voltage", 253}})},
                   {"10 firing mains n1 254.0 V", "12 resolved mains n1 253.0 V"}},
        // Silent: from the last sample, on ticks; resolved by the next sample.
        EngineCase{"Silence",
                   kSilent,
                   {Found(0), S(1, {}), S(10, {}), Tick(69.9), Tick(70), Tick(75), S(80, {}),
                    Tick(139.9), Tick(140)},
                   {"70 firing silent n1 60 s", "80 resolved silent n1 70 s",
                    "140 firing silent n1 60 s"}},
        // Unplugged at 20: the silence counts from the unplug, not from the last sample.
        EngineCase{
            "SilenceFromTheUnplug",
            kSilent,
            {Found(0), S(10, {}), Lost(20), Tick(79), Tick(80), Found(85), Tick(86), S(90, {})},
            {"80 firing silent n1 60 s", "90 resolved silent n1 70 s"}},
        // A node never found is not followed; one found but never sampled counts from then.
        EngineCase{"SilenceOfNodesFound",
                   kSilent,
                   {Lost(0, "n2"), Found(5), Tick(64.9), Tick(65)},
                   {"65 firing silent n1 60 s"}},
        // A loss drops a count under way; a firing rule stays firing across it.
        EngineCase{
            "LossDropsTheCount",
            kHot,
            {S(0, {{kC, 75}}), S(20, {{kC, 75}}), Lost(25), S(40, {{kC, 75}}), S(69, {{kC, 75}}),
             S(70, {{kC, 75}}), Lost(75), S(90, {{kC, 75}}), S(91, {{kC, 50}})},
            {"70 firing hot n1 75.0 °C", "91 resolved hot n1 50.0 °C"}},
        // Rules and nodes are independent of each other.
        EngineCase{
            "SeveralRulesAndNodes",
            kTwo,
            {Found(0), Found(0, "n2", "400218"), S(0, {{kC, 75}, {"mains_voltage", 200}}),
             S(0, {{kC, 60}, {"mains_voltage", 230}}, "n2"),
             S(5, {{kC, 75}, {"mains_voltage", 230}}),
             S(6, {{kC, 75}, {"mains_voltage", 200}}, "n2"),
             S(11, {{kC, 75}, {"mains_voltage", 201}}, "n2"),
             S(30, {{kC, 75}, {"mains_voltage", 200}}), S(31, {{kC, 60}, {"mains_voltage", 200}}),
             Tick(71), Tick(91)},
            {"11 firing mains n2 201.0 V", "30 firing hot n1 75.0 °C", "31 resolved hot n1 60.0 °C",
             "71 firing silent n2 60 s", "91 firing silent n1 60 s"}},
        EngineCase{"FirmwareOtherThanExpected",
                   kFirmware,
                   {Found(0, "n1", "400217", "2.3.7"), Found(1, "n2", "400218", "2.3.7"),
                    Found(5, "n1", "400217", "2.3.8"), Found(9, "n1", "400217", "2.4.1")},
                   {"0 firing fw n1 2.3.7", "9 resolved fw n1 2.4.1"}},
        EngineCase{"NodesOfTheRuleOnly",
                   kOnly,
                   {Found(0), Found(0, "n2", "400218"), S(1, {{kC, 75}}), S(1, {{kC, 75}}, "n2")},
                   {"1 firing hot n2 75.0 °C"}}),
    [](const ::testing::TestParamInfo<EngineCase>& param) {
        // Each case's name becomes its test name, so the names must be unique and made of letters,
        // digits or underscores.
        return std::string(param.param.name);
    });

// The alerts firing now, per node, with what a dashboard shows of them.
TEST(app_readings_Alerts, ActiveAlertsPerNode) {
    // Each node's steps are in time order, though n2's start at 0 after n1 reached 30. n1 fires at
    // 30; n2 fires at 5, and 198 at 6 updates the firing alert's value.
    AlertEngine engine(ParseAlertRules(kTwo));
    (void)Play(engine, {Found(0), Found(0, "n2", "400218"), S(0, {{kC, 75}}), S(30, {{kC, 71.5F}}),
                        S(0, {{"mains_voltage", 200}}, "n2"), S(5, {{"mains_voltage", 199}}, "n2"),
                        S(6, {{"mains_voltage", 198}}, "n2")});
    const auto n1 = engine.Active("n1");
    ASSERT_EQ(n1.size(), 1u);
    EXPECT_EQ(n1[0].rule, "hot");
    EXPECT_EQ(n1[0].serial, "400217");
    EXPECT_EQ(n1[0].label, "Greenhouse 1");
    EXPECT_EQ(n1[0].ValueText(), "71.5 °C");
    EXPECT_EQ(n1[0].LimitText(), "70 °C");
    // since is when it fired, started when the reading first went out.
    EXPECT_EQ(n1[0].since, At(30));
    EXPECT_EQ(n1[0].started, At(0));
    const auto n2 = engine.Active("n2");
    ASSERT_EQ(n2.size(), 1u);
    EXPECT_EQ(n2[0].rule, "mains");
    EXPECT_EQ(n2[0].ValueText(), "198.0 V") << "the newest reading while it fires";
    // The limit shown is the side crossed: below the range, the minimum 207.
    EXPECT_EQ(n2[0].LimitText(), "207 V");
    // Without a node, the active alerts of every node.
    EXPECT_EQ(engine.Active().size(), 2u);
    // A new label shows at once.
    (void)engine.Identity("n1", "400217", "Greenhouse 9", "2.3.7", At(31));
    EXPECT_EQ(engine.Active("n1").at(0).label, "Greenhouse 9");
}

// The detail has sorted keys and, since the file gives no text, the text generated from the rule.
TEST(app_readings_Alerts, EventDetail) {
    AlertEngine engine(ParseAlertRules(kHot));
    const auto fired = Play(engine, {S(0, {{kC, 75}}), S(30, {{kC, 71.5F}})});
    ASSERT_EQ(fired.size(), 1u);
    // A default AlertChange with only the alert set, so only the alert's fields reach the detail.
    AlertChange change;
    change.alert = engine.Active().at(0);
    EXPECT_EQ(DetailJsonOf(change),
              R"({"channel":"circuit_temperature","limit":70.0,"rule":"hot","severity":"warning",)"
              R"("text":"circuit_temperature above 70 °C for 30 s","value":71.5})");
    AlertEngine firmware(ParseAlertRules(kFirmware));
    // The first Identity of a node on 2.3.7 returns the firing change; its alert is taken.
    change.alert = firmware.Identity("n1", "400217", "", "2.3.7", kT0).at(0).alert;
    EXPECT_EQ(DetailJsonOf(change),
              R"({"limit":"2.4.0 or 2.4.1","rule":"fw","severity":"warning",)"
              R"("text":"Firmware other than 2.4.0 or 2.4.1","value":"2.3.7"})");
}

// A rule file and the message it is refused with.
struct BadFile {
    // text is a rule file; message is the exact AlertRuleError text, or its start when it ends in
    // "...".
    const char* text;
    const char* message;
};

class app_readings_AlertRuleFile : public ::testing::TestWithParam<BadFile> {};

void PrintTo(const BadFile& file, std::ostream* out) {
    *out << file.text;
}

// A message ending in "..." is the start of the message.
TEST_P(app_readings_AlertRuleFile, Refused) {
    // Parsing must throw AlertRuleError. For a start, the three dots are cut and the message is
    // cut to the same length, so the JSON library's wording after it is not compared.
    try {
        (void)ParseAlertRules(GetParam().text);
        // Reached only when the file was accepted.
        ADD_FAILURE() << "taken: " << GetParam().text;
    } catch (const AlertRuleError& e) {
        std::string expected = GetParam().message;
        std::string message = e.what();
        if (expected.ends_with("...")) {
            expected.resize(expected.size() - 3);
            // std::min leaves a shorter message as it is, so it fails the comparison rather than
            // being padded.
            message.resize(std::min(message.size(), expected.size()));
        }
        EXPECT_EQ(message, expected) << e.what();
    }
}

// Each entry shows one refusal: a misspelt key, a wrong type, a missing key, a duplicate id or a
// reversed range. Rules are numbered from 1 and named by id once it is read.
INSTANTIATE_TEST_SUITE_P(
    Table, app_readings_AlertRuleFile,
    ::testing::Values(
        BadFile{"", "the file is empty: a rule file holds {\"rules\": [...]}"},
        // The rest of the message is the JSON library's.
        BadFile{"{\"rules\": [}\n", "not JSON: line 1, column 12: syntax error..."},
        BadFile{"[]", "not a rule file: an object with \"rules\" expected"},
        BadFile{R"({"rule": []})", "\"rule\" is not a key of a rule file (version, rules)"},
        BadFile{R"({"version": 1})", "\"rules\" must be a list of rules"},
        BadFile{R"({"version": 2, "rules": []})",
                "version 2 is of a later Kelt (this one reads version 1)"},
        BadFile{R"({"version": "1", "rules": []})", "\"version\" must be a whole number from 1"},
        BadFile{R"({"rules": [7]})", "rule 1: not an object"},
        BadFile{R"({"rules": [{"kind": "silent"}]})", "rule 1: \"id\" is missing"},
        BadFile{R"({"rules": [{"id": "a b", "kind": "silent"}]})",
                "rule 1 (a b): \"id\" must be letters, digits, \"-\", \"_\" or \".\""},
        BadFile{R"({"rules": [{"id": "s", "kind": "silent"}, {"id": "s", "kind": "silent"}]})",
                "rule 2 (s): the id is used by an earlier rule too"},
        BadFile{R"({"rules": [{"id": "x", "kind": "abve"}]})",
                "rule 1 (x): unknown kind \"abve\" (above, below, outside, silent or firmware)"},
        BadFile{R"({"rules": [{"id": "x", "kind": "above", "channel": "circuit_temperature",
                 "limit": 70, "hodl": 30}]})",
                "rule 1 (x): \"hodl\" is not a key of above rules"},
        BadFile{R"({"rules": [{"id": "x", "kind": "silent", "limit": 70}]})",
                "rule 1 (x): \"limit\" is not a key of silent rules"},
        BadFile{R"({"rules": [{"id": "x", "kind": "above", "limit": 70}]})",
                "rule 1 (x): \"channel\" must be a channel's name or a list of them"},
        BadFile{R"({"rules": [{"id": "x", "kind": "below", "channel": ["fan1_speed",
                 "fan5_speed"], "limit": 200}]})",
                "rule 1 (x): unknown channel \"fan5_speed\""},
        BadFile{R"({"rules": [{"id": "x", "kind": "above", "channel": "circuit_temperature"}]})",
                "rule 1 (x): \"limit\" is missing"},
        BadFile{R"({"rules": [{"id": "x", "kind": "above", "channel": "circuit_temperature",
                 "limit": "70"}]})",
                "rule 1 (x): \"limit\" must be a number"},
        BadFile{R"({"rules": [{"id": "x", "kind": "above", "channel": "circuit_temperature",
                 "limit": 70, "clear": 75}]})",
                "rule 1 (x): \"clear\" must be at or below the limit 70"},
        BadFile{R"({"rules": [{"id": "x", "kind": "outside", "channel": "mains_voltage",
                 "min": 253, "max": 207}]})",
                "rule 1 (x): \"min\" must be below \"max\""},
        BadFile{R"({"rules": [{"id": "x", "kind": "outside", "channel": "mains_voltage",
                 "min": 207, "max": 253, "clear": 210}]})",
                "rule 1 (x): \"clear\" of an outside rule must be [low, high]"},
        BadFile{R"({"rules": [{"id": "x", "kind": "silent", "hold": -1}]})",
                "rule 1 (x): \"hold\" must be seconds from 0 to 31536000"},
        BadFile{R"({"rules": [{"id": "x", "kind": "silent", "severity": "fatal"}]})",
                "rule 1 (x): unknown severity \"fatal\" (warning or critical)"},
        BadFile{R"({"rules": [{"id": "x", "kind": "silent", "nodes": [400217]}]})",
                "rule 1 (x): \"nodes\" must be a list of serials"},
        BadFile{R"({"rules": [{"id": "x", "kind": "below", "channel": "fan1_speed",
                 "limit": 200, "while": {"channel": "fan_drive"}}]})",
                "rule 1 (x): \"while\" needs \"above\" or \"below\""},
        BadFile{R"({"rules": [{"id": "x", "kind": "below", "channel": "fan1_speed",
                 "limit": 200, "while": {"channel": "fan_drive", "over": 0}}]})",
                "rule 1 (x): \"over\" is not a key of \"while\" (channel, above, below)"},
        BadFile{R"({"rules": [{"id": "x", "kind": "firmware"}]})",
                "rule 1 (x): \"expect\" must be a list of firmware versions"},
        BadFile{R"({"rules": [{"id": "x", "kind": "silent", "text": ""}]})",
                "rule 1 (x): \"text\" is empty"}));

// Every key a rule can have; the below rule is compared whole, so a key read into the wrong field
// fails it. Hold 2.5 becomes 2500 ms, clear 300 lands in clear_low, an outside rule's clear list
// fills clear_low and clear_high, expect may be one string, and rules without text get one
// generated.
TEST(app_readings_Alerts, RuleFileWithEveryKey) {
    const auto rules = ParseAlertRules(R"({"version": 1, "rules": [
        {"id": "fan", "text": "Fan slow", "kind": "below", "channel": ["fan1_speed", "fan2_speed"],
         "limit": 200, "clear": 300, "while": {"channel": "fan_drive", "above": 0, "below": 90},
         "hold": 2.5, "severity": "critical", "nodes": ["400217", "400218"]},
        {"id": "mains", "kind": "outside", "channel": "mains_voltage", "min": 207, "max": 253,
         "clear": [210, 250]},
        {"id": "fw", "kind": "firmware", "expect": "2.4.0"}]})");
    ASSERT_EQ(rules.size(), 3u);
    AlertRule fan;
    fan.id = "fan";
    fan.text = "Fan slow";
    fan.kind = AlertKind::Below;
    fan.channels = {Channel::Fan1, Channel::Fan2};
    fan.low = 200;
    fan.clear_low = 300;
    fan.condition = AlertCondition{Channel::FanDrive, 0.0, 90.0};
    fan.hold = std::chrono::milliseconds(2500);
    fan.severity = AlertSeverity::Critical;
    fan.nodes = {"400217", "400218"};
    EXPECT_EQ(rules[0], fan);
    EXPECT_EQ(rules[1].text, "mains_voltage outside 207 to 253 V");
    EXPECT_EQ(rules[1].clear_low, 210);
    EXPECT_EQ(rules[1].clear_high, 250);
    EXPECT_EQ(rules[2].firmware, std::vector<std::string>{"2.4.0"});
    EXPECT_EQ(rules[2].text, "Firmware other than 2.4.0");
}

// The message is the path followed by ": cannot be read".
TEST(app_readings_Alerts, FileThatCannotBeRead) {
    try {
        (void)LoadAlertRules("/nonexistent/alerts.json");
        ADD_FAILURE();
    } catch (const AlertRuleError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/alerts.json: cannot be read");
    }
}

// The README's example rule file is one.
TEST(app_readings_Alerts, TheReadmesRuleFileReads) {
    // KELT_README is a path the build defines; the file is read whole, unchanged.
    std::ifstream in(KELT_README, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // The first json block after the Alerts heading; 8 is the length of the opening fence
    // "```json\n", skipped by substr.
    const auto section = readme.find("\n### Alerts\n");
    ASSERT_NE(section, std::string::npos);
    const auto start = readme.find("```json\n", section);
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("\n```\n", start);
    ASSERT_NE(end, std::string::npos);
    std::vector<AlertRule> rules;
    ASSERT_NO_THROW(rules = ParseAlertRules(readme.substr(start + 8, end - start - 8)));
    // The README's example holds five rules.
    EXPECT_EQ(rules.size(), 5u);
}

// The rules built into the program are those the package installs.
TEST(app_readings_Alerts, DefaultRulesAreThePackagedFile) {
    // KELT_DEFAULT_ALERTS_FILE is the packaged rule file's path, defined by the build.
    std::ifstream in(KELT_DEFAULT_ALERTS_FILE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that fails to open reads as empty; this stops the comparisons below from running
    // against nothing.
    ASSERT_FALSE(text.str().empty());
    // The same text byte for byte, and the same rules once parsed.
    EXPECT_EQ(DefaultAlertRulesText(), text.str());
    EXPECT_EQ(DefaultAlertRules(), LoadAlertRules(KELT_DEFAULT_ALERTS_FILE));
    std::vector<std::string> ids;
    for (const AlertRule& rule : DefaultAlertRules()) {
        ids.push_back(rule.id);
    }
    // The ids in the file's order.
    EXPECT_EQ(ids, (std::vector<std::string>{"circuit-hot", "fan-stalled", "mains-range",
                                             "node-silent"}));
}

}  // namespace
}  // namespace kelt
