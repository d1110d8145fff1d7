// The built VORNNI32 library through its exports, against scripted UDP peers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "udp_peer.h"
#include "vornni32_client.h"

namespace netlink::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t Node_Address = Ipv4(127, 0, 0, 2);
// Caption of the box shown for a reply-length failure; the box text is the hex of the bytes after
// the prefix, such as "7E58050002".
const std::string Length_Caption = "(API DB) Frame Length Error: - ";

// The eleven bytes that start every request the library sends, as checked in
// CommandReadsTheNodesReply; the scripts reuse them for replies, though Odd_Prefix shows any
// eleven bytes are accepted there.
Bytes Prefix() {
    return {'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};
}

// Takes a by value, so the caller's first vector is never changed; the result is a followed by b.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Eleven bytes that are not "Tandem": markers among them must be skipped like any other byte.
const Bytes Odd_Prefix{0x7E, 0x58, 0x00, 0x00, 0xE7, 'A', 'B', 'C', 0x7E, 0x01, 0x02};

// Builds the last error text as the tests expect it: the failure's name, "\n\r", then the label of
// the call that failed.
std::string Text(const char* name, const char* label) {
    return std::string(name) + "\n\r" + label;
}

// SetUp requires FreePort to answer 0 even when no port is open, and clears the recorded boxes so
// each test sees only its own; TearDown closes whatever a test left open and ignores the result.
class NetlinkExports : public ::testing::Test {
protected:
    const Vornni32& api = Library();

    void SetUp() override {
        ASSERT_EQ(api.FreePort(), 0);
        Clear_Boxes();
    }
    void TearDown() override { (void)api.FreePort(); }
};

// --- calls that need no node ------------------------------------------------------------------

TEST(NetlinkSymbols, TheLibraryExportsExactlyTheTenNames) {
    // nm lists only the symbols the shared library defines in its dynamic table, one per line with
    // the name after the last space.
    const std::string command = std::string("nm -D --defined-only ") + VORNNI32_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // When a line has no space, rfind gives npos and npos + 1 wraps to 0, so the whole line is
        // taken as the name.
        names.insert(text.substr(text.rfind(' ') + 1));
    }
    // A nonzero exit status from nm, such as for a missing library file, fails here instead of
    // passing as an empty set.
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected{
        "VNI_Command",  "VNI_FreePort",  "VNI_LastError", "VNI_OpenPort", "VNI_PortCount",
        "VNI_PortName", "VNI_ProgState", "VNI_Reprogram", "VNI_Reset",    "VNI_Version"};
    EXPECT_EQ(names, expected);
}

TEST_F(NetlinkExports, FixedAnswersNeedNoSocket) {
    std::array<char, 64> buffer{};
    // A one-byte buffer is enough when there is no error text: the call returns length 0 and
    // writes only the terminator.
    EXPECT_EQ(api.LastError(buffer.data(), 1), 0);  // nothing failed yet
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(api.PortCount(), 1);
    // Any port index gets the one fixed name, and the result is its length, 12, without the
    // terminator.
    EXPECT_EQ(api.PortName(5, buffer.data(), 64), 12);
    EXPECT_EQ(std::string(buffer.data()), "Any Old Port");
    EXPECT_EQ(api.Version(buffer.data(), 9), 8);
    EXPECT_EQ(std::string(buffer.data()), "0.00.007");
    EXPECT_EQ(api.Reset(), 0);
    EXPECT_EQ(api.FreePort(), 0);
    EXPECT_TRUE(Shown_Boxes().empty());
}

// A text buffer must have room for the terminator: size 12 for the 12-character port name is
// refused with -12 and the buffer keeps its '#' fill, while 13 succeeds; Version likewise needs 9
// for its 8 characters.
TEST_F(NetlinkExports, TooSmallTextBuffersAreRefusedUntouched) {
    struct Case {
        const char* what;
        std::int32_t size;
        std::int32_t result;
        const char* label;
    };
    const std::array<Case, 4> cases{{
        {"PortName", 12, -12, "PortName"},
        {"PortName", 13, 12, nullptr},
        {"Version", 8, -12, "Version N\xB0"},
        {"Version", 9, 8, nullptr},
    }};
    for (const Case& c : cases) {
        std::array<char, 32> buffer;
        buffer.fill('#');
        const std::string what = c.what;
        const std::int32_t r = what == "PortName" ? api.PortName(1, buffer.data(), c.size)
                                                  : api.Version(buffer.data(), c.size);
        EXPECT_EQ(r, c.result) << c.what << " " << c.size;
        if (c.result < 0) {
            EXPECT_EQ(buffer[0], '#') << c.what;
            EXPECT_EQ(api.Last_Error(), Text("ERRORS.ERROR_CALLTOAPI", c.label));
        } else {
            // On success the terminator sits right after the text, at index r.
            EXPECT_EQ(buffer[static_cast<std::size_t>(r)], '\0');
        }
    }
}

