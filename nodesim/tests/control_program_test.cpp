// Steering a running vorn-nodesim: a rig with a control socket, driven with `vorn-nodesim ctl`
// and with its standard input, watched through the nodes' own channels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "program_run.h"
#include "raw_clients.h"

namespace {

using simtest::Bytes;
using simtest::Concat;
using simtest::Frame;
using simtest::Prefix;
using simtest::ProgramRun;
using simtest::TempDir;
using simtest::UdpClient;
using simtest::UsbClient;
using namespace std::chrono_literals;

// The program under test, as the build names it in NODESIM_PROGRAM; each ProgramRun below starts
// it afresh.
const std::string kProgram = NODESIM_PROGRAM;

// The outcome of one ctl run; status stays -1 when the run gives no exit status within RunCtl's
// wait.
struct Ctl {
    int status = -1;
    std::string out;
    std::string err;
};

// `vorn-nodesim ctl ARGS...`: its exit status and what it printed.
Ctl RunCtl(const std::vector<std::string>& args) {
    // ctl is a subcommand of the same program, so "ctl" goes first and the caller's arguments
    // follow it; with no arguments the program runs as plain "vorn-nodesim ctl".
    std::vector<std::string> all{"ctl"};
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun run(kProgram, all);
    Ctl result;
    // A ctl that has not ended within 20 s counts as status -1, which fails every status check
    // below instead of holding the test.
    result.status = run.Wait(20s).value_or(-1);
    result.out = run.Stdout();
    result.err = run.Stderr(100ms);
    return result;
}

// The reply frame that arrives next on a virtual device.
Bytes ReadFrame(const UsbClient& usb) {
    // Bytes 2 and 3 of the head are a length, low byte first, and the frame has that many bytes
    // plus one after the head: 08 00 means 9 more, 13 in all, the size of the unique identifier
    // replies below. A head cut short is returned as it is, so the caller's checks fail on it.
    Bytes head = usb.Read(4);
    if (head.size() < 4) {
        return head;
    }
    return Concat(head, usb.Read(static_cast<std::size_t>(head[2] | (head[3] << 8)) + 1));
}

// The records of a status block reply frame (7E 58 len len 58 00 01 records... E7): tag to value.
std::map<int, int> Records(const Bytes& frame) {
    // Records start at byte 7 and take 4 bytes each: the tag, one byte left unread, then a signed
    // big-endian 16-bit value, so 03 52 reads as 850 and FF FF as -1. The loop stops before the
    // last byte, the closing E7, so it is never read as a record; a repeated tag keeps its later
    // value.
    std::map<int, int> out;
    for (std::size_t i = 7; i + 4 < frame.size(); i += 4) {
        out[frame[i]] = static_cast<std::int16_t>((frame[i + 2] << 8) | frame[i + 3]);
    }
    return out;
}

// The two requests these tests send: the status block read, whose reply Records takes apart, and
// the unique identifier read, whose good reply is 13 bytes long.
const Bytes kStatusRead = Frame({0x58, 0x01});
const Bytes kUniqueIdRead = Frame({0x04});

// `vorn-nodesim --nodes 3` with its sockets in a folder, UDP at 127.0.0.2 to 127.0.0.4 on free
// ports, and a control socket; standard input is /dev/null.
class nodesim_Control : public ::testing::Test {
protected:
    // UDP port 0 gives each node a free port, which the program reports in its startup lines, node
    // k on 127.0.0.(k+1). Six lines are read: the summary, one per node, one the test does not
    // check, and the control hint.
    void SetUp() override {
        run_ = std::make_unique<ProgramRun>(
            kProgram, std::vector<std::string>{"--nodes", "3", "--usb", folder_, "--udp",
                                               "127.0.0.2:0", "--control", control_});
        std::vector<std::string> lines;
        for (int i = 0; i < 6; ++i) {
            // A line that never comes reads as empty, so the checks below fail on it with the
            // program's standard error shown.
            lines.push_back(run_->Line().value_or(""));
        }
        ASSERT_NE(lines[0].find("3 nodes listening on"), std::string::npos) << run_->Stderr();
        for (int k = 1; k <= 3; ++k) {
            const std::string& line = lines[static_cast<std::size_t>(k)];
            const auto at = line.rfind("UDP 127.0.0." + std::to_string(k + 1) + ":");
            ASSERT_NE(at, std::string::npos) << line;
            ports_[k] = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(':', at) + 1)));
        }
        // One line tells how to steer it; nothing asks for commands on /dev/null.
        EXPECT_EQ(lines[5], "vorn-nodesim: control: vorn-nodesim ctl " + control_ + " list");
    }
    void TearDown() override {
        // SIGTERM must end the program with status 0, and on the way out it removes the control
        // socket and the node sockets.
        run_->Signal(SIGTERM);
        EXPECT_EQ(run_->Wait(), 0) << run_->Stderr();
        EXPECT_FALSE(std::filesystem::exists(control_));
        EXPECT_FALSE(std::filesystem::exists(Socket(1)));
    }

    [[nodiscard]] std::string Socket(int k) const {
        // Node k's virtual-device socket in the rig folder, such as node2.sock for node 2.
        return folder_ + "/node" + std::to_string(k) + ".sock";
    }
    // The reply datagram of node k to `request`, empty when none comes within `wait`.
    [[nodiscard]] Bytes AskUdp(int k, const Bytes& request,
                               std::chrono::milliseconds wait = simtest::kReplyWait) const {
        // A fresh client per request; the request goes out behind Prefix() and the reply comes
        // back with it still in front, as the comparisons with Concat(Prefix(), ...) expect.
        UdpClient udp;
        udp.SendTo("127.0.0." + std::to_string(k + 1), ports_.at(k), Concat(Prefix(), request));
        return udp.Receive(wait).bytes;
    }
    // Node k's line of `list`.
    [[nodiscard]] std::string ListLine(int k) const {
        // Each call runs a whole ctl list; the result is the text from "node k: " up to its
        // newline, or empty when no such line is printed.
        const Ctl list = RunCtl({control_, "list"});
        EXPECT_EQ(list.status, 0) << list.err;
        const std::string head = "node " + std::to_string(k) + ": ";
        const auto at = list.out.find(head);
        return at == std::string::npos ? "" : list.out.substr(at, list.out.find('\n', at) - at);
    }
    // Waits until node k's list line holds `text`.
    [[nodiscard]] bool ListShows(int k, const std::string& text) const {
        // An unplugged node sends no reply, so nothing tells the test when its request was
        // counted: the list is asked again every 50 ms for up to 10 s.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (ListLine(k).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // dir_ is declared before folder_ and control_, so it already exists when their initializers
    // name files inside it.
    TempDir dir_;
    std::string folder_ = dir_.File("rig");
    std::string control_ = dir_.File("control.sock");
    std::unique_ptr<ProgramRun> run_;
    // Node number 1 to 3 to the UDP port read in SetUp.
    std::map<int, std::uint16_t> ports_;
};

