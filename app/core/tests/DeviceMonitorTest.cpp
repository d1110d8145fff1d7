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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceMonitor.h"
#include "core/DevicePresence.h"
#include "core/testing/FakeDeviceMonitor.h"

namespace kelt {
namespace {

using Events = std::vector<DeviceEvent>;

DeviceEvent Appeared(const std::string& name, const std::string& serial = {}) {
    return {DeviceChange::Appeared, name, serial};
}
DeviceEvent Gone(const std::string& name, const std::string& serial = {}) {
    return {DeviceChange::Gone, name, serial};
}

// Each step plugs and unplugs devices, then dispatches: what the listener hears and which
// devices are present afterwards.
TEST(DeviceMonitor, ReportsEachChangeOnceOverTheDouble) {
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
        heard.clear();
        monitor.Dispatch();
        EXPECT_EQ(heard, step.heard);
        EXPECT_EQ(monitor.Present(), step.present);
    }
}

// Which names count as plugged in: present ones, and names the monitor never saw (a port it
// cannot tell about); a name once seen and now gone is unplugged.
TEST(DeviceMonitor, TakesUnknownNamesAsPluggedAndRemembersSerials) {
    testing::FakeDeviceMonitor monitor;
    monitor.Plug("Chip", "FT1");
    monitor.Plug("Node A");
    monitor.Dispatch();
    monitor.Unplug("Node A");
    monitor.Dispatch();
    struct Case {
        const char* name;
        bool knows;
        bool plugged;
    };
    const Case cases[] = {{"Chip", true, true},
                          {"Node A", true, false},
                          {"Never seen", false, true},
                          {"", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitor.Knows(c.name), c.knows);
        EXPECT_EQ(monitor.Plugged(c.name), c.plugged);
    }
    EXPECT_EQ(monitor.Devices(), (std::vector<DeviceKey>{{"Chip", "FT1"}}));
}

// Two chips of one name (a rig of identical nodes) stay two devices, told apart by their
// serials: each goes and comes back as itself, and the other one is left alone.
TEST(DeviceMonitor, KeepsDevicesOfOneNameApartByTheirSerials) {
    testing::FakeDeviceMonitor monitor;
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    monitor.Plug("Node", "S2");
    monitor.Plug("Node", "S1");
    monitor.Dispatch();
    EXPECT_EQ(heard, (Events{Appeared("Node", "S1"), Appeared("Node", "S2")}));
    EXPECT_EQ(monitor.Present(), (std::vector<std::string>{"Node", "Node"}));

    struct Case {
        const char* serial;
        bool present;
        bool plugged;
    };
    const auto check = [&](const char* step, std::initializer_list<Case> cases) {
        SCOPED_TRACE(step);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.serial);
            EXPECT_EQ(monitor.IsPresent("Node", c.serial), c.present);
            EXPECT_EQ(monitor.Plugged("Node", c.serial), c.plugged);
        }
    };
    for (const char* away : {"S1", "S2"}) {
        const char* other = std::string(away) == "S1" ? "S2" : "S1";
        heard.clear();
        monitor.Unplug("Node", away);
        monitor.Dispatch();
        EXPECT_EQ(heard, Events{Gone("Node", away)});
        // An empty serial asks for any device of the name; one never seen counts as plugged.
        check(away,
              {{away, false, false}, {other, true, true}, {"", true, true}, {"S9", false, true}});
        heard.clear();
        monitor.Plug("Node", away);
        monitor.Dispatch();
        EXPECT_EQ(heard, Events{Appeared("Node", away)});
    }
    heard.clear();
    monitor.Unplug("Node");
    monitor.Dispatch();
    EXPECT_EQ(heard, (Events{Gone("Node", "S1"), Gone("Node", "S2")}));
    check("both away", {{"", false, false}, {"S1", false, false}});
}

// Chips carry their serial numbers in the events; another chip of the same name swapped in
// within one round is reported as the old one gone and the new one come.
TEST(DeviceMonitor, ReportsSerialsAndSwappedChips) {
    testing::FakeDeviceMonitor monitor;
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    monitor.Plug("Chip", "FT1");
    monitor.Dispatch();
    EXPECT_EQ(heard, (Events{Appeared("Chip", "FT1")}));
    heard.clear();
    monitor.Unplug("Chip");
    monitor.Plug("Chip", "FT2");
    monitor.Dispatch();
    EXPECT_EQ(heard, (Events{Gone("Chip", "FT1"), Appeared("Chip", "FT2")}));
    heard.clear();
    monitor.Unplug("Chip");
    monitor.Dispatch();
    EXPECT_EQ(heard, (Events{Gone("Chip", "FT2")}));
}

