// Soak run: the management window's refresh and the control panel's ticks, interleaved as the
// open windows run them, over the built VORNDI32 and a simulated node with seeded faults.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELT_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELT_SOAK_ASAN 1
#endif
#ifdef KELT_SOAK_ASAN
// The sanitizer runtime's count of heap bytes in use (declared here: g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "controller/ManageCycle.h"
#include "controller/PanelCycle.h"
#include "core/testing/FakePlatform.h"
#include "node_server.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/tests/SimProcess.h"

namespace kelt {
namespace {

using namespace std::chrono_literals;
using nodesim::FaultKind;

constexpr int kPolls = 20000;
constexpr const char* kPortName = "Soak Node";

unsigned Seed() {
    const char* text = std::getenv("KELT_FAULT_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 20261214u;
}

// Bytes of heap in use (ASan's count outside its quarantine).
std::size_t HeapInUse() {
#ifdef KELT_SOAK_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// One fault of the run and what it must do to the poll it hits.
struct FaultPlan {
    FaultKind kind;
    bool fails;       // the poll fails with a link error
    int limit;        // how often it may be chosen (the slow ones wait out the 1 s time-out)
    int away_ms = 0;  // an unplugged device stays away this long
};

const FaultPlan kFaults[] = {
    {FaultKind::Junk, false, 1 << 30},     {FaultKind::Delay, false, 1 << 30},
    {FaultKind::WrongEnd, true, 1 << 30},  {FaultKind::WrongAddress, true, 1 << 30},
    {FaultKind::WrongEcho, true, 1 << 30}, {FaultKind::OverLength, true, 1 << 30},
    {FaultKind::Close, true, 1 << 30},     {FaultKind::Close, true, 40, 30},
    {FaultKind::CutShort, true, 8},        {FaultKind::Silence, true, 8},
};

TEST(app_controller_soak, ManageAndControlPollsWithSeededFaults) {
    testing::FakePlatform platform;
    testing::SocketFolder folder;
    nodesim::ServerOptions options;
    options.record_exchanges = false;
    nodesim::NodeServer sim(options);
    ASSERT_EQ(sim.OpenUsb(folder.socket()), "");
    sim.Start();
    ::setenv("KELT_VIRTUAL_FTDI", (std::string(kPortName) + "=" + folder.socket()).c_str(), 1);

    COM_World world{std::filesystem::path(KELT_LINK_DIR)};
    UseWorld(&world);
    COM_Helper helper;
    helper.Use(world);
    for (std::int32_t i = 1; i <= helper.Items(); ++i) {
        if (helper.Item(i) == kPortName) {
            helper.Index(i);
        }
    }
    helper.Seize();
    ASSERT_EQ(world.NodeCount(), 1);

    // The two windows as they open: each with its own cycle over the node.
    std::shared_ptr<COM_Node> node;
    std::unique_ptr<ManageCycle> manage_cycle;
    std::unique_ptr<PanelCycle> control_cycle;
    const auto open_windows = [&] {
        node = world.NodeItem(1);
        manage_cycle = std::make_unique<ManageCycle>(*node);
        control_cycle = std::make_unique<PanelCycle>(*node, "TOR4_Control", true);
        EXPECT_EQ(manage_cycle->Initialise().caption, "TOR4 Environmental Lamp Controller");
        manage_cycle->MarkInitialised();
        EXPECT_EQ(control_cycle->Initialise(), "TOR4 Environmental Lamp Controller");
        control_cycle->SetFader(0, 70);
    };
    open_windows();
    ASSERT_TRUE(platform.boxes->shown.empty());
    // A device that was away: the user leaves the windows, connects again and reopens them.
    int reconnects = 0;
    int refused_connects = 0;
    const auto reconnect = [&] {
        ++reconnects;
        manage_cycle.reset();
        control_cycle.reset();
        node.reset();
        try {
            helper.Release();
        } catch (const ProgramError&) {
            // Freeing a port whose device went away may fail; the port is closed anyway.
        }
        for (int attempt = 0; attempt < 50 && !helper.InUse(); ++attempt) {
            std::this_thread::sleep_for(10ms);
            try {
                helper.Seize();
            } catch (const ProgramError&) {
                // Still away.
            }
        }
        ASSERT_TRUE(helper.InUse());
        open_windows();
    };

    const unsigned seed = Seed();
    std::mt19937 random(seed);
    int chosen[std::size(kFaults)] = {};
    int failures = 0;
    std::size_t heap_early = 0;
    std::size_t fds_early = 0;
    const auto started = std::chrono::steady_clock::now();

    for (int poll = 0, slot = 0; poll < kPolls; ++slot) {
        // Every 250 ms the control panel ticks; every 500 ms the management window refreshes
        // first.
        const bool with_manage = slot % 2 == 0;
        for (int turn = with_manage ? 0 : 1; turn < 2 && poll < kPolls; ++turn, ++poll) {
            const bool is_manage = turn == 0;
            const std::uint8_t command =
                is_manage ? 0x58
                          : (control_cycle->Phase() == 0 ? std::uint8_t{0x51} : std::uint8_t{0x59});
            std::optional<FaultPlan> fault;
            if (random() % 16 == 0) {
                const std::size_t pick = random() % std::size(kFaults);
                if (chosen[pick] < kFaults[pick].limit) {
                    ++chosen[pick];
                    fault = kFaults[pick];
                    nodesim::Fault f = nodesim::MakeFault(fault->kind);
                    f.command = command;
                    f.times = 1;
                    if (fault->kind == FaultKind::Delay) {
                        f.delay = 1ms;
                    }
                    if (fault->away_ms > 0) {
                        f.delay = std::chrono::milliseconds(fault->away_ms);
                    }
                    sim.AddFault(f);
                }
            }

            bool failed = false;
            if (is_manage) {
                const ManageCycle::Refresh r = manage_cycle->RefreshStatus();
                failed = r == ManageCycle::Refresh::Stopped;
                if (!failed) {
                    ASSERT_EQ(manage_cycle->Readings().voltage.substr(
                                  manage_cycle->Readings().voltage.size() - 2),
                              " V")
                        << "poll " << poll;
                }
            } else {
                const PanelCycle::Tick t = control_cycle->OnTick();
                failed = t == PanelCycle::Tick::Stopped;
                if (!failed) {
                    ASSERT_EQ(t,
                              command == 0x51 ? PanelCycle::Tick::Panel : PanelCycle::Tick::Drive);
                }
            }

            const std::string where = "seed " + std::to_string(seed) + ", poll " +
                                      std::to_string(poll) + ", command " + std::to_string(command);
            if (fault && !(fault->fails)) {
                ASSERT_FALSE(failed) << where;
            } else if (fault) {
                ASSERT_TRUE(failed) << where;
            } else {
                ASSERT_FALSE(failed) << where;
            }

            // A failure is shown once, under the window's title, as a link error; the window
            // stops its timer and is started again, as the user would.
            if (failed) {
                ++failures;
                ASSERT_EQ(platform.boxes->shown.size(), 1u) << where;
                EXPECT_EQ(platform.boxes->shown[0].caption,
                          is_manage ? "TOR4_Manage Status Update" : "Display Update")
                    << where;
                const std::int32_t number = SavedError().number;
                EXPECT_TRUE(number > 0x1100 && number <= 0x1164) << where << ": " << number;
            } else {
                ASSERT_TRUE(platform.boxes->shown.empty()) << where;
            }
            platform.boxes->shown.clear();
            if (fault && fault->away_ms > 0) {
                reconnect();
                // Connecting while the device is still coming back may be refused, with the
                // selector's own message; the user connects again.
                for (const MessageRequest& box : platform.boxes->shown) {
                    EXPECT_EQ(box.caption.rfind("COM_Helper.", 0), 0u)
                        << where << ": " << box.caption << ": " << box.text;
                    ++refused_connects;
                }
                platform.boxes->shown.clear();
            }
            if (failed) {
                UserActs();  // starting the window again is the user's next action
            }

            if (poll >= 2000 && heap_early == 0 && !failed) {
                heap_early = HeapInUse();
                fds_early = OpenDescriptors();
            }
        }
    }

    // End on a working link, as at the early measurement.
    sim.ClearFaults();
    for (int i = 0; i < 50 && manage_cycle->RefreshStatus() != ManageCycle::Refresh::Shown; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    platform.boxes->shown.clear();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "soak: " << kPolls << " polls, " << failures << " shown failures, " << reconnects
              << " reconnections (" << refused_connects << " refused connects), seed " << seed
              << ", " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
    EXPECT_GT(failures, 100);
    // Nothing grows with the polls: heap in use and open descriptors stay where they were.
    const std::size_t heap_late = HeapInUse();
    EXPECT_LT(heap_late, heap_early + 256 * 1024) << heap_early << " -> " << heap_late;
    EXPECT_EQ(OpenDescriptors(), fds_early);
    EXPECT_LE(sim.open_connections(), 1u);

    helper.Release();
    UseWorld(nullptr);
    ::unsetenv("KELT_VIRTUAL_FTDI");
}

}  // namespace
}  // namespace kelt
