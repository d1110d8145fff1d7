// Tests of the vorn-nodesim program: options, its listening line, faults from the command line
// and a clean end on SIGTERM and Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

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
    for (const char* option : {"--usb",
                               "--udp",
                               "--no-udp",
                               "--foreign",
                               "--model",
                               "--older",
                               "--device",
                               "--serial",
                               "--label",
                               "--clock-unset",
                               "--aux-sensor",
                               "--fan4",
                               "--keep-firmware",
                               "--no-label",
                               "--fault",
                               "--verbose",
                               "--help",
                               "--nodes",
                               "--write-firmware",
                               "--records",
                               "--firmware-version",
                               "--version",
                               "--refused",
                               "--control",
                               "ctl SOCKET COMMAND..."}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Each fault name must appear after four spaces and before a space, so a name that is only a
    // prefix of a longer listed name does not count as present.
    for (auto kind : nodesim::AllFaultKinds()) {
        EXPECT_NE(help.find("    " + std::string(nodesim::FaultName(kind)) + " "),
                  std::string::npos)
            << nodesim::FaultName(kind);
    }
}

TEST(nodesim_Program, VersionPrintsTheProgramsVersion) {
    ProgramRun run(kProgram, {"--version"});
    EXPECT_EQ(run.Wait(), 0);
    // regex_match must cover the whole output, so any extra line or a missing trailing newline
    // fails the test.
    const std::string out = run.Stdout();
    EXPECT_TRUE(
        std::regex_match(out, std::regex("vorn-nodesim \\(Kelt\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << out;
}

TEST(nodesim_Program, BadOptionsGetAMessageAndStatusTwo) {
    // Every rejected line must exit with status 2. For "--nodes 8 --device 250", the unique IDs
    // seen in the rig tests end in the node number, and eight nodes counting up from 250 would
    // reach 257.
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
        {{"--nodes", "65", "--usb", "/tmp/x"}, "1 to 64"},
        {{"--nodes", "0", "--usb", "/tmp/x"}, "1 to 64"},
        {{"--nodes", "8", "--usb", "/tmp/x", "--fault", "silence,node=9"}, "beyond --nodes 8"},
        {{"--usb", "/tmp/x", "--model", "dimmer,node=2"}, "beyond --nodes 1"},
        {{"--fault", "silence,node=x"}, "needs a node number"},
        {{"--nodes", "8", "--device", "250", "--usb", "/tmp/x"}, "goes past 255"},
        {{"--records", "5"}, "'--records' needs --write-firmware"},
        {{"--write-firmware", "f", "--records", "0"}, "1 to 65535"},
        {{"--write-firmware", "f", "--firmware-version", "2.4"}, "such as 2.4.0"},
        {{"--version", "2.4.0"}, "takes no value"},
    };
    for (const auto& [args, message] : cases) {
        // Only the first argument goes into the trace, so cases that share a first option are told
        // apart by their message.
        SCOPED_TRACE(args.front());
        ProgramRun run(kProgram, args);
        EXPECT_EQ(run.Wait(), 2);
        // The child has already exited, so the 100 ms only bounds each poll while the pipe is
        // drained to end of file.
        const std::string err = run.Stderr(std::chrono::milliseconds(100));
        EXPECT_NE(err.find("vorn-nodesim: "), std::string::npos) << err;
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
}

// Starts the program on a socket in `dir` and a free UDP port; returns once it listens.
struct Running {
    // The argument list is built in a lambda because `run` is a member initialized before the body
    // runs. Port 0 lets the program take any free UDP port, and the body reads back which one it
    // took.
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
    // Members are initialized in declaration order, so socket and run exist before the body fills
    // in line and port.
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
        // A frame wraps its payload in five bytes (7E 58, a two-byte length, then E7), so the
        // four-byte reply takes 9 bytes.
        EXPECT_EQ(usb.Read(9), Frame({0x00, 0x00, 0x05, 0x00}));
        simtest::UdpClient udp;
        // Over UDP each datagram carries Prefix() ahead of the same frame bytes that the socket
        // uses.
        udp.SendTo("127.0.0.2", sim.port, simtest::Concat(simtest::Prefix(), Frame({0x4F})));
        EXPECT_EQ(udp.Receive().bytes,
                  simtest::Concat(simtest::Prefix(), Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00})));

        // After either signal the program must exit with 0, remove its socket file and close the
        // connected client.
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
    // times=1 limits the wrong echo to the first 0x04: that reply says 0x05, and the second says
    // 0x04. The last ID byte is the device number 0x2A. count=2 puts two junk bytes, 00 FF, ahead
    // of the 0x03 reply.
    const std::vector<std::pair<simtest::Bytes, simtest::Bytes>> steps{
        {Frame({0x04}), Frame({0x05, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x2A})},
        {Frame({0x04}), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x2A})},
        {Frame({0x03, 0x01}), simtest::Concat({0x00, 0xFF}, Frame({0x03, 0x02}))},
        {Frame({0x00, 0x01}), Frame({0x00, 0x05})},
    };
    // Each Read asks for the exact expected length, so junk bytes count toward that step's reply.
    for (const auto& [request, reply] : steps) {
        usb.Send(request);
        EXPECT_EQ(usb.Read(reply.size()), reply);
    }
    // --verbose prints each exchange.
    EXPECT_EQ(sim.run.Line(), "usb: connected");
    // With --verbose, a connect line comes first, then each exchange in hex: "<-" for the request
    // and "->" for the reply. The reply's eight-byte payload shows as the length 08 00.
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
    // This line is valid, so a socket path already in use ends with status 1, which differs from
    // the status 2 given for bad options.
    ProgramRun second(kProgram, {"--usb", first.socket, "--no-udp"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Stderr(std::chrono::milliseconds(100)).find("already listens"),
              std::string::npos);
    first.run.Signal(SIGTERM);
    EXPECT_EQ(first.run.Wait(), 0);
}

