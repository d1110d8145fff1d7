// Drives the simulator with raw bytes over the virtual FTDI device and over UDP.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include "node_server.h"
#include "raw_clients.h"

namespace nodesim {
namespace {

using simtest::Frame;
using simtest::kReplyWait;
using simtest::Prefix;
using simtest::TempDir;
using simtest::UdpClient;
using simtest::UsbClient;
using namespace std::chrono_literals;

// Long enough that an empty read in this time counts as no reply at all. Every "nothing more
// follows" check uses this wait.
constexpr auto kQuiet = 400ms;  // long enough to see that nothing comes
// A fixed steady_clock point far from zero. The node's readings then depend on this value alone,
// not on when the test runs, so a reference NodeModel given the same point yields the same status
// block.
const auto kFrozen = std::chrono::steady_clock::time_point(std::chrono::hours(5000));

ServerOptions Options() {
    ServerOptions o;
    // Both node clocks are pinned. The status block and the clock reply are then the same on every
    // run and on both channels.
    o.node_time = [] { return kFrozen; };
    o.node_wall = [] { return ClockTime{2026, 12, 13, 18, 45, 0}; };
    return o;
}

// One host on one channel: sends request frames, reads reply frames.
class Host {
public:
    // Gives one test body both channels. Only Send and Reply differ between them.
    virtual ~Host() = default;
    virtual void Send(const Bytes& bytes) = 0;
    // The next reply frame's bytes (for USB: `expect` bytes; for UDP: one datagram, prefix
    // checked and removed). Empty when nothing came within `wait`.
    virtual Bytes Reply(std::size_t expect, std::chrono::milliseconds wait = kReplyWait) = 0;
};

// Reads exactly `expect` bytes, because the USB socket is a byte stream with no frame bounds of
// its own.
class UsbHost : public Host {
public:
    explicit UsbHost(const std::string& path) : client_(path) {}
    void Send(const Bytes& bytes) override { client_.Send(bytes); }
    Bytes Reply(std::size_t expect, std::chrono::milliseconds wait) override {
        return client_.Read(expect, wait);
    }
    UsbClient& client() { return client_; }

private:
    UsbClient client_;
};

// Ignores `expect`: each reply is one datagram.
class UdpHost : public Host {
public:
    explicit UdpHost(std::uint16_t port) : port_(port) {}
    void Send(const Bytes& bytes) override {
        // Prefix() goes in front of every request frame, and the server strips it before reading
        // the frame.
        client_.SendTo("127.0.0.2", port_, simtest::Concat(Prefix(), bytes));
    }
    Bytes Reply(std::size_t /*expect*/, std::chrono::milliseconds wait) override {
        auto d = client_.Receive(wait);
        // Recorded before the empty check, so it holds the sender of the last datagram even when
        // nothing usable came.
        last_from_ = d.from;
        if (d.bytes.empty()) {
            return {};
        }
        const Bytes prefix = Prefix();
        // A datagram shorter than the prefix, or one that starts with other bytes, fails the test
        // and is treated as no reply.
        if (d.bytes.size() < prefix.size() ||
            !std::equal(prefix.begin(), prefix.end(), d.bytes.begin())) {
            ADD_FAILURE() << "a reply datagram without the prefix";
            return {};
        }
        return Bytes(d.bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size()), d.bytes.end());
    }
    const std::string& last_from() const { return last_from_; }

private:
    UdpClient client_;
    std::uint16_t port_;
    std::string last_from_;
};

// Every TEST_P runs twice, once per Channel value given in INSTANTIATE_TEST_SUITE_P. Both runs use
// a server that has both channels open.
class SimulatorTest : public ::testing::TestWithParam<Channel> {
protected:
    void SetUp() override { StartServer(Options()); }

    // OpenUsb and OpenUdp report errors as text, so "" means success. Port 0 lets the system pick
    // a free UDP port. The host is made last, because it needs the bound path and port.
    void StartServer(ServerOptions options) {
        server_ = std::make_unique<NodeServer>(std::move(options));
        ASSERT_EQ(server_->OpenUsb(dir_.File("node.sock")), "");
        ASSERT_EQ(server_->OpenUdp(Endpoint{"127.0.0.2", 0}), "");
        server_->Start();
        host_ = MakeHost();
    }