TEST_F(nodesim_Control, UnplugTakesTheNodeAwayOnBothChannelsUntilPlug) {
    struct stat st {};
    ASSERT_EQ(::stat(control_.c_str(), &st), 0);
    // The mask keeps all permission bits, so this requires that only the owner may read and write
    // the control socket.
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    // Connected before the unplug, to see that the unplug ends an open connection too.
    UsbClient held(Socket(2));
    ASSERT_TRUE(held.connected());
    held.Send(kUniqueIdRead);
    ASSERT_EQ(held.Read(13).size(), 13U);
    ASSERT_FALSE(AskUdp(2, kUniqueIdRead).empty());

    const Ctl unplug = RunCtl({control_, "unplug", "2"});
    EXPECT_EQ(unplug.status, 0) << unplug.err;
    EXPECT_EQ(unplug.out, "node 2: unplugged\n");
    // Gone as an unplugged device is: no socket file, the open connection ended, no answer.
    EXPECT_FALSE(std::filesystem::exists(Socket(2)));
    EXPECT_TRUE(held.PeerClosed());
    EXPECT_FALSE(UsbClient(Socket(2)).connected());
    // No answer is expected here, so a shorter wait keeps the test quick.
    EXPECT_TRUE(AskUdp(2, kUniqueIdRead, 500ms).empty());
    EXPECT_NE(ListLine(2).find("; unplugged; "), std::string::npos) << ListLine(2);
    // The others go on.
    UsbClient other(Socket(1));
    other.Send(kUniqueIdRead);
    EXPECT_EQ(other.Read(13).size(), 13U);
    EXPECT_FALSE(AskUdp(3, kUniqueIdRead).empty());

    const Ctl plug = RunCtl({control_, "plug", "2"});
    EXPECT_EQ(plug.status, 0) << plug.err;
    EXPECT_EQ(plug.out, "node 2: plugged in\n");
    EXPECT_TRUE(std::filesystem::exists(Socket(2)));
    UsbClient again(Socket(2));
    ASSERT_TRUE(again.connected());
    again.Send(kUniqueIdRead);
    // After plug the node answers as before: the same 13 bytes it gives over UDP below, there
    // behind the prefix.
    EXPECT_EQ(again.Read(13), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(AskUdp(2, kUniqueIdRead),
              Concat(Prefix(), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x02})));
}