TEST(DeviceMonitor, WatchesOnlyTheChipsTheDriverLayerOpens) {
    struct Case {
        const char* vendor;
        const char* product;
        bool watched;
    };
    const Case cases[] = {
        {"0403", "6001", true},  {"0403", "6015", true}, {"0403", "6010", true},
        {"0403", "6014", true},  {"0403", "6011", true}, {"0403", "6002", false},
        {"0404", "6001", false}, {"", "6001", false},    {"0403", "", false},
        {"0403", "60x1", false}, {"403", "6001", true},  {"00403", "6001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + ":" + c.product);
        EXPECT_EQ(IsWatchedChip(c.vendor, c.product), c.watched);
    }
}

// What udev's events do to the chips present, without a chip: the events are made up here.
// Untested for lack of a chip: that udev sends them, and the attributes read from sysfs.
TEST(DeviceMonitor, FollowsUdevEventsForFtdiChips) {
    UdevDeviceMonitor monitor;
    const std::vector<std::string> before = monitor.Present();  // the chips of this machine
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    using Usb = UdevDeviceMonitor::UsbDevice;
    struct Step {
        const char* name;
        Usb device;
        Events heard;
    };
    const std::string node = "/sys/devices/test/usb9/9-1";
    const std::string other = "/sys/devices/test/usb9/9-2";
    const Step steps[] = {
        {"an FTDI chip is plugged in",
         {"add", node, "0403", "6001", "Test Chip", "FTX1"},
         {Appeared("Test Chip", "FTX1")}},
        {"its bind event changes nothing", {"bind", node, "0403", "6001", "Test Chip", "FTX1"}, {}},
        {"another maker's device is not watched",
         {"add", other, "046d", "c52b", "Receiver", "R1"},
         {}},
        {"its removal is no chip's", {"remove", other, "", "", "", ""}, {}},
        {"the chip is unplugged: only its path is known",
         {"remove", node, "", "", "", ""},
         {Gone("Test Chip", "FTX1")}},
        {"removed twice: nothing more", {"remove", node, "", "", "", ""}, {}},
        {"two chips of one name, each with its serial",
         {"add", node, "0403", "6001", "Test Chip", "FTX1"},
         {Appeared("Test Chip", "FTX1")}},
        {"the second",
         {"add", other, "0403", "6001", "Test Chip", "FTX2"},
         {Appeared("Test Chip", "FTX2")}},
        {"the first is unplugged: the second stays",
         {"remove", node, "", "", "", ""},
         {Gone("Test Chip", "FTX1")}},
        {"and the second", {"remove", other, "", "", "", ""}, {Gone("Test Chip", "FTX2")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        heard.clear();
        monitor.Take(step.device);
        EXPECT_EQ(heard, step.heard);
    }
    EXPECT_EQ(monitor.Present(), before);
    EXPECT_TRUE(monitor.Knows("Test Chip"));
}

TEST(DeviceMonitor, ParsesTheVirtualDeviceList) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> entries;  // name, path, serial
    };
    const Case cases[] = {
        // As the driver layer lists them: an unnamed entry is a device without a description.
        {"Node A=/tmp/a.sock;broken;=/tmp/x;Empty=;B=b.sock",
         {{"Node A", "/tmp/a.sock", ""}, {"", "/tmp/x", ""}, {"B", "b.sock", ""}}},
        {"", {}},
        {"Node#S1=/a;Node#S2=/b", {{"Node", "/a", "S1"}, {"Node", "/b", "S2"}}},
        {"Node #2#=/a;Node # 2=/b;N=/c#S1",
         {{"Node #2", "/a", ""}, {"Node # 2", "/b", ""}, {"N", "/c#S1", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::vector<std::string>> got;
        for (const VirtualDeviceEntry& entry : ParseVirtualDevices(c.text)) {
            got.push_back({entry.name, entry.path, entry.serial});
        }
        EXPECT_EQ(got, c.entries);
    }
}

// Socket files made and removed in a fresh folder.
class VirtualDeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        sockets_.push_back(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // Waits (generously) for the monitor's descriptor, then dispatches: what was heard.
    static Events WaitAndDispatch(DeviceMonitor& monitor, Events& heard) {
        pollfd pfd{monitor.NotifyFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the monitor did not wake";
        heard.clear();
        monitor.Dispatch();
        return heard;
    }
    static bool Quiet(const DeviceMonitor& monitor) {
        pollfd pfd{monitor.NotifyFd(), POLLIN, 0};
        return ::poll(&pfd, 1, 100) == 0;
    }

    std::string dir_;
    std::vector<int> sockets_;
};

TEST_F(VirtualDeviceMonitorTest, FollowsSocketFilesAppearingAndGoing) {
    Bind(Path("a.sock"));
    VirtualDeviceMonitor monitor({{"Node A", Path("a.sock")},
                                  {"Node B", Path("b.sock")},
                                  {"Elsewhere", dir_ + "/missing/c.sock"}});
    ASSERT_GE(monitor.NotifyFd(), 0);
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"Node A"});
    // A configured device that is away is known, so it counts as unplugged.
    EXPECT_TRUE(monitor.Knows("Node B"));
    EXPECT_FALSE(monitor.Plugged("Node B"));
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    EXPECT_TRUE(Quiet(monitor)) << "nothing changed, nothing to wake for";

    struct Step {
        const char* name;
        std::function<void()> act;
        Events heard;
    };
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
             Bind(Path("other.sock"));
             ::unlink(Path("other.sock").c_str());
         },
         {}},
        {"a plain file in a device's place is no device",
         [&] {
             ::unlink(Path("b.sock").c_str());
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
        EXPECT_TRUE(Quiet(monitor)) << "all changes were taken in";
    }
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"Node A"});
}

