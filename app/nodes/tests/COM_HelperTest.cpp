// Tests of COM_Helper: its three states, the port used last and the refusals it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "FakeLink.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "nodes/SettingsAccess.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;

// Each test gets a fresh fake platform, temporary settings and a fake link listing three ports.
// Ports 2 and 3 share the name "Vorn B" so that duplicate names can be tested.
class app_nodes_Helper : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    std::shared_ptr<FakeLink> link = MakeLink();
    COM_World world{link};
    COM_Helper helper;

    // Every test starts with the helper attached to the world, with nothing elected and no port
    // open.
    app_nodes_Helper() { helper.Use(world); }

    static std::shared_ptr<FakeLink> MakeLink() {
        auto fake = std::make_shared<FakeLink>();
        fake->port_names = {"Vorn A", "Vorn B", "Vorn B"};
        return fake;
    }
    // Each shown message box becomes "caption: text", so whole refusals can be compared as plain
    // strings.
    [[nodiscard]] std::vector<std::string> Shown() const {
        std::vector<std::string> texts;
        for (const auto& box : platform.boxes->shown) {
            texts.push_back(box.caption + ": " + box.text);
        }
        return texts;
    }
};

TEST_F(app_nodes_Helper, MovesThroughItsThreeStates) {
    EXPECT_FALSE(helper.Ready());
    EXPECT_FALSE(helper.InUse());
    EXPECT_EQ(helper.Index(), 0);

    // Electing port 2 only makes the helper Ready; no port is opened until Seize.
    helper.Index(2);
    EXPECT_TRUE(helper.Ready());
    EXPECT_FALSE(helper.InUse());
    EXPECT_EQ(helper.Name(), "Vorn B");

    // Seize opens the elected port, adds one node to the world and stores the port's name as
    // "NodeUsed".
    helper.Seize();
    EXPECT_TRUE(helper.InUse());
    EXPECT_EQ(world.NodeCount(), 1);
    EXPECT_EQ(link->open_port, 2);
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Vorn B");

    // Release closes the port but keeps the election, so the helper returns to Ready with the same
    // index.
    helper.Release();
    EXPECT_TRUE(helper.Ready());
    EXPECT_FALSE(helper.InUse());
    EXPECT_EQ(helper.Index(), 2);
    EXPECT_EQ(world.NodeCount(), 0);
    EXPECT_FALSE(COM_Helper::HasSerial());
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_Helper, ListsPortsAndAnswersPositionsOutsideWithEmptyText) {
    // Positions run from 1 to the number of ports; anything else yields an empty text rather than
    // an error.
    EXPECT_EQ(helper.Items(), 3);
    EXPECT_EQ(helper.Item(1), "Vorn A");
    EXPECT_EQ(helper.Item(3), "Vorn B");
    for (const std::int32_t outside : {-1, 0, 4}) {
        EXPECT_EQ(helper.Item(outside), "");
    }
}

// When the port list becomes empty, Ready is cleared, but the index and the remembered name are
// kept so that Relocate can find the port again.
TEST_F(app_nodes_Helper, ListingNoPortClearsReadyButKeepsTheElection) {
    helper.Index(1);
    link->port_names.clear();
    EXPECT_EQ(helper.Items(), 0);
    EXPECT_FALSE(helper.Ready());
    EXPECT_EQ(helper.Index(), 1);
    EXPECT_EQ(helper.Name(), "Vorn A");
}