TEST_F(NetlinkExports, CommandWithoutASocketGivesPortStatusAndNoMessage) {
    // Never opened, closed by FreePort, closed by Reset.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            ASSERT_EQ(api.OpenPort(Node_Address), 1);
            ASSERT_EQ(api.FreePort(), 0);
        } else if (round == 2) {
            ASSERT_EQ(api.OpenPort(Node_Address), 1);
            ASSERT_EQ(api.Reset(), 0);
        }
        Bytes buffer(600, 0);
        buffer[0] = 0x02;
        // Length 1 says the request is the single byte 0x02.
        std::int32_t length = 1;
        // Without a socket the call fails with -14, zeroes length and leaves the buffer unchanged,
        // in all three rounds.
        EXPECT_EQ(api.Command(buffer.data(), &length), -14) << "round " << round;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer[0], 0x02);
        EXPECT_EQ(api.Last_Error(), Text("NETWORK.ERROR_PORTSTATUS", "VDI_Command"));
    }
    EXPECT_TRUE(Shown_Boxes().empty());
}

TEST_F(NetlinkExports, NodeAddressZeroIsRefusedAfterItsMessage) {
    // Address zero is refused with -100, and a box is shown before the call returns; no socket
    // stays open, so the following Command gives -14.
    EXPECT_EQ(api.OpenPort(0), -100);
    EXPECT_EQ(api.Last_Error(), Text("NETWORK.ERROR_PORTUNDEF", "OpenPort"));
    EXPECT_EQ(Shown_Boxes(), (std::vector<Box>{{"Argument out of range", "Network Error"}}));
    Bytes buffer(600, 0);
    buffer[0] = 0x02;
    std::int32_t length = 1;
    EXPECT_EQ(api.Command(buffer.data(), &length), -14);  // no socket was left open
}

TEST_F(NetlinkExports, MissingFirmwareFileIsRefused) {
    for (const char* path : {"/nonexistent/netlink/firmware.hex", static_cast<const char*>(nullptr)}) {
        // A null path is treated the same as a file that does not exist.
        EXPECT_EQ(api.Reprogram(path), -100);
        EXPECT_EQ(api.Last_Error(), Text("DATAFILE.PATH_ERROR", "VDI_Reprogram"));
    }
}

// --- the port -----------------------------------------------------------------------------------

int Bind_Any_17236(bool reuse) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // With SO_REUSEADDR set, the bind can succeed beside a socket that also set it, so this probe
    // only fails if the library's socket refuses sharing.
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(17236);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binds to every local address; on failure the socket is closed and -1 is returned, otherwise
    // the caller owns and must close the descriptor.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Nobody else may bind the port beside the library (and take its replies), and the library
// does not share a port that another socket holds.
TEST_F(NetlinkExports, Port17236IsNotShared) {
    ASSERT_EQ(api.OpenPort(Node_Address), 1);
    // Opening twice succeeds both times without a box, so the second OpenPort cannot have met the
    // first socket still bound.
    ASSERT_EQ(api.OpenPort(Node_Address), 1);  // the earlier socket is closed first
    EXPECT_TRUE(Shown_Boxes().empty());
    const int intruder = Bind_Any_17236(true);
    EXPECT_LT(intruder, 0) << "another socket could bind port 17236 beside the library";
    if (intruder >= 0) {
        close(intruder);
    }
    ASSERT_EQ(api.FreePort(), 0);

    // Taken without SO_REUSEADDR, so the library's OpenPort must fail with -100 and show a "Cannot
    // comply" box.
    const int holder = Bind_Any_17236(false);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(api.OpenPort(Node_Address), -100);
    EXPECT_EQ(Shown_Boxes(), (std::vector<Box>{{"Cannot comply", "Network Error"}}));
    EXPECT_EQ(api.Last_Error(), Text("NETWORK.ERROR_PORTUNDEF", "OpenPort"));
    close(holder);
}

// --- scripted replies -------------------------------------------------------------------------

struct Reply {
    // Chooses which peer sends the reply: the node, or the peer bound to 127.0.0.3.
    bool from_node;  // else from 127.0.0.3
    Bytes bytes;
};