// A rig from one process: every node on its own socket in the folder, its own identity, the
// faults given for it alone, and a KELT_VIRTUAL_FTDI value that names them all.
TEST(nodesim_Program, ServesARigOfNodesFromOneProcess) {
    TempDir dir;
    const std::string folder = dir.File("rig");
    // With --nodes, --usb names a folder and node K listens on nodeK.sock inside it; ",node=N"
    // applies a model or fault to that node only.
    ProgramRun run(kProgram, {"--nodes", "4", "--usb", folder, "--no-udp", "--model",
                              "dimmer,node=4", "--fault", "refuse,value=3,node=2"});
    const auto line = run.Line();
    ASSERT_TRUE(line.has_value()) << run.Stderr();
    EXPECT_EQ(*line, "vorn-nodesim: 4 nodes listening on virtual FTDI devices in " + folder);
    std::vector<std::string> table;
    // After the listening line come one line per node and then the KELT_VIRTUAL_FTDI assignment:
    // five lines for four nodes.
    for (int i = 0; i < 5; ++i) {
        table.push_back(run.Line().value_or(""));
    }
    EXPECT_EQ(table[3],
              "  node 4: DIM6 Six Channel Dimmer, unique ID 54 4C 00 00 01 04, serial "
              "400220, firmware 1.7.2 (build 10412), " +
                  folder + "/node4.sock");
    // Entries are joined by ";". For k=2 the entry is "Vorn Node Simulator
    // 2#VS000002=<folder>/node2.sock".
    std::string devices;
    for (int k = 1; k <= 4; ++k) {
        devices += (k > 1 ? ";" : "") + std::string("Vorn Node Simulator ") + std::to_string(k) +
                   "#VS00000" + std::to_string(k) + "=" + folder + "/node" + std::to_string(k) +
                   ".sock";
    }
    EXPECT_EQ(table[4], "KELT_VIRTUAL_FTDI='" + devices + "'");

    // The last ID byte is the node number; the dimmer on node 4 makes the byte before it 01; node
    // 2's refuse fault replies with only the value 3.
    const std::vector<simtest::Bytes> unique_ids{
        Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x01}),
        Frame({0x04, 0x03}),  // node 2 refuses everything
        Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x03}),
        Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x01, 0x04}),
    };
    for (int k = 1; k <= 4; ++k) {
        UsbClient usb(folder + "/node" + std::to_string(k) + ".sock");
        ASSERT_TRUE(usb.connected()) << k;
        usb.Send(Frame({0x04}));
        const auto& want = unique_ids[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(usb.Read(want.size()), want) << "node " << k;
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    // SIGTERM must remove the socket file of every node.
    for (int k = 1; k <= 4; ++k) {
        EXPECT_FALSE(std::filesystem::exists(folder + "/node" + std::to_string(k) + ".sock"));
    }
}

TEST(nodesim_Program, WritesSampleFirmwareFiles) {
    struct Case {
        std::vector<std::string> options;
        std::string said;
        std::size_t lines;
    };
    // Lines equal --records plus one (10 gives 11), or 65 without --records. The build number is
    // major*10000 + minor*100 + patch, so 3.1.2 gives 30102. The older "--version A.B.C" spelling
    // is still accepted here.
    const std::vector<Case> cases{
        {{}, "firmware 2.4.0 (build 20400), 65 records", 65},
        {{"--records", "10", "--firmware-version", "3.1.2"},
         "firmware 3.1.2 (build 30102), 11 records",
         11},
        {{"--version", "3.1.4"}, "firmware 3.1.4 (build 30104), 65 records", 65},
        {{"--records", "10", "--refused"},
         "firmware 2.4.0 (build 20400), 11 records, record 6 with a wrong checksum (refused)",
         11},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // Every case writes the same path, so each run replaces the file of the case before it.
        const std::string file = dir.File("sample.fud");
        std::vector<std::string> args{"--write-firmware", file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramRun run(kProgram, args);
        EXPECT_EQ(run.Wait(), 0) << run.Stderr();
        EXPECT_EQ(run.Stdout(), "vorn-nodesim: wrote " + file + ": " + c.said + "\n");
        std::ifstream in(file);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            EXPECT_EQ(line.size(), 137u);  // 136 digits and the CR
        }
        EXPECT_EQ(lines, c.lines);
    }
    // A path whose folder does not exist makes the program exit with status 1 and report "cannot
    // write".
    ProgramRun bad(kProgram, {"--write-firmware", dir.File("no/such/folder/f.fud")});
    EXPECT_EQ(bad.Wait(), 1);
    EXPECT_NE(bad.Stderr(std::chrono::milliseconds(100)).find("cannot write"), std::string::npos);
}

}  // namespace