    std::unique_ptr<Host> MakeHost() {
        if (GetParam() == Channel::Usb) {
            return std::make_unique<UsbHost>(server_->usb_path());
        }
        // This is the port actually bound, not the 0 that was asked for.
        return std::make_unique<UdpHost>(server_->udp_endpoint()->port);
    }

    // Sends one request and returns the reply frame.
    Bytes Exchange(const Bytes& request, std::size_t expect) {
        // Frame adds the header and end byte. The verbose log shows payload {0x99} going out as 7E
        // 58 01 00 99 E7, so a frame is four header bytes, the payload and one end byte.
        host_->Send(Frame(request));
        return host_->Reply(expect);
    }

    TempDir dir_;
    std::unique_ptr<NodeServer> server_;
    std::unique_ptr<Host> host_;
};

// Builds a text reply payload: the command byte, a zero byte, the text's chars, and a zero when
// `zero_end` is set. For example, (0x03, "400217", true) gives 9 bytes.
Bytes TextReply(std::uint8_t cmd, const std::string& text, bool zero_end) {
    Bytes b{cmd, 0};
    for (char ch : text) {
        b.push_back(static_cast<std::uint8_t>(ch));
    }
    if (zero_end) {
        b.push_back(0);
    }
    return b;
}

TEST_P(SimulatorTest, AnswersEveryCommandByteForByte) {
    // The readings come from a node with the same frozen time.
    NodeModel reference(Options().node, [] { return kFrozen; });
    // The cases share one node and run in the listed order. So "label kept", "clock kept" and
    // "drive kept" read what the write cases before them stored. Reordering them breaks the test.
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;  // reply payload
    };
    // The "\x02" "Bay 7" split stops the hex escape from absorbing the following 'B', which is
    // itself a hex digit. The status block's expected payload comes from the reference node rather
    // than a literal.
    const std::vector<Case> cases{
        {"model name", {0x00, 0x00}, TextReply(0x00, "TOR4 Environmental Lamp Controller", false)},
        {"model number", {0x00, 0x01}, {0x00, 0x00, 0x05, 0x00}},
        {"hardware revision", {0x01}, TextReply(0x01, "C2", false)},
        {"firmware revision", {0x02, 0x01}, TextReply(0x02, "2.3.7", true)},
        {"serial number", {0x03, 0x01}, TextReply(0x03, "400217", true)},
        {"unique identifier", {0x04}, {0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x01}},
        {"build", {0x4F}, {0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00}},
        {"status block", {0x58, 0x01}, *reference.Respond(Bytes{0x58, 0x01})},
        {"label", {0x58, 0x02}, TextReply(0x58, "\x02Greenhouse 1", false)},
        {"clock", {0x58, 0x03}, {0x58, 0x00, 0x03, 0x07, 0xEA, 12, 13, 18, 45, 0}},
        {"write label", {0x59, 0x02, 'B', 'a', 'y', ' ', '7'}, {0x59, 0x00}},
        {"label kept",
         {0x58, 0x02},
         TextReply(0x58,
                   "\x02"
                   "Bay 7",
                   false)},
        {"write clock", {0x59, 0x03, 0x07, 0xE0, 9, 15, 12, 34, 56}, {0x59, 0x00}},
        {"clock kept", {0x58, 0x03}, {0x58, 0x00, 0x03, 0x07, 0xE0, 9, 15, 12, 34, 56}},
        {"relay off", {0x59, 0x04, 0x00}, {0x59, 0x00}},
        {"module test", {0x59, 0x0F, 0x01}, {0x59, 0x00}},
        {"drive", {0x59, 0x20, 10, 20, 30}, {0x59, 0x00}},
        {"drive kept", {0x58, 0x20}, {0x58, 0x00, 0x20, 10, 20, 30}},
        {"front panel", {0x51, 0x00}, Bytes{0x51, 0x00, 0x20, 0x27, 'T', ' ', '1', '8', '.', '0',
                                            0x01, 'C',  'T',  'e',  's', 't', ' ', 'S', '1', ' '}},
        {"reset", {0xFD}, {0xFD, 0x00}},
        {"record out of order", simtest::Concat({0x41, 0x01, 0x00}, Bytes(66, 0)), {0x41, 0x07}},
        {"confirm without upload", {0x42}, {0x42, 0x07}},
        {"unknown command", {0x99}, {0x99, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Framing the expected payload also gives the byte count the USB host must read. For a
        // 2-byte payload that is 4 + 2 + 1 = 7.
        const Bytes expected = Frame(c.reply);
        EXPECT_EQ(Exchange(c.request, expected.size()), expected);
    }
}

// One fault scenario. `replies` may hold partial frames, and an empty list means the node must
// stay silent.
struct FaultCase {
    const char* name;
    const char* fault;  // as on the command line
    Bytes request;
    std::vector<Bytes> replies;  // reply frames (or fragments) expected, in order
};

TEST_P(SimulatorTest, ShowsEachFaultOnTheWire) {
    // The normal build reply: 6 payload bytes framed into 11.
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    // A frame built by hand. Its length bytes 0x58 0x02, low byte first, read 0x0258 = 600. resize
    // keeps the header and the 6 build payload bytes and pads with zeros to 4 + 600. The end byte
    // then makes 605 bytes in all.
    Bytes over{0x7E, 0x58, 0x58, 0x02, 0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00};
    over.resize(4 + 600, 0x00);
    over.push_back(0xE7);
    // A record request with 3 leading bytes plus 66 fill bytes, 69 in all, the same length as the
    // record request in the first test.
    Bytes record5{0x41, 0x05, 0x00};
    record5.resize(69, 0x33);
    // Each fault spec is set against the frame it distorts. cut-short drops the last two of the 11
    // bytes, and count=3 keeps three. wrong-end sends 0x00 for 0xE7. wrong-address changes 0x58 to
    // 0x59. wrong-echo changes 0x4F to 0x50. junk puts four bytes before the frame. value= becomes
    // the status byte, e.g. 10 -> 0x0A.
    const std::vector<FaultCase> cases{
        {"silence", "silence,cmd=0x4F", {0x4F}, {}},
        {"cut short",
         "cut-short",
         {0x4F},
         {{0x7E, 0x58, 0x06, 0x00, 0x4F, 0x00, 0xC1, 0x4E, 0x00}}},
        {"cut after three bytes", "cut-short,count=3", {0x4F}, {{0x7E, 0x58, 0x06}}},
        {"wrong end byte",
         "wrong-end",
         {0x4F},
         {{0x7E, 0x58, 0x06, 0x00, 0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00, 0x00}}},
        {"wrong address",
         "wrong-address",
         {0x4F},
         {{0x7E, 0x59, 0x06, 0x00, 0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00, 0xE7}}},
        {"wrong echo", "wrong-echo", {0x4F}, {Frame({0x50, 0x00, 0xC1, 0x4E, 0x00, 0x00})}},
        {"junk", "junk", {0x4F}, {simtest::Concat({0x00, 0xFF, 0x58, 0xE7}, build)}},
        {"refused record", "refuse-record,record=5,value=10", record5, {Frame({0x41, 0x0A})}},
        {"refused confirmation", "refuse-confirm,value=11", {0x42}, {Frame({0x42, 0x0B})}},
        {"refused request", "refuse,cmd=0x58,value=0x18", {0x58, 0x03}, {Frame({0x58, 0x18})}},
        {"over length", "over-length", {0x4F}, {over}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, faults from the earlier cases would still be active and would distort this
        // one.
        server_->ClearFaults();
        std::string error;
        // The same spelling the command line accepts; ParseFault writes what went wrong into
        // `error`.
        const auto fault = ParseFault(c.fault, &error);
        ASSERT_TRUE(fault.has_value()) << error;
        server_->AddFault(*fault);
        host_->Send(Frame(c.request));
        for (const auto& reply : c.replies) {
            // On USB the size of each expected fragment is the number of bytes read. On UDP each
            // entry must arrive as one datagram.
            EXPECT_EQ(host_->Reply(reply.size()), reply);
        }
        // Nothing more follows.
        EXPECT_TRUE(host_->Reply(1, kQuiet).empty());
    }
    // Without faults the node answers normally again.
    server_->ClearFaults();
    // Shows that ClearFaults restores normal answers; it is not a per-case reset that only lasts
    // one loop.
    EXPECT_EQ(Exchange({0x4F}, build.size()), build);
}

// The first fault ends after one matching request (times=1). The second has no count and stays in
// force for every request that carries record 2.
TEST_P(SimulatorTest, SilenceForOneCommandOrRecordLeavesTheOthers) {
    server_->AddFault(*ParseFault("silence,cmd=0x03,times=1", nullptr));
    server_->AddFault(*ParseFault("silence,record=2", nullptr));
    Bytes record2{0x41, 0x02, 0x00};
    record2.resize(69, 0);
    // Copies record 2 and changes only the record number to 3, so the only difference is the one
    // the second fault matches on.
    Bytes record3 = record2;
    record3[1] = 0x03;

    host_->Send(Frame({0x03, 0x01}));
    EXPECT_TRUE(host_->Reply(1, kQuiet).empty());
    const Bytes uid = Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(Exchange({0x04}, uid.size()), uid);
    host_->Send(Frame(record2));
    EXPECT_TRUE(host_->Reply(1, kQuiet).empty());
    // Record 3 passes the silence fault and gets the normal out-of-order answer. That is a 2-byte
    // payload, so 7 bytes.
    EXPECT_EQ(Exchange(record3, 7), Frame({0x41, 0x07}));
    // The serial number fault was for one request only.
    const Bytes serial = Frame(TextReply(0x03, "400217", true));
    // The times=1 fault on 0x03 was used up by the first request, so the same request is now
    // answered.
    EXPECT_EQ(Exchange({0x03, 0x01}, serial.size()), serial);
}

TEST_P(SimulatorTest, DelayedAndLateRepliesComeAfterTheirTime) {
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    for (const char* fault : {"delay,ms=300", "late,ms=1500"}) {
        SCOPED_TRACE(fault);
        server_->ClearFaults();
        server_->AddFault(*ParseFault(fault, nullptr));
        // The fault is parsed a second time only to read its delay, so the wait and the check
        // below follow the spec string.
        const auto due = ParseFault(fault, nullptr)->delay;
        const auto sent = std::chrono::steady_clock::now();
        host_->Send(Frame({0x4F}));
        // The read waits out the delay plus the usual reply wait, so a late but correct reply is
        // not taken for silence.
        EXPECT_EQ(host_->Reply(build.size(), due + kReplyWait), build);
        // The reply may not come earlier than the delay, with 20 ms of allowance.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, due - 20ms);
    }
}

// The late fault holds back the build reply for 1200 ms. The host gives up after 200 ms and sends
// another request. The held reply must still arrive before the new one.
TEST_P(SimulatorTest, ALateReplyIsNotOvertakenByTheNextOne) {
    const Bytes serial = Frame(TextReply(0x03, "400217", true));
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    server_->AddFault(*ParseFault("late,ms=1200,times=1", nullptr));
    host_->Send(Frame({0x4F}));
    EXPECT_TRUE(host_->Reply(1, 200ms).empty());
    host_->Send(Frame({0x03, 0x01}));  // the host has given up and asks again
    EXPECT_EQ(host_->Reply(build.size()), build);
    EXPECT_EQ(host_->Reply(serial.size()), serial);
}

// Checks two things: that several frames in one write are split and answered in order, and that
// the server logs each exchange.
TEST_P(SimulatorTest, TwoExchangesInARow) {
    const Bytes serial = Frame(TextReply(0x03, "400217", true));
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    // Both requests in one write: both answered, in order.
    host_->Send(simtest::Concat(Frame({0x03, 0x01}), Frame({0x4F})));
    EXPECT_EQ(host_->Reply(serial.size()), serial);
    EXPECT_EQ(host_->Reply(build.size()), build);
    // And one after the other.
    EXPECT_EQ(Exchange({0x4F}, build.size()), build);
    EXPECT_EQ(Exchange({0x03, 0x01}, serial.size()), serial);
    // Blocks until the server has logged four exchanges or the wait ends, since the log is filled
    // on the server's side.
    ASSERT_TRUE(server_->WaitForExchanges(4, kReplyWait));
    const auto seen = server_->Exchanges();
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0].request, (Bytes{0x03, 0x01}));
    // The log keeps the request as its bare payload but the reply as the whole frame sent.
    EXPECT_EQ(seen[0].reply, serial);
    EXPECT_EQ(seen[1].request, (Bytes{0x4F}));
    EXPECT_EQ(seen[3].channel, GetParam());
}

// The second argument of Frame sets the address byte. A frame addressed to 0x22 gets no reply.
TEST_P(SimulatorTest, SkipsJunkAndFramesForOtherAddresses) {
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    host_->Send(Frame({0x4F}, 0x22));
    EXPECT_TRUE(host_->Reply(1, kQuiet).empty());
    // The junk contains the address and end byte values out of place. The node still finds the
    // frame that follows and answers it.
    host_->Send(simtest::Concat({0x00, 0xE7, 0x58, 0x01}, Frame({0x4F})));
    EXPECT_EQ(host_->Reply(build.size()), build);
    // A request with an empty payload has nothing to echo and gets no reply.
    host_->Send(Frame({}));
    EXPECT_TRUE(host_->Reply(1, kQuiet).empty());
}

// Names the two instantiations Usb and Udp in test output.
INSTANTIATE_TEST_SUITE_P(nodesim, SimulatorTest, ::testing::Values(Channel::Usb, Channel::Udp),
                         [](const auto& param_info) {
                             return std::string(param_info.param == Channel::Usb ? "Usb" : "Udp");
                         });

// A server with only the USB channel, for behaviour that belongs to the socket connection.
class nodesim_UsbSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.OpenUsb(path_), "");
        server_.Start();
    }
    TempDir dir_;
    // Members initialise in declaration order, so dir_ exists before path_ is taken from it.
    // server_ is built before SetUp opens the socket.
    std::string path_ = dir_.File("node.sock");
    NodeServer server_{Options()};
};

