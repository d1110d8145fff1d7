// Several nodes from one loop (NodeRig): each answers on its own, keeps its own state and faults.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "node_rig.h"
#include "raw_clients.h"
#include "sim_options.h"

namespace nodesim {
namespace {

using simtest::Frame;
using simtest::kReplyWait;
using simtest::Prefix;
using simtest::TempDir;
using simtest::UdpClient;
using simtest::UsbClient;
using namespace std::chrono_literals;

// Node count for every test here: the fixture's loop bound, the size of the per-host failure list
// and the loops that compare nodes side by side.
constexpr int kNodes = 8;

// Eight controllers configured as `vorn-nodesim --nodes 8` does, each on its own socket and on
// UDP at 127.0.0.2..9 (free ports, so no other test's port is taken).
class nodesim_Rig : public ::testing::Test {
protected:
    // Each node's configuration and UDP address come from RigNodeConfig and RigNodeEndpoint, as
    // the program would build them. The UDP port is set to 0 so the kernel picks a free one, and
    // the tests read it back through udp_endpoint(). The rig is not started here; each test calls
    // Start itself, and the identity test never does.
    void SetUp() override {
        ProgramOptions program;
        program.nodes = kNodes;
        for (int k = 1; k <= kNodes; ++k) {
            ServerOptions options;
            options.node = RigNodeConfig(program, k);
            NodeServer& node = rig_.Add(options);
            ASSERT_EQ(node.OpenUsb(dir_.File("node" + std::to_string(k) + ".sock")), "");
            Endpoint udp = *RigNodeEndpoint(program, k);
            udp.port = 0;
            ASSERT_EQ(node.OpenUdp(udp), "");
        }
    }
    void TearDown() override { rig_.Stop(); }

    TempDir dir_;
    NodeRig rig_;
};

Bytes LabelWrite(const std::string& label) {
    Bytes b{0x59, 0x02};
    b.insert(b.end(), label.begin(), label.end());
    return b;
}

// The reply is built already framed: a 3-byte header plus the label inside the 5 frame bytes. Its
// length is therefore 8 + label.size(), which is the count the label read asks for.
Bytes LabelReply(const std::string& label) {
    Bytes b{0x58, 0x00, 0x02};
    b.insert(b.end(), label.begin(), label.end());
    return Frame(b);
}

TEST_F(nodesim_Rig, EightNodesAnswerConcurrentlyWithoutCrossTalk) {
    rig_.Start();
    // Each host writes and reads back its own node's label many times, all at once, half of
    // them over USB and half over UDP; a reply or a change reaching another node shows.
    constexpr int kRounds = 25;
    std::vector<std::thread> hosts;
    std::vector<std::string> failures(kNodes);
    for (int k = 1; k <= kNodes; ++k) {
        // k is captured by value and everything else by reference. Each thread writes only its own
        // slot in failures, so no lock is needed; the slots are read only after every thread has
        // joined.
        hosts.emplace_back([&, k] {
            std::string& failed = failures[static_cast<std::size_t>(k - 1)];
            const std::uint16_t port =
                rig_.node(static_cast<std::size_t>(k - 1)).udp_endpoint()->port;
            const std::string address = "127.0.0." + std::to_string(k + 1);
            UsbClient usb(dir_.File("node" + std::to_string(k) + ".sock"));
            UdpClient udp;
            // Even-numbered nodes are asked over their USB socket, odd-numbered ones over UDP. A
            // UDP request is the 11-byte Prefix followed by the frame, and those 11 bytes are
            // dropped from the reply. A short or missing reply becomes an empty or shorter vector,
            // so it fails the comparison instead of hanging.
            auto exchange = [&](const Bytes& request, std::size_t expect) {
                if (k % 2 == 0) {
                    usb.Send(Frame(request));
                    return usb.Read(expect);
                }
                udp.SendTo(address, port, simtest::Concat(Prefix(), Frame(request)));
                const Bytes d = udp.Receive().bytes;
                return d.size() < Prefix().size() ? Bytes{} : Bytes(d.begin() + 11, d.end());
            };
            // The loop stops at a node's first failure, so a broken node does not wait out a reply
            // time-out in each of the remaining rounds.
            for (int round = 0; round < kRounds && failed.empty(); ++round) {
                const std::string label =
                    "Node " + std::to_string(k) + " round " + std::to_string(round);
                // 7 bytes is the 5 frame bytes plus the 2-byte payload 0x59 0x00.
                if (exchange(LabelWrite(label), 7) != Frame({0x59, 0x00})) {
                    failed = "label write, round " + std::to_string(round);
                } else if (exchange({0x58, 0x02}, 8 + label.size()) != LabelReply(label)) {
                    failed = "label read, round " + std::to_string(round);
                } else if (exchange({0x04}, 13) != Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00,
                                                          static_cast<std::uint8_t>(k)})) {
                    failed = "unique identifier, round " + std::to_string(round);
                }
            }
        });
    }
    for (auto& h : hosts) {
        h.join();
    }
    for (int k = 1; k <= kNodes; ++k) {
        EXPECT_EQ(failures[static_cast<std::size_t>(k - 1)], "") << "node " << k;
        // The stored label must be the one from the final round (round 24) of this node's own
        // host, so a write reaching the wrong node would leave a different text.
        rig_.node(static_cast<std::size_t>(k - 1)).WithNode([&](NodeModel& n) {
            EXPECT_EQ(n.label(),
                      "Node " + std::to_string(k) + " round " + std::to_string(kRounds - 1));
        });
        // Each round makes exactly 3 exchanges, so 75 per node are expected; any stray request
        // from another host changes this count.
        EXPECT_EQ(rig_.node(static_cast<std::size_t>(k - 1)).Exchanges().size(),
                  static_cast<std::size_t>(3 * kRounds))
            << "node " << k;
    }
}

