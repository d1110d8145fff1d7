// Tests of the front-panel mimics' core: the panel reply's view and the tick phases.
#include <gtest/gtest.h>

#include <memory>

#include "controller/PanelCycle.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Node.h"
#include "nodes/tests/FakeLink.h"
#include "nodes/tests/TestSupport.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;
using L = LampColour;

// Wraps raw bytes as the ByteSeq that PanelViewOf takes.
ByteSeq Reply(Bytes bytes) {
    return ByteSeq(std::move(bytes));
}

// The first two bytes set the six lamps, bit i of each byte for lamp i. Red is set in the first
// byte only, green in the second only, yellow in both. So 0x05 and 0x06 give Red, Green, Yellow.
// The remaining bytes fill two eight-character lines, padded and cut at 16.
TEST(app_controller_PanelView, ViewsOfReplies) {
    struct Row {
        const char* what;
        Bytes reply;
        std::array<std::string, 2> lines;
        std::array<L, 6> lamps;
    };
    const std::vector<Row> rows = {
        {"lamps A 0x05 B 0x06",
         {0x05, 0x06, 'T', ' ', '1', '8', '.', '5', 0x01, 'C', 'L', 'a', 'm', 'p', ' ', 'O', 'n'},
         {"T 18.5\xB0"
          "C",
          "Lamp On "},
         {L::Red, L::Green, L::Yellow, L::Grey, L::Grey, L::Grey}},
        {"codes 1 and 2",
         {0, 0, '2', '0', 0x01, 0x02},
         {"20\xB0"
          "F    ",
          "        "},
         {}},
        {"five characters", {0, 0, 'H', 'e', 'l', 'l', 'o'}, {"Hello   ", "        "}, {}},
        {"NULs and trailing blanks",
         {0x3F, 0x00, 'A', 0, 'B', ' ', ' ', 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0},
         {"A B     ", "x       "},
         {L::Red, L::Red, L::Red, L::Red, L::Red, L::Red}},
        {"two bytes",
         {0x00, 0x3F},
         {"        ", "        "},
         {L::Green, L::Green, L::Green, L::Green, L::Green, L::Green}},
        {"longer than two lines",
         {0x40, 0x80, '1', '2', '3', '4', '5', '6', '7', '8',
          'a',  'b',  'c', 'd', 'e', 'f', 'g', 'h', 'X', 'Y'},
         {"12345678", "abcdefgh"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const PanelView view = PanelViewOf(Reply(row.reply));
        EXPECT_EQ(view.lines, row.lines);
        EXPECT_EQ(view.lamps, row.lamps);
    }
    // A reply shorter than the two lamp bytes raises error 9. The tick test shows this as
    // "Subscript out of range".
    for (const Bytes& short_reply : {Bytes{}, Bytes{0x05}}) {
        EXPECT_EQ(Raised([&] { (void)PanelViewOf(Reply(short_reply)); }).number(), 9);
    }
}

// The percentages fit value × 255 / 100 rounded down and capped at 255. For example, 50 gives 127
// (from 127.5) and 1 gives 2 (from 2.55).
TEST(app_controller_PanelView, FaderDrive) {
    struct Row {
        int value;
        std::uint8_t drive;
    };
    for (const Row& row :
         {Row{0, 0}, Row{1, 2}, Row{50, 127}, Row{99, 252}, Row{100, 255}, Row{120, 255}}) {
        EXPECT_EQ(PanelCycle::DriveOf(row.value), row.drive) << row.value;
    }
}

// There is no cycle member; each test builds its PanelCycle with its own caption and fader flag.
class app_controller_PanelCycle : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    COM_Node node{link};

    void Answer(Bytes request, Bytes data, std::int32_t result = 0) {
        link->replies[std::move(request)] = FakeLink::Reply{result, std::move(data)};
    }
    // Scripts the model read and a panel reply. It also scripts the two drive writes: 127 for all
    // three faders at the start, then 255, 127, 2 after the faders are set in the alternation
    // test.
    void Working() {
        Answer({0x00, 0x00}, {'T', 'O', 'R', '4'});
        Answer({0x51, 0x00}, {0x04, 0x04, 'O', 'K'});
        Answer({0x59, 0x20, 127, 127, 127}, {});
        Answer({0x59, 0x20, 255, 127, 2}, {});
    }
    [[nodiscard]] std::vector<std::string> Boxes() const {
        std::vector<std::string> texts;
        for (const auto& box : platform.boxes->shown) {
            texts.push_back(box.caption + ": " + box.text);
        }
        return texts;
    }
};

// With no faders, every tick reads the panel. The reply {0x04, 0x04, 'O', 'K'} gives "OK" padded
// to eight characters, and lamp 2 is yellow because bit 2 is set in both bytes.
TEST_F(app_controller_PanelCycle, DisplayOnlyRefreshesOnEveryTick) {
    Working();
    PanelCycle cycle(node, "Manage_TOR_UI", false);
    EXPECT_EQ(cycle.Initialise(), "TOR4");
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Panel);
    }
    EXPECT_EQ(cycle.View().lines[0], "OK      ");
    EXPECT_EQ(cycle.View().lamps[2], LampColour::Yellow);
    EXPECT_EQ(link->requests,
              (std::vector<Bytes>{{0x00, 0x00}, {0x51, 0x00}, {0x51, 0x00}, {0x51, 0x00}}));
}