TEST_F(nodesim_UsbSimulator, AcceptsANewConnectionAfterOneCloses) {
    const Bytes label = Frame(TextReply(0x58, "\x02Shed", false));
    {
        UsbClient first(path_);
        ASSERT_TRUE(first.connected());
        first.Send(Frame({0x59, 0x02, 'S', 'h', 'e', 'd'}));
        // Seven bytes: the write's 2-byte acknowledgement payload framed.
        EXPECT_EQ(first.Read(7), Frame({0x59, 0x00}));
    }
    UsbClient second(path_);
    ASSERT_TRUE(second.connected());
    second.Send(Frame({0x58, 0x02}));
    EXPECT_EQ(second.Read(label.size()), label);  // the node kept its state
    // Counts connections accepted over the server's life, so the closed first one still counts.
    EXPECT_EQ(server_.accepted_connections(), 2U);
}

TEST_F(nodesim_UsbSimulator, CloseFaultAndUnplugEndTheConnection) {
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    // The close fault ends the connection instead of replying, once, on the first 0x03 request.
    server_.AddFault(*ParseFault("close,cmd=0x03,times=1", nullptr));
    {
        UsbClient host(path_);
        host.Send(Frame({0x03, 0x01}));
        EXPECT_TRUE(host.PeerClosed());
    }
    {
        UsbClient host(path_);
        host.Send(Frame({0x4F}));
        EXPECT_EQ(host.Read(build.size()), build);
        // Unplug with no duration drops the open connection. The next client below still connects
        // at once.
        server_.Unplug();
        EXPECT_TRUE(host.PeerClosed());
    }
    UsbClient again(path_);
    again.Send(Frame({0x4F}));
    EXPECT_EQ(again.Read(build.size()), build);
    const auto seen = server_.Exchanges();
    ASSERT_FALSE(seen.empty());
    // The close fault's exchange is logged as closed, with no reply bytes.
    EXPECT_TRUE(seen[0].closed);
    EXPECT_TRUE(seen[0].reply.empty());
}