// The rig is not started; the state is read directly through WithNode. Only neighbouring nodes are
// compared, so the test shows that node k differs from node k-1 and no more than that.
TEST_F(nodesim_Rig, EachNodeHasItsOwnIdentityClockAndReadings) {
    std::vector<std::string> serials;
    std::vector<std::string> labels;
    std::vector<ClockTime> clocks;
    std::vector<Bytes> readings;
    for (std::size_t i = 0; i < kNodes; ++i) {
        rig_.node(i).WithNode([&](NodeModel& n) {
            serials.push_back(n.config().serial);
            labels.push_back(n.label());
            clocks.push_back(*n.Clock());
            readings.push_back(n.StatusBlock());
        });
    }
    EXPECT_EQ(serials.front(), "400217");
    EXPECT_EQ(serials.back(), "400224");
    EXPECT_EQ(labels.back(), "Greenhouse 8");
    for (std::size_t i = 1; i < kNodes; ++i) {
        EXPECT_NE(readings[i], readings[i - 1]) << i;
        EXPECT_NE(clocks[i], clocks[i - 1]) << i;
    }
}

TEST_F(nodesim_Rig, AFaultOnOneNodeLeavesTheOthersUntouched) {
    struct Case {
        const char* fault;
        Bytes reply;     // what node 3 answers to the model number request; empty: nothing
        bool after_all;  // node 3's reply comes only after every other node has answered
    };
    // The reply every node gives to the model-number request {0x00, 0x01}: a 4-byte payload, 9
    // bytes framed.
    const Bytes normal = Frame({0x00, 0x00, 0x05, 0x00});
    const std::vector<Case> cases{
        {"delay,ms=4000", normal, true},
        {"silence", {}, false},
        {"refuse,value=2", Frame({0x00, 0x02}), false},
        {"wrong-end",
         [&] {
             // wrong-end expects the normal reply with its closing 0xE7 byte replaced by 0x00.
             Bytes b = normal;
             b.back() = 0x00;
             return b;
         }(),
         false},
        {"close", {}, false},
    };
    rig_.Start();
    // Node indices start at 0, so index 2 is node 3.
    NodeServer& faulty = rig_.node(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        for (std::size_t i = 0; i < kNodes; ++i) {
            // Each case clears the recorded exchanges and the previous fault first, so the counts
            // below cover only this case and faults do not pile up from one case to the next.
            rig_.node(i).ClearExchanges();
        }
        faulty.ClearFaults();
        faulty.AddFault(*ParseFault(c.fault, nullptr));
        std::vector<std::unique_ptr<UsbClient>> hosts;
        for (int k = 1; k <= kNodes; ++k) {
            hosts.push_back(
                std::make_unique<UsbClient>(dir_.File("node" + std::to_string(k) + ".sock")));
        }
        // Node 3 is asked first; the others must not wait for it.
        hosts[2]->Send(Frame({0x00, 0x01}));
        // Waiting until node 3 has recorded its request ensures the other nodes are asked only
        // after node 3 has begun handling it.
        ASSERT_TRUE(faulty.WaitForExchanges(1, kReplyWait));
        for (int k = 1; k <= kNodes; ++k) {
            if (k != 3) {
                hosts[static_cast<std::size_t>(k - 1)]->Send(Frame({0x00, 0x01}));
            }
        }
        for (int k = 1; k <= kNodes; ++k) {
            if (k != 3) {
                EXPECT_EQ(hosts[static_cast<std::size_t>(k - 1)]->Read(normal.size()), normal)
                    << "node " << k;
            }
        }
        if (c.after_all) {
            // A wait of 0ms polls without blocking. With delay,ms=4000, nothing from node 3 may
            // have arrived by the time all seven other replies have been read.
            EXPECT_EQ(hosts[2]->Read(c.reply.size(), 0ms), Bytes{}) << "came before the others";
        }
        if (c.reply.empty()) {
            // A fault that sends nothing is checked by waiting 400ms for even a single byte.
            EXPECT_EQ(hosts[2]->Read(1, 400ms), Bytes{});
        } else {
            // 10s leaves room beyond the 4000ms delay case.
            EXPECT_EQ(hosts[2]->Read(c.reply.size(), 10s), c.reply);
        }
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (i != 2) {
                const auto seen = rig_.node(i).Exchanges();
                // Each healthy node must have recorded exactly one exchange, and it must be the
                // normal reply.
                ASSERT_EQ(seen.size(), 1u) << "node " << i + 1;
                EXPECT_EQ(Frame(seen[0].reply), Frame(normal)) << "node " << i + 1;
            }
        }
    }
}

