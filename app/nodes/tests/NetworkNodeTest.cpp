// Tests of network nodes in the node model: typed addresses, the remembered node and addresses,
// and the world and selector routing a network node's operations to the network link.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "core/Codepage.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Network.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;

// The instruction appended to most refusals; the expected refusal texts below are built from it.
constexpr const char* kHowTo =
    "Enter the node's IPv4 address as four numbers from 0 to 255 separated by dots, "
    "for example 192.168.1.20.";

TEST(app_nodes_NetworkAddress, ChecksTypedAddresses) {
    struct Row {
        const char* typed;
        std::optional<std::uint32_t> address;  // nothing: refused
    };
    const Row rows[] = {
        {"192.168.1.20", 0xC0A80114},
        {"  10.0.0.1 ", 0x0A000001},
        {"127.000.0.002", 0x7F000002},  // leading zeros are decimal, not octal
        {"0.0.0.1", 0x00000001},
        {"255.255.255.255", 0xFFFFFFFF},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"1,2,3,4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1 .2.3.4", std::nullopt},
        {"1234.1.1.1", std::nullopt},
        {"0001.1.1.1", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.999", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"000.00.0.000", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const AddressCheck check = CheckAddress(row.typed);
        EXPECT_EQ(check.address, row.address);
        // A refusal text is present exactly when no address is returned.
        EXPECT_EQ(check.refusal.empty(), row.address.has_value());
    }
}

TEST(app_nodes_NetworkAddress, RefusalsSayWhatIsWrong) {
    EXPECT_EQ(CheckAddress("").refusal, kHowTo);
    EXPECT_EQ(CheckAddress("1.2.3").refusal,
              std::string("\"1.2.3\" is not an IPv4 address.\n") + kHowTo);
    EXPECT_EQ(CheckAddress(" 256.1.1.1").refusal,
              "\"256.1.1.1\" is not an IPv4 address: each of its four numbers must be 0 to 255.");
    EXPECT_EQ(CheckAddress("0.0.0.0").refusal,
              std::string("0.0.0.0 is not the address of a node.\n") + kHowTo);
    const std::string long_entry(300, '1');
    EXPECT_EQ(CheckAddress(long_entry).refusal,
              "\"" + long_entry.substr(0, 40) + "...\" is not an IPv4 address.\n" + kHowTo);
}