TEST_F(nodesim_UsbSimulator, AnUnpluggedDeviceIsAwayForItsTimeThenBack) {
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    // With ms=2000 the close also keeps the device unreachable for 2 s, so connecting fails in
    // that time.
    server_.AddFault(*ParseFault("close,cmd=0x03,ms=2000,times=1", nullptr));
    const auto unplugged = std::chrono::steady_clock::now();
    {
        UsbClient host(path_);
        host.Send(Frame({0x03, 0x01}));
        EXPECT_TRUE(host.PeerClosed());
    }
    EXPECT_FALSE(UsbClient(path_).connected());
    // Back within a generous window, and not before its time.
    std::unique_ptr<UsbClient> back;
    // Retries every 20 ms, giving up after 10 s. Each failed try makes a new client object.
    while (std::chrono::steady_clock::now() - unplugged < 10s) {
        back = std::make_unique<UsbClient>(path_);
        if (back->connected()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(back && back->connected());
    // 1980 ms leaves 20 ms of allowance against the 2000 ms the fault set.
    EXPECT_GE(std::chrono::steady_clock::now() - unplugged, 1980ms);
    back->Send(Frame({0x4F}));
    EXPECT_EQ(back->Read(build.size()), build);

    // The same through the test interface.
    server_.Unplug(3s);
    EXPECT_TRUE(back->PeerClosed());
    EXPECT_FALSE(UsbClient(path_).connected());
}

TEST_F(nodesim_UsbSimulator, APartFrameIsForgottenAfterAPause) {
    const Bytes build = Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00});
    UsbClient host(path_);
    // The header declares 5 payload bytes, but only one follows.
    host.Send({0x7E, 0x58, 0x05, 0x00, 0x01});  // cut off by the host
    // After this pause the server has dropped the partial frame. Otherwise the next frame's bytes
    // would be taken as the rest of its payload.
    std::this_thread::sleep_for(600ms);
    host.Send(Frame({0x4F}));
    EXPECT_EQ(host.Read(build.size()), build);
}

