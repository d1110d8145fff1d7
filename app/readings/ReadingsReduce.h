// ReadingsReduce: a channel of the readings history reduced to what a chart can show.
#pragma once

#include <chrono>
#include <vector>

#include "readings/ReadingsRecorder.h"

namespace kelt {

// A chart point: time in milliseconds since 1970 (UTC), and the value.
struct ChartPoint {
    double msecs;
    double value;
};
// A connected stretch of points; gaps in the readings (absent or faulty values, or a pause in the
// recording) separate runs.
using ChartRun = std::vector<ChartPoint>;

// Two samples further apart than this are not joined by a line: the recording paused.
inline constexpr std::chrono::seconds kMaxJoinedStep{10};

// The samples of `channel` taken in [from, to), for a chart `columns` pixels wide. When there are
// more than two samples per column, each column keeps the minimum and the maximum of its samples
// (in the order they were taken), so no peak is lost; otherwise every sample is kept.
[[nodiscard]] std::vector<ChartRun> ReduceMinMax(const ReadingsRecorder& recorder, Channel channel,
                                                 ReadingsSample::Clock::time_point from,
                                                 ReadingsSample::Clock::time_point to, int columns);

// The same for several channels in one pass over the samples; one list of runs per channel.
[[nodiscard]] std::vector<std::vector<ChartRun>> ReduceMinMax(
    const ReadingsRecorder& recorder, const std::vector<Channel>& channels,
    ReadingsSample::Clock::time_point from, ReadingsSample::Clock::time_point to, int columns);

[[nodiscard]] double MsecsOf(ReadingsSample::Clock::time_point time);

}  // namespace kelt
