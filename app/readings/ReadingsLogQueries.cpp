// ReadingsLog: the queries of the readers: nodes, spans, events, samples and chart runs.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

// The first whole millisecond at or after `time`: a range [from, to) of times holds exactly
// the stored milliseconds in [Ceil(from), Ceil(to)).
static std::int64_t CeilMillis(TimePoint time) {
    // std::chrono::ceil rounds toward positive infinity at either sign: 1.2 ms gives 2, exactly 5
    // ms gives 5, and -1.5 ms gives -1.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(time.time_since_epoch());
    return ms.count();
}

// The columns of a node's identity, as NodeOf reads them.
constexpr const char* kNodeColumns =
    "id, unique_id, model, plate, serial, label, firmware, build, link, address";

// The node of a row that starts with kNodeColumns.
static LogNode NodeOf(const Statement& q) {
    // Reads columns 0 to 9 in the order of kNodeColumns, and the identity's members are filled by
    // position, so the two orders must stay in step.
    LogNode n;
    n.id = q.Int(0);
    n.identity = {q.Text(1), q.Text(2), static_cast<std::int32_t>(q.Int(3)), q.Text(4),
                  q.Text(5), q.Text(6), static_cast<std::int32_t>(q.Int(7)), q.Text(8),
                  q.Text(9)};
    return n;
}

// One grouped scan of all samples gives each node's count and time range. The LEFT JOIN keeps
// nodes with no samples; their columns 10 to 12 are NULL, and their first and last keep LogNode's
// defaults.
std::vector<LogNode> ReadingsLog::Nodes() const {
    Statement q(db_, std::string("SELECT ") + kNodeColumns +
                         ", s.count, s.first, s.last FROM nodes n LEFT JOIN"
                         " (SELECT node, count(*) AS count, min(t) AS first, max(t) AS last"
                         " FROM samples GROUP BY node) s ON s.node = n.id ORDER BY n.id");
    std::vector<LogNode> nodes;
    ReadRows(q, [&] {
        LogNode n = NodeOf(q);
        n.samples = q.Int(10);
        if (!q.IsNull(11)) {
            n.first = LogTimeOf(q.Int(11));
            n.last = LogTimeOf(q.Int(12));
        }
        nodes.push_back(std::move(n));
    });
    return nodes;
}

// Like Nodes but without the sample count: it asks Span once per node instead of grouping every
// sample. A node with no samples keeps its default first and last.
std::vector<LogNode> ReadingsLog::NodeSpans() const {
    Statement q(db_, std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY id");
    std::vector<LogNode> nodes;
    ReadRows(q, [&] { nodes.push_back(NodeOf(q)); });
    for (LogNode& n : nodes) {
        if (const auto span = Span(n.id)) {
            n.first = span->first;
            n.last = span->second;
        }
    }
    return nodes;
}

std::optional<std::pair<TimePoint, TimePoint>> ReadingsLog::Span(std::int64_t node) const {
    // Two queries: SQLite answers a lone min() or max() from the index with one look-up.
    std::int64_t ends[2] = {0, 0};
    const char* sql[2] = {"SELECT min(t) FROM samples WHERE node=?1",
                          "SELECT max(t) FROM samples WHERE node=?1"};
    for (int i = 0; i < 2; ++i) {
        Statement q(db_, sql[i]);
        q.Bind(1, node);
        const int rc = q.Step();
        // An aggregate always yields one row, so SQLITE_DONE here means the read went wrong. It is
        // passed to Fail as SQLITE_ERROR because DONE is not an error code.
        if (rc != SQLITE_ROW) {
            Fail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, "cannot read the log");
        }
        // min() is NULL only when the node has no samples, so the max() query is skipped.
        if (q.IsNull(0)) {
            return std::nullopt;
        }
        ends[i] = q.Int(0);
    }
    return std::make_pair(LogTimeOf(ends[0]), LogTimeOf(ends[1]));
}

