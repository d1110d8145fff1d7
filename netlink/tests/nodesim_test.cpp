// The built VORNNI32 library through its exports against the node simulator on 127.0.0.2:17236.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vornni32_client.h"

// Passed to posix_spawn so that the simulator inherits the test's environment.
extern char** environ;

namespace netlink::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t Node_Address = Ipv4(127, 0, 0, 2);

// vorn-nodesim as a child process, serving UDP on 127.0.0.2:17236 once it said so.
class Sim_Process {
public:
    // Start is retried every half second for up to a minute. If it never succeeds, Listening stays
    // false and each test's ASSERT stops it.
    explicit Sim_Process(const std::vector<std::string>& extra) {
        // The port may still be held by another test run on this machine: try for a minute.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!Start(extra) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(500ms);
        }
    }
    ~Sim_Process() { Stop(); }
    Sim_Process(const Sim_Process&) = delete;
    Sim_Process& operator=(const Sim_Process&) = delete;

    [[nodiscard]] bool Listening() const { return listening_; }

private:
    // The simulator's stdout goes to a pipe, which is read until "listening on" appears or 30 s
    // pass. A child that never printed it is stopped.
    bool Start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{VORN_NODESIM_PATH, "--udp", "127.0.0.2:17236"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            // argv points into the strings of args, so args must stay alive until posix_spawn has
            // returned.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int out[2];
        // O_CLOEXEC keeps both ends out of the child. The dup2 onto stdout gives the child a copy
        // without that flag, so only stdout reaches the pipe.
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end at once. When the child exits, read then returns 0 and
        // the loop ends instead of waiting out the 30 s.
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            pid_ = -1;
            return false;
        }
        // Wait for its "listening on" line.
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (seen.find("listening on") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
            pollfd p{out[0], POLLIN, 0};
            // A 200 ms poll without data just rechecks the deadline.
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;  // it ended without listening
            }
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        close(out[0]);
        listening_ = seen.find("listening on") != std::string::npos;
        if (!listening_) {
            Stop();
        }
        return listening_;
    }

    // Sends SIGTERM and reaps the child. Resetting pid_ makes repeated calls do nothing, as when
    // the destructor follows a failed Start.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    bool listening_ = false;
};

struct Reply {
    std::int32_t status;
    Bytes data;
};

// The request is copied into a 600-byte buffer that api.Command overwrites with the reply. The
// length goes in as the request size and comes back as the reply size. A negative length yields
// empty data.
Reply Command(const Vornni32& api, const Bytes& request) {
    Bytes buffer(600, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    std::int32_t length = static_cast<std::int32_t>(request.size());
    const std::int32_t status = api.Command(buffer.data(), &length);
    return {status, Bytes(buffer.begin(), buffer.begin() + std::max(length, 0))};
}

// The node's text replies end with a zero byte, so the expected bytes include it.
Bytes Text_Bytes(const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

class NetlinkNodesim : public ::testing::Test {
protected:
    // SetUp clears messages recorded by earlier tests. TearDown frees the port even when a test
    // stopped at an ASSERT.
    const Vornni32& api = Library();
    void SetUp() override { Clear_Boxes(); }
    void TearDown() override { (void)api.FreePort(); }
};

TEST_F(NetlinkNodesim, CommandsReachTheNodeAndBack) {
    Sim_Process sim({"--serial=NS-0042"});
    ASSERT_TRUE(sim.Listening());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);

    const Reply serial = Command(api, {0x03, 0x01});
    EXPECT_EQ(serial.status, 0);
    EXPECT_EQ(serial.data, Text_Bytes("NS-0042"));
    // A command the node does not know gives status 2 and no data.
    const Reply unknown = Command(api, {0x77});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.data.empty());
    // The label item: written, then read back.
    const Bytes label{'L', 'a', 'b', ' ', '7'};
    Bytes set{0x59, 0x02};
    set.insert(set.end(), label.begin(), label.end());
    EXPECT_EQ(Command(api, set).status, 0);
    const Reply got = Command(api, {0x58, 0x02});
    EXPECT_EQ(got.status, 0);
    // The read reply carries the label among other bytes, so it is searched for rather than
    // compared whole.
    EXPECT_NE(std::search(got.data.begin(), got.data.end(), label.begin(), label.end()),
              got.data.end());
    EXPECT_TRUE(Shown_Boxes().empty());
}

// The node also sends a datagram from 127.0.0.3 carrying status 7 before its true reply.
TEST_F(NetlinkNodesim, ForeignDatagramIsNotTakenAsTheReply) {
    Sim_Process sim({"--fault", "foreign-datagram,cmd=3"});
    ASSERT_TRUE(sim.Listening());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);
    // Three exchanges in a row show that the foreign datagram is skipped on every exchange, not
    // just the first.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Command(api, {0x03, 0x01}).status, 0) << "exchange " << i;
    }
}

