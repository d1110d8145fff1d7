// bench_log: the readings log's writer and range queries: inserting, bytes per sample, and
// drawing a day of one node out of a rig's day, beside the in-memory recorder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using kelt::ReadingsLog;
using kelt::ReadingsSample;

// Forty nodes are registered in each log written here, and BM_LogInsert steps through its batch
// forty samples (one second of every node) at a time.
constexpr int kNodes = 40;
constexpr int kDaySeconds = 24 * 60 * 60;
constexpr int kDrawnNode = 17;
constexpr int kColumns = 330;  // the history window's chart width
const auto kDayStart = kelt::LogTimeOf(1'800'000'000'000);

// Readings that move like a controller's, at the resolution the node reports them.
ReadingsSample SampleAt(int node, int second) {
    ReadingsSample s;
    s.time = kDayStart + seconds(second);
    const double t = second;
    for (std::size_t c = 0; c < kelt::kChannelCount; ++c) {
        // Each channel has a slow swing whose period grows with the channel index and whose phase
        // depends on the node, plus a small fast ripple. At second 0 for node 0 and channel 0,
        // both sines are sin(0), so v is exactly 100.
        const double v = 100.0 +
                         20.0 * std::sin(t / (300.0 + 40.0 * static_cast<double>(c)) + node) +
                         3.0 * std::sin(t * 1.7 + static_cast<double>(c));
        const int decimals = kelt::InfoOf(static_cast<kelt::Channel>(c)).decimals;
        // Channels with no decimals are rounded to whole numbers and all others to one decimal
        // place. For example, 101.23 becomes round(1012.3) / 10, which is 101.2.
        const double scale = decimals == 0 ? 1.0 : 10.0;
        s.values[c] = static_cast<float>(std::round(v * scale) / scale);
    }
    // Fan4 is a gap in every sample, and the relay and power flags are always 1.
    s[kelt::Channel::Fan4] = ReadingsSample::kGap;
    s[kelt::Channel::RelayEnabled] = 1;
    s[kelt::Channel::PowerOn] = 1;
    // The lamp is off for the first hour and on for the second, alternating each hour: seconds 0
    // to 3599 give 0, and 3600 to 7199 give 1.
    s[kelt::Channel::LampOn] = static_cast<float>((second / 3600) % 2);
    // Humidity has a gap in the first three seconds of every 400: seconds 0, 1, 2, 400, 401, 402,
    // and so on.
    if (second % 400 < 3) {
        s[kelt::Channel::Humidity] = ReadingsSample::kGap;
    }
    return s;
}

// The process id in the name keeps two runs at once from writing the same file.
std::string TempFile(const std::string& name) {
    return (fs::temp_directory_path() / ("kelt-bench-" + std::to_string(::getpid()) + name))
        .string();
}

// Deletes the file together with its -wal and -shm companions; the error code swallows failures,
// so files that do not exist are ignored.
void Remove(const std::string& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(path + suffix, ec);
    }
}

// 40 nodes for 24 hours at one sample a second, written through the writer as `kelt-cli log`
// writes them (each second of every node, committed a minute at a time). Made once a run.
struct RigDay {
    std::string path = TempFile("-rig.db");
    std::int64_t node_id = 0;
    double seconds_to_build = 0;
    double bytes_per_sample = 0;

    // Any file left from an earlier run is removed first, so the log starts empty.
    RigDay() {
        Remove(path);
        const auto start = steady_clock::now();
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        std::int64_t ids[kNodes];
        for (int n = 0; n < kNodes; ++n) {
            ids[n] = log->Register({"54 4C 00 00 00 " + std::to_string(n), "TOR4", 0x4C540005,
                                    std::to_string(500000 + n), "truss " + std::to_string(n),
                                    "2.3.7", 20161, "usb", std::to_string(n + 1)},
                                   kDayStart);
        }
        // Seconds are the outer loop, so every node's sample for a second is added before the next
        // second. A commit falls at seconds 59, 119, and so on, so each commit holds 60 × 40 =
        // 2400 samples.
        for (int second = 0; second < kDaySeconds; ++second) {
            for (int n = 0; n < kNodes; ++n) {
                log->Add(ids[n], SampleAt(n, second));
            }
            if (second % 60 == 59) {
                log->Commit();
            }
        }
        log->Commit();
        // Destroys the writer before the files are measured below.
        log.reset();
        node_id = ids[kDrawnNode];
        seconds_to_build = duration<double>(steady_clock::now() - start).count();
        // The size is the main file plus its -wal file; a missing file counts as 0. The total is
        // divided by 40 × 86400 = 3,456,000 samples.
        std::uintmax_t size = 0;
        for (const char* suffix : {"", "-wal"}) {
            std::error_code ec;
            const auto s = fs::file_size(path + suffix, ec);
            size += ec ? 0 : s;
        }
        bytes_per_sample = static_cast<double>(size) / (static_cast<double>(kNodes) * kDaySeconds);
    }
    ~RigDay() { Remove(path); }
};

// The rig's day is built on first use only, once per run, and its files are removed when the
// static is destroyed at exit.
RigDay& Day() {
    static RigDay day;
    return day;
}

// The drawn node's day in memory, as the management window keeps it.
const kelt::ReadingsRecorder& RecorderDay() {
    // Holds the same samples as the log's node kDrawnNode, since RigDay records ids[17] from
    // SampleAt(17, …). Both draws therefore reduce identical readings.
    static const auto recorder = [] {
        auto r = std::make_unique<kelt::ReadingsRecorder>(kDaySeconds);
        for (int second = 0; second < kDaySeconds; ++second) {
            r->Record(SampleAt(kDrawnNode, second));
        }
        return r;
    }();
    return *recorder;
}

