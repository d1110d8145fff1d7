// Fault runs of the built VORNNI32 library against the node simulator over UDP: seeded random
// reply faults over many commands in a row, and floods of junk datagrams while commands run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node_server.h"
#include "vornni32_client.h"

namespace netlink::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t Node = Ipv4(127, 0, 0, 2);

// The seed of the random runs: KELT_FAULT_SEED, or a fixed one so every run is the same.
unsigned Seed() {
    const char* text = std::getenv("KELT_FAULT_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 20261213u;
}

struct Result {
    std::int32_t code = 0;
    Bytes data;
    std::string kind;  // the first line of the last error text, for a failure
};

Result Command(const Bytes& request) {
    Bytes buffer(600, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    std::int32_t length = static_cast<std::int32_t>(request.size());
    Result r;
    r.code = Library().Command(buffer.data(), &length);
    if (r.code >= 0) {
        r.data.assign(buffer.begin(), buffer.begin() + length);
    } else {
        const std::string text = Library().Last_Error();
        r.kind = text.substr(0, text.find('\n'));
    }
    return r;
}

// Whether a result is one that VNI_Command may give while the reply stream is disturbed.
bool Allowed(const Result& r) {
    static const std::set<std::string> others{"FRAME.ERROR_FRAMEFORMAT", "FRAME.ERROR_MISMATCH"};
    if (r.code >= 0) {
        return r.code <= 255;
    }
    switch (r.code) {
        case -3:
            return r.kind == "FRAME.ERROR_TIMEOUT";
        case -4:
            return r.kind == "FRAME.ERROR_REPLYLENGTH";
        case -6:
            return r.kind == "DEVICE.ERROR_MISMATCH";
        case -11:
            return r.kind == "CONSTRAINT_ERROR";
        case -100:
            return others.count(r.kind) == 1;
        default:
            return false;
    }
}

// The simulated node on 127.0.0.2:17236 and the library's port open towards it.
class netlink_fault_run : public ::testing::Test {
protected:
    void SetUp() override {
        // The port may still be held by an earlier test's socket for a moment.
        std::string error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            error = sim_.OpenUdp({"127.0.0.2", 17236});
            if (error.empty()) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(error, "");
        sim_.Start();
        ASSERT_EQ(Library().OpenPort(Node), 1) << Library().Last_Error();
        hardware_ = Command({0x01});
        ASSERT_EQ(hardware_.code, 0);
        Clear_Boxes();
    }
    void TearDown() override {
        (void)Library().FreePort();
        sim_.Stop();
    }

    nodesim::NodeServer sim_{nodesim::ServerOptions{}};
    Result hardware_;  // the undisturbed answer to 0x01
};

// Every instant reply fault has one exact outcome; the slow ones (a whole wait each) are placed
// a few times only. The faults are seeded, so a failure names the seed and command to rerun.
TEST_F(netlink_fault_run, TenThousandCommandsWithSeededFaults) {
    struct Case {
        std::optional<nodesim::FaultKind> fault;
        std::int32_t code;
        const char* kind;
    };
    using nodesim::FaultKind;
    const Case instant[] = {
        {std::nullopt, 0, ""},
        {FaultKind::Junk, 0, ""},
        {FaultKind::ForeignDatagram, 0, ""},
        {FaultKind::Delay, 0, ""},
        {FaultKind::WrongEnd, -100, "FRAME.ERROR_FRAMEFORMAT"},
        {FaultKind::WrongAddress, -100, "FRAME.ERROR_MISMATCH"},
        {FaultKind::WrongEcho, -6, "DEVICE.ERROR_MISMATCH"},
        {FaultKind::OverLength, -11, "CONSTRAINT_ERROR"},
    };
    const Case slow[] = {
        {FaultKind::Silence, -3, "FRAME.ERROR_TIMEOUT"},
        {FaultKind::CutShort, -4, "FRAME.ERROR_REPLYLENGTH"},
    };
    const Bytes requests[] = {{0x01}, {0x00, 0x00}, {0x04}, {0x02, 0x01}};
    constexpr int Commands = 10000;

    const unsigned seed = Seed();
    std::mt19937 random(seed);
    std::set<int> slow_at;
    while (slow_at.size() < 4) {
        slow_at.insert(static_cast<int>(random() % Commands));
    }
    int boxes_expected = 0;
    for (int i = 0; i < Commands; ++i) {
        const Bytes& request = requests[random() % std::size(requests)];
        // Half of the commands run undisturbed.
        const Case& c = slow_at.count(i) == 1 ? slow[random() % std::size(slow)]
                        : random() % 2 == 0   ? instant[0]
                                              : instant[random() % std::size(instant)];
        if (c.fault) {
            nodesim::Fault f = nodesim::MakeFault(*c.fault);
            f.command = request.front();
            f.times = 1;
            if (*c.fault == FaultKind::Delay) {
                f.delay = 2ms;
            }
            sim_.AddFault(f);
        }
        const Result r = Command(request);
        ASSERT_EQ(r.code, c.code) << "seed " << seed << ", command " << i << ", fault "
                                  << (c.fault ? nodesim::FaultName(*c.fault) : "none") << ", "
                                  << r.kind;
        if (r.code < 0) {
            ASSERT_EQ(r.kind, c.kind) << "seed " << seed << ", command " << i;
        }
        if (r.code == -4) {
            ++boxes_expected;
        }
        if (i % 1000 == 999) {
            sim_.ClearExchanges();
        }
    }
    // A cut-short reply shows its trace in a box; nothing else does.
    EXPECT_EQ(static_cast<int>(Shown_Boxes().size()), boxes_expected);
}

// The addresses the library's socket may be bound to: loopback and this computer's name.
std::vector<in_addr_t> Library_Addresses() {
    std::vector<in_addr_t> addresses{htonl(INADDR_LOOPBACK)};
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
        }
        ::freeaddrinfo(found);
    }
    return addresses;
}