TEST_F(nodesim_UsbSimulator, AStaleSocketFileIsReplacedAndALiveOneRefused) {
    NodeServer other{Options()};
    // The fixture's server listens on path_, so a second server refuses it with a message.
    EXPECT_NE(other.OpenUsb(path_).find("already listens"), std::string::npos);
    const std::string stale = dir_.File("stale.sock");
    {
        NodeServer earlier{Options()};
        ASSERT_EQ(earlier.OpenUsb(stale), "");
    }
    // The earlier server removed its file; make a stale one by hand.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // A file with no listener behind it is replaced, unlike the live one refused above.
    EXPECT_EQ(other.OpenUsb(stale), "");
}

// Opens both channels on one server, so UDP tests can also reach the node over USB.
class nodesim_UdpSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.OpenUdp(Endpoint{"127.0.0.2", 0}), "");
        ASSERT_EQ(server_.OpenUsb(dir_.File("node.sock")), "");
        server_.Start();
        port_ = server_.udp_endpoint()->port;
    }
    TempDir dir_;
    NodeServer server_{Options()};
    std::uint16_t port_ = 0;
};

TEST(nodesim_Server, AHostThatNeverReadsIsDroppedPastTheQueueBound) {
    TempDir dir;
    ServerOptions options = Options();
    // 4096 bytes is the most reply data the server will hold for a host that does not read.
    options.max_queued_bytes = 4096;
    NodeServer server(options);
    ASSERT_EQ(server.OpenUsb(dir.File("node.sock")), "");
    server.Start();
    UsbClient stuck(dir.File("node.sock"));
    ASSERT_TRUE(stuck.connected());
    const auto accepted = std::chrono::steady_clock::now() + 5s;
    // The server accepts the connection asynchronously, so this waits until it is counted, for up
    // to 5 s.
    while (server.open_connections() == 0 && std::chrono::steady_clock::now() < accepted) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server.open_connections(), 1U);
    Bytes batch;
    // 100 frames per write, each asking for the 8-byte identifier. That is 13-byte replies, 1300
    // reply bytes per batch.
    for (int i = 0; i < 100; ++i) {
        batch = simtest::Concat(batch, Frame({0x04}));
    }
    // The host writes requests and reads nothing; once the replies it left exceed the bound the
    // node closes its connection.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Keeps writing until the server drops the connection or 20 s pass. The host never reads.
    while (server.open_connections() == 1 && std::chrono::steady_clock::now() < end) {
        stuck.Send(batch);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server.open_connections(), 0U);
    // Dropping the connection also releases everything queued for it.
    EXPECT_EQ(server.queued_bytes(), 0U);

    // The device itself serves the next host as before.
    UsbClient next(dir.File("node.sock"));
    const Bytes unique_id = Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x01});
    next.Send(Frame({0x04}));
    EXPECT_EQ(next.Read(unique_id.size()), unique_id);
}