// One scripted exchange: replies are sent in order once the request arrives, and data holds the
// bytes expected in the buffer up to the returned length.
struct Script_Case {
    const char* name;
    std::vector<Reply> replies;
    std::int32_t result;
    Bytes data;
    std::vector<Box> boxes;
    const char* error;  // the failure's name for negative results
};
// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const Script_Case& c, std::ostream* os) {
    *os << c.name;
}

class NetlinkExportsScript : public NetlinkExports,
                             public ::testing::WithParamInterface<Script_Case> {};

// The request 0x02 goes out as one datagram from port 17236; the peers answer as scripted.
TEST_P(NetlinkExportsScript, CommandReadsTheNodesReply) {
    const Script_Case& c = GetParam();
    Udp_Peer node("127.0.0.2");
    Udp_Peer other("127.0.0.3");
    ASSERT_TRUE(node.Bound() && other.Bound());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);

    std::optional<Received> request;
    // The peer waits up to ten seconds for the request, then sends every reply to the address and
    // port it came from; if no request arrives, nothing is sent and the assertion after the join
    // fails.
    std::thread peer([&] {
        request = node.Receive(10s);
        if (!request) {
            return;
        }
        for (const Reply& r : c.replies) {
            (r.from_node ? node : other).Send(request->from, r.bytes);
        }
    });
    // The 0xCC fill shows any byte the library did not write.
    Bytes buffer(600, 0xCC);
    buffer[0] = 0x02;
    std::int32_t length = 1;
    const std::int32_t result = api.Command(buffer.data(), &length);
    // Joining first makes request safe to read and ensures every reply was sent before the checks.
    peer.join();

    ASSERT_TRUE(request.has_value()) << "no datagram reached the node";
    EXPECT_EQ(request->bytes, Concat(Prefix(), {0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7}));
    EXPECT_EQ(request->Port(), 17236);
    EXPECT_EQ(result, c.result);
    // max guards the copy against a negative length.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + std::max(length, 0)), c.data);
    EXPECT_EQ(Shown_Boxes(), c.boxes);
    if (c.error != nullptr) {
        EXPECT_EQ(length, 0);
        EXPECT_EQ(api.Last_Error(), Text(c.error, "VDI_Command"));
    }
}

// Worked cases: StatusAndData's payload 02 04 12 34 echoes 0x02, returns status 4 and leaves 12 34
// in the buffer. ReplyOverTwoDatagrams splits a frame after its length byte, and the second
// datagram has no prefix. A 10-byte datagram is shorter than the prefix, so the call still times
// out. FrameCutShort announces 5 payload bytes but carries 1, which gives -4 and a box. Fifteen
// bytes with no 0x7E also give -4. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Netlink, NetlinkExportsScript,
    ::testing::Values(
        Script_Case{"ArbitraryPrefix",
                    {{true, Concat(Odd_Prefix, {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7})}},
                    0,
                    {},
                    {},
                    nullptr},
        Script_Case{
            "StatusAndData",
            {{true, Concat(Prefix(), {0x7E, 0x58, 0x04, 0x00, 0x02, 0x04, 0x12, 0x34, 0xE7})}},
            4,
            {0x12, 0x34},
            {},
            nullptr},
        // The datagrams form one stream: a reply may span two of them.
        Script_Case{"ReplyOverTwoDatagrams",
                    {{true, Concat(Prefix(), {0x7E, 0x58, 0x04})},
                     {true, {0x00, 0x02, 0x00, 0x12, 0x34, 0xE7}}},
                    0,
                    {0x12, 0x34},
                    {},
                    nullptr},
        Script_Case{"ShortDatagramThenSilence",
                    {{true, {'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0}}},
                    -3,
                    {},
                    {},
                    "FRAME.ERROR_TIMEOUT"},
        Script_Case{"Silence", {}, -3, {}, {}, "FRAME.ERROR_TIMEOUT"},
        Script_Case{"FrameCutShort",
                    {{true, Concat(Prefix(), {0x7E, 0x58, 0x05, 0x00, 0x02})}},
                    -4,
                    {},
                    {{"7E58050002", Length_Caption}},
                    "FRAME.ERROR_REPLYLENGTH"},
        Script_Case{"FifteenBytesWithoutStartMarker",
                    {{true, Concat(Prefix(), {0x01, 0x02, 0xE7, 0x04})}},
                    -4,
                    {},
                    {{"0102E704", Length_Caption}},
                    "FRAME.ERROR_REPLYLENGTH"},
        Script_Case{"OtherAddressIgnored",
                    {{false, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x07, 0xE7})},
                     {true, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7})}},
                    0,
                    {},
                    {},
                    nullptr},
        Script_Case{"OnlyOtherAddressAnswers",
                    {{false, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7})}},
                    -3,
                    {},
                    {},
                    "FRAME.ERROR_TIMEOUT"},
        Script_Case{"WrongEcho",
                    {{true, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x03, 0x00, 0xE7})}},
                    -6,
                    {},
                    {},
                    "DEVICE.ERROR_MISMATCH"},
        Script_Case{"WrongEndByte",
                    {{true, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0x00})}},
                    -100,
                    {},
                    {},
                    "FRAME.ERROR_FRAMEFORMAT"}),
    [](const auto& p) { return std::string(p.param.name); });