// Ticks alternate a panel read and a drive write, starting with the panel. SetFader between ticks
// changes only the next drive bytes: 100 gives 255 and 1 gives 2, while fader 1 keeps 127.
TEST_F(app_controller_PanelCycle, ControlAlternatesPanelAndFaders) {
    Working();
    PanelCycle cycle(node, "TOR4_Control", true);
    (void)cycle.Initialise();
    link->requests.clear();
    EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Panel);
    EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Drive);
    cycle.SetFader(0, 100);
    cycle.SetFader(2, 1);
    EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Panel);
    EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Drive);
    EXPECT_EQ(
        link->requests,
        (std::vector<Bytes>{
            {0x51, 0x00}, {0x59, 0x20, 127, 127, 127}, {0x51, 0x00}, {0x59, 0x20, 255, 127, 2}}));
}

// A failed panel read or fader write stops the tick, keeps the last view and shows one box under
// "Display Update". The caption passed to the cycle does not change this.
TEST_F(app_controller_PanelCycle, TickErrorsAreShownAndStop) {
    struct Row {
        const char* what;
        bool faders;
        int ticks_before;  // successful ticks before the failing one
        Bytes request;
        std::int32_t result;
        Bytes data;
        std::string box;
    };
    const Row rows[] = {
        {"link failure",
         false,
         0,
         {0x51, 0x00},
         -3,
         {},
         "Display Update: Controller is not responding"},
        {"reply of one byte",
         false,
         0,
         {0x51, 0x00},
         0,
         {0x05},
         "Display Update: Subscript out of range"},
        {"empty reply", false, 0, {0x51, 0x00}, 0, {}, "Display Update: Subscript out of range"},
        {"fader send",
         true,
         1,
         {0x59, 0x20, 127, 127, 127},
         -1,
         {},
         "Display Update: Problem with connection to controller\nIf problem persists then "
         "check controller connection"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform.boxes->shown.clear();
        Working();
        PanelCycle cycle(node, "Manage_TOR_UI", row.faders);
        (void)cycle.Initialise();
        for (int i = 0; i < row.ticks_before; ++i) {
            EXPECT_NE(cycle.OnTick(), PanelCycle::Tick::Stopped);
        }
        const PanelView before = cycle.View();
        // Overwriting the reply after the earlier ticks makes only this exchange fail.
        link->replies[row.request] = FakeLink::Reply{row.result, row.data};
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Stopped);
        EXPECT_EQ(cycle.View(), before);
        EXPECT_EQ(Boxes(), std::vector<std::string>{row.box});
    }
}

// Result 0x20 on the model read raises 0x1204 and shows no box. Result -3 raises 0x1103 after one
// box captioned with the window name and method.
TEST_F(app_controller_PanelCycle, StartFailureCases) {
    Working();
    Answer({0x00, 0x00}, {}, 0x20);
    PanelCycle cycle(node, "TOR4_Control", true);
    EXPECT_EQ(Raised([&] { (void)cycle.Initialise(); }).number(), 0x1204);
    Answer({0x00, 0x00}, {}, -3);
    EXPECT_EQ(Raised([&] { (void)cycle.Initialise(); }).number(), 0x1103);
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{"TOR4_Control.Initialise: Controller is not responding"}));
}

TEST_F(app_controller_PanelCycle, TicksActOnlyOnceTheStartHasFinished) {
    // The timer runs from the window's load; a start still waiting in its Retry box, or one
    // that failed, leaves every tick without an exchange.
    Working();
    for (const bool faders : {false, true}) {
        SCOPED_TRACE(faders ? "TOR4_Control" : "Manage_TOR_UI");
        link->requests.clear();
        Answer({0x00, 0x00}, {}, 0x20);
        PanelCycle cycle(node, "TOR4_Control", faders);
        // Before a successful Initialise, a tick returns Waiting and makes no exchange.
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Waiting);
        EXPECT_EQ(Raised([&] { (void)cycle.Initialise(); }).number(), 0x1204);
        EXPECT_FALSE(cycle.Started());
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Waiting);
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Waiting);
        EXPECT_EQ(link->requests, (std::vector<Bytes>{{0x00, 0x00}}));
        // Phase stays 0 while the cycle waits, so the first tick after a successful start reads
        // the panel.
        EXPECT_EQ(cycle.Phase(), 0);
        Working();
        (void)cycle.Initialise();
        EXPECT_TRUE(cycle.Started());
        EXPECT_EQ(cycle.OnTick(), PanelCycle::Tick::Panel);
    }
    EXPECT_TRUE(platform.boxes->shown.empty());
}

}  // namespace
}  // namespace kelt