// Sends junk datagrams to the library's port from `source` (any port) until stopped: random
// bytes, prefixes alone, and well-formed replies with a status that no true reply carries.
class Junk_Sender {
public:
    Junk_Sender(const char* source, unsigned seed)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), random_(seed) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        if (bound_) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~Junk_Sender() {
        Stop();
        ::close(fd_);
    }
    Junk_Sender(const Junk_Sender&) = delete;
    Junk_Sender& operator=(const Junk_Sender&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    [[nodiscard]] bool Bound() const { return bound_; }
    [[nodiscard]] int Sent() const { return sent_.load(); }

private:
    Bytes Junk() {
        Bytes d;
        switch (random_() % 3) {
            case 0:
                d.resize(random_() % 64);
                for (auto& b : d) {
                    b = random_() % 4 == 0 ? 0x7E : static_cast<std::uint8_t>(random_());
                }
                break;
            case 1:
                d = {'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};
                d.resize(random_() % 12);
                break;
            default:
                d = {'T', 'a',  'n',  'd',  'e',  'm',  0,    0,    0,   0,
                     0,   0x7E, 0x58, 0x03, 0x00, 0x01, 0xEE, 0x42, 0xE7};
                break;
        }
        return d;
    }
    void Run() {
        const std::vector<in_addr_t> targets = Library_Addresses();
        while (!stop_) {
            const Bytes d = Junk();
            for (const in_addr_t target : targets) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = target;
                to.sin_port = htons(17236);
                if (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) >= 0) {
                    ++sent_;
                }
            }
            std::this_thread::sleep_for(200us);
        }
    }

    int fd_;
    std::mt19937 random_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// Datagrams from any address but the node's are dropped: every command gets its true answer.
TEST_F(netlink_fault_run, JunkFromOtherAddressesIsIgnored) {
    Junk_Sender stranger("127.0.0.3", Seed());
    Junk_Sender another("127.0.0.4", Seed() + 1);
    ASSERT_TRUE(stranger.Bound() && another.Bound());
    for (int i = 0; i < 300; ++i) {
        const Result r = Command({0x01});
        ASSERT_EQ(r.code, 0) << "command " << i << ": " << r.kind;
        ASSERT_EQ(r.data, hardware_.data) << "command " << i;
    }
    EXPECT_GT(stranger.Sent(), 0);
    EXPECT_TRUE(Shown_Boxes().empty());
}

// Junk from the node's own address mixes into the replies: every result is still one of the
// library's codes, and once the junk stops the next commands are answered truly again.
TEST_F(netlink_fault_run, JunkFromTheNodeAddressGivesOnlyLinkCodes) {
    Junk_Sender impostor("127.0.0.2", Seed());
    ASSERT_TRUE(impostor.Bound());
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int commands = 0;
    int disturbed = 0;
    while (std::chrono::steady_clock::now() < until) {
        const Result r = Command({0x01});
        ASSERT_TRUE(Allowed(r)) << "command " << commands << ": " << r.code << " " << r.kind;
        ++commands;
        disturbed += r.code != 0 || r.data != hardware_.data ? 1 : 0;
    }
    impostor.Stop();
    // The junk reached the library (so the junk of the other addresses above did too).
    EXPECT_GT(disturbed, 0);

    // Left-over junk may spoil a few more exchanges; then the node's answers come through.
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        const Result r = Command({0x01});
        ASSERT_TRUE(Allowed(r)) << r.code << " " << r.kind;
        answered = r.code == 0 && r.data == hardware_.data;
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace netlink::testing
