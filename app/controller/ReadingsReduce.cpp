// ReadingsReduce: minimum and maximum per pixel column, with the gaps kept as breaks.
#include "controller/ReadingsReduce.h"

#include <algorithm>
#include <cstdint>

namespace kelt {
namespace {

using TimePoint = ReadingsSample::Clock::time_point;

// Collects runs: points go into the open run; Break closes it.
class RunBuilder {
public:
    // Opens a new run when there is none yet or a break came since the last point, so several
    // breaks in a row never leave an empty run behind.
    void Add(TimePoint time, float value) {
        if (runs_.empty() || broken_) {
            runs_.emplace_back();
            broken_ = false;
        }
        runs_.back().push_back({MsecsOf(time), static_cast<double>(value)});
    }
    void Break() { broken_ = true; }
    std::vector<ChartRun> Take() { return std::move(runs_); }

private:
    std::vector<ChartRun> runs_;
    bool broken_ = false;
};

// What one pixel column saw.
struct Column {
    bool any = false;         // a finite value
    // Set by a gap seen while no finite value has come yet in this column; the next is set by a
    // gap after one.
    bool gap_before = false;  // a gap before its first finite value
    bool gap_after = false;   // a gap after one of its finite values
    std::size_t min_at = 0;
    std::size_t max_at = 0;
    float min = 0;
    float max = 0;

    // Strict comparisons keep the earliest index of equal extremes; a gap value only marks a break
    // before or after the column's finite values and never moves min or max.
    void See(std::size_t index, float value) {
        if (ReadingsSample::IsGap(value)) {
            (any ? gap_after : gap_before) = true;
            return;
        }
        if (!any || value < min) {
            min = value;
            min_at = index;
        }
        if (!any || value > max) {
            max = value;
            max_at = index;
        }
        any = true;
    }
};

}  // namespace

double MsecsOf(TimePoint time) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

std::vector<ChartRun> ReduceMinMax(const ReadingsRecorder& recorder, Channel channel,
                                   TimePoint from, TimePoint to, int columns) {
    RunBuilder runs;
    const std::size_t first = recorder.LowerBound(from);
    const std::size_t end = recorder.LowerBound(to);
    // An empty index range or a `to` not after `from` yields no runs.
    if (first >= end || to <= from) {
        return {};
    }
    const auto value_at = [&](std::size_t i) { return recorder.At(i)[channel]; };

    // With at most two samples per column on average, reducing saves nothing, so every sample is
    // drawn, with breaks at gap values and at pauses longer than kMaxJoinedStep.
    if (columns <= 0 || end - first <= 2 * static_cast<std::size_t>(columns)) {
        for (std::size_t i = first; i < end; ++i) {
            if (i > first && recorder.At(i).time - recorder.At(i - 1).time > kMaxJoinedStep) {
                runs.Break();
            }
            const float v = value_at(i);
            if (ReadingsSample::IsGap(v)) {
                runs.Break();
            } else {
                runs.Add(recorder.At(i).time, v);
            }
        }
        return runs.Take();
    }

    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Computed in long double so offset times columns cannot overflow; a span of 10 s, 100 columns
    // and a sample 2.35 s in land in column 23, and the clamp keeps rounding inside 0 to columns -
    // 1.
    const auto column_of = [&](TimePoint t) {
        const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(t - from).count();
        const auto c = static_cast<std::int64_t>(static_cast<long double>(offset) * columns / span);
        return std::clamp<std::int64_t>(c, 0, columns - 1);
    };

    std::int64_t current = -1;
    Column column;
    // Adds at most two points per column, min and max in time order: max 5 at index 10 and min 2
    // at index 12 add index 10, then 12.
    const auto flush = [&] {
        if (current < 0) {
            return;
        }
        if (column.gap_before) {
            runs.Break();
        }
        if (column.any) {
            const std::size_t a = std::min(column.min_at, column.max_at);
            const std::size_t b = std::max(column.min_at, column.max_at);
            runs.Add(recorder.At(a).time, value_at(a));
            if (b != a) {
                runs.Add(recorder.At(b).time, value_at(b));
            }
        }
        if (column.gap_after) {
            runs.Break();
        }
    };
    for (std::size_t i = first; i < end; ++i) {
        const std::int64_t c = column_of(recorder.At(i).time);
        if (c != current) {
            // The finished column is emitted before the pause check, so the break falls between
            // its points and the new column's.
            flush();
            // A long pause is a gap in the recording.
            if (current >= 0 && recorder.At(i).time - recorder.At(i - 1).time > kMaxJoinedStep) {
                runs.Break();
            }
            current = c;
            // Reset so the new column's extremes and gap flags start from its first sample.
            column = Column{};
        }
        column.See(i, value_at(i));
    }
    flush();
    return runs.Take();
}

}  // namespace kelt
