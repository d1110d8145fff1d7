// ReadingsReduce: minimum and maximum per pixel column, with the gaps kept as breaks.
#include "readings/ReadingsReduce.h"

#include <algorithm>
#include <cstdint>

namespace kelt {
namespace {

using TimePoint = ReadingsSample::Clock::time_point;

// Collects runs: points go into the open run; Break closes it.
class RunBuilder {
public:
    // A run opens for the first point and for the first point after any Break, so Breaks in a row
    // leave one break and a Break with no later point adds no empty run.
    void Add(TimePoint time, float value) {
        if (runs_.empty() || broken_) {
            runs_.emplace_back();
            broken_ = false;
        }
        runs_.back().push_back({MsecsOf(time), static_cast<double>(value)});
    }
    void Break() { broken_ = true; }
    // Moves the runs out; called once per builder, when the reduction ends.
    std::vector<ChartRun> Take() { return std::move(runs_); }

private:
    std::vector<ChartRun> runs_;
    bool broken_ = false;
};

// What one pixel column saw.
struct Column {
    bool any = false;         // a finite value
    bool gap_before = false;  // a gap before its first finite value
    bool gap_after = false;   // a gap after one of its finite values
    // Recorder indices of the extremes, so flush can fetch each one's time and value.
    std::size_t min_at = 0;
    std::size_t max_at = 0;
    float min = 0;
    float max = 0;

    // Comparisons are strict, so on a tie the earliest sample is kept. Values 3, gap, 5, 1 at
    // indices 0 to 3 give min 1 at 3, max 5 at 2, and gap_after.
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

// Whole milliseconds since the clock's epoch; duration_cast truncates toward zero.
double MsecsOf(TimePoint time) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

std::vector<ChartRun> ReduceMinMax(const ReadingsRecorder& recorder, Channel channel,
                                   TimePoint from, TimePoint to, int columns) {
    return std::move(ReduceMinMax(recorder, std::vector<Channel>{channel}, from, to, columns)[0]);
}

std::vector<std::vector<ChartRun>> ReduceMinMax(const ReadingsRecorder& recorder,
                                                const std::vector<Channel>& channels,
                                                TimePoint from, TimePoint to, int columns) {
    const std::size_t n = channels.size();
    std::vector<RunBuilder> runs(n);
    const auto take = [&runs] {
        std::vector<std::vector<ChartRun>> result;
        result.reserve(runs.size());
        for (RunBuilder& r : runs) {
            result.push_back(r.Take());
        }
        return result;
    };
    // The indices bound the half-open range [from, to), taking the samples as time-ordered.
    const std::size_t first = recorder.LowerBound(from);
    const std::size_t end = recorder.LowerBound(to);
    // An empty range or a reversed window still yields one empty list per channel.
    if (first >= end || to <= from) {
        return take();
    }

    // With at most two samples per column, or no width given, every sample is kept; each channel
    // breaks at its own gaps, and all break at a pause longer than kMaxJoinedStep.
    if (columns <= 0 || end - first <= 2 * static_cast<std::size_t>(columns)) {
        for (std::size_t i = first; i < end; ++i) {
            const ReadingsSample& s = recorder.At(i);
            const bool pause = i > first && s.time - recorder.At(i - 1).time > kMaxJoinedStep;
            for (std::size_t k = 0; k < n; ++k) {
                const float v = s[channels[k]];
                if (pause || ReadingsSample::IsGap(v)) {
                    runs[k].Break();
                }
                if (!ReadingsSample::IsGap(v)) {
                    runs[k].Add(s.time, v);
                }
            }
        }
        return take();
    }

    // Column c covers [from + span * c / columns, from + span * (c + 1) / columns).
    using Nanos = std::chrono::nanoseconds;
    // Span in nanoseconds; start_of multiplies in long double, so span times c cannot overflow 64
    // bits. With a 1 s span and 4 columns, column 2 starts 500 ms after from.
    const std::int64_t span = std::chrono::duration_cast<Nanos>(to - from).count();
    const auto start_of = [&](std::int64_t c) {
        return from +
               std::chrono::duration_cast<TimePoint::duration>(Nanos(static_cast<std::int64_t>(
                   static_cast<long double>(span) * static_cast<long double>(c) / columns)));
    };
    // An estimate, clamped into range, then moved until it agrees with start_of, so column_of and
    // next_start use the same boundaries.
    const auto column_of = [&](TimePoint t) {
        const auto offset = std::chrono::duration_cast<Nanos>(t - from).count();
        auto c = static_cast<std::int64_t>(static_cast<long double>(offset) * columns / span);
        c = std::clamp<std::int64_t>(c, 0, columns - 1);
        // Rounding may put a sample one column off its boundaries; the boundaries decide.
        while (c > 0 && t < start_of(c)) {
            --c;
        }
        while (c + 1 < columns && t >= start_of(c + 1)) {
            ++c;
        }
        return c;
    };

    // -1 while no column is open; flush does nothing then.
    std::int64_t current = -1;
    TimePoint next_start = from;  // where the next column starts
    std::vector<Column> column(n);
    // Per channel: a break for a gap before the column's first value, then the minimum and maximum
    // in the order they were taken (one point when one sample is both), then a break for a gap
    // after one.
    const auto flush = [&] {
        if (current < 0) {
            return;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const Column& col = column[k];
            if (col.gap_before) {
                runs[k].Break();
            }
            if (col.any) {
                const std::size_t a = std::min(col.min_at, col.max_at);
                const std::size_t b = std::max(col.min_at, col.max_at);
                runs[k].Add(recorder.At(a).time, recorder.At(a)[channels[k]]);
                if (b != a) {
                    runs[k].Add(recorder.At(b).time, recorder.At(b)[channels[k]]);
                }
            }
            if (col.gap_after) {
                runs[k].Break();
            }
        }
    };
    for (std::size_t i = first; i < end; ++i) {
        const ReadingsSample& s = recorder.At(i);
        // A sample at or past next_start closes the open column and opens the one it falls in;
        // columns without samples are skipped and emit nothing.
        if (current < 0 || s.time >= next_start) {
            flush();
            // A long pause is a gap in the recording.
            if (current >= 0 && s.time - recorder.At(i - 1).time > kMaxJoinedStep) {
                for (RunBuilder& r : runs) {
                    r.Break();
                }
            }
            current = column_of(s.time);
            // The last column has no end, so every later sample stays in it.
            next_start = current + 1 < columns ? start_of(current + 1) : TimePoint::max();
            std::fill(column.begin(), column.end(), Column{});
        }
        for (std::size_t k = 0; k < n; ++k) {
            column[k].See(i, s[channels[k]]);
        }
    }
    // Emits the column still open when the samples run out.
    flush();
    return take();
}

}  // namespace kelt