TEST_F(NetlinkNodesim, SilentNodeGivesTimeOutAndTheNextExchangeWorks) {
    Sim_Process sim({"--fault", "silence,cmd=3,times=1"});
    ASSERT_TRUE(sim.Listening());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);
    // Only the first exchange is lost. It gives -3 with the error name and caller, and the second
    // is answered, so a time-out leaves no stale reply behind.
    const Reply lost = Command(api, {0x03, 0x01});
    EXPECT_EQ(lost.status, -3);
    EXPECT_TRUE(lost.data.empty());
    EXPECT_EQ(api.Last_Error(), "FRAME.ERROR_TIMEOUT\n\rVDI_Command");
    EXPECT_EQ(Command(api, {0x03, 0x01}).status, 0);
}

// --- firmware upload ------------------------------------------------------------------------

std::string Firmware(std::uint16_t last, std::uint16_t revision) {
    // A header record carrying the revision and the last record number comes first, then records 1
    // to last, each built from its own number.
    std::string text = Record_Line(0, 0x00, revision, last);
    for (std::uint16_t i = 1; i <= last; ++i) {
        text += Record_Line(i, static_cast<std::uint8_t>(i));
    }
    return text;
}

// Polls the job as the firmware window does until it ends; returns every state seen.
std::vector<std::int32_t> Poll_Job(const Vornni32& api) {
    std::vector<std::int32_t> states;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        // A positive state is progress while the job runs. 0 ends it successfully, and a negative
        // value ends it with an error code.
        const std::int32_t s = api.ProgState();
        if (states.empty() || states.back() != s) {
            states.push_back(s);
        }
        // Only changes are kept. After 90 s the states seen so far are returned even if the job
        // has not ended.
        if (s <= 0 || std::chrono::steady_clock::now() > give_up) {
            return states;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(NetlinkNodesim, WholeFirmwareUploadReportsItsProgress) {
    // Each record takes the node a moment, so that the polls see the progress between.
    Sim_Process sim({"--fault", "delay,cmd=0x41,ms=25"});
    ASSERT_TRUE(sim.Listening());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);
    // The revision text before the upload, compared after it.
    const Reply before = Command(api, {0x02, 0x01});
    ASSERT_EQ(before.status, 0);

    Temp_Folder folder;
    const std::string path = folder.Write("firmware.hex", Firmware(40, 1));
    ASSERT_EQ(api.Reprogram(path.c_str()), 0);
    const std::vector<std::int32_t> states = Poll_Job(api);

    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 0) << api.Last_Error();
    // Progress only rises, through values between the first and the last record, to 100.
    bool middle = false;
    // The last state is the end code and is checked separately, so the loop stops before it.
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_GE(states[i], 1);
        EXPECT_LE(states[i], 100);
        if (i > 0) {
            EXPECT_GT(states[i], states[i - 1]);
        }
        // Only a value strictly between 1 and 100 proves that progress between the first and the
        // last record was seen.
        middle = middle || (states[i] > 1 && states[i] < 100);
    }
    EXPECT_TRUE(middle) << "no progress between the first and the last record was seen";
    EXPECT_TRUE(Shown_Boxes().empty());

    // The node runs the new firmware: its revision text changed.
    const Reply after = Command(api, {0x02, 0x01});
    EXPECT_EQ(after.status, 0);
    EXPECT_NE(after.data, before.data);
}

struct Refusal_Case {
    const char* name;
    const char* fault;
    std::int32_t state;
    const char* error;
};
void PrintTo(const Refusal_Case& c, std::ostream* os) {
    *os << c.name;
}

class NetlinkNodesimRefusal : public NetlinkNodesim,
                              public ::testing::WithParamInterface<Refusal_Case> {};

// Each refusal ends the job with its negative state, and Last_Error gives the error name followed
// by "\n\rReprogram Device". Upload failures are reported through the state and never shown as a
// message.
TEST_P(NetlinkNodesimRefusal, TheJobEndsWithTheFailuresCode) {
    const Refusal_Case& c = GetParam();
    Sim_Process sim({"--fault", c.fault});
    ASSERT_TRUE(sim.Listening());
    ASSERT_EQ(api.OpenPort(Node_Address), 1);
    Temp_Folder folder;
    const std::string path = folder.Write("firmware.hex", Firmware(8, 3));
    ASSERT_EQ(api.Reprogram(path.c_str()), 0);
    const std::vector<std::int32_t> states = Poll_Job(api);
    EXPECT_EQ(states.back(), c.state);
    EXPECT_EQ(api.Last_Error(), std::string(c.error) + "\n\rReprogram Device");
    EXPECT_TRUE(Shown_Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Netlink, NetlinkNodesimRefusal,
    ::testing::Values(Refusal_Case{"RecordChecksum", "refuse-record,record=5,value=10", -8,
                                   "REPROG.ERROR_DATACHECKSUM"},
                      // This library has no system-state failure: status 7 is an unknown refusal.
                      Refusal_Case{"ConfirmStatusSeven", "refuse-confirm,value=7", -100,
                                   "REPROG.ERROR_UNKNOWN"},
                      Refusal_Case{"ConfirmIncompatible", "refuse-confirm,value=11", -7,
                                   "REPROG.ERROR_INCOMPATIBLE"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace netlink::testing