TEST_F(nodesim_UdpSimulator, RepliesGoToEachSenderWithThePrefix) {
    UdpClient one("127.0.0.1");
    UdpClient two("127.0.0.5");
    // The first 11 bytes of a request are not looked at.
    one.SendTo("127.0.0.2", port_, simtest::Concat(Bytes(11, 0xAA), Frame({0x00, 0x01})));
    two.SendTo("127.0.0.2", port_, simtest::Concat(Prefix(), Frame({0x04})));
    const auto a = one.Receive();
    const auto b = two.Receive();
    EXPECT_EQ(a.bytes, simtest::Concat(Prefix(), Frame({0x00, 0x00, 0x05, 0x00})));
    EXPECT_EQ(b.bytes, simtest::Concat(Prefix(), Frame({0x04, 0x00, 0x54, 0x4C, 0, 0, 0, 0x01})));
    // Replies come from the address and port the server bound, written as "address:port".
    EXPECT_EQ(a.from, "127.0.0.2:" + std::to_string(port_));
    // A datagram too short to hold a frame after the prefix is ignored.
    one.SendTo("127.0.0.2", port_, Frame({0x4F}));
    EXPECT_TRUE(one.Receive(kQuiet).bytes.empty());
}

TEST_F(nodesim_UdpSimulator, ForeignDatagramComesFromAnotherAddressFirst) {
    server_.AddFault(*ParseFault("foreign-datagram,times=1", nullptr));
    UdpClient host("127.0.0.1");
    host.SendTo("127.0.0.2", port_, simtest::Concat(Prefix(), Frame({0x4F})));
    const auto foreign = host.Receive();
    const auto real = host.Receive();
    // Only the address is compared, since the foreign datagram's port is not fixed.
    EXPECT_EQ(foreign.from.substr(0, foreign.from.find(':')), "127.0.0.3");
    EXPECT_EQ(foreign.bytes,
              simtest::Concat(Prefix(), Frame({0x4F, 0x07, 0xC1, 0x4E, 0x00, 0x00})));
    EXPECT_EQ(real.from, "127.0.0.2:" + std::to_string(port_));
    EXPECT_EQ(real.bytes, simtest::Concat(Prefix(), Frame({0x4F, 0x00, 0xC1, 0x4E, 0x00, 0x00})));
}

