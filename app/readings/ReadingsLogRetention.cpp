// ReadingsLog: retention: old samples and events pruned, and the cap on the file size.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

void ReadingsLog::LimitPages(std::int64_t pages) {
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    Exec(sql.c_str());
}

std::int64_t ReadingsLog::Prune(TimePoint before) {
    Commit();
    const std::int64_t limit = LogMillisOf(before);
    Exec("BEGIN IMMEDIATE");
    std::int64_t removed = 0;
    int rc = SQLITE_DONE;
    {
        // Node by node, so that each delete is a range of the primary key.
        // The summaries go with them; a bucket that holds the limit is folded again from what
        // is left of it.
        Statement nodes(db_, "SELECT id FROM nodes");
        Statement del(db_, "DELETE FROM samples WHERE node=?1 AND t<?2");
        Statement del_summaries(db_, "DELETE FROM summaries WHERE node=?1 AND width=?2 AND t<?3");
        while ((rc = nodes.Step()) == SQLITE_ROW) {
            const std::int64_t node = nodes.Int(0);
            del.Bind(1, node).Bind(2, limit);
            rc = del.Step();
            if (rc != SQLITE_DONE) {
                break;
            }
            removed += sqlite3_changes(db_);
            del.Reset();
            for (const std::int64_t w : kSummaryWidths) {
                const std::int64_t start = BucketOf(limit, w);
                del_summaries.Bind(1, node).Bind(2, w).Bind(3, start);
                rc = del_summaries.Step();
                del_summaries.Reset();
                if (rc == SQLITE_DONE && start < limit) {
                    try {
                        rc = WriteBucket(node, w, FoldSamples(node, w, start));
                    } catch (const LogError&) {
                        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                        newest_.clear();
                        throw;
                    }
                }
                if (rc != SQLITE_DONE) {
                    break;
                }
            }
            if (rc != SQLITE_DONE) {
                break;
            }
        }
        if (rc == SQLITE_DONE) {
            Statement events(db_, "DELETE FROM events WHERE t<?1");
            events.Bind(1, limit);
            rc = events.Step();
        }
    }
    newest_.clear();
    if (rc != SQLITE_DONE) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(rc, "cannot write the log");
    }
    Exec("COMMIT");
    return removed;
}

}  // namespace kelt