TEST_F(nodesim_Control, UnplugForSecondsComesBackByItself) {
    // The last argument is seconds; after 1 s the node's socket should come back without a plug
    // command.
    const Ctl unplug = RunCtl({control_, "unplug", "1", "1"});
    EXPECT_EQ(unplug.status, 0) << unplug.err;
    EXPECT_EQ(unplug.out, "node 1: unplugged, back in 1 s\n");
    EXPECT_FALSE(std::filesystem::exists(Socket(1)));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Polled every 20 ms for up to 10 s, since from the test's side the return is only roughly 1 s
    // away.
    while (!std::filesystem::exists(Socket(1)) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::filesystem::exists(Socket(1)));
    UsbClient usb(Socket(1));
    ASSERT_TRUE(usb.connected());
    usb.Send(kUniqueIdRead);
    EXPECT_EQ(usb.Read(13).size(), 13U);
    EXPECT_FALSE(AskUdp(1, kUniqueIdRead).empty());
    // The list line tells the node is back as well.
    EXPECT_NE(ListLine(1).find("; plugged in; "), std::string::npos) << ListLine(1);
}

TEST_F(nodesim_Control, SetPinsWhatANodeReportsUntilItsWaveOrClear) {
    UsbClient usb(Socket(3));
    ASSERT_TRUE(usb.connected());
    usb.Send(kStatusRead);
    const auto before = Records(ReadFrame(usb));
    ASSERT_EQ(before.count(0x92), 1U);
    // The reading must differ from the pinned value beforehand, or the check after set would prove
    // nothing.
    ASSERT_NE(before.at(0x92), 850);

    const Ctl hot = RunCtl({control_, "set", "3", "circuit", "85"});
    EXPECT_EQ(hot.status, 0) << hot.err;
    EXPECT_EQ(hot.out, "node 3: circuit 85 °C\n");
    EXPECT_EQ(RunCtl({control_, "set", "3", "humidity", "40.5"}).status, 0);
    usb.Send(kStatusRead);
    const auto pinned = Records(ReadFrame(usb));
    EXPECT_EQ(pinned.at(0x92), 850);  // tenths of a degree
    EXPECT_EQ(pinned.at(0x80), 3);    // too hot: the relay has tripped
    EXPECT_EQ(pinned.at(0x96), 405);
    // Over UDP it says the same; the other nodes are untouched.
    const Bytes datagram = AskUdp(3, kStatusRead);
    ASSERT_GT(datagram.size(), simtest::Prefix().size());
    EXPECT_EQ(Records(Bytes(datagram.begin() + 11, datagram.end())).at(0x92), 850);
    const Bytes other = AskUdp(1, kStatusRead);
    ASSERT_GT(other.size(), simtest::Prefix().size());
    EXPECT_NE(Records(Bytes(other.begin() + 11, other.end())).at(0x92), 850);
    EXPECT_NE(ListLine(3).find("; pinned circuit 85 °C, humidity 40.5 %; "), std::string::npos)
        << ListLine(3);

    EXPECT_EQ(RunCtl({control_, "set", "3", "circuit", "wave"}).out,
              "node 3: circuit follows its wave\n");
    usb.Send(kStatusRead);
    const auto waving = Records(ReadFrame(usb));
    // wave frees circuit only: it returns to within 15 °C (150 tenths) of its earlier reading
    // while humidity stays pinned at 40.5 %.
    EXPECT_NEAR(waving.at(0x92), before.at(0x92), 150);
    EXPECT_EQ(waving.at(0x96), 405);

    EXPECT_EQ(RunCtl({control_, "clear", "3"}).status, 0);
    usb.Send(kStatusRead);
    // clear frees humidity too, back to within 10.0 % (100 tenths) of its earlier reading.
    EXPECT_NEAR(Records(ReadFrame(usb)).at(0x96), before.at(0x96), 100);
    EXPECT_NE(ListLine(3).find("; pinned none; "), std::string::npos) << ListLine(3);
}