// The first dotted number is the most significant byte: 0xC0A80114 has bytes C0, A8, 01 and 14,
// that is 192.168.1.20.
TEST(app_nodes_NetworkAddress, WrittenDotted) {
    EXPECT_EQ(AddressText(0xC0A80114), "192.168.1.20");
    EXPECT_EQ(AddressText(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(AddressText(static_cast<std::uint32_t>(NodeAddress(127, 0, 0, 2))), "127.0.0.2");
}

TEST(app_nodes_NetworkAddress, RememberedFormIsNoUsbPortName) {
    // IPv4, the unit separator U+001F (octal 037) and the address.
    EXPECT_EQ(NetworkNodeUsed(0x7F000002), "IPv4\037127.0.0.2");
    struct Case {
        const char* stored;
        std::optional<std::uint32_t> address;
    };
    const std::vector<Case> cases{
        {"IPv4\037127.0.0.2", 0x7F000002u},
        {"IPv4\u2192127.0.0.2", 0x7F000002u},  // written by earlier versions
        {"IPv4?10.1.2.3", 0x0A010203u},        // the same after an ANSI code page
        {"Vorn Node Simulator", std::nullopt},
        {"127.0.0.2", std::nullopt},
        {"IPv4->127.0.0.2", std::nullopt},
        {"IPv4\037300.0.0.2", std::nullopt},
        {"IPv4\x1F", std::nullopt},
        {"IPv4\0370.0.0.0", std::nullopt},
        {"IPv4?", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(NetworkNodeOf(c.stored), c.address);
    }
    // The stored form is plain ASCII, which every ANSI code page keeps as it is.
    const std::string stored = NetworkNodeUsed(0xFFFFFFFF);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // USB port names are the library's Windows-1252 bytes of a chip's printable product
    // string: no printable character is the separator.
    const std::string separator = std::string(kNetworkNodePrefix.substr(4));
    // Bytes 0x20 to 0xFF cover every printable Windows-1252 character, and none of them converts
    // to exactly the separator.
    for (int byte = 0x20; byte < 256; ++byte) {
        EXPECT_NE(Utf8FromCp1252(std::string(1, static_cast<char>(byte))), separator) << byte;
    }
}

TEST(app_nodes_NetworkAddress, AddressesUsedBeforeLatestFirst) {
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    EXPECT_TRUE(RecentAddresses().empty());
    RememberAddress(0x0A000001);
    RememberAddress(0x0A000002);
    RememberAddress(0x0A000001);
    EXPECT_EQ(RecentAddresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(ReadTextSetting("Network_Addresses", ""), "10.0.0.1;10.0.0.2");

    for (std::uint32_t last = 1; last <= 12; ++last) {
        RememberAddress(0xC0A80000 + last);
    }
    const std::vector<std::string> recent = RecentAddresses();
    ASSERT_EQ(recent.size(), kRecentAddressLimit);
    EXPECT_EQ(recent.front(), "192.168.0.12");
    EXPECT_EQ(recent.back(), "192.168.0.5");

    // A value edited by hand: what is no address is left out, doubles once.
    WriteTextSetting("Network_Addresses", "junk;;10.0.0.3;0.0.0.0;010.0.0.3; 10.0.0.4 ;300.1.1.1");
    EXPECT_EQ(RecentAddresses(), (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
}

// The world and the selector over a scripted USB link and a scripted network link.
class app_nodes_NetworkRouting : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    // Each link answers the same model read with its own name, USB or NET, so a test can tell
    // which link served a node.
    std::shared_ptr<FakeLink> usb = MakeUsb();
    std::shared_ptr<FakeLink> net = MakeNetwork();
    COM_World world{usb, net};
    COM_Helper helper;

    // The selector works on this world, so its elections and connections reach the two scripted
    // links.
    app_nodes_NetworkRouting() { helper.Use(world); }

    static std::shared_ptr<FakeLink> MakeUsb() {
        auto fake = std::make_shared<FakeLink>();
        fake->port_names = {"Vorn A", "Vorn B"};
        fake->replies[{0x00, 0x00}] = {0, {'U', 'S', 'B'}};
        return fake;
    }
    static std::shared_ptr<FakeLink> MakeNetwork() {
        auto fake = std::make_shared<FakeLink>();
        fake->version = "0.00.007";
        fake->port_names = {"Any Old Port"};
        fake->any_port = true;
        fake->replies[{0x00, 0x00}] = {0, {'N', 'E', 'T'}};
        return fake;
    }
    // Each box is given as caption and text joined by a colon, for comparing with expected lists
    // and for printing on failure.
    [[nodiscard]] std::vector<std::string> Shown() const {
        std::vector<std::string> texts;
        for (const auto& box : platform.boxes->shown) {
            texts.push_back(box.caption + ": " + box.text);
        }
        return texts;
    }
};

TEST_F(app_nodes_NetworkRouting, WorldRoutesANetworkNodeToTheNetworkLink) {
    EXPECT_TRUE(net->calls.empty()) << "the network library is bound at its first use";
    // The address itself is passed as the port to open. As a signed 32-bit number 0xC0A80114 is
    // negative, hence the cast in the check.
    world.NetworkLock(0xC0A80114);
    EXPECT_TRUE(world.NetworkInUse());
    EXPECT_EQ(world.Network().API_Version(), "0.00.007");
    EXPECT_EQ(net->open_port, static_cast<std::int32_t>(0xC0A80114));
    ASSERT_EQ(world.NodeCount(), 1);
    const auto node = world.NodeItem(1);
    EXPECT_EQ(node->Kind(), LinkKind::Network);
    EXPECT_EQ(node->ModelName(), "NET");
    EXPECT_TRUE(usb->requests.empty());

    // The last-error text comes from the link in use: the network one while the network node is
    // locked, and the USB one again after switching back.
    net->last_error = "NETWORK.ERROR_PORTUNDEF\n\rVDI_Command";
    usb->last_error = "not this one";
    EXPECT_EQ(world.API_LastError(), "NETWORK.ERROR_PORTUNDEF\n\rVDI_Command");

    // A failing reprogram result or a negative programming state raises errors whose source names
    // the network class.
    net->reprogram_result = -100;
    net->prog_state = -14;
    EXPECT_EQ(Raised([&] { node->ReProgram("/tmp/x.vfw"); }).source(), "COM_Network.ReProgram");
    EXPECT_EQ(Raised([&] { (void)node->ProgState(); }).source(), "COM_Network.ProgState");

    // Freeing closes the network port only; the USB link's FreePort is never called for a network
    // node.
    world.NodeFree();
    EXPECT_EQ(world.NodeCount(), 0);
    EXPECT_EQ(net->open_port, 0);
    EXPECT_EQ(std::count(usb->calls.begin(), usb->calls.end(), "FreePort"), 0);

    // Back to USB: the USB link opens, frees and answers the last-failure text again.
    world.NodeLock(1);
    EXPECT_FALSE(world.NetworkInUse());
    EXPECT_EQ(world.NodeItem(1)->ModelName(), "USB");
    EXPECT_EQ(world.API_LastError(), "not this one");
    world.NodeFree();
    EXPECT_EQ(usb->open_port, 0);
}

TEST_F(app_nodes_NetworkRouting, FailingNetworkOpenOrFreeRaisesWithNetworkSources) {
    // A failed open raises and leaves no node counted. A failed disconnect raises, but the node
    // stays counted.
    net->open_result = -100;
    const ProgramError open = Raised([&] { world.NetworkLock(0x7F000002); });
    EXPECT_EQ(open.number(), 0x1164);
    EXPECT_EQ(open.source(), "COM_Network.OpenPort");
    EXPECT_EQ(world.NodeCount(), 0);

    net->open_result = 0;
    world.NetworkLock(0x7F000002);
    net->free_result = -100;
    EXPECT_EQ(Raised([&] { world.NodeFree(); }).source(), "COM_Network.Disconnect");
    EXPECT_EQ(world.NodeCount(), 1);
}

TEST_F(app_nodes_NetworkRouting, MissingNetworkLibraryFailsOnlyTheNetworkNode) {
    // The network library of this world cannot be loaded from the given folder, while its USB link
    // stays usable.
    COM_World usb_only{usb, std::make_shared<BoundLink>("VORNNI32", "VNI_", "/nonexistent-kelt")};
    COM_Helper selector;
    selector.Use(usb_only);
    selector.Address("127.0.0.2");
    // Electing an address sends nothing, so it succeeds even though connecting will fail.
    EXPECT_TRUE(selector.Ready());
    EXPECT_EQ(Raised([&] { selector.Seize(); }).number(), 53);
    EXPECT_FALSE(selector.InUse());
    EXPECT_EQ(usb_only.Network().API_Version(), " Not Loaded ");
    EXPECT_EQ(ReadTextSetting("NodeUsed", "none"), "none");
    selector.Release();  // as quitting does: nothing to free, nothing shown
    // One box appears in all across the failed connection and the release, and NodeUsed stays
    // unwritten since nothing opened.
    EXPECT_EQ(platform.boxes->shown.size(), 1u);
    selector.Index(1);
    selector.Seize();
    EXPECT_TRUE(selector.InUse());
}

TEST_F(app_nodes_NetworkRouting, SelectorElectsConnectsAndRemembersANetworkNode) {
    // Surrounding spaces are trimmed. Index 0 marks that the election is a network node rather
    // than a USB port.
    helper.Address(" 192.168.1.20 ");
    EXPECT_TRUE(helper.Ready());
    EXPECT_TRUE(helper.Network());
    EXPECT_EQ(helper.Index(), 0);
    EXPECT_EQ(helper.Name(), "192.168.1.20");
    EXPECT_TRUE(net->calls.empty()) << "electing sends nothing";

    // Connecting, not electing, writes the remembered node in its network form and adds the
    // address to the recent list.
    helper.Seize();
    EXPECT_TRUE(helper.InUse());
    EXPECT_EQ(net->open_port, static_cast<std::int32_t>(0xC0A80114));
    EXPECT_EQ(usb->open_port, 0);
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "IPv4\037192.168.1.20");
    EXPECT_EQ(RecentAddresses(), std::vector<std::string>{"192.168.1.20"});

    // The USB ports can still be listed while the network node is open.
    EXPECT_EQ(helper.Items(), 2);
    // Releasing closes the port but keeps the network election.
    helper.Release();
    EXPECT_FALSE(helper.InUse());
    EXPECT_TRUE(helper.Ready() && helper.Network());
    EXPECT_EQ(net->open_port, 0);
    // The streamed front() is evaluated only when the check fails, that is, when the list is not
    // empty.
    EXPECT_TRUE(Shown().empty()) << Shown().front();
}

TEST_F(app_nodes_NetworkRouting, SwitchesFromUsbToNetworkAndBack) {
    helper.Index(2);
    helper.Seize();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Vorn B");
    helper.Release();

    helper.Address("127.0.0.2");
    // Electing an address drops the USB index to 0.
    EXPECT_EQ(helper.Index(), 0);
    helper.Seize();
    EXPECT_EQ(world.NodeItem(1)->ModelName(), "NET");
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "IPv4\037127.0.0.2");
    helper.Release();

    // USB indexes start at 1: index 2 opens port 2, which is the second listed name, Vorn B.
    helper.Index(2);  // the port elected before the network node
    EXPECT_FALSE(helper.Network());
    EXPECT_EQ(helper.Name(), "Vorn B");
    helper.Seize();
    EXPECT_EQ(usb->open_port, 2);
    EXPECT_EQ(world.NodeItem(1)->ModelName(), "USB");
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "Vorn B");
    helper.Release();
    EXPECT_EQ(usb->open_port, 0);
    EXPECT_TRUE(Shown().empty());
}

TEST_F(app_nodes_NetworkRouting, BadAddressesAreRefusedAndNothingChanges) {
    helper.Index(1);
    // Each bad entry shows its CheckAddress refusal in one box and leaves the USB election at
    // index 1. No network call or setting write follows.
    for (const char* bad : {"", "1.2.3", "256.0.0.1", "0.0.0.0", "a.b.c.d"}) {
        SCOPED_TRACE(bad);
        platform.boxes->shown.clear();
        helper.Address(bad);
        ASSERT_EQ(platform.boxes->shown.size(), 1u);
        EXPECT_EQ(platform.boxes->shown[0].caption, "COM_Helper.Address (Let)");
        EXPECT_EQ(platform.boxes->shown[0].text, CheckAddress(bad).refusal);
        EXPECT_FALSE(helper.Network());
        EXPECT_EQ(helper.Index(), 1);
    }
    EXPECT_TRUE(net->calls.empty());
    EXPECT_EQ(ReadTextSetting("NodeUsed", "none"), "none");
    EXPECT_EQ(ReadTextSetting("Network_Addresses", "none"), "none");
}

TEST_F(app_nodes_NetworkRouting, ElectionIsRefusedWhileInUseAndTheSameAddressKeepsItSaved) {
    helper.Address("10.0.0.1");
    helper.Seize();
    // While connected, both kinds of election are refused with a box, and the name stays 10.0.0.1.
    helper.Address("10.0.0.2");
    helper.Index(1);
    EXPECT_EQ(helper.Name(), "10.0.0.1");
    EXPECT_EQ(Shown(),
              (std::vector<std::string>{
                  "COM_Helper.Address (Let): The elected conection may not be change while active",
                  "COM_Helper.Index (Let): The elected conection may not be change while active"}));
    helper.Release();

    WriteTextSetting("NodeUsed", "changed elsewhere");
    helper.Address("10.0.0.001");  // the same node
    helper.Seize();
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "changed elsewhere");
}

TEST_F(app_nodes_NetworkRouting, ListingNoUsbPortKeepsTheNetworkNodeElected) {
    // Listing no USB port at all does not clear the elected network node.
    usb->port_names.clear();
    helper.Address("10.0.0.1");
    EXPECT_EQ(helper.Items(), 0);
    EXPECT_TRUE(helper.Ready());
}

TEST_F(app_nodes_NetworkRouting, FindsTheRememberedNetworkNodeWithoutListing) {
    WriteTextSetting("NodeUsed", NetworkNodeUsed(0x0A010203));
    // FindLast recognises the network form and elects it directly. The only USB call is the
    // version query, so no port was listed.
    helper.FindLast();
    EXPECT_TRUE(helper.Ready());
    EXPECT_TRUE(helper.Network());
    EXPECT_EQ(helper.Name(), "10.1.2.3");
    EXPECT_TRUE(usb->calls.size() == 1 && usb->calls[0].starts_with("Version"))
        << "no port was listed";
    EXPECT_TRUE(net->calls.empty());

    // Found again: connecting does not write it again.
    WriteTextSetting("NodeUsed", "changed elsewhere");
    // Connecting a node that FindLast found leaves the setting unwritten.
    helper.Seize();
    EXPECT_EQ(net->open_port, 0x0A010203);
    EXPECT_EQ(ReadTextSetting("NodeUsed", ""), "changed elsewhere");

    // A damaged network form finds nothing.
    COM_Helper fresh;
    fresh.Use(world);
    WriteTextSetting("NodeUsed", "IPv4\037999.1.2.3");
    // The first selector releases its connection before the fresh one searches. A part of 999
    // makes the form unreadable, so nothing is elected and no box appears.
    helper.Release();
    fresh.FindLast();
    EXPECT_FALSE(fresh.Ready());
    EXPECT_TRUE(Shown().empty());
}

}  // namespace
}  // namespace kelt
