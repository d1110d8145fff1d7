// The rig's control socket while the rig serves on its own thread: several clients, line by
// line, refused commands that change nothing, and the socket file's mode and end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "control.h"
#include "node_rig.h"
#include "raw_clients.h"

namespace nodesim {
namespace {

using simtest::ControlClient;
using simtest::Frame;
using simtest::TempDir;
using simtest::UsbClient;

// Node 1 a controller, node 2 a dimmer, each on its own virtual device; the control beside.
class nodesim_RigControl : public ::testing::Test {
protected:
    void SetUp() override {
        for (Model model : {Model::Controller, Model::Dimmer}) {
            ServerOptions options;
            options.node.model = model;
            NodeServer& node = rig_.Add(options);
            ASSERT_EQ(node.OpenUsb(dir_.File("node" + std::to_string(rig_.size()) + ".sock")), "");
        }
        auto control = std::make_unique<RigControl>(rig_);
        ASSERT_EQ(control->OpenSocket(socket_), "");
        rig_.AddPart(std::move(control));
        rig_.Start();
    }
    void TearDown() override { rig_.Stop(); }

    TempDir dir_;
    std::string socket_ = dir_.File("control.sock");
    NodeRig rig_;
};

TEST_F(nodesim_RigControl, AnswersEachClientLineByLine) {
    ControlClient a(socket_);
    ControlClient b(socket_);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    // A command may come in pieces, and several in one piece; each gets its block, in order.
    a.Send("li");
    b.Send("\n  \nplug 1\n");  // blank lines get no answer
    a.Send("st\nhelp\n");
    const std::string list = a.Reply();
    EXPECT_EQ(list.find("node 1: TOR4 Environmental Lamp Controller; serial 400217; label "
                        "\"Greenhouse 1\"; firmware 2.3.7 (build 20161); plugged in; pinned "
                        "none; faults none; requests 0\n"),
              0U)
        << list;
    EXPECT_NE(list.find("\nnode 2: DIM6 Six Channel Dimmer; "), std::string::npos) << list;
    EXPECT_EQ(list.substr(list.size() - 3), "ok\n");
    const std::string help = a.Reply();
    EXPECT_EQ(help, ControlHelpText() + "ok\n");
    EXPECT_EQ(b.Reply(), "node 1: plugged in already\nok\n");

    // The last line without its newline still counts when the client ends its side; the
    // answer goes out before the connection is closed.
    ControlClient c(socket_);
    c.Send("unplug 2");
    c.EndSending();
    EXPECT_EQ(c.Reply(), "node 2: unplugged\nok\n");
    EXPECT_TRUE(c.PeerClosed());
    EXPECT_FALSE(std::filesystem::exists(dir_.File("node2.sock")));

    // An overlong line is refused once, and the next line is read as usual.
    ControlClient d(socket_);
    d.Send(std::string(5000, 'x'));
    d.Send(std::string(3000, 'y') + "\nplug 2\n");
    EXPECT_EQ(d.Reply(), "error: the command line is too long\n");
    EXPECT_EQ(d.Reply(), "node 2: plugged in\nok\n");
    EXPECT_TRUE(std::filesystem::exists(dir_.File("node2.sock")));
}

TEST_F(nodesim_RigControl, ARefusedCommandChangesNothing) {
    ControlClient client(socket_);
    UsbClient usb(dir_.File("node1.sock"));
    ASSERT_TRUE(usb.connected());
    usb.Send(Frame({0x04}));
    ASSERT_EQ(usb.Read(13).size(), 13U);
    const std::string before = client.Ask("list");
    ASSERT_NE(before.find("requests 1\n"), std::string::npos) << before;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"set 3 circuit 85", "error: no node 3: the rig has nodes 1 to 2\n"},
        {"unplug 9 1", "error: no node 9: the rig has nodes 1 to 2\n"},
        {"fault 3 silence", "error: no node 3: the rig has nodes 1 to 2\n"},
        {"clear 3", "error: no node 3: the rig has nodes 1 to 2\n"},
        {"set 2 circuit 85", "error: node 2: a DIM6 Six Channel Dimmer has no readings\n"},
        {"set 1 fan4 100", "error: node 1: it has no fan 4\n"},
        {"set 1 circuit 9999", "error: circuit takes -3276.8 to 3276.7 °C\n"},
        {"fault 1 silence,times=x",
         "error: bad fault 'silence,times=x': fault setting "
         "'times=x' needs a number\n"},
        {"unplug 1 later", "error: 'later' is not a time in seconds (above 0, at most 86400)\n"},
        {"reboot", "error: unknown command 'reboot'; 'help' lists the commands\n"},
    };
    for (const auto& [line, reply] : cases) {
        EXPECT_EQ(client.Ask(line), reply) << line;
    }
    EXPECT_EQ(client.Ask("list"), before);
    EXPECT_TRUE(rig_.node(0).Faults().empty());
    EXPECT_TRUE(std::filesystem::exists(dir_.File("node1.sock")));
    usb.Send(Frame({0x04}));
    EXPECT_EQ(usb.Read(13).size(), 13U);  // still connected
}

TEST(nodesim_RigControlSocket, IsPrivateTakenOnceAndRemovedWithTheRig) {
    TempDir dir;
    const std::string socket = dir.File("control.sock");
    {
        NodeRig rig;
        ASSERT_EQ(rig.Add(ServerOptions{}).OpenUsb(dir.File("node.sock")), "");
        auto control = std::make_unique<RigControl>(rig);
        ASSERT_EQ(control->OpenSocket(socket), "");
        rig.AddPart(std::move(control));
        struct stat st {};
        ASSERT_EQ(::stat(socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        rig.Start();
        // A second simulator cannot take a control socket in use.
        NodeRig other;
        RigControl second(other);
        EXPECT_NE(second.OpenSocket(socket).find("already listens"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace nodesim
