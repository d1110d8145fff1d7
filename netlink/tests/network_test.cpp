// Unit tests of NETWORK over a scripted socket kit.
#include "network.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_socket_kit.h"

namespace netlink {
namespace {

using linkcore::Kind;
using linkcore::LinkError;
using testing::Fake_Datagram;
using testing::Fake_Socket_Kit;

// Node is the peer that Open targets. Stranger differs only in the last byte and serves as a
// foreign sender whose datagrams must be ignored.
constexpr Address Node = 0xC0A80132;      // 192.168.1.50
constexpr Address Stranger = 0xC0A80133;  // 192.168.1.51

// Box records one message passed to the network's message callback. The defaulted equality lets a
// test compare the whole list of shown messages in one expectation.
struct Box {
    std::string text;
    std::string caption;
    bool operator==(const Box&) const = default;
};

// Each test builds NETWORK over the fake kit. The kit records binds, sends, closes, waits and
// calls, and plays back queued datagrams and scripted failures keyed by call name.
class NetlinkNetwork : public ::testing::Test {
protected:
    // Tests set fields of the kit before Make or before a call to steer what the network sees.
    Fake_Socket_Kit kit;
    std::vector<Box> boxes;

    // The callback captures this, so the network must not outlive the fixture. Each message
    // becomes one Box, which is how tests check "nothing shown" or exactly one message.
    std::unique_ptr<NETWORK> Make() {
        return std::make_unique<NETWORK>(kit, [this](std::string_view t, std::string_view c) {
            boxes.push_back({std::string(t), std::string(c)});
        });
    }

