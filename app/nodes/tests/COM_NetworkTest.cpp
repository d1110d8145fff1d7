// Tests of COM_Network over a scripted link: sources, buffers and the command copy.
#include <gtest/gtest.h>

#include <memory>

#include "FakeLink.h"
#include "TestSupport.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Network.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;

class app_nodes_Network : public ::testing::Test {
protected:
    // Every test gets a fresh fake platform, fake link and network.
    testing::FakePlatform platform;
    // Declared before network because members are initialized in declaration order and network is
    // built from this link.
    std::shared_ptr<FakeLink> link = MakeLink();
    COM_Network network{link};

    static std::shared_ptr<FakeLink> MakeLink() {
        auto fake = std::make_shared<FakeLink>();
        fake->version = "0.00.007";
        fake->port_names = {"Any Old Port"};
        // any_port lets OpenPort accept a number outside the one named port, as a node address is.
        fake->any_port = true;
        return fake;
    }
};

TEST_F(app_nodes_Network, OffersTheSameOperationsWithItsOwnSources) {
    EXPECT_TRUE(network.Loaded());
    EXPECT_EQ(network.API_Version(), "0.00.007");
    // Ready turns true only after Count has asked the link for its ports.
    EXPECT_FALSE(network.Ready());
    EXPECT_EQ(network.Count(), 1);
    EXPECT_TRUE(network.Ready());
    EXPECT_EQ(network.Name(1), "Any Old Port");
    // Names are read through a 64-byte buffer.
    EXPECT_EQ(link->calls.back(), "PortName:1:64");
    EXPECT_EQ(COM_Network::DataClass(), "COM_Network");

    struct Row {
        const char* source;
        std::function<void()> call;
    };
    // Each scripted failure makes one operation raise under its own source; Name(2) fails because
    // the fake has only one port name and answers -1.
    link->open_result = -1;
    link->free_result = -14;
    link->reprogram_result = -7;
    link->prog_state = -8;
    for (const Row& row : {Row{"COM_Network.OpenPort", [&] { network.OpenPort(1); }},
                           Row{"COM_Network.Disconnect", [&] { network.Disconnect(); }},
                           Row{"COM_Network.ReProgram", [&] { network.ReProgram("f"); }},
                           Row{"COM_Network.ProgState", [&] { (void)network.ProgState(); }},
                           Row{"COM_Network.Name", [&] { (void)network.Name(2); }}}) {
        EXPECT_EQ(Raised(row.call).source(), row.source);
    }
    // A failing count raises under the library routine's source, maps -2 to 0x1102 and leaves
    // Ready false again.
    link->port_count_result = -2;
    const ProgramError error = Raised([&] { (void)network.Count(); });
    EXPECT_EQ(error.number(), 0x1102);
    EXPECT_EQ(error.source(), "API-GetPortCount");
    EXPECT_FALSE(network.Ready());
}

TEST_F(app_nodes_Network, PassesTheNodeAddressAsThePortArgument) {
    network.OpenPort(NodeAddress(127, 0, 0, 2));
    EXPECT_EQ(link->calls.back(), "OpenPort:2130706434");
}

TEST_F(app_nodes_Network, CommandCopiesTheWholeReplyBackAndRaisesNothing) {
    link->replies[{0x02, 0x01}] = FakeLink::Reply{0, {'1', '.', '0', '.', '7', 0}};
    std::string in_out("\x02\x01", 2);
    std::int32_t length = 2;
    // Status 0 is returned and the six reply bytes, trailing zero included, replace the two
    // request bytes.
    EXPECT_EQ(network.Command(in_out, length), 0);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(in_out, std::string("1.0.7\0", 6));

    link->replies[{0x09}] = FakeLink::Reply{-3, {}};
    in_out = "\x09";
    length = 1;
    // A negative result comes back as the return value, not as an error; the fake sets the length
    // to 0 and the buffer keeps the request.
    EXPECT_EQ(network.Command(in_out, length), -3);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(in_out, "\x09");
}

}  // namespace
}  // namespace kelt
