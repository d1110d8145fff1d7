// ReadingsLog: the summary buckets: folded from samples, written, and read for long charts.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

// A missing value counts as a gap before the channel's first value in the bucket, or as a gap
// after once a value has been seen. Strict comparisons keep the earliest time of a repeated
// extreme: values 3, 1, 1 at times 10, 20, 30 give lo 1 at 20.
void ReadingsLog::Bucket::See(std::int64_t t, const Stored& v) {
    if (n == 0) {
        first = t;
    }
    last = t;
    ++n;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        Extremes& e = channels[i];
        if (!v[i]) {
            (e.any ? e.gap_after : e.gap_before) = true;
            continue;
        }
        if (!e.any || *v[i] < e.lo) {
            e.lo = *v[i];
            e.lo_t = t;
        }
        if (!e.any || *v[i] > e.hi) {
            e.hi = *v[i];
            e.hi_t = t;
        }
        e.any = true;
    }
}

// Rebuilds one bucket from the file's samples in [start, start + width). If there are none, n
// stays 0 and WriteBucket deletes the row instead.
ReadingsLog::Bucket ReadingsLog::FoldSamples(std::int64_t node, std::int64_t width,
                                             std::int64_t start) const {
    Statement q(db_, SamplesSql(SampleColumns()));
    q.Bind(1, node).Bind(2, start).Bind(3, start + width);
    Bucket bucket;
    bucket.start = start;
    ReadRows(q, [&] { bucket.See(q.Int(0), StoredOf(q, 1)); });
    return bucket;
}

// Returns the SQLite result code, SQLITE_DONE on success, and leaves failing to the caller.
int ReadingsLog::WriteBucket(std::int64_t node, std::int64_t width, const Bucket& bucket) {
    if (bucket.n == 0) {
        Statement drop(db_, "DELETE FROM summaries WHERE node=?1 AND width=?2 AND t=?3");
        drop.Bind(1, node).Bind(2, width).Bind(3, bucket.start);
        return drop.Step();
    }
    // Prepared once and kept with SQLITE_PREPARE_PERSISTENT. Its 6 + 4 * kChannelCount parameters
    // follow the summaries columns, and REPLACE overwrites the row with the same node, width and
    // t.
    if (put_bucket_ == nullptr) {
        std::string sql = "INSERT OR REPLACE INTO summaries VALUES(?1";
        for (std::size_t i = 2; i <= 6 + 4 * kChannelCount; ++i) {
            sql += ", ?" + std::to_string(i);
        }
        sql += ")";
        const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &put_bucket_, nullptr);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    sqlite3_stmt* put = put_bucket_;
    sqlite3_bind_int64(put, 1, node);
    sqlite3_bind_int64(put, 2, width);
    sqlite3_bind_int64(put, 3, bucket.start);
    sqlite3_bind_int64(put, 4, bucket.n);
    // Stored as offsets from the bucket start; the reader adds the start back.
    sqlite3_bind_int64(put, 5, bucket.first - bucket.start);
    sqlite3_bind_int64(put, 6, bucket.last - bucket.start);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const Bucket::Extremes& e = bucket.channels[i];
        const int at = 7 + 4 * static_cast<int>(i);
        if (e.any) {
            sqlite3_bind_int64(put, at, e.lo);
            sqlite3_bind_int64(put, at + 1, e.hi);
        } else {
            sqlite3_bind_null(put, at);
            sqlite3_bind_null(put, at + 1);
        }
        // A minimum 37 ms into the bucket with a gap before the first value stores 37 * 2 + 1 =
        // 75, and the reader halves 75 to 37 and takes the low bit. A channel with no value stores
        // offset 0 with only its gap bits.
        const std::int64_t lo_at = e.any ? e.lo_t - bucket.start : 0;
        const std::int64_t hi_at = e.any ? e.hi_t - bucket.start : 0;
        sqlite3_bind_int64(put, at + 2, lo_at * 2 + (e.gap_before ? 1 : 0));
        sqlite3_bind_int64(put, at + 3, hi_at * 2 + (e.gap_after ? 1 : 0));
    }
    const int rc = sqlite3_step(put);
    // Reset lets the kept statement run again; every parameter is bound anew on the next call.
    sqlite3_reset(put);
    return rc;
}

