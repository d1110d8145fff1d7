// COM_Network against the built VORNNI32 and vorn-nodesim over UDP on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "controller/TOR_Temp.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Network.h"
#include "nodes/COM_Node.h"
#include "nodes/tests/SimProcess.h"
#include "nodes/tests/TestSupport.h"

namespace kelt {
namespace {

TEST(app_nodes_Network, ReachesTheNodeByItsAddress) {
    testing::FakePlatform platform;
    // The port is shared by every network test on this machine; wait while another holds it.
    std::unique_ptr<testing::SimProcess> sim;
    // Tries at most 60 times, one second apart. If no attempt serves the address, sim stays empty
    // and the assertion below fails.
    for (int attempt = 0; attempt < 60; ++attempt) {
        sim = std::make_unique<testing::SimProcess>(
            std::vector<std::string>{"--udp", "127.0.0.2:17236"});
        if (sim->ok()) {
            break;
        }
        sim.reset();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(sim) << "the simulator could not serve 127.0.0.2:17236";

    // The library is loaded from KELT_LINK_DIR. The version, port count and port name expected
    // below come from that build and the simulator.
    COM_Network network{std::filesystem::path(KELT_LINK_DIR)};
    EXPECT_TRUE(network.Loaded());
    EXPECT_EQ(network.API_Version(), "0.00.007");
    EXPECT_EQ(network.Count(), 1);
    EXPECT_TRUE(network.Ready());
    EXPECT_EQ(network.Name(1), "Any Old Port");

    network.OpenPort(NodeAddress(127, 0, 0, 2));
    COM_Node node(network.Link());
    EXPECT_EQ(node.ModelName(), "TOR4 Environmental Lamp Controller");
    EXPECT_EQ(node.ModelPlate(), 0x4C540005);

    // Command rewrites request in place and sets length to the reply size, so only the first
    // length bytes are compared.
    std::string request("\x03\x01", 2);
    std::int32_t length = 2;
    EXPECT_EQ(network.Command(request, length), 0);
    EXPECT_EQ(request.substr(0, static_cast<std::size_t>(length)), std::string("400217\0", 7));

    TOR_Temp tor(node);
    tor.Update();
    EXPECT_TRUE(tor.LineVoltage().ends_with(" V"));
    // After Disconnect the node has no working link, so its next exchange raises 0x110E.
    network.Disconnect();
    EXPECT_EQ(testing::Raised([&] { (void)node.ModelName(); }).number(), 0x110E);
}

TEST(app_nodes_Network, MissingLibraryIsNotLoaded) {
    testing::FakePlatform platform;
    // A folder without the library leaves the network unloaded. The version then reads as a
    // placeholder and Count raises error 53.
    COM_Network network{std::filesystem::path("/nonexistent-kelt-folder")};
    EXPECT_FALSE(network.Loaded());
    EXPECT_EQ(network.API_Version(), " Not Loaded ");
    EXPECT_EQ(testing::Raised([&] { (void)network.Count(); }).number(), 53);
}

}  // namespace
}  // namespace kelt
