// bench_history: redrawing the readings history window with a full day of samples (172,800 at
// the 500 ms refresh), offscreen: the reduction for the charts and painting the window.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "windows/controller/ReadingsHistory.h"

namespace {

using namespace std::chrono;

// A day of readings that move like a controller's, with a gap every few minutes.
std::shared_ptr<kelt::ReadingsRecorder> FullDay() {
    // The recorder is filled to its full Capacity, so the window always draws a full buffer.
    auto recorder = std::make_shared<kelt::ReadingsRecorder>();
    // Sample i is stamped 500 * i ms after start; for example, i = 7200 lands one hour in, and the
    // last samples fall close to now.
    const auto start = time_point_cast<milliseconds>(system_clock::now()) - hours(24);
    kelt::ReadingsSample s;
    for (std::size_t i = 0; i < recorder->Capacity(); ++i) {
        const double t = static_cast<double>(i) * 0.5;
        s.time = start + milliseconds(500 * static_cast<std::int64_t>(i));
        for (std::size_t c = 0; c < kelt::kChannelCount; ++c) {
            // Each channel follows a slow sine whose period grows with c, plus a fast ripple,
            // keeping values between 77 and 123. For c = 0 the slow period is 2π·300 ≈ 1885 s.
            s.values[c] = static_cast<float>(100.0 + 20.0 * std::sin(t / (300.0 + 40.0 * c)) +
                                             3.0 * std::sin(t * 1.7 + c));
        }
        // The first 3 of every 400 samples are humidity gaps, which is 1.5 s of every 200 s.
        if (i % 400 < 3) {
            s[kelt::Channel::Humidity] = kelt::ReadingsSample::kGap;
        }
        recorder->Record(s);
    }
    return recorder;
}

void BM_RedrawFullDay(benchmark::State& state) {
    // A function-local static, so the day of readings is built once and reused on every run of
    // this benchmark.
    static const auto recorder = FullDay();
    kelt::RegisterReadingsHistory();
    kelt::HCF_Form root;
    root.OpenForm(QStringLiteral("Readings_History"), false, kelt::DataObject::Of(recorder.get()));
    auto* window = dynamic_cast<kelt::Readings_History*>(
        kelt::HCF_Form::FindOpen(QStringLiteral("Readings_History")));
    // If the window cannot be found after opening, the benchmark is reported as an error instead
    // of timing nothing.
    if (window == nullptr) {
        state.SkipWithError("the window did not open");
        return;
    }
    // The range is set and pending events are processed before timing starts, so setup work is not
    // counted.
    window->SetRange(kelt::Readings_History::Range::OneDay);
    QApplication::processEvents();
    for (auto _ : state) {
        window->Redraw();
        // Grabbing forces an actual paint into a pixmap, so painting is measured along with
        // Redraw. DoNotOptimize keeps that result from being discarded.
        benchmark::DoNotOptimize(window->grab());
    }
    // Read after the timed loop, from the last redraw.
    state.counters["points_voltage"] =
        static_cast<double>(window->PointsDrawn(kelt::Channel::LineVoltage));
    window->close();
    QApplication::processEvents();
}
BENCHMARK(BM_RedrawFullDay)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReduceFullDay(benchmark::State& state) {
    static const auto recorder = FullDay();
    // The range ends one millisecond past the newest sample, so the 24-hour window closes just
    // after it.
    const auto to = recorder->Newest().time + milliseconds(1);
    for (auto _ : state) {
        // Each iteration reduces channels 0 to 12 over the last 24 hours, with 330 passed as the
        // final argument.
        for (std::size_t c = 0; c < 13; ++c) {
            benchmark::DoNotOptimize(kelt::ReduceMinMax(*recorder, static_cast<kelt::Channel>(c),
                                                        to - hours(24), to, 330));
        }
    }
}
BENCHMARK(BM_ReduceFullDay)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built, because the platform plugin is chosen at construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kelt::look::LoadFonts();
    // The benchmark library takes its own flags from argc and argv here, after QApplication has
    // seen them.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
