// Tests of the management window's core over a scripted link: start, refresh, label, settings.
#include <gtest/gtest.h>

#include <memory>

#include "controller/ManageCycle.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Node.h"
#include "nodes/tests/FakeLink.h"
#include "nodes/tests/TestSupport.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;

// The model name returned for the {0x00, 0x00} request; the start test expects these four
// characters back as the window caption.
const Bytes kName{'T', 'O', 'R', '4'};

// A block with the relay value and the readings of a working controller.
Bytes Block(std::uint16_t relay) {
    // Only the relay byte changes between calls. The tests read the other bytes back as 231 V, 4.2
    // A and a first fan of 1200. They read the relay byte as the power, lamp and automatic flags.
    // The cast keeps only the low byte of relay.
    return {0x01, 0x80, 0,    0,    static_cast<std::uint8_t>(relay),
            0x90, 0,    0,    231,  0x91,
            0xFF, 0,    42,   0x93, 0x80,
            0,    0,    0x98, 0,    0x04,
            0xB0, 0x9C, 0,    0,    128};
}

// Members initialise in declaration order, and that order matters: node takes the link and cycle
// takes the node when they are built.
class app_controller_ManageCycle : public ::testing::Test {
protected:
    // Records every message box the code under test shows. It also holds the queued Retry or
    // Cancel answers those boxes receive.
    testing::FakePlatform platform;
    // The node shares this link. After the node is built, tests read its requests log and rewrite
    // its replies or its on_command hook.
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    COM_Node node{link};
    // Built once per test. Tests that need a start with no earlier state build their own
    // ManageCycle, named fresh, over the same node.
    ManageCycle cycle{node};

    // Scripts the answer for one exact request byte sequence. A later call for the same request
    // replaces the earlier answer, which is how a test turns a working exchange into a failing
    // one.
    void Reply(Bytes request, Bytes data, std::int32_t result = 0) {
        link->replies[std::move(request)] = FakeLink::Reply{result, std::move(data)};
    }
    // Scripts the three exchanges of a successful start: model name, label, status block. Calling
    // it again restores them after a row scripted a failure. The default relay of 2 sets all three
    // lamp flags.
    void Working(std::uint16_t relay = 2) {
        Reply({0x00, 0x00}, kName);
        Reply({0x58, 0x02}, {0x02, 'G', 'H', ' ', '1'});
        Reply({0x58, 0x01}, Block(relay));
    }
    // Caption and text of each box shown so far.
    [[nodiscard]] std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const auto& box : platform.boxes->shown) {
            // Joining caption and text with ": " lets each expectation be one string per box, such
            // as "Label Edit: ...".
            texts.push_back(box.caption + ": " + box.text);
        }
        return texts;
    }
    // Counts only exact matches, so a request with extra or missing bytes is not counted.
    [[nodiscard]] std::size_t Sent(const Bytes& request) const {
        return static_cast<std::size_t>(
            std::count(link->requests.begin(), link->requests.end(), request));
    }
};

