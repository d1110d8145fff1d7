// HistorySource: what the readings history window draws: this run's recorder, one node of a
// readings log, or both (the log for what is older than the recorder's oldest sample).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "readings/Alerts.h"
#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"

namespace kelt {

class HistorySource {
public:
    using TimePoint = ReadingsSample::Clock::time_point;

    // Either may be missing; `node` names the node in `log`.
    HistorySource(std::shared_ptr<ReadingsRecorder> recorder, std::shared_ptr<ReadingsLog> log,
                  std::int64_t node = 0);

    // The alerts that fired in this run, as their owner (the management window) adds them;
    // copies of this source share them.
    void SetFired(std::shared_ptr<const std::vector<ActiveAlert>> fired) {
        fired_ = std::move(fired);
    }

    [[nodiscard]] static std::string DataClass() { return "HistorySource"; }
    [[nodiscard]] const ReadingsRecorder* Recorder() const { return recorder_.get(); }
    [[nodiscard]] const ReadingsLog* Log() const { return log_.get(); }
    [[nodiscard]] std::int64_t Node() const { return node_; }

    // The times of the oldest and newest sample; nothing when there is none.
    [[nodiscard]] std::optional<std::pair<TimePoint, TimePoint>> Span() const;
    // Changes when there is something new to draw.
    [[nodiscard]] std::uint64_t Revision() const;
    // Chart runs of `channels` in [from, to), as ReduceMinMax over a recorder gives them; the
    // log is asked only for its part of the range.
    [[nodiscard]] std::vector<std::vector<ChartRun>> ReduceMinMax(
        const std::vector<Channel>& channels, TimePoint from, TimePoint to, int columns) const;
    // The sample nearest to `time`, looked for at most kMaxJoinedStep away in the log.
    [[nodiscard]] std::optional<ReadingsSample> Nearest(TimePoint time) const;
    [[nodiscard]] std::optional<ReadingsSample> Newest() const;
    // The samples in [from, to), oldest first.
    [[nodiscard]] std::vector<ReadingsSample> Samples(TimePoint from, TimePoint to) const;
    // The alerts that fired in [from, to), oldest first: those of this run and the log's
    // "alert firing" events of the node (once each: the same rule at the same millisecond).
    // `since` is when each fired.
    [[nodiscard]] std::vector<ActiveAlert> Fired(TimePoint from, TimePoint to) const;
    // The CSV header and the samples in [from, to); false when the stream failed.
    bool WriteCsv(TimePoint from, TimePoint to, std::ostream& out) const;

private:
    // Where the recorder's samples start: the log serves only what lies before.
    [[nodiscard]] std::optional<TimePoint> Split() const;

    std::shared_ptr<ReadingsRecorder> recorder_;
    std::shared_ptr<ReadingsLog> log_;
    std::int64_t node_;
    std::shared_ptr<const std::vector<ActiveAlert>> fired_;
};

}  // namespace kelt
