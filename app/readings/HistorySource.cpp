// HistorySource: the recorder and the log joined at the recorder's oldest sample.
#include "readings/HistorySource.h"

#include <algorithm>
#include <cmath>

#include "readings/ReadingsCsvWriter.h"

namespace kelt {

HistorySource::HistorySource(std::shared_ptr<ReadingsRecorder> recorder,
                             std::shared_ptr<ReadingsLog> log, std::int64_t node)
    : recorder_(std::move(recorder)), log_(std::move(log)), node_(node) {}

// Nothing when there is no recorder or it is empty; the log then serves every time.
std::optional<HistorySource::TimePoint> HistorySource::Split() const {
    if (recorder_ == nullptr || recorder_->Empty()) {
        return std::nullopt;
    }
    return recorder_->At(0).time;
}

std::optional<std::pair<HistorySource::TimePoint, HistorySource::TimePoint>> HistorySource::Span()
    const {
    // This starts from the log's span and widens it by the recorder's oldest and newest samples.
    // When only one source has samples, its span alone is returned.
    std::optional<std::pair<TimePoint, TimePoint>> span;
    if (log_ != nullptr) {
        span = log_->Span(node_);
    }
    if (recorder_ != nullptr && !recorder_->Empty()) {
        const TimePoint oldest = recorder_->At(0).time;
        const TimePoint newest = recorder_->Newest().time;
        if (!span) {
            span = std::make_pair(oldest, newest);
        } else {
            span->first = std::min(span->first, oldest);
            span->second = std::max(span->second, newest);
        }
    }
    return span;
}

std::uint64_t HistorySource::Revision() const {
    // With only a log, the newest sample's millisecond serves as the revision. It changes as the
    // log grows, and is 0 when there is no sample.
    if (recorder_ != nullptr) {
        return recorder_->Revision();
    }
    // A log that a running kelt-cli log fills grows at its end.
    const auto span = Span();
    return span ? static_cast<std::uint64_t>(LogMillisOf(span->second)) : 0;
}

std::vector<std::vector<ChartRun>> HistorySource::ReduceMinMax(const std::vector<Channel>& channels,
                                                               TimePoint from, TimePoint to,
                                                               int columns) const {
    const auto split = Split();
    // The recorder alone is used when the range starts at or after its oldest sample, or when
    // there is no log. With neither source, the result is one empty run list per channel.
    if (log_ == nullptr || (split && *split <= from)) {
        if (recorder_ == nullptr) {
            return std::vector<std::vector<ChartRun>>(channels.size());
        }
        return kelt::ReduceMinMax(*recorder_, channels, from, to, columns);
    }
    if (!split) {
        return log_->ReduceMinMax(node_, channels, from, to, columns);
    }
    // Older samples from the log, with the columns of their share of the range; the rest from
    // the recorder.
    // The two meet where this run began, after a pause, so their runs are not joined.
    const TimePoint middle = std::min(*split, to);
    // Columns are shared out by time. For example, from = 0 s, to = 100 s, split = 25 s and
    // columns = 400 give older = 25 and log_columns = lround(400 · 25 / 100) = 100. The clamp
    // keeps the count between 1 and `columns`.
    const double whole = std::chrono::duration<double>(to - from).count();
    const double older = std::chrono::duration<double>(middle - from).count();
    const int log_columns =
        std::clamp(static_cast<int>(std::lround(columns * older / whole)), 1, std::max(columns, 1));
    auto runs = log_->ReduceMinMax(node_, channels, from, middle, log_columns);
    // When split is at or after `to`, middle equals `to` and the recorder adds nothing.
    if (middle < to) {
        // The recorder's part gets the whole chart's columns: a short stretch of this run keeps
        // its samples as it would alone, and a long one is still reduced to a few per pixel.
        auto newer = kelt::ReduceMinMax(*recorder_, channels, middle, to, std::max(columns, 1));
        // Per channel, the recorder's runs are appended after the log's, so each channel's runs
        // stay oldest first.
        for (std::size_t c = 0; c < runs.size(); ++c) {
            for (ChartRun& run : newer[c]) {
                runs[c].push_back(std::move(run));
            }
        }
    }
    return runs;
}

std::optional<ReadingsSample> HistorySource::Nearest(TimePoint time) const {
    const auto split = Split();
    // LowerBound gives the first sample at or after `time`. The index steps back one when there is
    // none, or when the previous sample is strictly closer. For example, with samples at 10 s and
    // 20 s and time 14 s, i = 1; since 4 < 6, i becomes 0. A tie goes to the later sample.
    if (split && time >= *split) {
        std::size_t i = recorder_->LowerBound(time);
        if (i == recorder_->Size() ||
            (i > 0 && time - recorder_->At(i - 1).time < recorder_->At(i).time - time)) {
            i = i == 0 ? 0 : i - 1;
        }
        return recorder_->At(i);
    }
    // With no log, a time before the recorder's oldest sample gets that oldest sample, however far
    // away it is.
    if (log_ == nullptr) {
        if (recorder_ != nullptr && !recorder_->Empty()) {
            return recorder_->At(0);
        }
        return std::nullopt;
    }
    // Only log samples within kMaxJoinedStep on either side are considered; nothing is returned if
    // there are none. Of equally distant samples, min_element keeps the first.
    const auto near = log_->Samples(node_, time - kMaxJoinedStep, time + kMaxJoinedStep);
    if (near.empty()) {
        return std::nullopt;
    }
    const auto distance = [time](const ReadingsSample& s) {
        return s.time < time ? time - s.time : s.time - time;
    };
    return *std::min_element(near.begin(), near.end(),
                             [&](const ReadingsSample& a, const ReadingsSample& b) {
                                 return distance(a) < distance(b);
                             });
}

std::optional<ReadingsSample> HistorySource::Newest() const {
    // The recorder, when it has samples, answers even if the log holds later ones.
    if (recorder_ != nullptr && !recorder_->Empty()) {
        return recorder_->Newest();
    }
    if (log_ == nullptr) {
        return std::nullopt;
    }
    const auto span = log_->Span(node_);
    if (!span) {
        return std::nullopt;
    }
    // A 1 ms window from the span's end fetches just the newest sample. back() picks the last one
    // if several share that millisecond.
    const auto last =
        log_->Samples(node_, span->second, span->second + std::chrono::milliseconds(1));
    if (last.empty()) {
        return std::nullopt;
    }
    return last.back();
}

std::vector<ReadingsSample> HistorySource::Samples(TimePoint from, TimePoint to) const {
    const auto split = Split();
    std::vector<ReadingsSample> samples;
    // The log covers the range up to split, and the recorder from max(from, split). The recorder
    // supplies a sample exactly at split.
    if (log_ != nullptr && (!split || from < *split)) {
        samples = log_->Samples(node_, from, split ? std::min(*split, to) : to);
    }
    if (split && to > *split) {
        for (std::size_t i = recorder_->LowerBound(std::max(from, *split)); i < recorder_->Size();
             ++i) {
            // The recorder is in time order, so the first sample at or after `to` ends the scan.
            if (recorder_->At(i).time >= to) {
                break;
            }
            samples.push_back(recorder_->At(i));
        }
    }
    return samples;
}

std::vector<ActiveAlert> HistorySource::Fired(TimePoint from, TimePoint to) const {
    std::vector<ActiveAlert> fired;
    const auto in_range = [from, to](TimePoint t) { return t >= from && t < to; };
    // This run's alerts are added first, so log events that record the same firing are skipped
    // below.
    if (fired_ != nullptr) {
        for (const ActiveAlert& alert : *fired_) {
            if (in_range(alert.since)) {
                fired.push_back(alert);
            }
        }
    }
    // Node 0 names no node of the log, so no events are read for it.
    if (log_ != nullptr && node_ != 0) {
        for (const LogEvent& event : log_->Events(node_)) {
            if (event.kind != LogEventKind::AlertFiring || !in_range(event.time)) {
                continue;
            }
            std::optional<ActiveAlert> alert = AlertOfDetail(event.detail);
            if (!alert) {
                continue;
            }
            // The detail carries no time, so the event's time becomes `since`.
            alert->since = event.time;
            // The comparison is at millisecond precision: an alert with the same rule at the same
            // millisecond counts as the same firing.
            const bool known = std::any_of(fired.begin(), fired.end(), [&](const ActiveAlert& a) {
                return a.rule == alert->rule && LogMillisOf(a.since) == LogMillisOf(alert->since);
            });
            if (!known) {
                fired.push_back(std::move(*alert));
            }
        }
    }
    // The stable sort keeps an alert of this run ahead of a log alert with the same time.
    std::stable_sort(fired.begin(), fired.end(),
                     [](const ActiveAlert& a, const ActiveAlert& b) { return a.since < b.since; });
    return fired;
}

bool HistorySource::WriteCsv(TimePoint from, TimePoint to, std::ostream& out) const {
    out << ReadingsCsvHeader();
    for (const ReadingsSample& sample : Samples(from, to)) {
        out << ReadingsCsvRow(sample);
    }
    out.flush();
    // The header is written even for an empty range. The result reflects the stream's state after
    // the flush.
    return static_cast<bool>(out);
}

}  // namespace kelt
