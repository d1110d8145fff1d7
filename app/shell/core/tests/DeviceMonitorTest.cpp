// Device monitors: the reported changes over the test double, and virtual devices whose socket
// files appear and go.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/DeviceMonitor.h"
#include "shell/core/testing/FakeDeviceMonitor.h"

namespace kelt {
namespace {

using Events = std::vector<DeviceEvent>;

// Builders for the expected events, so each step's list reads as the changes it expects.
DeviceEvent Appeared(const std::string& name) {
    return {DeviceChange::Appeared, name};
}
DeviceEvent Gone(const std::string& name) {
    return {DeviceChange::Gone, name};
}

// Each step plugs and unplugs devices, then dispatches: what the listener hears and which
// devices are present afterwards.
TEST(DeviceMonitor, ReportsEachChangeOnceOverTheDouble) {
    // A step unplugs, then plugs, then dispatches once; heard is the exact event list, order
    // included, and present is the sorted set afterwards.
    struct Step {
        const char* name;
        std::vector<std::string> plug;
        std::vector<std::string> unplug;
        Events heard;
        std::vector<std::string> present;
    };
    const Step steps[] = {
        {"nothing changed", {}, {}, {}, {"A"}},
        {"one appears", {"B"}, {}, {Appeared("B")}, {"A", "B"}},
        {"one goes", {}, {"A"}, {Gone("A")}, {"B"}},
        {"one goes and another comes in one round",
         {"C"},
         {"B"},
         {Gone("B"), Appeared("C")},
         {"C"}},
        {"gone and back before the dispatch: no change", {"C"}, {"C"}, {}, {"C"}},
        {"the same name twice counts once", {"D", "D"}, {}, {Appeared("D")}, {"C", "D"}},
        {"everything goes", {}, {"C", "D"}, {Gone("C"), Gone("D")}, {}},
    };
    // The constructor runs Update before any listener is set, so A's appearance is heard by no one
    // and A is simply present from the start.
    testing::FakeDeviceMonitor monitor({"A"});
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"A"});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Unplugging first, so that "gone and back" unplugs the one plugged in.
        for (const std::string& name : step.unplug) {
            monitor.Unplug(name);
        }
        for (const std::string& name : step.plug) {
            monitor.Plug(name);
        }
        // Cleared before each dispatch so a step compares only its own events.
        heard.clear();
        monitor.Dispatch();
        EXPECT_EQ(heard, step.heard);
        EXPECT_EQ(monitor.Present(), step.present);
    }
}

TEST(DeviceMonitor, ParsesTheVirtualDeviceList) {
    // Traced item by item: "Node A=/tmp/a.sock" is kept; "broken" has no '='; "=/tmp/x" is kept
    // with an empty name; "Empty=" has nothing after '='; "B=b.sock" is kept. That gives three
    // entries.
    const auto entries = ParseVirtualDevices("Node A=/tmp/a.sock;broken;=/tmp/x;Empty=;B=b.sock");
    // As the driver layer lists them: an unnamed entry is a device without a description.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Node A");
    EXPECT_EQ(entries[0].path, "/tmp/a.sock");
    EXPECT_EQ(entries[1].name, "");
    EXPECT_EQ(entries[1].path, "/tmp/x");
    EXPECT_EQ(entries[2].name, "B");
    EXPECT_EQ(entries[2].path, "b.sock");
    // An empty text still runs the loop once, on an empty item, which has no '='.
    EXPECT_TRUE(ParseVirtualDevices("").empty());
}

// Socket files made and removed in a fresh folder.
class VirtualDeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the folder it made.
        char pattern[] = "/tmp/kelt-monitor-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const int fd : sockets_) {
            ::close(fd);
        }
        std::filesystem::remove_all(dir_);
    }

    [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // A socket file at path, as a device's server makes it (bound; listening does not matter).
    void Bind(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Recorded before the bind assertion, so TearDown closes the descriptor even when bind
        // fails.
        sockets_.push_back(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the array, and the zeroed address keeps that last byte
        // zero, so sun_path always ends in a terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // Waits (generously) for the monitor's descriptor, then dispatches: what was heard.
    static Events WaitAndDispatch(DeviceMonitor& monitor, Events& heard) {
        // A poll result of 1 means the one descriptor became readable within 5000 ms.
        pollfd pfd{monitor.NotifyFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the monitor did not wake";
        heard.clear();
        monitor.Dispatch();
        return heard;
    }
    // No readiness within 100 ms counts as nothing waiting.
    static bool Quiet(const DeviceMonitor& monitor) {
        pollfd pfd{monitor.NotifyFd(), POLLIN, 0};
        return ::poll(&pfd, 1, 100) == 0;
    }

    std::string dir_;
    std::vector<int> sockets_;
};

TEST_F(VirtualDeviceMonitorTest, FollowsSocketFilesAppearingAndGoing) {
    Bind(Path("a.sock"));
    // a.sock exists before construction, so Node A starts present. The entry in the missing folder
    // stays absent throughout.
    VirtualDeviceMonitor monitor({{"Node A", Path("a.sock")},
                                  {"Node B", Path("b.sock")},
                                  {"Elsewhere", dir_ + "/missing/c.sock"}});
    ASSERT_GE(monitor.NotifyFd(), 0);
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"Node A"});
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    // Construction must leave no notification pending.
    EXPECT_TRUE(Quiet(monitor)) << "nothing changed, nothing to wake for";

    struct Step {
        const char* name;
        std::function<void()> act;
        Events heard;
    };
    // The staging file sits in the same folder, so the rename replaces a.sock within that folder.
    const std::string staged = Path("staged");
    const Step steps[] = {
        {"a socket file is made", [&] { Bind(Path("b.sock")); }, {Appeared("Node B")}},
        {"a socket file is removed", [&] { ::unlink(Path("a.sock").c_str()); }, {Gone("Node A")}},
        {"a socket file is renamed into place",
         [&] {
             Bind(staged);
             ASSERT_EQ(std::rename(staged.c_str(), Path("a.sock").c_str()), 0);
         },
         {Appeared("Node A")}},
        {"an unwatched file comes and goes",
         [&] {
             // The watched folder wakes the monitor, but other.sock belongs to no entry, so the
             // dispatch reports nothing.
             Bind(Path("other.sock"));
             ::unlink(Path("other.sock").c_str());
         },
         {}},
        {"a plain file in a device's place is no device",
         [&] {
             ::unlink(Path("b.sock").c_str());
             // b.sock now exists as a plain file, and the step still expects Node B to be gone.
             std::FILE* file = std::fopen(Path("b.sock").c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         },
         {Gone("Node B")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(WaitAndDispatch(monitor, heard), step.heard);
        // Readiness must be gone after each dispatch, so one Dispatch takes in every change the
        // step caused.
        EXPECT_TRUE(Quiet(monitor)) << "all changes were taken in";
    }
    // After the steps, a.sock is back through the rename and b.sock is a plain file, so only Node
    // A is present.
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"Node A"});
}

}  // namespace
}  // namespace kelt