// Returns nullopt when no width fits, when no whole bucket lies inside the range, or when there
// are too few samples; ReduceMinMax then uses its SQL aggregate.
std::optional<std::vector<std::vector<ChartRun>>> ReadingsLog::ReduceFromSummaries(
    std::int64_t node, const std::vector<Channel>& channels, std::int64_t from_ms,
    std::int64_t to_ms, int columns) const {
    const std::int64_t span = to_ms - from_ms;
    std::int64_t width = 0;
    // Keeps the last width in kSummaryWidths that is no wider than floor(span / columns), so every
    // column is at least one bucket wide.
    for (const std::int64_t w : kSummaryWidths) {
        if (w * columns <= span) {
            width = w;
        }
    }
    if (width == 0) {
        return std::nullopt;
    }
    // Whole buckets in [inner_from, inner_to); raw samples before and after.
    const std::int64_t inner_from = -FloorDiv(-from_ms, width) * width;
    // inner_from rounds from_ms up to a multiple of width: 1234 with width 1000 gives 2000. Items
    // then reach take in time order: raw samples, then buckets, then raw samples.
    const std::int64_t inner_to = BucketOf(to_ms, width);
    if (inner_from >= inner_to) {
        return std::nullopt;
    }

    const std::size_t n = channels.size();
    ChartRuns runs(n);
    // Column c covers [from + span * c / columns, from + span * (c + 1) / columns).
    const auto start_of = [&](std::int64_t c) { return from_ms + span * c / columns; };
    // The first guess can land one column off because start_of rounds down. The loops step it onto
    // the column whose [start_of(c), start_of(c + 1)) holds t.
    const auto column_of = [&](std::int64_t t) {
        std::int64_t c = std::clamp<std::int64_t>((t - from_ms) * columns / span, 0, columns - 1);
        while (c > 0 && t < start_of(c)) {
            --c;
        }
        while (c + 1 < columns && t >= start_of(c + 1)) {
            ++c;
        }
        return c;
    };
    const std::int64_t pause = std::chrono::milliseconds(kMaxJoinedStep).count();

    std::int64_t total = 0;
    // current is -1 until the first item arrives. previous_last holds the last sample time of the
    // item taken before.
    std::int64_t current = -1;
    std::int64_t next_start = from_ms;
    std::int64_t previous_last = 0;
    std::vector<Bucket::Extremes> column(n);
    std::vector<Bucket::Extremes> item(n);
    // Hands the current column's extremes to runs, with a break before them for a leading gap and
    // a break after them for a trailing one.
    const auto flush = [&] {
        if (current < 0) {
            return;
        }
        for (std::size_t ch = 0; ch < n; ++ch) {
            const Bucket::Extremes& e = column[ch];
            if (e.gap_before) {
                runs.Break(ch);
            }
            if (e.any) {
                runs.AddExtremes(ch, e.lo_t, e.lo, e.hi_t, e.hi);
            }
            if (e.gap_after) {
                runs.Break(ch);
            }
        }
    };
    // One sample or one bucket, in time order: starts a column when it starts past the current
    // one, and merges into it.
    const auto take = [&](std::int64_t at, std::int64_t count, std::int64_t first,
                          std::int64_t last) {
        total += count;
        // An item goes wholly into the column of its start, so a bucket that crosses a column
        // boundary is counted in the earlier column.
        if (current < 0 || at >= next_start) {
            flush();
            // The pause is checked only when an item starts a new column, so a pause inside a
            // column does not break the runs.
            if (current >= 0 && first - previous_last > pause) {
                runs.BreakAll();
            }
            current = column_of(at);
            next_start = current + 1 < columns ? start_of(current + 1)
                                               : std::numeric_limits<std::int64_t>::max();
            std::fill(column.begin(), column.end(), Bucket::Extremes{});
        }
        previous_last = last;
        for (std::size_t ch = 0; ch < n; ++ch) {
            Bucket::Extremes& c = column[ch];
            const Bucket::Extremes& s = item[ch];
            // An item's leading gap becomes a gap after the column's values if the column already
            // has some, and a gap before them otherwise.
            if (s.gap_before) {
                (c.any ? c.gap_after : c.gap_before) = true;
            }
            if (s.any) {
                if (!c.any || s.lo < c.lo) {
                    c.lo = s.lo;
                    c.lo_t = s.lo_t;
                }
                if (!c.any || s.hi > c.hi) {
                    c.hi = s.hi;
                    c.hi_t = s.hi_t;
                }
                c.any = true;
            }
            c.gap_after = c.gap_after || s.gap_after;
        }
    };

    std::string summarized;
    for (Channel c : channels) {
        const std::string v = ColumnName(static_cast<std::size_t>(c));
        summarized += ", " + v + "_lo, " + v + "_hi, " + v + "_lo_at, " + v + "_hi_at";
    }
    Statement raw(db_, SamplesSql(ColumnsOf(channels)));
    Statement buckets(db_, "SELECT t, n, first, last" + summarized +
                               " FROM summaries WHERE node=?1 AND width=?2 AND t>=?3 AND t<?4"
                               " ORDER BY t");
    if (raw.Prepared() != SQLITE_OK || buckets.Prepared() != SQLITE_OK) {
        Fail(raw.Prepared() != SQLITE_OK ? raw.Prepared() : buckets.Prepared(),
             "cannot read the log");
    }
    // Each raw sample becomes an item holding a single value per channel, or a leading gap where
    // the channel is NULL. Reset lets the statement be bound again for the second range.
    const auto read_raw = [&](std::int64_t a, std::int64_t b) {
        raw.Bind(1, node).Bind(2, a).Bind(3, b);
        ReadRows(raw, [&] {
            const std::int64_t t = raw.Int(0);
            for (std::size_t ch = 0; ch < n; ++ch) {
                const int at = 1 + static_cast<int>(ch);
                Bucket::Extremes& s = item[ch];
                s = Bucket::Extremes{};
                if (raw.IsNull(at)) {
                    s.gap_before = true;
                } else {
                    s.any = true;
                    s.lo = s.hi = raw.Int(at);
                    s.lo_t = s.hi_t = t;
                }
            }
            take(t, 1, t, t);
        });
        raw.Reset();
    };

    read_raw(from_ms, inner_from);
    buckets.Bind(1, node).Bind(2, width).Bind(3, inner_from).Bind(4, inner_to);
    ReadRows(buckets, [&] {
        const std::int64_t start = buckets.Int(0);
        for (std::size_t ch = 0; ch < n; ++ch) {
            const int at = 4 + 4 * static_cast<int>(ch);
            Bucket::Extremes& s = item[ch];
            const std::int64_t lo_at = buckets.Int(at + 2);
            const std::int64_t hi_at = buckets.Int(at + 3);
            s.any = !buckets.IsNull(at);
            s.lo = s.any ? buckets.Int(at) : 0;
            s.hi = s.any ? buckets.Int(at + 1) : 0;
            // Halving drops the gap bit that WriteBucket put in the lowest bit.
            s.lo_t = start + lo_at / 2;
            s.hi_t = start + hi_at / 2;
            s.gap_before = (lo_at & 1) != 0;
            s.gap_after = (hi_at & 1) != 0;
        }
        // The bucket's n goes into total, and first and last become absolute times for the pause
        // check.
        take(start, buckets.Int(1), start + buckets.Int(2), start + buckets.Int(3));
    });
    read_raw(inner_to, to_ms);
    // take never closes the last column, so it is flushed here.
    flush();
    if (total <= 2 * static_cast<std::int64_t>(columns)) {
        return std::nullopt;  // few enough to draw every sample
    }
    return runs.Take();
}

}  // namespace kelt