// Initialise returns caption and label but leaves the cycle uninitialised until MarkInitialised.
// So the Relay(false) that mirrors the option being set during the start sends nothing.
TEST_F(app_controller_ManageCycle, StartShowsCaptionLabelReadingsAndRelayWithoutSending) {
    Working();
    const ManageStart start = cycle.Initialise();
    EXPECT_EQ(start.caption, "TOR4");
    EXPECT_EQ(start.label, "GH 1");
    EXPECT_TRUE(start.label_editable);
    EXPECT_TRUE(start.relay_auto);
    EXPECT_FALSE(cycle.Initialised());
    cycle.Relay(false);  // the option selected while starting sends nothing
    EXPECT_EQ(link->requests, (std::vector<Bytes>{{0x00, 0x00}, {0x58, 0x02}, {0x58, 0x01}}));

    const ManageReadings& r = cycle.Readings();
    EXPECT_EQ(r.voltage, " 231 V");
    EXPECT_EQ(r.current, " 4.2 A");
    EXPECT_EQ(r.circuit, "  - -");
    EXPECT_EQ(r.outside, " FAULT");
    EXPECT_EQ(r.fans, (std::array<std::string, 4>{" 1200", "  - -", "  - -", "  - -"}));
    EXPECT_EQ(r.drive, "50%");
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// The cycle is refreshed without Initialise. Relay 0 clears all three flags, 1 sets power and
// automatic, 2 sets all three, and 3 sets automatic only.
TEST_F(app_controller_ManageCycle, LampsFollowRelayAndLoad) {
    struct Row {
        std::uint16_t relay;
        bool power, lamp, automatic;
    };
    for (const Row& row : {Row{0, false, false, false}, Row{1, true, false, true},
                           Row{2, true, true, true}, Row{3, false, false, true}}) {
        Reply({0x58, 0x01}, Block(row.relay));
        EXPECT_EQ(cycle.RefreshStatus(), ManageCycle::Refresh::Shown);
        EXPECT_EQ(cycle.Readings().power_on, row.power) << row.relay;
        EXPECT_EQ(cycle.Readings().lamp_on, row.lamp) << row.relay;
        EXPECT_EQ(cycle.Readings().relay_enabled, row.automatic) << row.relay;
    }
}

// A label read with result 3 counts as an unsupported option, not an error. The label becomes a
// placeholder and editing is switched off. The start still reads status, and no box appears.
TEST_F(app_controller_ManageCycle, LabelNotSupportedIsShownAndNotEditable) {
    Working();
    Reply({0x58, 0x02}, {}, 3);  // 0x1003: not an option
    const ManageStart start = cycle.Initialise();
    EXPECT_EQ(start.label, " - NOT SUPPORTED -");
    EXPECT_FALSE(start.label_editable);
    EXPECT_EQ(cycle.Readings().voltage, " 231 V");
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// Only the first label read fails with the row's result. After that, on_command hands requests
// back to the scripted replies, so after a Retry answer the second read succeeds.
TEST_F(app_controller_ManageCycle, StartFailureCases) {
    struct Row {
        const char* what;
        std::int32_t result;  // of the label read
        std::vector<Answer> answers;
        std::int32_t raised;  // 0: none
        std::vector<std::string> boxes;
    };
    const std::string retry = "Label Edit: ";
    // Results 0x16 and 0x18 ask Retry or Cancel under "Label Edit". 0x20 raises 0x1204 with no
    // box. -1 shows the connection text and raises 0x1201 on Cancel. -3 shows one plain box under
    // the method name and raises 0x1103.
    const std::vector<Row> rows = {
        {"bad checksum, retry then works",
         0x16,
         {Answer::Retry},
         0,
         {retry + "Bad Check Sum in RDM responder response"}},
        {"missing response, cancel",
         0x18,
         {Answer::Cancel},
         0x1204,
         {retry + "Expected response from responder not received"}},
        {"unknown PID", 0x20, {}, 0x1204, {}},
        {"connection, cancel",
         -1,
         {Answer::Cancel},
         0x1201,
         {retry + "Problem with connection to controller\nIf problem persists then check "
                  "controller connection"}},
        {"anything else", -3, {}, 0x1103, {"TOR4_Manage.Initialise: Controller is not responding"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform.boxes->shown.clear();
        // assign replaces the whole queue, so answers one row leaves unused cannot carry into the
        // next row.
        platform.boxes->answers.assign(row.answers.begin(), row.answers.end());
        Working();
        int label_reads = 0;
        // label_reads is captured by reference and counts only label requests. Exactly one read
        // per row therefore gets row.result.
        link->on_command = [&](const Bytes& request) {
            if (request == Bytes{0x58, 0x02} && label_reads++ == 0) {
                return FakeLink::Reply{row.result, {}};
            }
            return link->replies.at(request);
        };
        // Each row gets a new cycle, so no state from an earlier row's start carries over. The
        // node and link are shared between rows.
        ManageCycle fresh(node);
        if (row.raised == 0) {
            EXPECT_EQ(fresh.Initialise().label, "GH 1");
        } else {
            EXPECT_EQ(Raised([&] { (void)fresh.Initialise(); }).number(), row.raised);
        }
        EXPECT_EQ(Boxes(), row.boxes);
    }
}

// A -3 result on the status read stops the refresh and shows one box under the window's
// status-update caption. The readings stay exactly as the start left them.
TEST_F(app_controller_ManageCycle, RefreshErrorStopsAndKeepsTheReadings) {
    Working();
    (void)cycle.Initialise();
    const ManageReadings before = cycle.Readings();
    Reply({0x58, 0x01}, {}, -3);
    EXPECT_EQ(cycle.RefreshStatus(), ManageCycle::Refresh::Stopped);
    EXPECT_EQ(cycle.Readings(), before);
    EXPECT_EQ(
        Boxes(),
        (std::vector<std::string>{"TOR4_Manage Status Update: Controller is not responding"}));
}

// A node that keeps answering with a rejected block is warned about once, not on every tick;
// the refresh goes on with the last readings. Once it answered well and the user acted again, a
// new rejected block is news.
TEST_F(app_controller_ManageCycle, RejectedBlockWarnsOnceAndGoesOn) {
    Working();
    (void)cycle.Initialise();
    const ManageReadings before = cycle.Readings();
    // A three-byte status reply that the cycle rejects. Each refresh still reports Shown and keeps
    // the earlier readings.
    Reply({0x58, 0x01}, {0x01, 0x90, 0});
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(cycle.RefreshStatus(), ManageCycle::Refresh::Shown);
        EXPECT_EQ(cycle.Readings(), before);
    }
    // One box after three ticks shows the warning was not repeated on each tick.
    const std::vector<std::string> warning = {"Status Data: Invalid response received from device"};
    EXPECT_EQ(Boxes(), warning);
    Working();
    // This good refresh and the UserActs call must both come before the next rejected reply for a
    // second box to appear.
    EXPECT_EQ(cycle.RefreshStatus(), ManageCycle::Refresh::Shown);
    UserActs();
    Reply({0x58, 0x01}, {0x01, 0x90, 0});
    (void)cycle.RefreshStatus();
    EXPECT_EQ(Boxes().size(), 2U);
}

// The listener is called only after a refresh that succeeds. The failing second refresh adds
// nothing, so exactly one voltage is recorded.
TEST_F(app_controller_ManageCycle, ListenersSeeEverySuccessfulRefresh) {
    Working();
    std::vector<std::string> seen;
    cycle.AddListener([&](const ManageReadings& r) { seen.push_back(r.voltage); });
    (void)cycle.RefreshStatus();
    Reply({0x58, 0x01}, {}, -3);
    (void)cycle.RefreshStatus();
    EXPECT_EQ(seen, (std::vector<std::string>{" 231 V"}));
}

// Labels are compared after trimming blanks, so "GH 1" and "  GH 1   " match the label read and
// send nothing. " GH 2 " is sent trimmed and becomes the remembered label, so repeating it sends
// nothing.
TEST_F(app_controller_ManageCycle, EnterSendsOnlyAChangedLabel) {
    Working();
    (void)cycle.Initialise();
    Reply({0x59, 0x02, 'G', 'H', ' ', '2'}, {});
    for (const char* unchanged : {"GH 1", "  GH 1   "}) {
        EXPECT_EQ(cycle.UpdateLabel(unchanged), std::nullopt);
    }
    // Here nullopt means the field has nothing to put back; compare the failure row with result 5,
    // which returns "GH 1".
    EXPECT_EQ(cycle.UpdateLabel(" GH 2 "), std::nullopt);
    EXPECT_EQ(cycle.RememberedLabel(), "GH 2");
    EXPECT_EQ(cycle.UpdateLabel("GH 2"), std::nullopt);
    EXPECT_EQ(Sent({0x59, 0x02, 'G', 'H', ' ', '2'}), 1u);
    EXPECT_EQ(link->requests.size(), 4u);  // model, label, status, the one write
}

// Results 0x18 and -1 ask Retry or Cancel and raise on Cancel. 0x20 raises 0x1204 with no box.
// Result 5 shows a plain box and returns the remembered label for the field. In every row the
// remembered label stays "GH 1".
TEST_F(app_controller_ManageCycle, LabelWriteFailureCases) {
    struct Row {
        std::int32_t result;
        std::vector<Answer> answers;
        std::int32_t raised;
        std::optional<std::string> box_after;
        std::string box;
    };
    const std::vector<Row> rows = {
        {0x18,
         {Answer::Cancel},
         0x1204,
         std::nullopt,
         "Label Edit: Expected response from responder not received"},
        {0x20, {}, 0x1204, std::nullopt, ""},
        {-1, {Answer::Cancel}, 0x1201, std::nullopt, "Label Edit: Problem with connection"},
        {5, {}, 0, "GH 1", "TOR4_Manage Update Label: A frame sent to the controller is too long"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        Working();
        ManageCycle fresh(node);
        (void)fresh.Initialise();
        platform.boxes->shown.clear();
        platform.boxes->answers.assign(row.answers.begin(), row.answers.end());
        // Only the write of "New" is scripted to fail; the start exchanges still come from
        // Working.
        Reply({0x59, 0x02, 'N', 'e', 'w'}, {}, row.result);
        if (row.raised != 0) {
            EXPECT_EQ(Raised([&] { (void)fresh.UpdateLabel("New"); }).number(), row.raised);
        } else {
            EXPECT_EQ(fresh.UpdateLabel("New"), row.box_after);
        }
        EXPECT_EQ(fresh.RememberedLabel(), "GH 1");
        const auto boxes = Boxes();
        if (row.box.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            // rfind at position 0 checks only that the box starts with the expected text, so the
            // long connection message needs just its opening.
            EXPECT_EQ(boxes[0].rfind(row.box, 0), 0u) << boxes[0];
        }
    }
}

// Before MarkInitialised, Relay sends nothing. After it, each call sends one request, in call
// order.
TEST_F(app_controller_ManageCycle, SettingsAndReset) {
    link->on_command = [](const Bytes& request) {
        return request == Bytes{0xFD} ? FakeLink::Reply{-3, {}} : FakeLink::Reply{0, {}};
    };
    cycle.Relay(true);  // not initialised: nothing
    cycle.MarkInitialised();
    cycle.Relay(true);
    cycle.Relay(false);
    cycle.ModuleTest(2);
    cycle.Reset();  // its failure is ignored
    EXPECT_EQ(link->requests,
              (std::vector<Bytes>{{0x59, 0x04, 1}, {0x59, 0x04, 0}, {0x59, 0x0F, 2}, {0xFD}}));
    EXPECT_TRUE(platform.boxes->shown.empty());

    // Once every exchange fails, Relay and ModuleTest both raise 0x1103. This differs from Reset,
    // whose failure was swallowed.
    link->on_command = [](const Bytes&) { return FakeLink::Reply{-3, {}}; };
    EXPECT_EQ(Raised([&] { cycle.Relay(true); }).number(), 0x1103);
    EXPECT_EQ(Raised([&] { cycle.ModuleTest(1); }).number(), 0x1103);
}

// The separator replaces the point in the current reading: 4.2 becomes 4,2.
TEST_F(app_controller_ManageCycle, DecimalSeparatorReachesTheReadings) {
    Working();
    cycle.SetDecimalSeparator(",");
    (void)cycle.RefreshStatus();
    EXPECT_EQ(cycle.Readings().current, " 4,2 A");
}

}  // namespace
}  // namespace kelt