// Two virtual devices of one name: the events carry each one's serial, and one going leaves
// the other present.
TEST_F(VirtualDeviceMonitorTest, TellsVirtualDevicesOfOneNameApartBySerial) {
    Bind(Path("one.sock"));
    Bind(Path("two.sock"));
    VirtualDeviceMonitor monitor(
        ParseVirtualDevices("Node#S1=" + Path("one.sock") + ";Node#S2=" + Path("two.sock")));
    EXPECT_EQ(monitor.Devices(), (std::vector<DeviceKey>{{"Node", "S1"}, {"Node", "S2"}}));
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    ::unlink(Path("two.sock").c_str());
    EXPECT_EQ(WaitAndDispatch(monitor, heard), Events{Gone("Node", "S2")});
    EXPECT_TRUE(monitor.IsPresent("Node", "S1"));
    EXPECT_FALSE(monitor.Plugged("Node", "S2"));
    ::unlink(Path("one.sock").c_str());
    EXPECT_EQ(WaitAndDispatch(monitor, heard), Events{Gone("Node", "S1")});
    Bind(Path("two.sock"));
    EXPECT_EQ(WaitAndDispatch(monitor, heard), Events{Appeared("Node", "S2")});
    EXPECT_FALSE(monitor.Plugged("Node", "S1"));
}

// Whether the connected device is gone goes by its serial where it has one: the other unit of
// the same name being plugged in does not hide that it went.
TEST_F(VirtualDeviceMonitorTest, TheConnectedDeviceIsGoneByItsSerial) {
    Bind(Path("one.sock"));
    ::setenv("KELT_VIRTUAL_FTDI",
             ("Node#S1=" + Path("one.sock") + ";Node#S2=" + Path("two.sock")).c_str(), 1);
    struct Case {
        const char* serial;
        std::optional<bool> plugged;
    };
    for (const Case& c : {Case{"S1", true}, Case{"S2", false}, Case{"", true}, Case{"S9", {}}}) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(DevicePlugged("Node", c.serial), c.plugged);
        SetConnectedDevice("Node", c.serial);
        EXPECT_EQ(ConnectedDeviceGone(), c.plugged == false);
    }
    // The program's monitor answers first, by name and serial.
    SetPresenceQuery([](const std::string& name, const std::string& serial) {
        return name == "Node" && serial == "S1" ? std::optional<bool>(false) : std::nullopt;
    });
    SetConnectedDevice("Node", "S1");
    EXPECT_TRUE(ConnectedDeviceGone());
    SetConnectedDevice("Node", "S2");
    EXPECT_TRUE(ConnectedDeviceGone()) << "the file's answer, where the query cannot tell";
    SetPresenceQuery({});
    SetConnectedDevice({});
    ::unsetenv("KELT_VIRTUAL_FTDI");
}

