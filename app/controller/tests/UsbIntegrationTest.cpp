// The node model and the controller model against the built VORNDI32 and vorn-nodesim.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>

#include "controller/TOR_Temp.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/SettingsAccess.h"
#include "nodes/tests/SettingsFixture.h"
#include "nodes/tests/SimProcess.h"
#include "nodes/tests/TestSupport.h"

namespace kelt {
namespace {

using namespace std::chrono;
using testing::Raised;

// The device name under which the simulator's port is listed and elected.
constexpr const char* kSimName = "Vorn Node Simulator";

// A simulator on its own virtual FTDI device (no UDP), the world bound to the built library
// and a selector with the simulator's port elected.
class app_nodes_Usb : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    testing::SocketFolder folder;
    std::unique_ptr<testing::SimProcess> sim;
    std::unique_ptr<COM_World> world;
    COM_Helper helper;

    // Starts the simulator on the fixture's socket with UDP off, publishes it through
    // KELT_VIRTUAL_FTDI as name=socket, then builds the world on the library in KELT_LINK_DIR and
    // binds the helper to it.
    void Start(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--no-udp", "--usb", folder.socket()});
        sim = std::make_unique<testing::SimProcess>(options);
        // A simulator that did not start ends the test and prints its output.
        ASSERT_TRUE(sim->ok()) << sim->output();
        const std::string devices = std::string(kSimName) + "=" + folder.socket();
        ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);
        world = std::make_unique<COM_World>(std::filesystem::path(KELT_LINK_DIR));
        helper.Use(*world);
    }
    // Elects the simulator's port and opens it; returns the node.
    std::shared_ptr<COM_Node> Connect() {
        // Items are numbered from 1; the entry named kSimName is elected.
        const std::int32_t n = helper.Items();
        for (std::int32_t i = 1; i <= n; ++i) {
            if (helper.Item(i) == kSimName) {
                helper.Index(i);
            }
        }
        EXPECT_TRUE(helper.Ready());
        helper.Seize();
        EXPECT_TRUE(helper.InUse());
        // Null unless exactly one node is open after seizing.
        return world->NodeCount() == 1 ? world->NodeItem(1) : nullptr;
    }
    // Frees the port while the world still exists, and clears the variable so later tests start
    // without it.
    void TearDown() override {
        if (world) {
            (void)world->Link()->FreePort();
        }
        ::unsetenv("KELT_VIRTUAL_FTDI");
    }
};

TEST_F(app_nodes_Usb, SelectorOpensThePortAndFindsItAgain) {
    Start();
    EXPECT_TRUE(world->Loaded());
    EXPECT_EQ(world->API_Version(), "0.02.005");
    // No selection is stored yet, so FindLast finds nothing and Ready stays false.
    helper.FindLast();  // nothing stored yet
    EXPECT_FALSE(helper.Ready());

    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    // Seizing stores the elected device name under NodeUsed.
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), kSimName);
    // Listing items while the port is held raises 0x110E.
    EXPECT_EQ(Raised([&] { (void)helper.Items(); }).number(), 0x110E);
    helper.Release();
    EXPECT_EQ(world->NodeCount(), 0);

    // A second helper on the same world finds the last used device again from the stored setting.
    COM_Helper next;
    next.Use(*world);
    next.FindLast();
    EXPECT_TRUE(next.Ready());
    EXPECT_EQ(next.Index(), helper.Index());
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Usb, LampControllerIdentity) {
    Start();
    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ModelName(), "TOR4 Environmental Lamp Controller");
    EXPECT_EQ(node->ModelNumber(), 5);
    EXPECT_EQ(node->ModelPlate(), 0x4C540005);
    EXPECT_EQ(node->SerialNo(), "400217");
    EXPECT_EQ(node->NodeUID().bytes(), (std::vector<std::uint8_t>{0x54, 0x4C, 0, 0, 0, 1}));
    EXPECT_NE(node->HardwareVer(), "Not Supported");
    const std::string firmware = node->FirmwareVer();
    // The firmware text has three parts joined by two dots.
    EXPECT_EQ(std::count(firmware.begin(), firmware.end(), '.'), 2) << firmware;
    EXPECT_GT(node->FirmwareBuild(), 0);
}