// Serial is tried before label. LIMIT 2 is enough to tell one match from several. A shared serial
// gives nullopt at once without trying labels, while no serial match falls through to the label.
std::optional<std::int64_t> ReadingsLog::FindNode(const std::string& key) const {
    for (const char* column : {"serial", "label"}) {
        Statement q(db_, std::string("SELECT id FROM nodes WHERE ") + column + "=?1 LIMIT 2");
        q.Bind(1, key);
        std::vector<std::int64_t> found;
        while (q.Step() == SQLITE_ROW) {
            found.push_back(q.Int(0));
        }
        if (found.size() == 1) {
            return found[0];
        }
        if (found.size() > 1) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<LogEvent> ReadingsLog::Events(std::optional<std::int64_t> node) const {
    // The id breaks ties, so events in the same millisecond keep the order they were written.
    Statement q(db_, node ? "SELECT id, node, t, kind, detail FROM events WHERE node=?1"
                            " ORDER BY t, id"
                          : "SELECT id, node, t, kind, detail FROM events ORDER BY t, id");
    if (node) {
        q.Bind(1, *node);
    }
    std::vector<LogEvent> events;
    ReadRows(q, [&] {
        // Rows whose kind text EventKindOf does not know are skipped.
        if (const auto kind = EventKindOf(q.Text(3))) {
            events.push_back({q.Int(0), q.Int(1), LogTimeOf(q.Int(2)), *kind, q.Text(4)});
        }
    });
    return events;
}

std::vector<LogEvent> ReadingsLog::EventsAfter(std::int64_t after_id, std::size_t limit,
                                               std::optional<std::int64_t> node) const {
    // The newest `limit` rows after `after_id`, turned back into the order they were written.
    Statement q(db_,
                "SELECT id, node, t, kind, detail FROM events WHERE id>?1 AND (?2 IS NULL OR"
                " node=?2) ORDER BY id DESC LIMIT ?3");
    q.Bind(1, after_id);
    // Left unbound, ?2 is NULL in SQLite, so the condition matches every node. Skipped rows of
    // unknown kind still use up the limit, so fewer than `limit` events can come back.
    if (node) {
        q.Bind(2, *node);
    }
    q.Bind(3, static_cast<std::int64_t>(limit));
    std::vector<LogEvent> events;
    ReadRows(q, [&] {
        if (const auto kind = EventKindOf(q.Text(3))) {
            events.push_back({q.Int(0), q.Int(1), LogTimeOf(q.Int(2)), *kind, q.Text(4)});
        }
    });
    std::reverse(events.begin(), events.end());
    return events;
}

std::vector<ReadingsSample> ReadingsLog::Samples(std::int64_t node, TimePoint from,
                                                 TimePoint to) const {
    // Both bounds go through CeilMillis, and a channel stored as NULL becomes
    // ReadingsSample::kGap.
    Statement q(db_, SamplesSql(SampleColumns()));
    q.Bind(1, node).Bind(2, CeilMillis(from)).Bind(3, CeilMillis(to));
    std::vector<ReadingsSample> samples;
    ReadRows(q, [&] {
        ReadingsSample s;
        s.time = LogTimeOf(q.Int(0));
        const Stored v = StoredOf(q, 1);
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            s.values[i] = v[i] ? Decode(*v[i]) : ReadingsSample::kGap;
        }
        samples.push_back(s);
    });
    return samples;
}

std::vector<std::vector<ChartRun>> ReadingsLog::ReduceMinMax(std::int64_t node,
                                                             const std::vector<Channel>& channels,
                                                             TimePoint from, TimePoint to,
                                                             int columns) const {
    // The fallback replays every sample of the range through a recorder sized to hold them all,
    // with at least one slot, and reduces them with the free ReduceMinMax.
    const auto from_raw = [&] {
        const auto samples = Samples(node, from, to);
        ReadingsRecorder recorder(std::max<std::size_t>(samples.size(), 1));
        for (const ReadingsSample& s : samples) {
            recorder.Record(s);
        }
        return kelt::ReduceMinMax(recorder, channels, from, to, columns);
    };
    const std::int64_t from_ms = CeilMillis(from);
    const std::int64_t to_ms = CeilMillis(to);
    // With no columns or an empty range there is nothing to bucket, so the raw path decides the
    // result.
    if (columns <= 0 || to_ms <= from_ms) {
        return from_raw();
    }
    // summarized_ is set once Migrate has run. A nullopt from the summaries falls through to the
    // aggregate below.
    if (summarized_) {
        if (auto runs = ReduceFromSummaries(node, channels, from_ms, to_ms, columns)) {
            return std::move(*runs);
        }
    }
    const std::int64_t span = to_ms - from_ms;
    // Each column's minimum and maximum with the time it was first taken, in one aggregate:
    // value * k + offset in the column orders by value, then by time (k > any offset).
    const std::int64_t k = span / columns + 2;
    // With span 1000 and 3 columns, k is 335. Column starts are 0, 333 and 666, so no column is
    // wider than 334 and off stays in [0, k-1]. A value of 5 at offset 34 packs to 1709, which
    // FloorDiv splits back into 5 and 34.
    std::string sql = "SELECT col, count(*), min(t), max(t)";
    // Each channel adds six columns: its count of values, packed min, packed max, first and last
    // time of a NULL, and first time of a value.
    for (Channel c : channels) {
        const std::string v = ColumnName(static_cast<std::size_t>(c));
        sql +=
            ", count(" + v + "), min(" + v + " * ?5 + off), max(" + v + " * ?5 + (?5 - 1 - off))";
        sql += ", min(CASE WHEN " + v + " IS NULL THEN t END)";
        sql += ", max(CASE WHEN " + v + " IS NULL THEN t END)";
        sql += ", min(CASE WHEN " + v + " IS NOT NULL THEN t END)";
    }
    // The inner scan takes only the drawn columns of the node's range of the primary key.
    const std::string drawn = "t" + ColumnsOf(channels);
    // col is the column of t by integer division, and off is the distance from that column's
    // start. The start formula is the same one the reader uses to turn offsets back into times.
    sql += " FROM (SELECT *, (t - ?2) - col * ?4 / ?6 AS off FROM (SELECT " + drawn +
           ", (t - ?2) * ?6 / ?4 AS col FROM samples WHERE node=?1 AND t>=?2 AND t<?3))"
           " GROUP BY col ORDER BY col";
    Statement q(db_, sql);
    if (q.Prepared() != SQLITE_OK) {
        Fail(q.Prepared(), "cannot read the log");
    }
    q.Bind(1, node).Bind(2, from_ms).Bind(3, to_ms).Bind(4, span).Bind(5, k);
    q.Bind(6, std::int64_t{columns});

    const std::size_t n = channels.size();
    ChartRuns runs(n);
    const std::int64_t pause = std::chrono::milliseconds(kMaxJoinedStep).count();
    std::int64_t total = 0;
    std::optional<std::int64_t> previous_last;
    ReadRows(q, [&] {
        const std::int64_t col = q.Int(0);
        const std::int64_t start = from_ms + col * span / columns;
        total += q.Int(1);
        const std::int64_t first_t = q.Int(2);
        // A pause longer than kMaxJoinedStep between the previous column's last sample and this
        // column's first breaks every channel's run.
        if (previous_last && first_t - *previous_last > pause) {
            runs.BreakAll();
        }
        previous_last = q.Int(3);
        for (std::size_t ch = 0; ch < n; ++ch) {
            const int at = 4 + static_cast<int>(ch) * 6;
            const bool any = q.Int(at) > 0;
            const bool nulls = !q.IsNull(at + 3);
            const std::int64_t first_value_t = any ? q.Int(at + 5) : 0;
            // A NULL before the channel's first value in this column, or a column holding only
            // NULLs, breaks the run before the extremes are added.
            if (nulls && (!any || q.Int(at + 3) < first_value_t)) {
                runs.Break(ch);
            }
            if (any) {
                const std::int64_t lo = q.Int(at + 1);
                const std::int64_t lo_value = FloorDiv(lo, k);
                // FloorDiv is used instead of / so that negative values unpack too: -2 at offset
                // 34 packs to -636 with k 335, and FloorDiv gives -2 with remainder 34.
                const std::int64_t lo_t = start + (lo - lo_value * k);
                const std::int64_t hi = q.Int(at + 2);
                const std::int64_t hi_value = FloorDiv(hi, k);
                // The maximum was packed with k - 1 - off, so among equal values the earliest time
                // won, and the remainder is turned back the same way.
                const std::int64_t hi_t = start + (k - 1 - (hi - hi_value * k));
                runs.AddExtremes(ch, lo_t, lo_value, hi_t, hi_value);
            }
            // A NULL after the first value breaks the run after this column's extremes.
            if (any && nulls && q.Int(at + 4) > first_value_t) {
                runs.Break(ch);
            }
        }
    });
    // With two or fewer samples per column, the runs built above are dropped and the reduction is
    // done again from the raw samples.
    if (total <= 2 * static_cast<std::int64_t>(columns)) {
        return from_raw();
    }
    return runs.Take();
}

}  // namespace kelt
