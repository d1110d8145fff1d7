// Tests of vorn-nodesim on the shared UDP port 17236: the call the run script makes, and going
// on with the virtual device alone when that port is taken.
#include <gtest/gtest.h>

#include <csignal>

#include "program_run.h"
#include "raw_clients.h"

namespace {

using simtest::Frame;
using simtest::ProgramRun;
using simtest::TempDir;

const std::string kProgram = NODESIM_PROGRAM;

TEST(nodesim_ProgramDefaultPort, UsbOptionAloneAlsoServesTheDefaultUdpAddress) {
    TempDir dir;
    ProgramRun run(kProgram, {"--usb", dir.File("node.sock")});
    const auto line = run.Line();
    ASSERT_TRUE(line.has_value()) << run.Stderr();
    EXPECT_NE(line->find("listening on virtual FTDI device " + dir.File("node.sock") +
                         " and UDP 127.0.0.2:17236"),
              std::string::npos)
        << *line;
    simtest::UdpClient udp;
    udp.SendTo("127.0.0.2", 17236, simtest::Concat(simtest::Prefix(), Frame({0x00, 0x01})));
    EXPECT_EQ(udp.Receive().bytes,
              simtest::Concat(simtest::Prefix(), Frame({0x00, 0x00, 0x05, 0x00})));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

TEST(nodesim_ProgramDefaultPort, BusyDefaultPortGivesAWarningAndUsbOnly) {
    // Occupy the default address the way another node simulator would.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(17236);
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    TempDir dir;
    ProgramRun run(kProgram, {"--usb", dir.File("node.sock")});
    const auto line = run.Line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->find("UDP"), std::string::npos) << *line;
    EXPECT_NE(run.Stderr().find("warning: cannot serve UDP on 127.0.0.2:17236"), std::string::npos);
    simtest::UsbClient usb(dir.File("node.sock"));
    usb.Send(Frame({0x4F}));
    EXPECT_EQ(usb.Read(11), Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00}));

    // Asked for by name, a busy address is an error.
    ProgramRun named(kProgram, {"--usb", dir.File("other.sock"), "--udp", "127.0.0.2:17236"});
    EXPECT_EQ(named.Wait(), 1);
    EXPECT_NE(named.Stderr(std::chrono::milliseconds(100)).find("cannot serve UDP"),
              std::string::npos);

    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    ::close(fd);
}

// A rig on the default port: node K at 127.0.0.(K+1), each with its own unique identifier.
TEST(nodesim_ProgramDefaultPort, RigServesEightAddresses) {
    ProgramRun run(kProgram, {"--nodes", "8"});
    const auto line = run.Line();
    ASSERT_TRUE(line.has_value()) << run.Stderr();
    EXPECT_EQ(*line, "vorn-nodesim: 8 nodes listening on UDP 127.0.0.2 to 127.0.0.9 port 17236");
    simtest::UdpClient udp;
    for (int k = 1; k <= 8; ++k) {
        const std::string address = "127.0.0." + std::to_string(k + 1);
        udp.SendTo(address, 17236, simtest::Concat(simtest::Prefix(), Frame({0x04})));
        const auto reply = udp.Receive();
        EXPECT_EQ(reply.from, address + ":17236");
        EXPECT_EQ(reply.bytes,
                  simtest::Concat(simtest::Prefix(), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00,
                                                            0x00, static_cast<std::uint8_t>(k)})));
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
