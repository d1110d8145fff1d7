// Tests of the simulated node's answers: identity, the controller's items, clock, readings,
// front panel and firmware upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "node_model.h"

namespace nodesim {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeTime {
    // Starts at an arbitrary 1000 hours; tests move it by adding to now. Source captures this, so
    // the FakeTime must outlive any node given its source, as the locals declared before each node
    // do.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    NodeModel::TimeSource Source() {
        return [this] { return now; };
    }
};

// A reply of command echo, status 0 and the text's characters, optionally ending in a zero byte.
// The node ends the firmware revision and the serial number with a zero, but not the model name or
// the hardware revision.
Bytes Text(std::uint8_t cmd, const std::string& text, bool zero_end) {
    Bytes b{cmd, 0};
    for (char ch : text) {
        b.push_back(static_cast<std::uint8_t>(ch));
    }
    if (zero_end) {
        b.push_back(0);
    }
    return b;
}

NodeConfig Config(Model model, bool older = false) {
    NodeConfig c;
    c.model = model;
    c.older = older;
    return c;
}

struct AnswerCase {
    const char* name;
    NodeConfig config;
    Bytes request;
    Bytes reply;
};

// Each reply is the command echo, then a status; a refusal carries nothing else. Statuses seen: 2
// unknown command, 3 unknown selector, 5 too much data, 6 missing data. The build 0xC1 0x4E is
// 20161, little-endian. The identifier's last byte is the device number, 0x2A here. The older
// controller refuses build, serial and hardware with 2, and model number with 5.
TEST(nodesim_Node, AnswersIdentityCommandsByteForByte) {
    const NodeConfig ctl = Config(Model::Controller);
    const NodeConfig dim = Config(Model::Dimmer);
    const NodeConfig old = Config(Model::Controller, true);
    NodeConfig numbered = ctl;
    numbered.device_number = 0x2A;
    const std::string name = "TOR4 Environmental Lamp Controller";
    const std::vector<AnswerCase> cases{
        {"model name", ctl, {0x00, 0x00}, Text(0x00, name, false)},
        {"model number", ctl, {0x00, 0x01}, {0x00, 0x00, 0x05, 0x00}},
        {"model without selector", ctl, {0x00}, {0x00, 6}},
        {"model unknown selector", ctl, {0x00, 0x02}, {0x00, 3}},
        {"model two selectors", ctl, {0x00, 0x00, 0x00}, {0x00, 5}},
        {"hardware revision", ctl, {0x01}, Text(0x01, "C2", false)},
        {"hardware revision with data", ctl, {0x01, 0x01}, {0x01, 5}},
        {"firmware revision", ctl, {0x02, 0x01}, Text(0x02, "2.3.7", true)},
        {"firmware revision without selector", ctl, {0x02}, {0x02, 6}},
        {"firmware revision other selector", ctl, {0x02, 0x00}, {0x02, 3}},
        {"serial number", ctl, {0x03, 0x01}, Text(0x03, "400217", true)},
        {"unique identifier", ctl, {0x04}, {0x04, 0, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x01}},
        {"unique identifier of device 42", numbered, {0x04}, {0x04, 0, 0x54, 0x4C, 0, 0, 0, 0x2A}},
        {"build", ctl, {0x4F}, {0x4F, 0, 0xC1, 0x4E, 0x00, 0x00}},
        {"unknown command", ctl, {0x99}, {0x99, 2}},
        {"unknown low command", ctl, {0x05}, {0x05, 2}},
        {"dimmer model name", dim, {0x00, 0x00}, Text(0x00, "DIM6 Six Channel Dimmer", false)},
        {"dimmer model number", dim, {0x00, 0x01}, {0x00, 0x00, 0x03, 0x00}},
        {"dimmer identifier", dim, {0x04}, {0x04, 0, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x01}},
        {"dimmer has no item read", dim, {0x58, 0x01}, {0x58, 2}},
        {"dimmer has no front panel", dim, {0x51, 0x00}, {0x51, 2}},
        {"dimmer has no reset", dim, {0xFD}, {0xFD, 2}},
        {"older build", old, {0x4F}, {0x4F, 2}},
        {"older serial", old, {0x03, 0x01}, {0x03, 2}},
        {"older hardware", old, {0x01}, {0x01, 2}},
        {"older model number", old, {0x00, 0x01}, {0x00, 5}},
        {"older model name", old, {0x00, 0x00}, Text(0x00, name, false)},
        {"older firmware revision", old, {0x02, 0x01}, Text(0x02, "2.3.7", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        // A fresh FakeTime per case, so every node starts at the same moment.
        NodeModel node(c.config, time.Source());
        const auto reply = node.Respond(c.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.reply);
    }
}

TEST(nodesim_Node, EmptyRequestGetsNoReply) {
    NodeModel node(NodeConfig{});
    // An empty request gets no reply at all, not a status.
    EXPECT_FALSE(node.Respond(Bytes{}).has_value());
}

// Status 1 marks a value out of range. The clock write takes 7 data bytes: big-endian year (0x07E0
// is 2016), month, day, hour, minute, second. 2017 is not a leap year, so 29 February is refused,
// and 0x07CF (1999) is too early. A 33-byte label is one past the 32 accepted elsewhere. Module
// test slot 4 is refused, while slot 3 is accepted.
TEST(nodesim_Controller, RefusesMalformedItemCommands) {
    Bytes long_label{0x59, 0x02};
    long_label.resize(2 + 33, 'x');
    struct Case {
        const char* name;
        Bytes request;
        std::uint8_t status;
    };
    const std::vector<Case> cases{
        {"write without item", {0x59}, 6},
        {"write the status block", {0x59, 0x01}, 3},
        {"write unknown item", {0x59, 0x77}, 3},
        {"label too long", long_label, 5},
        {"clock too short", {0x59, 0x03, 0x07, 0xE0, 9, 15, 12, 34}, 6},
        {"clock too long", {0x59, 0x03, 0x07, 0xE0, 9, 15, 12, 34, 56, 0}, 5},
        {"clock 30 February", {0x59, 0x03, 0x07, 0xE0, 2, 30, 12, 0, 0}, 1},
        {"clock 29 February 2017", {0x59, 0x03, 0x07, 0xE1, 2, 29, 12, 0, 0}, 1},
        {"clock year 1999", {0x59, 0x03, 0x07, 0xCF, 9, 15, 12, 0, 0}, 1},
        {"clock month 13", {0x59, 0x03, 0x07, 0xE0, 13, 1, 12, 0, 0}, 1},
        {"clock day 0", {0x59, 0x03, 0x07, 0xE0, 9, 0, 12, 0, 0}, 1},
        {"clock hour 24", {0x59, 0x03, 0x07, 0xE0, 9, 15, 24, 0, 0}, 1},
        {"clock second 60", {0x59, 0x03, 0x07, 0xE0, 9, 15, 23, 59, 60}, 1},
        {"relay 2", {0x59, 0x04, 2}, 1},
        {"relay without value", {0x59, 0x04}, 6},
        {"relay two values", {0x59, 0x04, 1, 1}, 5},
        {"module test slot 4", {0x59, 0x0F, 4}, 1},
        {"drive two bytes", {0x59, 0x20, 1, 2}, 6},
        {"drive four bytes", {0x59, 0x20, 1, 2, 3, 4}, 5},
        {"read without item", {0x58}, 6},
        {"read two items", {0x58, 0x01, 0x02}, 5},
        {"read unknown item", {0x58, 0x77}, 3},
        {"panel without selector", {0x51}, 6},
        {"panel selector 1", {0x51, 0x01}, 3},
        {"panel two bytes", {0x51, 0x00, 0x00}, 5},
        {"reset with data", {0xFD, 0x00}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        NodeModel node(NodeConfig{}, time.Source());
        // Read before the request; the fake time is never advanced, so an unchanged clock must
        // give the same bytes afterwards.
        const Bytes clock_before = *node.Respond(Bytes{0x58, 0x03});
        const auto reply = node.Respond(c.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, (Bytes{c.request[0], c.status}));
        // A refused write changes nothing.
        EXPECT_EQ(node.label(), "Greenhouse 1");
        EXPECT_TRUE(node.relay_enabled());
        EXPECT_EQ(node.module_test(), 0);
        EXPECT_EQ(node.drive(), (std::array<std::uint8_t, 3>{64, 0, 0}));
        EXPECT_EQ(*node.Respond(Bytes{0x58, 0x03}), clock_before);
    }
}

// a is taken by value, so the caller's vector is not changed.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A read reply is echo, status 0, the item tag, then the value. A 32-character label is accepted,
// and an empty write clears the label, leaving only the tag. After reset, the drive is back to
// 64,0,0 and the module test to 0, while relay mode 0 and the label "Shed" remain.
TEST(nodesim_Controller, KeepsWrittenItemsAndReadsThemBack) {
    FakeTime time;
    NodeModel node(NodeConfig{}, time.Source());
    const std::string label32(32, 'L');
    const std::vector<std::pair<Bytes, Bytes>> steps{
        {{0x58, 0x02},
         Text(0x58,
              "\x02"
              "Greenhouse 1",
              false)},
        {Concat({0x59, 0x02}, Bytes(label32.begin(), label32.end())), {0x59, 0}},
        {{0x58, 0x02}, Text(0x58, "\x02" + label32, false)},
        {{0x59, 0x02}, {0x59, 0}},
        {{0x58, 0x02}, {0x58, 0, 0x02}},
        {{0x59, 0x02, 'S', 'h', 'e', 'd'}, {0x59, 0}},
        {{0x58, 0x02}, Text(0x58, "\x02Shed", false)},
        {{0x58, 0x04}, {0x58, 0, 0x04, 1}},
        {{0x59, 0x04, 0}, {0x59, 0}},
        {{0x58, 0x04}, {0x58, 0, 0x04, 0}},
        {{0x59, 0x0F, 3}, {0x59, 0}},
        {{0x58, 0x0F}, {0x58, 0, 0x0F, 3}},
        {{0x58, 0x20}, {0x58, 0, 0x20, 64, 0, 0}},
        {{0x59, 0x20, 200, 100, 50}, {0x59, 0}},
        {{0x58, 0x20}, {0x58, 0, 0x20, 200, 100, 50}},
        // A reset restores the drive and ends the module test; label and relay mode stay.
        {{0xFD}, {0xFD, 0}},
        {{0x58, 0x20}, {0x58, 0, 0x20, 64, 0, 0}},
        {{0x58, 0x0F}, {0x58, 0, 0x0F, 0}},
        {{0x58, 0x04}, {0x58, 0, 0x04, 0}},
        {{0x58, 0x02}, Text(0x58, "\x02Shed", false)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto reply = node.Respond(steps[i].first);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, steps[i].second);
    }
}

// The clock read reply with the year big-endian: 2016 becomes 0x07, 0xE0.
Bytes ClockReply(int year, int month, int day, int hour, int minute, int second) {
    return Bytes{0x58,
                 0,
                 0x03,
                 static_cast<std::uint8_t>(year >> 8),
                 static_cast<std::uint8_t>(year & 0xFF),
                 static_cast<std::uint8_t>(month),
                 static_cast<std::uint8_t>(day),
                 static_cast<std::uint8_t>(hour),
                 static_cast<std::uint8_t>(minute),
                 static_cast<std::uint8_t>(second)};
}

// The node reports the written time plus the fake time elapsed since the write: 12:34:56 plus 3605
// s (1 h 0 min 5 s) gives 13:35:01.
TEST(nodesim_Controller, ClockRunsFromWhatWasWritten) {
    FakeTime time;
    NodeModel node(NodeConfig{}, time.Source());
    EXPECT_EQ(*node.Respond(Bytes{0x59, 0x03, 0x07, 0xE0, 9, 15, 12, 34, 56}), (Bytes{0x59, 0}));
    EXPECT_EQ(*node.Respond(Bytes{0x58, 0x03}), ClockReply(2016, 9, 15, 12, 34, 56));
    time.now += 3605s;
    EXPECT_EQ(*node.Respond(Bytes{0x58, 0x03}), ClockReply(2016, 9, 15, 13, 35, 1));

    // The end of a year carries over, and 29 February exists in leap years.
    EXPECT_EQ(*node.Respond(Bytes{0x59, 0x03, 0x07, 0xE0, 12, 31, 23, 59, 59}), (Bytes{0x59, 0}));
    // Each write restarts the count, so only this 1 s is added: 23:59:59 on 31 December 2016
    // becomes 00:00:00 on 1 January 2017.
    time.now += 1s;
    EXPECT_EQ(*node.Respond(Bytes{0x58, 0x03}), ClockReply(2017, 1, 1, 0, 0, 0));
    EXPECT_EQ(*node.Respond(Bytes{0x59, 0x03, 0x07, 0xE0, 2, 28, 23, 59, 59}), (Bytes{0x59, 0}));
    // 2016 is a leap year, so 2 s after 23:59:59 on 28 February is 00:00:01 on 29 February.
    time.now += 2s;
    EXPECT_EQ(*node.Respond(Bytes{0x58, 0x03}), ClockReply(2016, 2, 29, 0, 0, 1));
}

TEST(nodesim_Controller, ClockStartsFromTheWallOrUnset) {
    FakeTime time;
    // The third argument gives the wall time the clock starts from.
    NodeModel set(NodeConfig{}, time.Source(), [] { return ClockTime{2026, 12, 13, 18, 45, 0}; });
    EXPECT_EQ(*set.Respond(Bytes{0x58, 0x03}), ClockReply(2026, 12, 13, 18, 45, 0));

    NodeConfig unset_config;
    unset_config.clock_unset = true;
    NodeModel unset(unset_config, time.Source());
    EXPECT_FALSE(unset.Clock().has_value());
    // With clock_unset, Clock() is empty and the read shows year 2000, month 0, day 0 with the
    // time counted from construction: 61 s reads as 00:01:01.
    EXPECT_EQ(*unset.Respond(Bytes{0x58, 0x03}), ClockReply(2000, 0, 0, 0, 0, 0));
    time.now += 61s;
    // Unset, it still counts the time since power-up.
    EXPECT_EQ(*unset.Respond(Bytes{0x58, 0x03}), ClockReply(2000, 0, 0, 0, 1, 1));
}

// The records of a status block by tag: scale and value.
struct Record {
    // The scale byte as carried in the record: 0xFF for readings in tenths, 0x00 for whole
    // numbers, 0x80 for a faulty sensor.
    std::uint8_t scale;
    int value;  // signed 16-bit
};
// Parses a status block: echo, status, tag 0x01, then 4-byte records of tag, scale and big-endian
// signed value. The size check requires whole records after the tag byte. The map orders the
// records by tag, so the tag list comes out sorted.
std::map<std::uint8_t, Record> Records(const Bytes& reply) {
    std::map<std::uint8_t, Record> out;
    EXPECT_GE(reply.size(), 3U);
    EXPECT_EQ(reply[0], 0x58);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(reply[2], 0x01);
    EXPECT_EQ((reply.size() - 2) % 4, 1U);
    for (std::size_t i = 3; i + 3 < reply.size(); i += 4) {
        out[reply[i]] =
            Record{reply[i + 1], static_cast<std::int16_t>((reply[i + 2] << 8) | reply[i + 3])};
    }
    return out;
}

// Tags 0x80 and 0x90 to 0x9A and 0x9C are always there. 0x9B appears only with fan 4 fitted. An
// absent aux sensor drops 0x95 and 0x97. A faulty one keeps them but with scale 0x80.
TEST(nodesim_Controller, StatusBlockCarriesEveryReadingWithPlausibleValues) {
    struct Case {
        const char* name;
        SensorState aux;
        bool fan4;
        std::vector<std::uint8_t> tags;
    };
    const std::vector<Case> cases{
        {"default",
         SensorState::Present,
         false,
         {0x80, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9C}},
        {"fan 4 fitted",
         SensorState::Present,
         true,
         {0x80, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C}},
        {"aux sensor absent",
         SensorState::Absent,
         false,
         {0x80, 0x90, 0x91, 0x92, 0x93, 0x94, 0x96, 0x98, 0x99, 0x9A, 0x9C}},
        {"aux sensor faulty",
         SensorState::Faulty,
         false,
         {0x80, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        NodeConfig config;
        config.aux_sensor = c.aux;
        config.fan4_fitted = c.fan4;
        NodeModel node(config, time.Source());
        const auto records = Records(*node.Respond(Bytes{0x58, 0x01}));
        std::vector<std::uint8_t> tags;
        for (const auto& [tag, r] : records) {
            tags.push_back(tag);
        }
        EXPECT_EQ(tags, c.tags);
        EXPECT_EQ(records.at(0x80).scale, 0x00);
        EXPECT_EQ(records.at(0x80).value, 2);  // relay enabled, closed, lamp running
        // Tags 0x90 to 0x97 are the readings in tenths; those missing from this case are skipped.
        for (std::uint8_t t = 0x90; t <= 0x97; ++t) {
            if (records.count(t) == 0) {
                continue;
            }
            const bool faulty = c.aux == SensorState::Faulty && (t == 0x95 || t == 0x97);
            EXPECT_EQ(records.at(t).scale, faulty ? 0x80 : 0xFF) << std::hex << int(t);
        }
        EXPECT_NEAR(records.at(0x90).value, 2300, 50);             // volts, tenths
        EXPECT_NEAR(records.at(0x91).value, 42, 3);                // amps, tenths
        EXPECT_NEAR(records.at(0x94).value, 180, 150);             // inside air, tenths of a degree
        EXPECT_NEAR(records.at(0x96).value, 600, 350);             // humidity, tenths of a percent
        EXPECT_NEAR(records.at(0x98).value, 64 * 2300 / 255, 40);  // rpm at drive 64
        EXPECT_EQ(records.at(0x9C).scale, 0x00);
        // Tag 0x9C reports the fan drive, 64 by default.
        EXPECT_EQ(records.at(0x9C).value, 64);
    }
}

TEST(nodesim_Controller, ReadingsDriftSlowly) {
    FakeTime time;
    NodeModel node(NodeConfig{}, time.Source());
    const Bytes first = *node.Respond(Bytes{0x58, 0x01});
    // With no time passed, the block is byte-for-byte the same.
    EXPECT_EQ(*node.Respond(Bytes{0x58, 0x01}), first);  // no time has passed
    time.now += 40s;
    const auto a = Records(first);
    const auto b = Records(*node.Respond(Bytes{0x58, 0x01}));
    EXPECT_NE(a.at(0x90).value, b.at(0x90).value);
    // After 40 s mains has moved, but by no more than 30 tenths (3.0 V).
    EXPECT_NEAR(a.at(0x90).value, b.at(0x90).value, 30);
    EXPECT_NEAR(a.at(0x93).value, b.at(0x93).value, 10);
}

// Two nodes share one time source; after 10 min at full drive and at zero drive, their readings
// are compared.
TEST(nodesim_Controller, DriveAndRelayMoveTheReadings) {
    FakeTime time;
    NodeModel idle(NodeConfig{}, time.Source());
    NodeModel driven(NodeConfig{}, time.Source());
    ASSERT_EQ(*driven.Respond(Bytes{0x59, 0x20, 255, 255, 255}), (Bytes{0x59, 0}));
    ASSERT_EQ(*idle.Respond(Bytes{0x59, 0x20, 0, 0, 0}), (Bytes{0x59, 0}));
    time.now += 10min;
    const auto i = Records(*idle.Respond(Bytes{0x58, 0x01}));
    const auto d = Records(*driven.Respond(Bytes{0x58, 0x01}));
    EXPECT_GT(d.at(0x94).value, i.at(0x94).value + 50);  // heater warms the air
    EXPECT_LT(d.at(0x96).value, i.at(0x96).value);       // and dries it
    EXPECT_EQ(i.at(0x98).value, 0);                      // fans stopped
    EXPECT_EQ(i.at(0x9C).value, 0);
    EXPECT_GT(d.at(0x98).value, 2000);
    EXPECT_EQ(d.at(0x9C).value, 255);
    EXPECT_NEAR(d.at(0x95).value, d.at(0x94).value, 2);  // stirred: both sensors agree
    EXPECT_GT(i.at(0x95).value, i.at(0x94).value + 15);  // unstirred: they do not

    ASSERT_EQ(*idle.Respond(Bytes{0x59, 0x04, 0}), (Bytes{0x59, 0}));
    const auto off = Records(*idle.Respond(Bytes{0x58, 0x01}));
    // Relay off shows as relay state 0 and zero current.
    EXPECT_EQ(off.at(0x80).value, 0);
    EXPECT_EQ(off.at(0x91).value, 0);
    ASSERT_EQ(*driven.Respond(Bytes{0x59, 0x0F, 1}), (Bytes{0x59, 0}));
    // A module test shows as relay state 1.
    EXPECT_EQ(Records(*driven.Respond(Bytes{0x58, 0x01})).at(0x80).value, 1);
}

// The reply is echo, status, two flag bytes, then 16 display characters: line one is the
// temperature, line two the node's state. Heater drive adds 0x01 to the second flag byte (0x0E to
// 0x0F). The module test sets 0x20 in both bytes.
TEST(nodesim_Controller, FrontPanelShowsLampsAndTheNodesState) {
    struct Case {
        const char* name;
        std::vector<Bytes> setup;
        std::uint8_t a, b;
        std::string line2;
    };
    const std::vector<Case> cases{
        {"default: fan, on, relay", {}, 0x00, 0x0E, "Lamp On "},
        {"heater on", {{0x59, 0x20, 64, 10, 0}}, 0x00, 0x0F, "Lamp On "},
        {"everything off", {{0x59, 0x20, 0, 0, 0}, {0x59, 0x04, 0}}, 0x00, 0x04, "RelayOff"},
        {"module test", {{0x59, 0x0F, 2}}, 0x20, 0x2E, "Test S2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        NodeModel node(NodeConfig{}, time.Source());
        for (const auto& s : c.setup) {
            ASSERT_EQ(*node.Respond(s), (Bytes{s[0], 0}));
        }
        const Bytes reply = *node.Respond(Bytes{0x51, 0x00});
        ASSERT_EQ(reply.size(), 2U + 2U + 16U);
        EXPECT_EQ(reply[0], 0x51);
        EXPECT_EQ(reply[1], 0);
        EXPECT_EQ(reply[2], c.a);
        EXPECT_EQ(reply[3], c.b);
        const std::string display(reply.begin() + 4, reply.end());
        // The literal is split so the C is not read as a further hex digit of the \x01 escape.
        EXPECT_EQ(display.substr(0, 8), std::string("T 18.0\x01"
                                                    "C"));
        EXPECT_EQ(display.substr(8), c.line2);
    }
}

TEST(nodesim_Controller, PinnedReadingsAreReportedAndActedOnUntilReleased) {
    struct Case {
        Reading reading;
        double value;
        std::uint8_t tag;
        std::int16_t encoded;
    };
    const std::vector<Case> cases{
        {Reading::Mains, 250.0, 0x90, 2500},   {Reading::Current, 12.5, 0x91, 125},
        {Reading::Circuit, 85.0, 0x92, 850},   {Reading::Outside, -5.5, 0x93, -55},
        {Reading::Inside, 20.04, 0x94, 200},   {Reading::Aux, 31.0, 0x95, 310},
        {Reading::Humidity, 40.0, 0x96, 400},  {Reading::HumidityAux, 99.9, 0x97, 999},
        {Reading::Fan1, 1200.4, 0x98, 1200},   {Reading::Fan2, 0.0, 0x99, 0},
        {Reading::Fan3, 32767.0, 0x9A, 32767}, {Reading::Fan4, 650.0, 0x9B, 650},
    };
    FakeTime time;
    NodeConfig config;
    config.fan4_fitted = true;
    NodeModel node(config, time.Source());
    const auto before = Records(*node.Respond(Bytes{0x58, 0x01}));
    for (const auto& c : cases) {
        EXPECT_EQ(node.Pin(c.reading, c.value), "") << FactsOf(c.reading).name;
    }
    time.now += 10min;  // the waves move on; the pinned readings do not
    const auto pinned = Records(*node.Respond(Bytes{0x58, 0x01}));
    for (const auto& c : cases) {
        EXPECT_EQ(pinned.at(c.tag).value, c.encoded) << FactsOf(c.reading).name;
        // Scale 0xFF for readings in tenths, 0x00 for the rpm readings.
        EXPECT_EQ(pinned.at(c.tag).scale, FactsOf(c.reading).tenths ? 0xFF : 0x00);
    }
    // The node acts on what it reads: a hot circuit trips the relay, the display shows the
    // inside temperature.
    EXPECT_EQ(pinned.at(0x80).value, 3);
    const Bytes panel = *node.Respond(Bytes{0x51, 0x00});
    EXPECT_EQ(std::string(panel.begin() + 4, panel.end()),
              "T 20.0\x01"
              "CHot Trip");

    // Passing nullopt releases one reading.
    ASSERT_EQ(node.Pin(Reading::Circuit, std::nullopt), "");
    const auto released = Records(*node.Respond(Bytes{0x58, 0x01}));
    // The released circuit temperature is back within 15.0 °C of its first value, and the relay
    // state returns to 2.
    EXPECT_NEAR(released.at(0x92).value, before.at(0x92).value, 150);
    EXPECT_EQ(released.at(0x80).value, 2);
    EXPECT_EQ(released.at(0x90).value, 2500);  // the others stay pinned
    node.UnpinAll();
    EXPECT_TRUE(node.pinned().empty());
    // After UnpinAll, mains is near 230.0 V again.
    EXPECT_NEAR(Records(*node.Respond(Bytes{0x58, 0x01})).at(0x90).value, 2300, 50);
}

// A refused pin returns its reason and pins nothing. Tenths must fit a signed 16-bit value,
// -3276.8 to 3276.7, and rpm must be 0 to 32767. A dimmer, an absent or faulty aux sensor, or a
// missing fan 4 refuse the pin outright.
TEST(nodesim_Controller, ReadingsThatAreNotThereOrDoNotFitAreNotPinned) {
    NodeConfig absent;
    absent.aux_sensor = SensorState::Absent;
    NodeConfig faulty;
    faulty.aux_sensor = SensorState::Faulty;
    struct Case {
        const char* name;
        NodeConfig config;
        Reading reading;
        double value;
        std::string why;
    };
    const std::vector<Case> cases{
        {"dimmer", Config(Model::Dimmer), Reading::Circuit, 20.0, "has no readings"},
        {"aux absent", absent, Reading::Aux, 20.0, "no auxiliary sensor"},
        {"aux humidity absent", absent, Reading::HumidityAux, 50.0, "no auxiliary sensor"},
        {"aux faulty", faulty, Reading::Aux, 20.0, "auxiliary sensor is faulty"},
        {"fan 4 not fitted", NodeConfig{}, Reading::Fan4, 100.0, "no fan 4"},
        {"above tenths", NodeConfig{}, Reading::Circuit, 3276.8, "-3276.8 to 3276.7 °C"},
        {"below tenths", NodeConfig{}, Reading::Mains, -3276.9, "-3276.8 to 3276.7 V"},
        {"negative rpm", NodeConfig{}, Reading::Fan1, -1.0, "0 to 32767 rpm"},
        {"above rpm", NodeConfig{}, Reading::Fan2, 32768.0, "0 to 32767 rpm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeModel node(c.config);
        const std::string why = node.Pin(c.reading, c.value);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(node.pinned().empty());
    }
    // The edges of the encoding fit.
    NodeModel node(NodeConfig{});
    // Exactly the encoding's limits are accepted.
    EXPECT_EQ(node.Pin(Reading::Circuit, 3276.7), "");
    EXPECT_EQ(node.Pin(Reading::Outside, -3276.8), "");
}

// Tenths readings are rounded to one decimal (230.44 to 230.4, 4.26 to 4.3), and the decimal is
// left out when it is zero (85 °C, 40 %). Rpm is rounded to a whole number.
TEST(nodesim_Controller, ReadingTextsAreWhatTheRecordCarries) {
    const std::vector<std::tuple<Reading, double, std::string>> cases{
        {Reading::Circuit, 85.0, "85 °C"},     {Reading::Outside, -0.5, "-0.5 °C"},
        {Reading::Outside, -12.3, "-12.3 °C"}, {Reading::Mains, 230.44, "230.4 V"},
        {Reading::Current, 4.26, "4.3 A"},     {Reading::Humidity, 40.0, "40 %"},
        {Reading::Fan1, 1200.4, "1200 rpm"},
    };
    for (const auto& [reading, value, text] : cases) {
        EXPECT_EQ(ReadingText(reading, value), text);
    }
    for (const auto& facts : AllReadings()) {
        EXPECT_EQ(ParseReading(facts.name), facts.reading) << facts.name;
    }
    // "Circuit" is not one of the names, so it gives no reading.
    EXPECT_FALSE(ParseReading("Circuit").has_value());
}

// A 68-byte record: the number little-endian in the first two bytes, every other byte set to fill.
Bytes Record68(int number, std::uint8_t fill = 0x11) {
    Bytes r(68, fill);
    r[0] = static_cast<std::uint8_t>(number & 0xFF);
    r[1] = static_cast<std::uint8_t>(number >> 8);
    return r;
}

// Record 0, zero-filled, with the format revision at byte 18 and the last record number at byte 12
// for revision 3, byte 8 otherwise. Header(3,1) puts 1 at byte 12.
Bytes Header(int revision, int last) {
    Bytes h = Record68(0, 0x00);
    const std::size_t at = revision == 3 ? 12 : 8;
    h[at] = static_cast<std::uint8_t>(last & 0xFF);
    h[at + 1] = static_cast<std::uint8_t>(last >> 8);
    h[18] = static_cast<std::uint8_t>(revision);
    return h;
}

// A request: the command byte, then the data copied after it.
Bytes Cmd(std::uint8_t cmd, const Bytes& data = {}) {
    // Sized once, never grown: g++ 12 -O3 reports a false over-read (-Wstringop-overread) in
    // the inlined reallocation when a vector made from a brace list grows.
    Bytes b(data.size() + 1);
    b[0] = cmd;
    std::copy(data.begin(), data.end(), b.begin() + 1);
    return b;
}

// An upload is the header, records 1 to last in order, then 0x42 to confirm. Status 7 is a step
// out of order, 11 an unknown header revision, 6 a 67-byte record and 5 a 69-byte one. Only a
// confirmed upload counts in uploads(), and after a confirm another 0x42 needs a new header.
// Header(1,0) has no records, so record 1 is past the last.
TEST(nodesim_Firmware, UploadSequencesAndTheirAnswers) {
    struct Case {
        const char* name;
        std::vector<std::pair<Bytes, std::uint8_t>> steps;  // request, status
        int uploads;
    };
    const std::vector<Case> cases{
        {"revision 1 header, two records",
         {{Cmd(0x41, Header(1, 2)), 0},
          {Cmd(0x41, Record68(1)), 0},
          {Cmd(0x41, Record68(2)), 0},
          {Cmd(0x42), 0}},
         1},
        {"revision 3 header names the count at 12",
         {{Cmd(0x41, Header(3, 1)), 0}, {Cmd(0x41, Record68(1)), 0}, {Cmd(0x42), 0}},
         1},
        {"header alone", {{Cmd(0x41, Header(0, 0)), 0}, {Cmd(0x42), 0}}, 1},
        {"unknown format revision", {{Cmd(0x41, Header(4, 1)), 11}, {Cmd(0x42), 7}}, 0},
        {"record out of order",
         {{Cmd(0x41, Header(1, 2)), 0}, {Cmd(0x41, Record68(2)), 7}, {Cmd(0x42), 7}},
         0},
        {"record past the last", {{Cmd(0x41, Header(1, 0)), 0}, {Cmd(0x41, Record68(1)), 7}}, 0},
        {"record without header", {{Cmd(0x41, Record68(1)), 7}}, 0},
        {"confirm before every record",
         {{Cmd(0x41, Header(1, 2)), 0}, {Cmd(0x41, Record68(1)), 0}, {Cmd(0x42), 7}},
         0},
        {"confirm without upload", {{Cmd(0x42), 7}}, 0},
        {"confirm with data", {{Cmd(0x41, Header(1, 0)), 0}, {Cmd(0x42, {0}), 5}}, 0},
        {"short record", {{Cmd(0x41, Bytes(67, 0)), 6}}, 0},
        {"long record", {{Cmd(0x41, Bytes(69, 0)), 5}}, 0},
        {"a second confirm needs a new upload",
         {{Cmd(0x41, Header(1, 0)), 0}, {Cmd(0x42), 0}, {Cmd(0x42), 7}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeModel node(NodeConfig{});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& [request, code] = c.steps[i];
            // Every reply is just the echo and the expected status.
            EXPECT_EQ(*node.Respond(request), (Bytes{request[0], code})) << "step " << i;
        }
        EXPECT_EQ(node.uploads(), c.uploads);
    }
}

TEST(nodesim_Firmware, ConfirmedUploadReportsANewRevisionAndBuild) {
    NodeModel node(NodeConfig{});
    ASSERT_EQ(*node.Respond(Cmd(0x41, Header(1, 1))), (Bytes{0x41, 0}));
    ASSERT_EQ(*node.Respond(Cmd(0x41, Record68(1))), (Bytes{0x41, 0}));
    // Before the confirmation nothing has changed.
    EXPECT_EQ(*node.Respond(Bytes{0x02, 0x01}), Text(0x02, "2.3.7", true));
    ASSERT_EQ(*node.Respond(Cmd(0x42)), (Bytes{0x42, 0}));
    // A confirmed upload moves the revision from 2.3.7 to 2.3.8 and the build from 0x4EC1 (20161)
    // to 0x4EC2 (20162).
    EXPECT_EQ(*node.Respond(Bytes{0x02, 0x01}), Text(0x02, "2.3.8", true));
    EXPECT_EQ(*node.Respond(Bytes{0x4F}), (Bytes{0x4F, 0, 0xC2, 0x4E, 0x00, 0x00}));
}

// With keeps_firmware the confirm still succeeds and is counted, but the revision and build stay
// as before.
TEST(nodesim_Firmware, NodeThatKeepsItsFirmwareConfirmsButReportsTheOldOne) {
    NodeConfig config;
    config.keeps_firmware = true;
    NodeModel node(config);
    ASSERT_EQ(*node.Respond(Cmd(0x41, Header(1, 0))), (Bytes{0x41, 0}));
    ASSERT_EQ(*node.Respond(Cmd(0x42)), (Bytes{0x42, 0}));
    EXPECT_EQ(node.uploads(), 1);
    EXPECT_EQ(*node.Respond(Bytes{0x02, 0x01}), Text(0x02, "2.3.7", true));
    EXPECT_EQ(*node.Respond(Bytes{0x4F}), (Bytes{0x4F, 0, 0xC1, 0x4E, 0x00, 0x00}));
}

// DaysFromCivil counts days from 1 January 1970; 1 March 2000 is day 11017. Adding 3661 s to a
// day's start gives 01:01:01. 2100 is not a leap year, being divisible by 100 but not 400, while
// 2000 is; month 0 has 0 days.
TEST(nodesim_Calendar, DaysAndSecondsConvertBothWays) {
    EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(CivilFromSeconds(DaysFromCivil(2016, 2, 29) * 86400 + 3661),
              (ClockTime{2016, 2, 29, 1, 1, 1}));
    EXPECT_EQ(DaysInMonth(2016, 2), 29);
    EXPECT_EQ(DaysInMonth(2100, 2), 28);
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    EXPECT_EQ(DaysInMonth(2017, 4), 30);
    EXPECT_EQ(DaysInMonth(2017, 0), 0);
}

}  // namespace
}  // namespace nodesim