TEST_F(app_nodes_Usb, OlderNodeOfAnotherModel) {
    // An older node of another model reports "Not Supported" and build -1 for the fields it lacks.
    Start({"--model", "dimmer", "--older"});
    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->HardwareVer(), "Not Supported");
    EXPECT_EQ(node->SerialNo(), "Not Supported");
    EXPECT_EQ(node->FirmwareBuild(), -1);
    EXPECT_EQ(node->ModelNumber(), 1);
    EXPECT_EQ(node->ModelPlate(), 0x4C540001);
}

TEST_F(app_nodes_Usb, SilentNodeRaisesMissingResponse) {
    // The simulator's --fault option silences it for the first command.
    Start({"--fault", "silence,cmd=0"});
    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Raised([&] { (void)node->ModelName(); }).number(), 0x1103);
    EXPECT_NE(world->API_LastError().find("FRAME.ERROR_TIMEOUT"), std::string::npos);
    EXPECT_EQ(node->SerialNo(), "400217");  // the link recovers for the next command
}

TEST_F(app_nodes_Usb, OpeningAPortBeyondTheCountFails) {
    Start();
    const std::int32_t n = world->NodesFound();
    // An index past the count raises 0x1101 and opens nothing.
    EXPECT_EQ(Raised([&] { world->NodeLock(n + 1); }).number(), 0x1101);
    EXPECT_EQ(world->NodeCount(), 0);
}

TEST_F(app_nodes_Usb, ControllerReadingsAndSettings) {
    Start({"--aux-sensor", "absent"});
    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    TOR_Temp tor(*node);
    tor.Update();
    EXPECT_TRUE(tor.LineVoltage().ends_with(" V")) << tor.LineVoltage();
    EXPECT_TRUE(tor.CircuitTemp().ends_with(" \u00B0C")) << tor.CircuitTemp();
    EXPECT_TRUE(tor.AirTemperature(false).ends_with(" \u00B0C"));
    EXPECT_EQ(tor.AirTemperature(true), " - -");
    EXPECT_EQ(tor.RelHumidity(true), " - -");
    EXPECT_EQ(tor.FanSpeed(4), " - -");

    // Control's first byte of 255 reads back as Full and 0 as Off, as DriveText maps them.
    tor.Control(255, 0, 0);
    tor.RelayEnabled(false);
    tor.Update();
    EXPECT_EQ(tor.FanOutput(), "Full");
    EXPECT_FALSE(tor.RelayEnabled());
    tor.Control(0, 0, 0);
    tor.Update();
    EXPECT_EQ(tor.FanOutput(), "Off");

    tor.Label("N\u00B0 7 greenhouse");
    EXPECT_EQ(tor.Label(), "N\u00B0 7 greenhouse");

    const local_seconds set =
        local_days{year(2016) / 9 / 15} + hours(12) + minutes(34) + seconds(56);
    tor.Clock(set);
    const auto read = tor.Clock();
    ASSERT_TRUE(read.has_value());
    // The simulator's clock keeps running after the set, so the read may be up to 30 seconds
    // later.
    EXPECT_GE(*read, set);
    EXPECT_LE(*read, set + seconds(30));
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Usb, FaultyAuxiliarySensorAndUnsetClock) {
    Start({"--aux-sensor", "faulty", "--clock-unset"});
    const auto node = Connect();
    ASSERT_NE(node, nullptr);
    TOR_Temp tor(*node);
    tor.Update();
    EXPECT_EQ(tor.AirTemperature(true), "FAULT");
    EXPECT_EQ(tor.RelHumidity(true), "FAULT");
    // An unset clock yields no time and no warning.
    EXPECT_FALSE(tor.Clock().has_value());
    EXPECT_TRUE(platform.boxes->shown.empty());
}

}  // namespace
}  // namespace kelt
