// Tests of the vorn-nodesim program: options, its listening line, faults from the command line
// and a clean end on SIGTERM and Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "faults.h"
#include "program_run.h"
#include "raw_clients.h"

namespace {

using simtest::Frame;
using simtest::ProgramRun;
using simtest::TempDir;
using simtest::UsbClient;

const std::string kProgram = NODESIM_PROGRAM;

TEST(nodesim_Program, HelpListsEveryOptionAndFault) {
    ProgramRun run(kProgram, {"--help"});
    EXPECT_EQ(run.Wait(), 0);
    const std::string help = run.Stdout();
    for (const char* option :
         {"--usb", "--udp", "--no-udp", "--foreign", "--model", "--older", "--device", "--serial",
          "--label", "--clock-unset", "--aux-sensor", "--fan4", "--keep-firmware", "--fault",
          "--verbose", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (auto kind : nodesim::AllFaultKinds()) {
        EXPECT_NE(help.find("    " + std::string(nodesim::FaultName(kind)) + " "),
                  std::string::npos)
            << nodesim::FaultName(kind);
    }
}

TEST(nodesim_Program, BadOptionsGetAMessageAndStatusTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--usb"}, "needs a value"},
        {{"--model", "lamp"}, "unknown model 'lamp'"},
        {{"--udp", "localhost"}, "is not an IPv4 address and port"},
        {{"--fault", "quiet"}, "unknown fault kind"},
        {{"--fault", "silence,cmd=300"}, "out of range"},
        {{"--device", "256"}, "0 to 255"},
        {{"--aux-sensor", "broken"}, "unknown sensor state"},
        {{"--older=yes"}, "takes no value"},
        {{"--label", std::string(33, 'x')}, "at most 32"},
        {{"--no-udp"}, "nothing to serve"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        ProgramRun run(kProgram, args);
        EXPECT_EQ(run.Wait(), 2);
        const std::string err = run.Stderr(std::chrono::milliseconds(100));
        EXPECT_NE(err.find("vorn-nodesim: "), std::string::npos) << err;
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
}

// Starts the program on a socket in `dir` and a free UDP port; returns once it listens.
struct Running {
    Running(const TempDir& dir, std::vector<std::string> extra)
        : socket(dir.File("node.sock")), run(kProgram, [&] {
              std::vector<std::string> args{"--usb", dir.File("node.sock"), "--udp", "127.0.0.2:0"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {
        const auto l = run.Line();
        line = l.value_or("");
        if (const auto at = line.rfind("UDP 127.0.0.2:"); at != std::string::npos) {
            port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 14)));
        }
    }
    std::string socket;
    ProgramRun run;
    std::string line;
    std::uint16_t port = 0;
};

TEST(nodesim_Program, ListensOnBothChannelsAndEndsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        Running sim(dir, {});
        EXPECT_NE(sim.line.find("listening on virtual FTDI device " + sim.socket),
                  std::string::npos)
            << sim.line;
        ASSERT_NE(sim.port, 0) << sim.line;

        UsbClient usb(sim.socket);
        ASSERT_TRUE(usb.connected());
        usb.Send(Frame({0x00, 0x01}));
        EXPECT_EQ(usb.Read(9), Frame({0x00, 0x00, 0x05, 0x00}));
        simtest::UdpClient udp;
        udp.SendTo("127.0.0.2", sim.port, simtest::Concat(simtest::Prefix(), Frame({0x4F})));
        EXPECT_EQ(udp.Receive().bytes,
                  simtest::Concat(simtest::Prefix(), Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00})));

        sim.run.Signal(sig);
        EXPECT_EQ(sim.run.Wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(sim.socket));
        EXPECT_TRUE(usb.PeerClosed());
    }
}

TEST(nodesim_Program, TakesTheNodeAndItsFaultsFromTheCommandLine) {
    TempDir dir;
    Running sim(dir, {"--model", "dimmer", "--older", "--device", "0x2A", "--verbose", "--fault",
                      "wrong-echo,cmd=0x04,times=1", "--fault", "junk,cmd=0x03,count=2"});
    EXPECT_NE(sim.line.find("DIM6 Six Channel Dimmer (older) listening"), std::string::npos)
        << sim.line;
    UsbClient usb(sim.socket);
    const std::vector<std::pair<simtest::Bytes, simtest::Bytes>> steps{
        {Frame({0x04}), Frame({0x05, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x2A})},
        {Frame({0x04}), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x2A})},
        {Frame({0x03, 0x01}), simtest::Concat({0x00, 0xFF}, Frame({0x03, 0x02}))},
        {Frame({0x00, 0x01}), Frame({0x00, 0x05})},
    };
    for (const auto& [request, reply] : steps) {
        usb.Send(request);
        EXPECT_EQ(usb.Read(reply.size()), reply);
    }
    // --verbose prints each exchange.
    EXPECT_EQ(sim.run.Line(), "usb: connected");
    const auto first = sim.run.Line();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("<- 7E 58 01 00 04 E7"), std::string::npos) << *first;
    const auto second = sim.run.Line();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find("-> 7E 58 08 00 05 00 54 4C 00 00 01 2A E7"), std::string::npos)
        << *second;
    sim.run.Signal(SIGTERM);
    EXPECT_EQ(sim.run.Wait(), 0);
}

TEST(nodesim_Program, RefusesASocketPathInUse) {
    TempDir dir;
    Running first(dir, {});
    ASSERT_NE(first.port, 0);
    ProgramRun second(kProgram, {"--usb", first.socket, "--no-udp"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Stderr(std::chrono::milliseconds(100)).find("already listens"),
              std::string::npos);
    first.run.Signal(SIGTERM);
    EXPECT_EQ(first.run.Wait(), 0);
}

}  // namespace