TEST_F(nodesim_Control, FaultsAreAddedToOneNodeAndCleared) {
    // The fault is for node 2 only; its setting string is the one --fault takes.
    const Ctl refuse = RunCtl({control_, "fault", "2", "refuse,cmd=0x04,value=3"});
    EXPECT_EQ(refuse.status, 0) << refuse.err;
    EXPECT_EQ(refuse.out, "node 2: fault refuse,cmd=0x04,value=3\n");
    // A second fault is added next to the first, and the list names both in the order they came.
    EXPECT_EQ(RunCtl({control_, "fault", "2", "refuse-record,record=5"}).status, 0);
    EXPECT_NE(ListLine(2).find("; faults refuse,cmd=0x04,value=3 refuse-record,record=5; "),
              std::string::npos)
        << ListLine(2);

    UsbClient two(Socket(2));
    two.Send(kUniqueIdRead);
    // With the refuse fault the unique identifier read gets a 7-byte frame carrying 03 instead of
    // the 13-byte answer.
    EXPECT_EQ(two.Read(7), Frame({0x04, 0x03}));
    EXPECT_EQ(AskUdp(1, kUniqueIdRead).size(), Prefix().size() + 13);  // node 1 answers

    const Ctl clear = RunCtl({control_, "clear", "2"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    // clear drops every fault of the node and every pin along with them.
    EXPECT_EQ(clear.out, "node 2: no faults, readings on their waves\n");
    two.Send(kUniqueIdRead);
    EXPECT_EQ(two.Read(13), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_NE(ListLine(2).find("; faults none; "), std::string::npos) << ListLine(2);
}

TEST_F(nodesim_Control, ListCountsTheRequestsEachNodeReceived) {
    // Each node starts with no requests counted.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_NE(ListLine(k).find("; requests 0"), std::string::npos) << ListLine(k);
    }
    UsbClient one(Socket(1));
    for (int i = 0; i < 2; ++i) {
        one.Send(kUniqueIdRead);
        ASSERT_EQ(one.Read(13).size(), 13U);
    }
    ASSERT_FALSE(AskUdp(1, kUniqueIdRead).empty());
    // Both channels count: two over the device and one over UDP make 3.
    EXPECT_NE(ListLine(1).find("; requests 3"), std::string::npos) << ListLine(1);
    // What an unplugged node ignores counts too: it was sent to it.
    ASSERT_EQ(RunCtl({control_, "unplug", "2"}).status, 0);
    EXPECT_TRUE(AskUdp(2, kUniqueIdRead, 300ms).empty());
    EXPECT_TRUE(ListShows(2, "; requests 1"));
    EXPECT_NE(ListLine(3).find("; requests 0"), std::string::npos) << ListLine(3);
}

TEST_F(nodesim_Control, CtlExitStatusTellsOkRefusedOrUnreachable) {
    // Status 0 is success, 1 a command the running program refused, 2 a ctl that could not send a
    // command at all. An empty expected part always matches, since finding an empty string
    // succeeds at position 0.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    const std::string missing = dir_.File("none.sock");
    const std::vector<Case> cases{
        {{control_, "list"}, 0, "node 3: TOR4 Environmental Lamp Controller; serial 400219", ""},
        {{control_, "help"}, 0, "unplug K [SECONDS]", ""},
        {{control_, "set", "9", "circuit", "1"},
         1,
         "",
         "vorn-nodesim: no node 9: the rig has nodes 1 to 3\n"},
        {{control_, "frobnicate"}, 1, "", "vorn-nodesim: unknown command 'frobnicate'"},
        {{control_}, 2, "", "ctl needs the control socket and a command"},
        {{}, 2, "", "Usage: vorn-nodesim ctl SOCKET COMMAND..."},
        {{missing, "list"}, 2, "", "cannot connect to the control socket '" + missing + "'"},
        {{"--help"}, 0, "Usage: vorn-nodesim ctl SOCKET COMMAND...", ""},
    };
    for (const auto& c : cases) {
        // Each case is labeled by its last argument, or "(none)" when there is none.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const Ctl result = RunCtl(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // The closing "ok" or "error:" line is the exit status, never printed as it came.
        EXPECT_EQ(result.out.find("ok\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("error: "), std::string::npos) << result.out;
    }
}

// One node steered through its standard input, which then ends: it serves on.
TEST(nodesim_ControlInput, StandardInputTakesCommandsAndItsEndStopsNothing) {
    TempDir dir;
    const std::string socket = dir.File("node.sock");
    const std::string control = dir.File("control.sock");
    // Here the test writes the program's standard input through Input and ends it with CloseInput,
    // unlike the fixture's /dev/null.
    ProgramRun run(kProgram, {"--usb", socket, "--no-udp", "--control", control}, true);
    EXPECT_EQ(run.Line(),
              "vorn-nodesim: TOR4 Environmental Lamp Controller listening on virtual "
              "FTDI device " +
                  socket);
    EXPECT_EQ(run.Line(), "vorn-nodesim: control: vorn-nodesim ctl " + control + " list");

    // A command on standard input is answered on standard output: its own lines, then "ok" or a
    // single "error: ..." line.
    run.Input("list\n");
    const auto list = run.Line();
    ASSERT_TRUE(list.has_value()) << run.Stderr();
    EXPECT_EQ(list->rfind("node 1: TOR4 Environmental Lamp Controller; ", 0), 0U) << *list;
    EXPECT_EQ(run.Line(), "ok");
    // Two commands in one write are taken line by line; the second fails on its value and gets an
    // error line with no "ok".
    run.Input("set 1 inside 25\nset 1 outside warm\n");
    EXPECT_EQ(run.Line(), "node 1: inside 25 °C");
    EXPECT_EQ(run.Line(), "ok");
    EXPECT_EQ(run.Line(), "error: 'warm' is neither a number nor 'wave'");
    // The last line needs no newline; then standard input ends.
    run.Input("unplug 1");
    run.CloseInput();
    EXPECT_EQ(run.Line(), "node 1: unplugged");
    EXPECT_EQ(run.Line(), "ok");
    EXPECT_FALSE(std::filesystem::exists(socket));

    // No exit status within 300 ms: the end of standard input left the program running.
    EXPECT_FALSE(run.Wait(300ms).has_value());  // still running
    const Ctl plug = RunCtl({control, "plug", "1"});
    EXPECT_EQ(plug.status, 0) << plug.err;
    UsbClient usb(socket);
    ASSERT_TRUE(usb.connected());
    usb.Send(kStatusRead);
    // The inside reading pinned at 25 °C outlived the unplug and plug: 250 tenths in record 0x94.
    EXPECT_EQ(Records(ReadFrame(usb)).at(0x94), 250);

    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    // On SIGTERM the program ends with status 0 and prints its stop line last.
    EXPECT_EQ(run.Line(), "vorn-nodesim: stopped");
    EXPECT_FALSE(std::filesystem::exists(control));
}

}  // namespace
