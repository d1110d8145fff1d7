// Benchmark: a 65535-record firmware upload through the upload window's poll cycle beside the same
// upload through the USB library alone, against vorn-nodesim on a virtual FTDI device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/ErrTrap.h"
#include "datafile_generator.h"
#include "link_harness.h"
#include "nodes/COM_Node.h"
#include "nodes/LinkBinding.h"
#include "tools/UploadCycle.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kLast = 65534;  // records 0 to 65534: 65535 records

const linkcore::testing::Temp_Folder& Folder() {
    static const linkcore::testing::Temp_Folder folder;
    return folder;
}

std::string Socket_Path() {
    return (Folder().path() / "node.sock").string();
}

const std::string& Firmware_Path() {
    static const std::string path =
        Folder().Write("node.FUD", linkcore::testing::Firmware_Text(kLast));
    return path;
}

// The library bound by name as the program binds it, its port open on the simulator's device.
struct Bench_Node {
    Bench_Node()
        : sim({NODESIM_PATH, "--no-udp", "--usb", Socket_Path()}),
          link([] {
              ::setenv("KELT_VIRTUAL_FTDI", ("Bench Node=" + Socket_Path()).c_str(), 1);
              return std::make_shared<kelt::BoundLink>("VORNDI32", "VDI_", VORNDI32_DIR);
          }()),
          node(link) {
        opened = link->OpenPort(link->PortCount()) == 1;
    }
    kelt::bench::Simulator_Process sim;
    std::shared_ptr<kelt::BoundLink> link;
    kelt::COM_Node node;
    bool opened = false;
};

Bench_Node& Node() {
    static Bench_Node node;
    return node;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The library keeps a finished job's state until a second passes without calls; only then may
// the next upload start. A job that a timed-out cycle left running is waited for first.
void Let_Job_End() {
    while (Node().link->ProgState() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

// The library alone: start the upload, then read its state every `interval` until it is 0.
Clock::duration Library_Upload(std::chrono::milliseconds interval, bool* ok) {
    Let_Job_End();
    kelt::LinkApi& link = *Node().link;
    const auto t0 = Clock::now();
    if (const std::int32_t r = link.Reprogram(Firmware_Path().c_str()); r != 0) {
        std::fprintf(stderr, "library upload: VDI_Reprogram gave %d\n", r);
        *ok = false;
        return {};
    }
    for (;;) {
        std::this_thread::sleep_for(interval);
        const std::int32_t state = link.ProgState();
        if (state == 0) {
            return Clock::now() - t0;
        }
        if (state < 0) {
            std::fprintf(stderr, "library upload: state %d\n", state);
            *ok = false;
            return {};
        }
    }
}

// The window's way: the node object starts the upload, the cycle polls every `interval` until it
// shows "Upload Complete"; `done` gets the time until the firmware report has been read too.
Clock::duration Cycle_Upload(std::chrono::milliseconds interval, Clock::duration* done, bool* ok) {
    Let_Job_End();
    kelt::UploadCycle cycle(4380);
    kelt::NodeProgTarget target(Node().node);
    const auto t0 = Clock::now();
    try {
        Node().node.ReProgram(Firmware_Path());
    } catch (const kelt::ProgramError& error) {
        char text[256] = {};
        (void)Node().link->LastError(text, sizeof text);
        std::fprintf(stderr, "cycle upload: error %#x: %s\n", static_cast<unsigned>(error.number()),
                     text);
        *ok = false;
        return {};
    }
    cycle.Start();
    Clock::duration complete{};
    while (cycle.View().timer_running) {
        std::this_thread::sleep_for(interval);
        const kelt::UploadStep step = cycle.Poll(target);
        if (step.close_code.has_value()) {
            std::fprintf(stderr, "cycle upload: error %#x\n",
                         static_cast<unsigned>(*step.close_code));
            *ok = false;
            return {};
        }
        if (cycle.State() == kelt::UploadState::Reporting && complete == Clock::duration{}) {
            complete = Clock::now() - t0;
        }
    }
    *done = Clock::now() - t0;
    *ok = cycle.State() == kelt::UploadState::Done;
    if (!*ok) {
        std::fprintf(stderr, "cycle upload: %s\n", cycle.View().status.c_str());
    }
    return complete;
}

// Both uploads in turn (cycle, library, library, cycle), so that drifts in the machine's load
// fall on both alike. Argument: the poll interval in ms (250 in the program). A shorter interval
// shows the cycle's own cost more finely, but the cycle gives up after 21 polls without
// progress, which a loaded machine can reach at short intervals.
void BM_Upload_Cycle_Vs_Library(benchmark::State& state) {
    if (!Node().opened) {
        state.SkipWithError("cannot open the virtual device");
        return;
    }
    (void)Firmware_Path();
    const std::chrono::milliseconds interval(state.range(0));
    Clock::duration library{};
    Clock::duration cycle{};
    Clock::duration done{};
    int n = 0;
    for (auto _ : state) {
        bool ok = true;
        Clock::duration d{};
        cycle += Cycle_Upload(interval, &d, &ok);
        done += d;
        library += Library_Upload(interval, &ok);
        library += Library_Upload(interval, &ok);
        cycle += Cycle_Upload(interval, &d, &ok);
        done += d;
        if (!ok) {
            state.SkipWithError("an upload failed");
            return;
        }
        n += 2;
    }
    state.counters["library_s"] = Seconds(library) / n;
    state.counters["cycle_s"] = Seconds(cycle) / n;
    state.counters["cycle_report_s"] = Seconds(done) / n;
    state.counters["ratio"] = Seconds(cycle) / Seconds(library);
}
BENCHMARK(BM_Upload_Cycle_Vs_Library)
    ->Arg(250)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The cycle's own cost per poll, without the link: a scripted node whose percentage rises by one
// every poll, 1 to 99 (the Uploading state, where an upload spends its polls).
class Rising_Target final : public kelt::ProgTarget {
public:
    std::int32_t ProgState() override { return value_ = value_ % 99 + 1; }
    std::string FirmwareVer() override { return "1.0"; }
    std::int32_t FirmwareBuild() override { return 1; }

private:
    std::int32_t value_ = 0;
};

void BM_Poll_Step(benchmark::State& state) {
    kelt::UploadCycle cycle(4380);
    Rising_Target target;
    cycle.Start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cycle.Poll(target));
    }
}
BENCHMARK(BM_Poll_Step);

}  // namespace

BENCHMARK_MAIN();