// A reply that comes after its exchange timed out waits in the socket: the purge before the
// next frame leaves it there, so the next exchange reads it first.
TEST_F(NetlinkExports, LateReplyIsReadFirstByTheNextExchange) {
    Udp_Peer node("127.0.0.2");
    ASSERT_TRUE(node.Bound());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);

    Bytes buffer(600, 0);
    buffer[0] = 0x02;
    std::int32_t length = 1;
    // Nobody answers yet, so this exchange times out with -3.
    EXPECT_EQ(api.Command(buffer.data(), &length), -3);
    const auto first = node.Receive(5s);
    ASSERT_TRUE(first.has_value());
    // The reply with status 5 arrives only after the first exchange has given up.
    node.Send(first->from, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x05, 0xE7}));

    std::optional<Received> second;
    std::thread peer([&] {
        second = node.Receive(10s);
        if (second) {
            node.Send(second->from, Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7}));
        }
    });
    buffer[0] = 0x02;
    length = 1;
    // The late reply waiting in the socket is read first and answers this request with its status
    // 5, although the node answers this request with status 0.
    EXPECT_EQ(api.Command(buffer.data(), &length), 5);  // the late reply's status
    peer.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes, Concat(Prefix(), {0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7}));

    buffer[0] = 0x02;
    length = 1;
    // The node's status-0 reply to the second request is still queued, so this third call reads it
    // without the node sending anything new.
    EXPECT_EQ(api.Command(buffer.data(), &length), 0);  // and the second reply comes next
    EXPECT_TRUE(Shown_Boxes().empty());
}

// --- firmware -------------------------------------------------------------------------------

// A header of format revision 4 is taken as it is, its record count from bytes 8 and 9.
TEST_F(NetlinkExports, RevisionFourFirmwareFileIsUploadedWithoutAMessage) {
    Temp_Folder folder;
    const std::string path = folder.Write(
        "rev4.hex", Record_Line(2, 0x22) + Record_Line(0, 0x00, 4, 2) + Record_Line(1, 0x11));
    Udp_Peer node("127.0.0.2");
    ASSERT_TRUE(node.Bound());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);

    std::vector<Bytes> commands;
    std::thread peer([&] {
        while (auto r = node.Receive(5s)) {
            // Strips the 15 header bytes, which are the 11-byte prefix, 0x7E, 0x58 and the two
            // length bytes, and the closing 0xE7.
            const Bytes payload(r->bytes.begin() + 15, r->bytes.end() - 1);
            commands.push_back(payload);
            node.Send(r->from,
                      Concat(Prefix(), {0x7E, 0x58, 0x02, 0x00, payload.at(0), 0x00, 0xE7}));
            // Command 0x42 ends the upload, so the peer stops after answering it.
            if (payload.at(0) == 0x42) {
                return;
            }
        }
    });
    // Reprogram returns at once; the upload goes on in the background and is polled through
    // ProgState until it reports 0 or thirty seconds pass.
    ASSERT_EQ(api.Reprogram(path.c_str()), 0);
    EXPECT_TRUE(Shown_Boxes().empty());
    std::int32_t state = 1;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (state > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        state = api.ProgState();
    }
    peer.join();
    EXPECT_EQ(state, 0);
    ASSERT_EQ(commands.size(), 4u);
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Each 0x41 command carries 69 payload bytes, and its second byte counts up 0, 1, 2.
        EXPECT_EQ(commands[i].size(), 69u);
        EXPECT_EQ(commands[i].at(0), 0x41);
        EXPECT_EQ(commands[i].at(1), i);  // records 0, 1, 2 in order
    }
    EXPECT_EQ(commands[3], Bytes{0x42});
    EXPECT_TRUE(Shown_Boxes().empty());
}

}  // namespace
}  // namespace netlink::testing
