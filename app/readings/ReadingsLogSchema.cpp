// ReadingsLog: the schema of the log file and the upgrade of an older one.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <optional>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

namespace log_detail {

// The summaries of each node's samples per bucket. Times of the first and last sample, of each
// minimum and maximum are kept as offsets into the bucket; the lowest bit of *_lo_at tells of a
// gap before the channel's first value, that of *_hi_at of a gap after one of its values.
std::string SummarySchemaSql() {
    std::string sql =
        "CREATE TABLE summaries(\n"
        "  node INTEGER NOT NULL REFERENCES nodes(id),\n"
        "  width INTEGER NOT NULL,\n"
        "  t INTEGER NOT NULL,\n"
        "  n INTEGER NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL";
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const std::string c = ColumnName(i);
        sql += ",\n  " + c + "_lo INTEGER, " + c + "_hi INTEGER, " + c +
               "_lo_at INTEGER NOT NULL, " + c + "_hi_at INTEGER NOT NULL";
    }
    sql += ",\n  PRIMARY KEY(node, width, t)) WITHOUT ROWID;\n";
    return sql;
}

std::string SchemaSql() {
    std::string samples =
        "CREATE TABLE samples(\n"
        "  node INTEGER NOT NULL REFERENCES nodes(id),\n"
        "  t INTEGER NOT NULL";
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        samples += ",\n  " + ColumnName(i) + " INTEGER";
    }
    samples += ",\n  PRIMARY KEY(node, t)) WITHOUT ROWID;\n";
    return "CREATE TABLE nodes(\n"
           "  id INTEGER PRIMARY KEY,\n"
           "  unique_id TEXT NOT NULL UNIQUE,\n"
           "  model TEXT NOT NULL, plate INTEGER NOT NULL, serial TEXT NOT NULL,\n"
           "  label TEXT NOT NULL, firmware TEXT NOT NULL, build INTEGER NOT NULL,\n"
           "  link TEXT NOT NULL, address TEXT NOT NULL);\n" +
           samples +
           "CREATE TABLE events(\n"
           "  id INTEGER PRIMARY KEY,\n"
           "  node INTEGER NOT NULL REFERENCES nodes(id),\n"
           "  t INTEGER NOT NULL,\n"
           "  kind TEXT NOT NULL,\n"
           "  detail TEXT NOT NULL DEFAULT '');\n"
           "CREATE INDEX events_by_node_time ON events(node, t);\n" +
           SummarySchemaSql();
}

}  // namespace log_detail

// Version 1 had no summaries: they are built from the samples, all in one transaction, so an
// interrupted migration leaves the file as it was.
void ReadingsLog::Migrate() {
    Exec("BEGIN IMMEDIATE");
    try {
        bool old = false;
        {
            Statement version(db_, "PRAGMA user_version");
            old = version.Step() == SQLITE_ROW && version.Int(0) < 2;
        }
        if (old) {
            const std::string schema = SummarySchemaSql();
            const int rc = sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                Fail(rc, "cannot upgrade the log");
            }
            Statement q(db_, "SELECT node, t" + SampleColumns() + " FROM samples ORDER BY node, t");
            std::optional<std::int64_t> node;
            std::array<Bucket, kSummaryWidths.size()> open{};
            const auto close_all = [&] {
                for (std::size_t l = 0; l < open.size() && node; ++l) {
                    const int put = WriteBucket(*node, kSummaryWidths[l], open[l]);
                    if (put != SQLITE_DONE) {
                        Fail(put, "cannot upgrade the log");
                    }
                }
            };
            int step;
            while ((step = q.Step()) == SQLITE_ROW) {
                const std::int64_t t = q.Int(1);
                if (node != q.Int(0)) {
                    close_all();
                    node = q.Int(0);
                    for (std::size_t l = 0; l < open.size(); ++l) {
                        open[l] = Bucket{};
                        open[l].start = BucketOf(t, kSummaryWidths[l]);
                    }
                }
                const Stored v = StoredOf(q, 2);
                for (std::size_t l = 0; l < open.size(); ++l) {
                    const std::int64_t start = BucketOf(t, kSummaryWidths[l]);
                    if (start != open[l].start) {
                        const int put = WriteBucket(*node, kSummaryWidths[l], open[l]);
                        if (put != SQLITE_DONE) {
                            Fail(put, "cannot upgrade the log");
                        }
                        open[l] = Bucket{};
                        open[l].start = start;
                    }
                    open[l].See(t, v);
                }
            }
            if (step != SQLITE_DONE) {
                Fail(step, "cannot upgrade the log");
            }
            close_all();
            Exec("PRAGMA user_version=2");
        }
        Exec("COMMIT");
    } catch (const LogError&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    summarized_ = true;
}

}  // namespace kelt