// The argument is the number of samples per commit. The loop steps k by kNodes, so 40 gives one
// second per commit and 2400 gives sixty; an argument that is not a multiple of 40 rounds up to
// whole seconds.
void BM_LogInsert(benchmark::State& state) {
    const std::string path = TempFile("-insert.db");
    Remove(path);
    const auto batch = static_cast<int>(state.range(0));
    {
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        std::int64_t ids[kNodes];
        for (int n = 0; n < kNodes; ++n) {
            ids[n] = log->Register({"id " + std::to_string(n), "TOR4", 0, std::to_string(n), "",
                                    "2.3.7", 1, "usb", ""},
                                   kDayStart);
        }
        // `second` keeps advancing across iterations, so every commit adds new timestamps rather
        // than repeating earlier ones.
        int second = 0;
        for (auto _ : state) {
            for (int k = 0; k < batch; k += kNodes, ++second) {
                for (int n = 0; n < kNodes; ++n) {
                    log->Add(ids[n], SampleAt(n, second));
                }
            }
            // Each timed iteration ends in a commit, so the measured time includes the commit's
            // cost.
            log->Commit();
        }
        state.SetItemsProcessed(state.iterations() * batch);
    }
    // Runs after the inner scope has destroyed the log.
    Remove(path);
}
// A batch of one second of 40 nodes, and of a minute.
BENCHMARK(BM_LogInsert)->Arg(40)->Arg(2400)->Unit(benchmark::kMillisecond);

// An argument of 1 selects InsideTemp alone; any other value selects the channels with indices 0
// through 12.
const std::vector<kelt::Channel>& Drawn(int channels) {
    static const std::vector<kelt::Channel> one{kelt::Channel::InsideTemp};
    static const std::vector<kelt::Channel> thirteen = [] {
        std::vector<kelt::Channel> all;
        for (std::size_t c = 0; c < 13; ++c) {
            all.push_back(static_cast<kelt::Channel>(c));
        }
        return all;
    }();
    return channels == 1 ? one : thirteen;
}

void BM_DrawDayFromLog(benchmark::State& state) {
    RigDay& day = Day();
    // The log is opened once, outside the timed loop, so opening it is not measured.
    auto log = ReadingsLog::Open(day.path, ReadingsLog::Mode::Read);
    const auto& channels = Drawn(static_cast<int>(state.range(0)));
    std::size_t points = 0;
    for (auto _ : state) {
        const auto runs =
            log->ReduceMinMax(day.node_id, channels, kDayStart, kDayStart + hours(24), kColumns);
        // Only the first drawn channel's runs are counted, and the count is reset each iteration,
        // so the counter reports the last iteration's total.
        points = 0;
        for (const auto& r : runs[0]) {
            points += r.size();
        }
        benchmark::DoNotOptimize(runs);
    }
    state.counters["points"] = static_cast<double>(points);
    // These counters report the shared rig day's build figures alongside the draw time.
    state.counters["bytes_per_sample"] = day.bytes_per_sample;
    state.counters["build_s"] = day.seconds_to_build;
}
BENCHMARK(BM_DrawDayFromLog)->Arg(1)->Arg(13)->Unit(benchmark::kMillisecond);

// Reduces the in-memory copy with the same channels, range and width, so its points counter can be
// set beside the log's.
void BM_DrawDayFromRecorder(benchmark::State& state) {
    const auto& recorder = RecorderDay();
    const auto& channels = Drawn(static_cast<int>(state.range(0)));
    std::size_t points = 0;
    for (auto _ : state) {
        const auto runs =
            kelt::ReduceMinMax(recorder, channels, kDayStart, kDayStart + hours(24), kColumns);
        points = 0;
        for (const auto& r : runs[0]) {
            points += r.size();
        }
        benchmark::DoNotOptimize(runs);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_DrawDayFromRecorder)->Arg(1)->Arg(13)->Unit(benchmark::kMillisecond);

// Both draws in each iteration, one after the other, so that a loaded machine slows both alike:
// the ratio is the figure to compare with its goal.
void BM_DrawDayLogVsRecorder(benchmark::State& state) {
    RigDay& day = Day();
    const auto& recorder = RecorderDay();
    auto log = ReadingsLog::Open(day.path, ReadingsLog::Mode::Read);
    const auto& channels = Drawn(static_cast<int>(state.range(0)));
    // The second argument sets the chart width, replacing the fixed kColumns used by the other
    // draw benchmarks.
    const auto columns = static_cast<int>(state.range(1));
    duration<double, std::milli> from_log{0};
    duration<double, std::milli> from_recorder{0};
    for (auto _ : state) {
        const auto a = steady_clock::now();
        const auto logged =
            log->ReduceMinMax(day.node_id, channels, kDayStart, kDayStart + hours(24), columns);
        const auto b = steady_clock::now();
        const auto kept =
            kelt::ReduceMinMax(recorder, channels, kDayStart, kDayStart + hours(24), columns);
        const auto c = steady_clock::now();
        benchmark::DoNotOptimize(logged);
        benchmark::DoNotOptimize(kept);
        from_log += b - a;
        from_recorder += c - b;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["log_ms"] = from_log.count() / n;
    state.counters["recorder_ms"] = from_recorder.count() / n;
    // Because both totals cover the same iterations, the ratio of the totals equals the ratio of
    // the per-iteration means.
    state.counters["ratio"] = from_log.count() / from_recorder.count();
}
// Channels and chart width: 330 pixels draws four-minute buckets, 720 pixels one-minute ones.
BENCHMARK(BM_DrawDayLogVsRecorder)
    ->Args({1, kColumns})
    ->Args({13, kColumns})
    ->Args({1, 720})
    ->Args({13, 720})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