// A rig's socket folder that is made after the monitor (a simulator started later), or removed
// and made again (the simulator restarted), is followed all the same.
TEST_F(VirtualDeviceMonitorTest, FollowsAFolderMadeLaterOrMadeAgain) {
    const std::string rig = Path("rig");
    const std::string folder = rig + "/nodes";
    VirtualDeviceMonitor monitor({{"Node C", folder + "/c.sock"}});
    ASSERT_GE(monitor.NotifyFd(), 0);
    EXPECT_TRUE(monitor.Present().empty());
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });

    struct Step {
        const char* name;
        std::function<void()> act;
        Events heard;
    };
    const auto make = [](const std::string& path) {
        ASSERT_TRUE(std::filesystem::create_directory(path));
    };
    const Step steps[] = {
        {"the folder's parent is made", [&] { make(rig); }, {}},
        {"the folder is made", [&] { make(folder); }, {}},
        {"the socket file is made", [&] { Bind(folder + "/c.sock"); }, {Appeared("Node C")}},
        {"the whole folder is removed",
         [&] { std::filesystem::remove_all(rig); },
         {Gone("Node C")}},
        {"folder and socket file are made at once",
         [&] {
             std::filesystem::create_directories(folder);
             Bind(folder + "/c.sock");
         },
         {Appeared("Node C")}},
        {"the folder is removed again",
         [&] { std::filesystem::remove_all(folder); },
         {Gone("Node C")}},
        {"and made again, then its socket file",
         [&] {
             make(folder);
             Bind(folder + "/c.sock");
         },
         {Appeared("Node C")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(WaitAndDispatch(monitor, heard), step.heard);
        EXPECT_TRUE(Quiet(monitor)) << "all changes were taken in";
    }
    // With the folder back, the parents' other files wake nothing.
    std::FILE* file = std::fopen(Path("unrelated").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_TRUE(Quiet(monitor));
}

}  // namespace
}  // namespace kelt

namespace kelt {
namespace {

// The platform's monitor: virtual devices (and chips, where udev answers) as one, woken
// through one descriptor.
TEST_F(VirtualDeviceMonitorTest, CombinedMonitorFollowsEachMember) {
    std::vector<std::unique_ptr<DeviceMonitor>> members;
    auto fake = std::make_unique<testing::FakeDeviceMonitor>(std::vector<std::string>{"Fake"});
    testing::FakeDeviceMonitor* double_member = fake.get();
    members.push_back(std::move(fake));
    members.push_back(std::make_unique<VirtualDeviceMonitor>(
        std::vector<VirtualDeviceEntry>{{"Node A", Path("a.sock")}}));
    CombinedDeviceMonitor monitor(std::move(members));
    ASSERT_GE(monitor.NotifyFd(), 0);
    EXPECT_EQ(monitor.Present(), std::vector<std::string>{"Fake"});
    EXPECT_FALSE(monitor.Plugged("Node A")) << "a member's configured device, away";
    Events heard;
    monitor.SetListener([&](const DeviceEvent& event) { heard.push_back(event); });
    EXPECT_TRUE(Quiet(monitor));

    Bind(Path("a.sock"));
    EXPECT_EQ(WaitAndDispatch(monitor, heard), Events{Appeared("Node A")});
    EXPECT_TRUE(Quiet(monitor)) << "all changes were taken in";
    double_member->Plug("Chip", "S1");  // a member without a descriptor shows at the next round
    ::unlink(Path("a.sock").c_str());
    EXPECT_EQ(WaitAndDispatch(monitor, heard), (Events{Gone("Node A"), Appeared("Chip", "S1")}));
    EXPECT_EQ(monitor.Present(), (std::vector<std::string>{"Chip", "Fake"}));
    EXPECT_TRUE(monitor.Knows("Node A"));
    EXPECT_FALSE(monitor.Plugged("Node A"));
}

TEST(DeviceMonitor, ThePlatformMonitorWatchesTheVirtualDevices) {
    std::string why = "stale";
    const std::unique_ptr<DeviceMonitor> monitor = MakePortMonitor(&why);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(why, "");
    EXPECT_GE(monitor->NotifyFd(), 0);
}

}  // namespace
}  // namespace kelt