// The elected port's device went away and came back, perhaps under another number: found again
// by its name, elected (Ready) again; nothing is found for a name no longer listed.
TEST_F(app_nodes_Helper, RelocatesTheElectedPortByItsName) {
    struct Row {
        const char* what;
        std::vector<std::string> back;  // the ports listed once it is back
        bool found;
        std::int32_t index;
    };
    const Row rows[] = {
        {"back under its number", {"Vorn A", "Vorn B"}, true, 2},
        {"back under another number", {"Vorn B"}, true, 1},
        {"not back", {"Vorn A"}, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh selector per row, since each row needs an election made while the port is listed
        // and then lost.
        link->port_names = {"Vorn A", "Vorn B"};
        COM_Helper fresh;
        fresh.Use(world);
        fresh.Index(2);
        link->port_names.clear();
        (void)fresh.Items();  // the only device away: not Ready any more
        ASSERT_FALSE(fresh.Ready());
        link->port_names = row.back;
        // Relocate searches by the remembered name. When the name is not listed, it reports false
        // and leaves the old index in place.
        EXPECT_EQ(fresh.Relocate(), row.found);
        EXPECT_EQ(fresh.Ready(), row.found);
        EXPECT_EQ(fresh.Index(), row.index);
        EXPECT_EQ(fresh.Name(), "Vorn B");
    }
    // Never while in use, and not for a selector that never elected a port.
    EXPECT_FALSE(helper.Relocate());
    helper.Index(1);
    helper.Seize();
    EXPECT_FALSE(helper.Relocate());
    EXPECT_TRUE(Shown().empty());
}

// Two chips of one name (identical nodes): the elected one is found again by its serial, never
// the other one; where serials cannot be told, by its name as before.
TEST_F(app_nodes_Helper, RelocatesTheElectedChipByItsSerial) {
    struct Row {
        const char* what;
        std::vector<std::string> names;  // the ports listed once it is back
        std::vector<std::string> serials;
        bool found;
        std::int32_t index;
    };
    const Row rows[] = {
        {"both back, in order", {"Node", "Node"}, {"S1", "S2"}, true, 2},
        {"both back, numbers swapped", {"Node", "Node"}, {"S2", "S1"}, true, 1},
        {"only the other one", {"Node"}, {"S1"}, false, 2},
        {"only itself, now first", {"Node"}, {"S2"}, true, 1},
        {"serials not told", {"Node"}, {}, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        link->port_names = {"Node", "Node"};
        link->port_serials = {"S1", "S2"};
        COM_Helper fresh;
        fresh.Use(world);
        fresh.Index(2);
        // The serial is taken from the driver list at election time.
        ASSERT_EQ(fresh.Serial(), "S2");
        link->port_names.clear();
        link->port_serials.clear();
        (void)fresh.Items();
        link->port_names = row.names;
        link->port_serials = row.serials;
        EXPECT_EQ(fresh.Relocate(), row.found);
        EXPECT_EQ(fresh.Ready(), row.found);
        EXPECT_EQ(fresh.Index(), row.index);
        EXPECT_EQ(fresh.Serial(), "S2");
    }
    // Elected where it is listed still, but that number is now the other chip's.
    link->port_names = {"Node", "Node"};
    link->port_serials = {"S1", "S2"};
    helper.Index(1);
    link->port_serials = {"S2", "S1"};
    EXPECT_TRUE(helper.Relocate());
    EXPECT_EQ(helper.Index(), 2);
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_Helper, ListsEachPortsSerial) {
    link->port_names = {"Node", "Node", "Other"};
    link->port_serials = {"S1", "S2", ""};
    EXPECT_EQ(helper.Items(), 3);
    EXPECT_EQ(helper.ItemSerial(1), "S1");
    EXPECT_EQ(helper.ItemSerial(2), "S2");
    EXPECT_EQ(helper.ItemSerial(3), "");
    EXPECT_EQ(helper.ItemSerial(4), "");
    link->port_serials.clear();  // not told: no serials
    EXPECT_EQ(helper.Items(), 3);
    EXPECT_EQ(helper.ItemSerial(1), "");
}

// The port used last is remembered with its chip's serial beside the name (which older versions
// read as before), and found again by both.
TEST_F(app_nodes_Helper, RemembersTheChipUsedLastBySerial) {
    link->port_names = {"Node", "Node"};
    link->port_serials = {"S1", "S2"};
    helper.Index(2);
    helper.Seize();
    helper.Release();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Node");
    // The serial is stored as "name#serial" next to the plain name. The name makes a stored serial
    // apply only while "NodeUsed" still names the same port.
    EXPECT_EQ(ReadTextSetting("NodeUsedSerial", ""), "Node#S2");

    struct Row {
        const char* what;
        const char* remembered;  // NodeUsedSerial
        std::vector<std::string> serials;
        bool found;
        std::int32_t index;
    };
    const Row rows[] = {
        {"both listed", "Node#S2", {"S1", "S2"}, true, 2},
        {"numbers swapped", "Node#S2", {"S2", "S1"}, true, 1},
        {"only the other one", "Node#S2", {"S1"}, false, 0},
        {"serials not told", "Node#S2", {}, true, 1},
        {"no serial remembered (an older version)", "", {"S1", "S2"}, true, 1},
        {"another name's serial (NodeUsed changed since)", "Other#S2", {"S1", "S2"}, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteTextSetting("NodeUsedSerial", row.remembered);
        // At least one port is always listed, all named "Node", one for each serial given.
        link->port_names.assign(std::max<std::size_t>(row.serials.size(), 1), "Node");
        link->port_serials = row.serials;
        COM_Helper fresh;
        fresh.Use(world);
        fresh.FindLast();
        EXPECT_EQ(fresh.Ready(), row.found);
        EXPECT_EQ(fresh.Index(), row.index);
    }
    // Another port used: its chip replaces the remembered one; a chip without a serial clears it.
    link->port_names = {"Node", "Plain"};
    link->port_serials = {"S1", ""};
    helper.Index(1);
    helper.Seize();
    helper.Release();
    EXPECT_EQ(ReadTextSetting("NodeUsedSerial", ""), "Node#S1");
    helper.Index(2);
    helper.Seize();
    helper.Release();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Plain");
    EXPECT_EQ(ReadTextSetting("NodeUsedSerial", ""), "");
    EXPECT_TRUE(Shown().empty());
}

// Only a name that several ports share is followed by the serial, and only where it is told.
TEST(app_nodes_PortLabels, ShowIdenticalNamesApartByTheSerial) {
    struct Case {
        const char* what;
        std::vector<std::string> names, serials, labels;
    };
    // A serial is added only to names that occur more than once, and only when that port has a
    // non-empty serial.
    const Case cases[] = {
        {"distinct names", {"A", "B"}, {"S1", "S2"}, {"A", "B"}},
        {"one name twice",
         {"A", "A", "B"},
         {"S1", "S2", "S3"},
         {"A (serial S1)", "A (serial S2)", "B"}},
        {"serials not told", {"A", "A"}, {}, {"A", "A"}},
        {"one without a serial", {"A", "A"}, {"S1", ""}, {"A (serial S1)", "A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PortLabels(c.names, c.serials), c.labels);
    }
}

TEST_F(app_nodes_Helper, ListingWhileInUseRaisesPortStatus) {
    helper.Index(1);
    helper.Seize();
    // Listing ports while one is open raises 0x110E instead of returning a count.
    EXPECT_EQ(Raised([&] { (void)helper.Items(); }).number(), 0x110E);
}

TEST_F(app_nodes_Helper, FindsThePortUsedLast) {
    struct Row {
        const char* what;
        std::optional<std::string> stored;
        std::int32_t index;  // 0: nothing elected
    };
    // The rows depend on their order. "no value" must come first, because every later row writes
    // "NodeUsed" into the same settings. Matching is case-sensitive, and of two equal names the
    // lower port wins.
    for (const Row& row : {Row{"no value", std::nullopt, 0}, Row{"unknown name", "Vorn C", 0},
                           Row{"case differs", "vorn a", 0}, Row{"first port", "Vorn A", 1},
                           Row{"two equal names: the lower", "Vorn B", 2}}) {
        SCOPED_TRACE(row.what);
        COM_Helper fresh;
        fresh.Use(world);
        if (row.stored) {
            WriteTextSetting("NodeUsed", *row.stored);
        }
        fresh.FindLast("");
        EXPECT_EQ(fresh.Index(), row.index);
        EXPECT_EQ(fresh.Ready(), row.index != 0);
        EXPECT_TRUE(Shown().empty());
    }
}

// The rows run in the order shown, with no value before the empty value, since the settings are
// shared across rows.
TEST_F(app_nodes_Helper, AnEmptyNameNeverMatches) {
    // A chip without a product string is listed with an empty name (Linux without the udev
    // rule); neither a missing "NodeUsed" nor an empty one elects it.
    link->port_names = {"", "Vorn A"};
    for (const std::optional<std::string>& stored :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(stored ? "empty value" : "no value");
        if (stored) {
            WriteTextSetting("NodeUsed", *stored);
        }
        COM_Helper fresh;
        fresh.Use(world);
        fresh.FindLast("");
        EXPECT_EQ(fresh.Index(), 0);
        EXPECT_FALSE(fresh.Ready());
    }
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_Helper, PortFoundAgainIsNotStoredAgain) {
    WriteTextSetting("NodeUsed", "Vorn A");
    helper.FindLast();
    WriteTextSetting("NodeUsed", "changed elsewhere");
    // A port found from the stored name is not written back on Seize, so the value changed
    // elsewhere survives.
    helper.Seize();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "changed elsewhere");
}

TEST_F(app_nodes_Helper, ElectingTheSamePortKeepsItSaved) {
    helper.Index(1);
    helper.Seize();
    helper.Release();
    WriteTextSetting("NodeUsed", "changed elsewhere");
    // Electing port 1 again, the port saved at the last Seize, and then calling Index(0) before
    // Seize leaves the stored name untouched. Port 3 stores its own name.
    helper.Index(1);
    helper.Index(0);
    helper.Seize();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "changed elsewhere");
    helper.Release();
    helper.Index(3);
    helper.Seize();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Vorn B");
}

TEST_F(app_nodes_Helper, ShowsItsRefusalsAndGoesOn) {
    helper.Seize();  // nothing elected
    EXPECT_FALSE(helper.InUse());
    EXPECT_EQ(ReadTextSetting("NodeUsed", "none"), "none");

    helper.Index(1);
    helper.Seize();
    helper.Index(2);  // refused while in use
    EXPECT_EQ(helper.Index(), 1);
    helper.FindLast();  // refused while in use

    // The exact caption and text of each refusal are compared. None of the three refusals raises.
    EXPECT_EQ(Shown(),
              (std::vector<std::string>{
                  "COM_Helper.Seize: No elected elected to enguage",
                  "COM_Helper.Index (Let): The elected conection may not be change while active",
                  "COM_Helper.FindLast: Search method not available while port is in use"}));
}

TEST_F(app_nodes_Helper, FailedSeizeRaisesWithoutMessageAndStoresNothing) {
    helper.Index(2);
    // A link result of -1 on open raises 0x1101 without a message box, and nothing is stored.
    link->open_result = -1;
    EXPECT_EQ(Raised([&] { helper.Seize(); }).number(), 0x1101);
    EXPECT_FALSE(helper.InUse());
    EXPECT_EQ(ReadTextSetting("NodeUsed", "none"), "none");
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_Helper, FailedReleaseWithLinkConnectionErrorIsTheCallersToShow) {
    helper.Index(1);
    helper.Seize();
    link->free_result = -1;
    EXPECT_EQ(Raised([&] { helper.Release(); }).number(), 0x1101);
    // A failed free leaves the helper in use.
    EXPECT_TRUE(helper.InUse());
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_Helper, OtherSeizeAndReleaseErrorsAreShownAndRaised) {
    helper.Index(1);
    // Open result -14 is shown and raised as 0x110E.
    link->open_result = -14;
    EXPECT_EQ(Raised([&] { helper.Seize(); }).number(), 0x110E);
    link->open_result = 0;
    helper.Seize();
    link->free_result = -100;
    link->last_error = "PROGRAM_ERROR\n\rFreePort";
    // The world is registered through UseWorld only around this call. The resulting 0x1164 message
    // ends with the link's last-error text.
    UseWorld(&world);
    EXPECT_EQ(Raised([&] { helper.Release(); }).number(), 0x1164);
    UseWorld(nullptr);
    EXPECT_TRUE(helper.InUse());
    EXPECT_EQ(Shown(), (std::vector<std::string>{
                           "COM_Helper.Seize: Connection Port is in wrong mode",
                           "COM_Helper.Release: Unexpected Error returned from Application "
                           "interface\nPROGRAM_ERROR\n\rFreePort"}));
}

TEST_F(app_nodes_Helper, ElectingAPortThatCannotBeNamedChangesNothing) {
    helper.Index(1);
    // Port 7 is beyond the three listed ports: 0x1101 is raised and the earlier election stands.
    EXPECT_EQ(Raised([&] { helper.Index(7); }).number(), 0x1101);
    EXPECT_EQ(helper.Index(), 1);
    EXPECT_EQ(helper.Name(), "Vorn A");
}

TEST_F(app_nodes_Helper, SearchErrorsOfTheLinkAreShownAndEndTheSearch) {
    WriteTextSetting("NodeUsed", "Vorn A");
    // A PortCount result of -100 is shown under the FindLast caption and ends the search. A result
    // of -3 is raised as 0x1103 instead of being shown.
    link->port_count_result = -100;
    helper.FindLast();
    EXPECT_FALSE(helper.Ready());
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    EXPECT_EQ(platform.boxes->shown[0].caption, "COM_Helper.FindLast");

    link->port_count_result = -3;
    EXPECT_EQ(Raised([&] { helper.FindLast(); }).number(), 0x1103);
}

// Destroying a helper that is in use does not free the port: the fake still records port 1 as
// open, and the world keeps its node.
TEST_F(app_nodes_Helper, DestroyedInUseDisconnectsWithoutFreeingThePort) {
    {
        COM_Helper scoped;
        scoped.Use(world);
        scoped.Index(1);
        scoped.Seize();
    }
    EXPECT_EQ(link->open_port, 1);
    EXPECT_EQ(world.NodeCount(), 1);
}

TEST(app_nodes_HelperWithoutLibrary, FindsNothingListsNothingAndStaysQuiet) {
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    WriteTextSetting("NodeUsed", "Vorn A");
    // A folder that does not exist means the library is never loaded. FindLast, Items and Item
    // then report nothing, and no message box appears.
    COM_World world(std::filesystem::path("/nonexistent-kelt-folder"));
    COM_Helper helper;
    helper.Use(world);
    helper.FindLast();
    EXPECT_FALSE(helper.Ready());
    EXPECT_EQ(world.API_Version(), " Not Loaded ");
    // The port list is empty, not an error.
    EXPECT_EQ(helper.Items(), 0);
    EXPECT_EQ(helper.Item(1), "");
    EXPECT_TRUE(platform.boxes->shown.empty());
}

}  // namespace
}  // namespace kelt