TEST_F(nodesim_UdpSimulator, BothChannelsShareOneNode) {
    UsbClient usb(server_.usb_path());
    // The label written over USB is read back over UDP, so both channels reach one node's state.
    usb.Send(Frame({0x59, 0x02, 'N', 'o', 'r', 't', 'h'}));
    EXPECT_EQ(usb.Read(7), Frame({0x59, 0x00}));
    UdpClient udp;
    udp.SendTo("127.0.0.2", port_, simtest::Concat(Prefix(), Frame({0x58, 0x02})));
    EXPECT_EQ(udp.Receive().bytes,
              simtest::Concat(Prefix(), Frame(TextReply(0x58, "\x02North", false))));
    // The close fault has no connection to close on UDP: the node stays silent.
    server_.AddFault(*ParseFault("close", nullptr));
    udp.SendTo("127.0.0.2", port_, simtest::Concat(Prefix(), Frame({0x4F})));
    EXPECT_TRUE(udp.Receive(kQuiet).bytes.empty());
}

TEST(nodesim_Server, VerboseWritesEachExchange) {
    TempDir dir;
    std::ostringstream log;
    ServerOptions options = Options();
    // The server writes each exchange to this stream.
    options.verbose = &log;
    {
        NodeServer server(options);
        ASSERT_EQ(server.OpenUsb(dir.File("v.sock")), "");
        server.Start();
        UsbClient host(server.usb_path());
        host.Send(Frame({0x99}));
        EXPECT_EQ(host.Read(7), Frame({0x99, 0x02}));
        // The server is stopped and destroyed before the log is read.
        server.Stop();
    }
    // "<-" lines are requests and "->" lines are replies, written as hex bytes.
    EXPECT_NE(log.str().find("<- 7E 58 01 00 99 E7"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("-> 7E 58 02 00 99 02 E7"), std::string::npos) << log.str();
}

TEST(nodesim_Server, EndpointsParse) {
    // Both address and port are required, and port 0 is accepted. A port above 65535 is rejected,
    // as are a port with trailing non-digits and an address given as a host name.
    EXPECT_EQ(ParseEndpoint("127.0.0.2:17236")->port, 17236);
    EXPECT_EQ(ParseEndpoint("10.1.2.3:0")->address, "10.1.2.3");
    for (const char* bad :
         {"127.0.0.2", "127.0.0.2:", ":17236", "127.0.0.2:65536", "host:1", "127.0.0.2:1x"}) {
        EXPECT_FALSE(ParseEndpoint(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace nodesim