// Reply bytes node `server` has recorded for its virtual device, in the order it answered.
Bytes UsbRepliesOf(const NodeServer& server) {
    // Concatenates the reply bytes in recorded order and leaves out UDP exchanges. This gives the
    // exact byte stream the USB host should read.
    Bytes all;
    for (const Exchange& e : server.Exchanges()) {
        if (e.channel == Channel::Usb) {
            all.insert(all.end(), e.reply.begin(), e.reply.end());
        }
    }
    return all;
}

TEST_F(nodesim_Rig, AHostThatStopsReadingHoldsUpNoOtherNode) {
    rig_.Start();
    NodeServer& stuck_node = rig_.node(0);
    UsbClient stuck(dir_.File("node1.sock"));
    UsbClient other(dir_.File("node2.sock"));
    ASSERT_TRUE(stuck.connected());
    ASSERT_TRUE(other.connected());

    // Requests of several kinds in turn, so replies out of order would show in the stream.
    const std::vector<Bytes> kinds{{0x00, 0x00}, {0x01}, {0x03, 0x01}, {0x04}, {0x02, 0x01}};
    // 100 frames that cycle through the five request kinds, 20 of each.
    Bytes batch;
    for (int i = 0; i < 100; ++i) {
        batch = simtest::Concat(batch, Frame(kinds[static_cast<std::size_t>(i) % kinds.size()]));
    }
    // The host of node 1 writes without reading until its socket is full and node 1 holds
    // replies back.
    std::size_t sent = 0;
    // sent counts requests, 100 per batch. Waiting until every request is recorded before checking
    // queued_bytes means each check reflects a whole batch. The cap of 200000 requests keeps the
    // loop finite if the socket never fills.
    while (stuck_node.queued_bytes() == 0 && sent < 200000) {
        stuck.Send(batch);
        sent += 100;
        ASSERT_TRUE(stuck_node.WaitForExchanges(sent, kReplyWait));
    }
    ASSERT_GT(stuck_node.queued_bytes(), 0U) << "the host's socket never filled";

    // Node 2 answers at once all the while, and node 1 goes on taking requests.
    const Bytes unique_id = Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00, 0x02});
    // In each round node 1 gets another batch while node 2's answer is timed; it must come within
    // 1000ms.
    for (int round = 0; round < 5; ++round) {
        stuck.Send(batch);
        sent += 100;
        const auto asked = std::chrono::steady_clock::now();
        other.Send(Frame({0x04}));
        EXPECT_EQ(other.Read(unique_id.size(), 1000ms), unique_id);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
    }
    // Node 1 must have handled every request even though it could not send the replies.
    ASSERT_TRUE(stuck_node.WaitForExchanges(sent, kReplyWait));

    // Once its host reads, every held-back reply arrives, in order.
    const Bytes expected = UsbRepliesOf(stuck_node);
    // Only USB requests were sent, so the recorded exchanges equal the request count and
    // UsbRepliesOf covers every reply.
    ASSERT_EQ(stuck_node.Exchanges().size(), sent);
    const Bytes got = stuck.Read(expected.size(), 10000ms);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the replies arrived changed or out of order";
    // Once the host has read everything, node 1 holds no reply back.
    EXPECT_EQ(stuck_node.queued_bytes(), 0U);
}