    // Runs f and returns the kind of the LinkError it throws. If f returns normally the test is
    // marked failed, and PROGRAM_ERROR is returned so that the caller's comparison fails too.
    // Exceptions of any other type pass through uncaught.
    static Kind Kind_Of(const std::function<void()>& f) {
        try {
            f();
        } catch (const LinkError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no LinkError raised";
        return Kind::PROGRAM_ERROR;
    }

    // The network sees the queued datagram on its next peek or receive on the kit.
    void Queue(Address from, std::vector<std::uint8_t> bytes) {
        kit.incoming.push_back(Fake_Datagram{from, std::move(bytes)});
    }
};

// --- the local address ------------------------------------------------------------------------

struct Local_Case {
    const char* name;
    // The addresses the host name resolves to, in the order the kit reports them.
    std::vector<Address> resolved;
    // What the kit reports as the source address of the route to the node.
    Address route;
    Address node;
    // The address Open must bind.
    Address expected;
};
// Makes gtest print a case by its name only.
void PrintTo(const Local_Case& c, std::ostream* os) {
    *os << c.name;
}

class NetlinkLocalAddress : public NetlinkNetwork,
                            public ::testing::WithParamInterface<Local_Case> {};

// For every case, Open binds port 17236 on the expected address and Local_Address reports that
// same address. Opening itself sends nothing and shows no message.
TEST_P(NetlinkLocalAddress, BindsPort17236OnTheAddressThatReachesTheNode) {
    const Local_Case& c = GetParam();
    kit.resolved = c.resolved;
    kit.route_source = c.route;
    auto network = Make();
    network->Open(c.node);
    EXPECT_EQ(kit.bound_address, c.expected);
    EXPECT_EQ(kit.bound_port, 17236);
    EXPECT_EQ(network->Local_Address(), c.expected);
    EXPECT_TRUE(kit.sent.empty());
    EXPECT_TRUE(boxes.empty());
}

// The route source replaces the name's address only when that address cannot reach the node. In
// the last case the name's only address differs from the route source, and it is still the one
// bound.
INSTANTIATE_TEST_SUITE_P(
    Netlink, NetlinkLocalAddress,
    ::testing::Values(
        // Debian's 127.0.1.1 cannot reach a node on the network: the route's address instead.
        Local_Case{"DebianNameToNetworkNode", {0x7F000101}, 0xC0A8010A, Node, 0xC0A8010A},
        // ... but it does reach a node on loopback.
        Local_Case{"DebianNameToLoopbackNode", {0x7F000101}, 0x7F000001, 0x7F000002, 0x7F000101},
        Local_Case{"NameResolvesToRouteAddress", {0xC0A8010A}, 0xC0A8010A, Node, 0xC0A8010A},
        Local_Case{"SeveralAddressesOneOnTheRoute",
                   {0x0A000005, 0xC0A8010A},
                   0xC0A8010A,
                   Node,
                   0xC0A8010A},
        Local_Case{"OtherNetworkAddressKept", {0xC0A8010A}, 0x0A010102, 0x0A010101, 0xC0A8010A}),
    [](const auto& p) { return std::string(p.param.name); });

// A failing route lookup is not fatal: Open falls back to the name's resolved address and shows
// nothing.
TEST_F(NetlinkNetwork, WithoutARouteBindsTheNamesAddress) {
    kit.resolved = {0xC0A8010A};
    kit.failures["Route_Source"] = Kit_Result::Fail(Kit_Code::Connect_Error);
    auto network = Make();
    network->Open(Node);
    EXPECT_EQ(kit.bound_address, 0xC0A8010Au);
    EXPECT_TRUE(boxes.empty());
}

// --- failures of the socket layer -----------------------------------------------------------

TEST(NetlinkFailureText, NamesEveryKitFailureOrItsNumber) {
    // Named codes give fixed texts, and Unhandled with a number gives "Unhandled Error #" plus
    // that number. A raw negative value without a named code gives the same prefix with its
    // magnitude, so -4 gives "#4".
    const std::vector<std::pair<Kit_Result, std::string>> cases = {
        {Kit_Result::Fail(Kit_Code::Eof), "EOF"},
        {Kit_Result::Fail(Kit_Code::Accept_Error), "CSC aacpet error"},
        {Kit_Result::Fail(Kit_Code::Null_Argument), "NULL argument"},
        {Kit_Result::Fail(Kit_Code::Cannot_Resolve), "Cannot resolve host"},
        {Kit_Result::Fail(Kit_Code::Out_Of_Range), "Argument out of range"},
        {Kit_Result::Fail(Kit_Code::Unhandled, 10054), "Unhandled Error #10054"},
        {Kit_Result::Fail(Kit_Code::Unhandled, 98), "Unhandled Error #98"},
        {Kit_Result{-4, 0}, "Unhandled Error #4"},  // a gap in the table
        {Kit_Result{-10054, 0}, "Unhandled Error #10054"},
    };
    for (const auto& [result, text] : cases) {
        // Streaming the raw value names the failing case when the texts differ.
        EXPECT_EQ(Failure_Text(result), text) << result.value;
    }
}

struct Failure_Case {
    const char* name;
    // This is also the key into kit.failures and selects which network method the test drives.
    const char* call;  // the kit call that fails
    Kit_Result result;
    // The expected message body; the caption is always "Network Error".
    std::string text;
};
void PrintTo(const Failure_Case& c, std::ostream* os) {
    *os << c.name;
}

class NetlinkKitFailure : public NetlinkNetwork,
                          public ::testing::WithParamInterface<Failure_Case> {};

// Every kit failure is shown under "Network Error" and then raised as NETWORK.ERROR_PORTUNDEF.
TEST_P(NetlinkKitFailure, ShowsTheTextThenRaisesPortUndef) {
    const Failure_Case& c = GetParam();
    auto network = Make();
    const std::string call = c.call;
    // Resolve and Create_UDP fail inside Open itself, so for them Open runs only inside Kind_Of.
    // Every other call needs a socket, opened here before its failure is scripted so that this
    // Open succeeds.
    if (call != "Resolve" && call != "Create_UDP") {
        network->Open(Node);
    }
    // A queued node datagram lets Peek and Receive reach the kit instead of stopping at an empty
    // socket.
    Queue(Node, {1, 2, 3});
    kit.failures[call] = c.result;
    if (call == "Resolve") {
        // An unresolvable name is reported only where no route gives an address either.
        kit.failures["Route_Source"] = Kit_Result::Fail(Kit_Code::Connect_Error);
    }
    // Exactly one failing call is made, so exactly one box is expected.
    const Kind kind = Kind_Of([&] {
        if (call == "Resolve" || call == "Create_UDP") {
            network->Open(Node);
        } else if (call == "Send_To") {
            const std::vector<std::uint8_t> bytes{1};
            network->Write(bytes);
        } else if (call == "Peek") {
            (void)network->Bytes_Available();
        } else if (call == "Receive") {
            (void)network->Read_Byte(0);
        } else if (call == "Await_Data") {
            // With nothing queued, a read with a nonzero wait reaches the kit's Await_Data, which
            // this case makes fail.
            kit.incoming.clear();
            (void)network->Read_Byte(50);
        } else if (call == "Close") {
            network->Close();
        }
    });
    EXPECT_EQ(kind, Kind::NETWORK_ERROR_PORTUNDEF);
    EXPECT_EQ(boxes, (std::vector<Box>{{c.text, "Network Error"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Netlink, NetlinkKitFailure,
    ::testing::Values(Failure_Case{"UnresolvableName", "Resolve",
                                   Kit_Result::Fail(Kit_Code::Cannot_Resolve),
                                   "Cannot resolve host"},
                      Failure_Case{"PortInUse", "Create_UDP",
                                   Kit_Result::Fail(Kit_Code::Cannot_Comply), "Cannot comply"},
                      Failure_Case{"SendUnreachable", "Send_To",
                                   Kit_Result::Fail(Kit_Code::Connect_Error), "Connect error"},
                      Failure_Case{"PeekUnhandled", "Peek",
                                   Kit_Result::Fail(Kit_Code::Unhandled, 10054),
                                   "Unhandled Error #10054"},
                      Failure_Case{"ReceiveNoSocket", "Receive",
                                   Kit_Result::Fail(Kit_Code::No_Such_Socket), "No such socket"},
                      Failure_Case{"WaitAborted", "Await_Data", Kit_Result::Fail(Kit_Code::Aborted),
                                   "CSC Aborted"},
                      Failure_Case{"CloseFails", "Close", Kit_Result::Fail(Kit_Code::Unhandled, 5),
                                   "Unhandled Error #5"}),
    [](const auto& p) { return std::string(p.param.name); });

// A failing Close raises but leaves the socket counted as open. Once the failure is cleared, a
// second Close still closes it.
TEST_F(NetlinkNetwork, FailedCloseLeavesTheSocketOpen) {
    auto network = Make();
    network->Open(Node);
    kit.failures["Close"] = Kit_Result::Fail(Kit_Code::No_Such_Socket);
    EXPECT_EQ(Kind_Of([&] { network->Close(); }), Kind::NETWORK_ERROR_PORTUNDEF);
    EXPECT_TRUE(network->Is_Open());
    kit.failures.clear();
    network->Close();
    EXPECT_FALSE(network->Is_Open());
}

// A computer whose name cannot be read or does not resolve (a minimal system) still reaches a
// node the user names by its address: the route's address is bound.
TEST_F(NetlinkNetwork, WithoutTheNamesAddressBindsTheRouteAddress) {
    // Each entry fails one step of finding the name's address while the route still gives one.
    const std::vector<std::pair<const char*, Kit_Result>> cases = {
        {"Host_Name", Kit_Result::Fail(Kit_Code::Unhandled, 22)},
        {"Resolve", Kit_Result::Fail(Kit_Code::Cannot_Resolve)},
    };
    for (const auto& [call, failure] : cases) {
        SCOPED_TRACE(call);
        // Clearing first makes only this pass's call fail. Each pass builds a fresh network over
        // the same kit.
        kit.failures.clear();
        kit.failures[call] = failure;
        kit.route_source = 0xC0A8010A;
        auto network = Make();
        network->Open(Node);
        EXPECT_TRUE(network->Is_Open());
        EXPECT_EQ(kit.bound_address, 0xC0A8010Au);
        EXPECT_TRUE(boxes.empty());
        // Closing lets the next pass start again from no socket.
        network->Close();
    }
}

// The Host_Name failure happens during construction and shows nothing then. Open reports that
// earlier failure only after the route lookup fails too, even though Host_Name no longer fails.
TEST_F(NetlinkNetwork, UnreadableNameIsReportedByOpen) {
    kit.failures["Host_Name"] = Kit_Result::Fail(Kit_Code::Unhandled, 22);
    auto network = Make();
    EXPECT_TRUE(boxes.empty());  // nothing is shown while the library loads
    kit.failures.clear();
    kit.failures["Route_Source"] = Kit_Result::Fail(Kit_Code::Connect_Error);  // no way out
    EXPECT_EQ(Kind_Of([&] { network->Open(Node); }), Kind::NETWORK_ERROR_PORTUNDEF);
    EXPECT_EQ(boxes, (std::vector<Box>{{"Unhandled Error #22", "Network Error"}}));
    EXPECT_FALSE(network->Is_Open());
}

// Opening address 0 first closes the socket of the earlier Open and then refuses. No second socket
// is created and nothing is sent.
TEST_F(NetlinkNetwork, NodeAddressZeroIsRefusedAfterItsMessage) {
    auto network = Make();
    network->Open(Node);
    EXPECT_EQ(Kind_Of([&] { network->Open(0); }), Kind::NETWORK_ERROR_PORTUNDEF);
    EXPECT_EQ(boxes, (std::vector<Box>{{"Argument out of range", "Network Error"}}));
    EXPECT_FALSE(network->Is_Open());
    // The fake numbers sockets from 3 upward, as the second Open getting socket 4 shows in a later
    // test.
    EXPECT_EQ(kit.closed, std::vector<Kit_Socket>{3});  // the earlier socket was closed
    EXPECT_EQ(std::count(kit.calls.begin(), kit.calls.end(), "Create_UDP"), 1);
    EXPECT_TRUE(kit.sent.empty());
}

// Without an open socket, Write, Bytes_Available and Read_Byte raise PORTSTATUS and show nothing,
// unlike kit failures, which show a box and raise PORTUNDEF. Close, Purge and Await_Data return
// quietly.
TEST_F(NetlinkNetwork, CallsWithoutASocketRaisePortStatusWithoutAMessage) {
    auto network = Make();
    const std::vector<std::uint8_t> bytes{1, 2};
    EXPECT_EQ(Kind_Of([&] { network->Write(bytes); }), Kind::NETWORK_ERROR_PORTSTATUS);
    EXPECT_EQ(Kind_Of([&] { (void)network->Bytes_Available(); }), Kind::NETWORK_ERROR_PORTSTATUS);
    EXPECT_EQ(Kind_Of([&] { (void)network->Read_Byte(0); }), Kind::NETWORK_ERROR_PORTSTATUS);
    network->Close();         // nothing to close
    network->Purge();         // reports nothing
    network->Await_Data(10);  // returns at once; the next call reports the missing socket
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(kit.closed.empty());
    EXPECT_TRUE(kit.sent.empty());
}

// --- sending --------------------------------------------------------------------------------

TEST_F(NetlinkNetwork, WriteSendsOneDatagramToTheNodesPort) {
    auto network = Make();
    network->Open(Node);
    // The bytes include zeros, and they go out unchanged as a single datagram.
    const std::vector<std::uint8_t> bytes{'T', 'a', 0x7E, 0x58, 0x00, 0x00, 0xE7};
    network->Write(bytes);
    ASSERT_EQ(kit.sent.size(), 1u);
    EXPECT_EQ(kit.sent[0].bytes, bytes);
    EXPECT_EQ(kit.sent[0].destination, Node);
    EXPECT_EQ(kit.sent[0].port, 17236);
    EXPECT_EQ(kit.sent[0].socket, 3);
}

// The second Open closes socket 3 before creating socket 4. Later writes use the new socket and
// the new node.
TEST_F(NetlinkNetwork, OpenClosesTheEarlierSocketFirst) {
    auto network = Make();
    network->Open(Node);
    network->Open(Stranger);
    EXPECT_EQ(kit.closed, std::vector<Kit_Socket>{3});
    const std::vector<std::uint8_t> bytes{1};
    network->Write(bytes);
    EXPECT_EQ(kit.sent.at(0).destination, Stranger);
    EXPECT_EQ(kit.sent.at(0).socket, 4);
}

// --- receiving --------------------------------------------------------------------------------

std::vector<std::uint8_t> Read_All(NETWORK& network) {
    // Relies on Bytes_Available fetching the next node datagram once the current one is used up. A
    // zero wait keeps each read from blocking.
    std::vector<std::uint8_t> out;
    while (network.Bytes_Available() > 0) {
        out.push_back(network.Read_Byte(0));
    }
    return out;
}

// The first count fetches {1,2,3} and gives 3. After one byte, the count is the 2 left plus the 2
// of the datagram still waiting in the socket. That datagram stays in the socket until the current
// one is used up.
TEST_F(NetlinkNetwork, DatagramsFormOneStreamFetchedOneAtATime) {
    auto network = Make();
    network->Open(Node);
    Queue(Node, {1, 2, 3});
    Queue(Node, {4, 5});
    EXPECT_EQ(network->Bytes_Available(), 3);  // the first datagram only
    EXPECT_EQ(network->Read_Byte(0), 1);
    EXPECT_EQ(kit.incoming.size(), 1u);  // the second still waits in the socket
    EXPECT_EQ(network->Bytes_Available(), 2 + 2);
    EXPECT_EQ(network->Read_Byte(0), 2);
    EXPECT_EQ(network->Read_Byte(0), 3);
    EXPECT_EQ(kit.incoming.size(), 1u);
    EXPECT_EQ(Read_All(*network), (std::vector<std::uint8_t>{4, 5}));
    EXPECT_TRUE(kit.incoming.empty());
}

struct Filter_Case {
    const char* name;
    std::vector<Fake_Datagram> incoming;
    // Foreign datagrams contribute nothing to it.
    std::vector<std::uint8_t> stream;  // what the node's datagrams give
};
void PrintTo(const Filter_Case& c, std::ostream* os) {
    *os << c.name;
}

class NetlinkFilter : public NetlinkNetwork, public ::testing::WithParamInterface<Filter_Case> {};

// Foreign datagrams are received and dropped, so the socket ends empty, and no message is shown
// for them.
TEST_P(NetlinkFilter, OnlyTheNodesDatagramsCount) {
    auto network = Make();
    network->Open(Node);
    for (const auto& d : GetParam().incoming) {
        kit.incoming.push_back(d);
    }
    EXPECT_EQ(Read_All(*network), GetParam().stream);
    EXPECT_TRUE(kit.incoming.empty());
    EXPECT_TRUE(boxes.empty());
}

// The pattern repeats every 251 bytes, so a cut at the wrong position shows in the content, not
// just the length.
std::vector<std::uint8_t> Long_Datagram() {
    std::vector<std::uint8_t> d(2000);
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<std::uint8_t>(i % 251);
    }
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Netlink, NetlinkFilter,
    ::testing::Values(Filter_Case{"StrangerOnly", {{Stranger, {9, 9}}}, {}},
                      Filter_Case{
                          "StrangerBeforeNode", {{Stranger, {9, 9}}, {Node, {1, 2}}}, {1, 2}},
                      Filter_Case{"StrangerBetweenNodes",
                                  {{Node, {1}}, {Stranger, {9}}, {Stranger, {8}}, {Node, {2}}},
                                  {1, 2}},
                      // An empty datagram carries no bytes; it must not block the ones behind it.
                      Filter_Case{"EmptyDatagramSkipped", {{Node, {}}, {Node, {7}}}, {7}},
                      // Of a datagram longer than the receive buffer the first 1024 bytes count.
                      Filter_Case{"LongDatagramCut",
                                  {{Node, Long_Datagram()}, {Node, {0xAA}}},
                                  [] {
                                      // Only the first 1024 bytes of the long datagram, followed
                                      // by the byte of the next one.
                                      auto v = Long_Datagram();
                                      v.resize(1024);
                                      v.push_back(0xAA);
                                      return v;
                                  }()}),
    [](const auto& p) { return std::string(p.param.name); });

// The count also reflects the cut: 1024, not the datagram's 2000 bytes.
TEST_F(NetlinkNetwork, LongDatagramCountsWithTheBufferSize) {
    auto network = Make();
    network->Open(Node);
    Queue(Node, Long_Datagram());
    EXPECT_EQ(network->Bytes_Available(), 1024);
}

// After one byte is read, Purge drops 2 and 3 but leaves the waiting datagram {4,5} untouched.
TEST_F(NetlinkNetwork, PurgeDropsOnlyTheRestOfTheCurrentDatagram) {
    auto network = Make();
    network->Open(Node);
    Queue(Node, {1, 2, 3});
    Queue(Node, {4, 5});
    EXPECT_EQ(network->Read_Byte(0), 1);
    network->Purge();
    EXPECT_EQ(Read_All(*network), (std::vector<std::uint8_t>{4, 5}));
}

// The current datagram and the read position belong to NETWORK, not to the socket. Close then Open
// therefore keeps the 3 unread bytes.
TEST_F(NetlinkNetwork, CountAndIndexSurviveCloseAndOpen) {
    auto network = Make();
    network->Open(Node);
    Queue(Node, {1, 2, 3, 4, 5});
    EXPECT_EQ(network->Read_Byte(0), 1);
    EXPECT_EQ(network->Read_Byte(0), 2);
    network->Close();
    network->Open(Node);
    EXPECT_EQ(network->Bytes_Available(), 3);
    EXPECT_EQ(Read_All(*network), (std::vector<std::uint8_t>{3, 4, 5}));
}

// Only a stranger's datagram is queued, so Read_Byte waits on the kit, drops that datagram and
// raises a time-out without a message. A node datagram queued afterwards still reads normally.
TEST_F(NetlinkNetwork, ReadByteWithoutADatagramTimesOutAndKeepsItsState) {
    auto network = Make();
    network->Open(Node);
    Queue(Stranger, {9});
    EXPECT_EQ(Kind_Of([&] { (void)network->Read_Byte(20); }), Kind::FRAME_ERROR_TIMEOUT);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(kit.awaited_ms.empty());
    Queue(Node, {6});
    EXPECT_EQ(network->Read_Byte(0), 6);
}

// One wait of 25 ms is recorded across three calls. The kit is waited on only when no datagram is
// queued and no byte of the current one is left.
TEST_F(NetlinkNetwork, AwaitDataWaitsOnTheSocketOnlyWhenNothingIsReady) {
    auto network = Make();
    network->Open(Node);
    network->Await_Data(25);
    EXPECT_EQ(kit.awaited_ms, std::vector<std::int32_t>{25});
    Queue(Node, {1, 2});
    network->Await_Data(25);  // a datagram waits: no wait
    EXPECT_EQ(network->Read_Byte(0), 1);
    network->Await_Data(25);  // a byte of the current datagram is left: no wait
    EXPECT_EQ(kit.awaited_ms.size(), 1u);
}

}  // namespace
}  // namespace netlink
