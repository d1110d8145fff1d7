// ReadingsLog: retention: old samples and events pruned, and the cap on the file size.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <vector>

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
    // Any failure, the COMMIT's too, rolls back: a transaction left open fails every later BEGIN.
    try {
        const auto check = [this](int rc) {
            if (rc != SQLITE_DONE) {
                Fail(rc, "cannot write the log");
            }
        };
        // Node by node, so that each delete is a range of the primary key.
        // The summaries go with them; a bucket that holds the limit is folded again from what
        // is left of it.
        Statement nodes(db_, "SELECT id FROM nodes");
        Statement del(db_, "DELETE FROM samples WHERE node=?1 AND t<?2");
        Statement del_summaries(db_, "DELETE FROM summaries WHERE node=?1 AND width=?2 AND t<?3");
        std::vector<std::int64_t> ids;
        ReadRows(nodes, [&] { ids.push_back(nodes.Int(0)); });
        for (const std::int64_t node : ids) {
            del.Bind(1, node).Bind(2, limit);
            check(del.Step());
            removed += sqlite3_changes(db_);
            del.Reset();
            for (const std::int64_t w : kSummaryWidths) {
                const std::int64_t start = BucketOf(limit, w);
                del_summaries.Bind(1, node).Bind(2, w).Bind(3, start);
                check(del_summaries.Step());
                del_summaries.Reset();
                if (start < limit) {
                    check(WriteBucket(node, w, FoldSamples(node, w, start)));
                }
            }
        }
        Statement events(db_, "DELETE FROM events WHERE t<?1");
        events.Bind(1, limit);
        check(events.Step());
        newest_.clear();
        Exec("COMMIT");
    } catch (const LogError&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        newest_.clear();
        throw;
    }
    return removed;
}

}  // namespace kelt