// One UDP client asks all eight nodes at once. Replies may arrive in any order, so they are keyed
// by the sender's address.
TEST_F(nodesim_Rig, UdpNodesAnswerFromEightAddresses) {
    rig_.Start();
    UdpClient host;
    // All eight asked at once, each answers from its own address with its own identity.
    for (int k = 1; k <= kNodes; ++k) {
        host.SendTo("127.0.0." + std::to_string(k + 1),
                    rig_.node(static_cast<std::size_t>(k - 1)).udp_endpoint()->port,
                    simtest::Concat(Prefix(), Frame({0x04})));
    }
    std::map<std::string, Bytes> replies;
    for (int i = 0; i < kNodes; ++i) {
        const auto d = host.Receive();
        ASSERT_FALSE(d.bytes.empty()) << "only " << i << " replies";
        // from has the form "a.b.c.d:port"; only the address part before the colon is kept as the
        // key.
        replies[d.from.substr(0, d.from.find(':'))] = d.bytes;
    }
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kNodes));
    for (int k = 1; k <= kNodes; ++k) {
        EXPECT_EQ(replies["127.0.0." + std::to_string(k + 1)],
                  simtest::Concat(Prefix(), Frame({0x04, 0x00, 0x54, 0x4C, 0x00, 0x00, 0x00,
                                                   static_cast<std::uint8_t>(k)})))
            << "node " << k;
    }
}

TEST(nodesim_RigOptions, NodeAddressesAndConfigurations) {
    ProgramOptions options;
    options.nodes = 64;
    options.node_models = {{4, Model::Dimmer}};
    EXPECT_EQ(RigNodeEndpoint(options, 1)->address, "127.0.0.2");
    EXPECT_EQ(RigNodeEndpoint(options, 64)->address, "127.0.0.65");
    options.udp.address = "127.0.0.250";
    EXPECT_EQ(RigNodeEndpoint(options, 7)->address, "127.0.1.0");
    options.udp.address = "127.255.255.250";
    EXPECT_EQ(RigNodeEndpoint(options, 7), std::nullopt);  // past the loopback block

    // node_models overrides the model for node 4 only; every other node keeps the default
    // controller.
    EXPECT_EQ(RigNodeConfig(options, 4).model, Model::Dimmer);
    EXPECT_EQ(RigNodeConfig(options, 3).model, Model::Controller);
    EXPECT_EQ(RigNodeConfig(options, 3).device_number, 3);
    options.node.serial = "SIM-A";
    options.node.label = "Bench";
    // A given serial is used unchanged for node 1. Later nodes get "-k" appended, while a given
    // label is shared as it is.
    EXPECT_EQ(RigNodeConfig(options, 1).serial, "SIM-A");
    EXPECT_EQ(RigNodeConfig(options, 2).serial, "SIM-A-2");
    EXPECT_EQ(RigNodeConfig(options, 2).label, "Bench");
}

}  // namespace
}  // namespace nodesim
