// ReadingsLog: the writer: nodes registered, samples and events batched and committed.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

namespace {

// Binds a node's identity to ?1 .. ?9 in the order of the nodes table.
void BindIdentity(Statement& s, const LogNodeIdentity& id) {
    // plate and build are widened to int64 for binding; ?10 is left for the id in kUpdateNode.
    s.Bind(1, id.unique_id).Bind(2, id.model).Bind(3, std::int64_t{id.plate});
    s.Bind(4, id.serial).Bind(5, id.label).Bind(6, id.firmware);
    s.Bind(7, std::int64_t{id.build}).Bind(8, id.link).Bind(9, id.address);
}

constexpr const char* kUpdateNode =
    "UPDATE nodes SET unique_id=?1, model=?2, plate=?3, serial=?4, label=?5, firmware=?6,"
    " build=?7, link=?8, address=?9 WHERE id=?10";

// Gives "1.2 (build 7)" for firmware "1.2" and build 7, for use in the detail of a firmware change
// event.
std::string FirmwareText(const std::string& firmware, std::int32_t build) {
    return firmware + " (build " + std::to_string(build) + ")";
}

}  // namespace

// Returns the node's id and inserts the row for a new unique_id. A change of firmware or build is
// recorded as an event, and the new identity is held in identities_ until Commit writes it with
// that event. Any other identity change is written at once.
std::int64_t ReadingsLog::Register(const LogNodeIdentity& id, TimePoint time) {
    Statement find(db_, "SELECT id, firmware, build FROM nodes WHERE unique_id=?1");
    find.Bind(1, id.unique_id);
    int rc = find.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    if (rc == SQLITE_DONE) {
        Statement add(db_,
                      "INSERT INTO nodes(unique_id, model, plate, serial, label, firmware,"
                      " build, link, address) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        BindIdentity(add, id);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            Fail(rc, "cannot write the log");
        }
        return sqlite3_last_insert_rowid(db_);
    }
    const std::int64_t node = find.Int(0);
    std::string firmware = find.Text(1);
    auto build = static_cast<std::int32_t>(find.Int(2));
    // A row still waiting for Commit is what the node was last.
    const auto waiting = identities_.find(node);
    // A pending identity stands for the node's latest firmware, so a second change before Commit
    // is compared against it rather than the stored row.
    if (waiting != identities_.end()) {
        firmware = waiting->second.firmware;
        build = waiting->second.build;
    }
    // While an identity is pending, even an unchanged one replaces it. Otherwise an immediate
    // UPDATE would be overwritten at Commit by the older pending row.
    if (firmware != id.firmware || build != id.build || waiting != identities_.end()) {
        if (firmware != id.firmware || build != id.build) {
            AddEvent(node, time, LogEventKind::FirmwareChanged,
                     FirmwareText(firmware, build) + " -> " + FirmwareText(id.firmware, id.build));
        }
        identities_[node] = id;
        return node;
    }
    Statement update(db_, kUpdateNode);
    BindIdentity(update, id);
    update.Bind(10, node);
    rc = update.Step();
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot write the log");
    }
    return node;
}

// The sample is only queued; nothing reaches the file before Commit.
void ReadingsLog::Add(std::int64_t node, const ReadingsSample& sample) {
    pending_.push_back({node, sample});
}

void ReadingsLog::AddEvent(std::int64_t node, TimePoint time, LogEventKind kind,
                           const std::string& detail) {
    // Id 0 is never written, because the insert in Commit leaves the id to SQLite.
    events_.push_back({0, node, time, kind, detail});
}

void ReadingsLog::Commit() {
    if (pending_.empty() && events_.empty() && identities_.empty()) {
        return;
    }
    // The queues are moved out and cleared before the transaction, so a failing Commit drops this
    // batch instead of leaving it queued. clear() puts the moved-from containers into a known
    // empty state.
    auto rows = std::move(pending_);
    auto events = std::move(events_);
    auto identities = std::move(identities_);
    pending_.clear();
    events_.clear();
    identities_.clear();
    // IMMEDIATE takes the write lock at BEGIN, so a busy file fails here rather than partway
    // through the writes.
    const int begun = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (begun != SQLITE_OK) {
        Fail(begun, "cannot write the log");
    }
    try {
        const auto check = [this](int rc, int want) {
            if (rc != want) {
                Fail(rc, "cannot write the log");
            }
        };
        // Another writer of the same file leaves what this one knows of the newest buckets
        // out of date.
        {
            Statement version(db_, "PRAGMA data_version");
            check(version.Step(), SQLITE_ROW);
            if (version.Int(0) != data_version_) {
                newest_.clear();
                data_version_ = version.Int(0);
            }
        }
        // What each node's newest buckets hold before this batch.
        for (const Row& row : rows) {
            // Only the first row of a node not already in newest_ reads the file. A node with no
            // samples keeps an empty t.
            const auto [it, added] = newest_.try_emplace(row.node);
            if (!added) {
                continue;
            }
            Statement newest(db_, "SELECT max(t) FROM samples WHERE node=?1");
            newest.Bind(1, row.node);
            check(newest.Step(), SQLITE_ROW);
            if (!newest.IsNull(0)) {
                it->second.t = newest.Int(0);
                for (std::size_t l = 0; l < kSummaryWidths.size(); ++l) {
                    const std::int64_t w = kSummaryWidths[l];
                    // Each width's newest bucket is rebuilt from the file so that new samples can
                    // be folded on top of it.
                    it->second.buckets[l] = FoldSamples(row.node, w, BucketOf(*it->second.t, w));
                    it->second.held[l] = true;
                }
            }
        }

        Statement insert(
            db_, "INSERT OR REPLACE INTO samples VALUES(?1, ?2" + [] {
                std::string params;
                for (std::size_t i = 0; i < kChannelCount; ++i) {
                    params += ", ?" + std::to_string(i + 3);
                }
                return params + ")";
            }());
        check(insert.Prepared(), SQLITE_OK);
        // A sample after the node's newest is folded into the newest buckets in memory; any
        // other (late, or replacing one) has its buckets folded again from the file below.
        struct Place {
            std::int64_t node;
            std::size_t level;
            Bucket bucket;
        };
        std::vector<Place> finished;
        std::vector<std::tuple<std::int64_t, std::size_t, std::int64_t>> refold;
        for (const Row& row : rows) {
            const std::int64_t t = LogMillisOf(row.sample.time);
            Stored v;
            insert.Bind(1, row.node).Bind(2, t);
            for (std::size_t i = 0; i < kChannelCount; ++i) {
                v[i] = Encode(row.sample.values[i]);
                const int at = static_cast<int>(i) + 3;
                // An empty encoding is written as NULL and counts as a gap in the buckets.
                v[i] ? insert.Bind(at, *v[i]) : insert.BindNull(at);
            }
            check(insert.Step(), SQLITE_DONE);
            insert.Reset();

            Newest& newest = newest_[row.node];
            for (std::size_t l = 0; l < kSummaryWidths.size(); ++l) {
                const std::int64_t start = BucketOf(t, kSummaryWidths[l]);
                // A sample at or before the node's newest time cannot be folded onto the newest
                // bucket, so its bucket is queued to be folded again from the file.
                if (newest.t && t <= *newest.t) {
                    refold.emplace_back(row.node, l, start);
                    continue;
                }
                Bucket& bucket = newest.buckets[l];
                // If the newest bucket starts at 5000 and the sample's bucket starts at 6000, the
                // 5000 bucket goes to finished when dirty, and a fresh bucket starts at 6000.
                if (!newest.held[l] || bucket.start != start) {
                    if (newest.held[l] && bucket.dirty) {
                        finished.push_back({row.node, l, bucket});
                    }
                    bucket = Bucket{};
                    bucket.start = start;
                    newest.held[l] = true;
                }
                bucket.See(t, v);
                bucket.dirty = true;
            }
            if (!newest.t || t > *newest.t) {
                newest.t = t;
            }
        }
        // Buckets left behind during this batch are written first, then every dirty newest bucket
        // of every cached node.
        for (const Place& p : finished) {
            check(WriteBucket(p.node, kSummaryWidths[p.level], p.bucket), SQLITE_DONE);
        }
        for (auto& [node, newest] : newest_) {
            for (std::size_t l = 0; l < kSummaryWidths.size(); ++l) {
                if (newest.held[l] && newest.buckets[l].dirty) {
                    check(WriteBucket(node, kSummaryWidths[l], newest.buckets[l]), SQLITE_DONE);
                    newest.buckets[l].dirty = false;
                }
            }
        }
        // Sorting and deduplicating means each late bucket is folded only once. This runs after
        // the writes above, so the file's folding overwrites any row they wrote for the same
        // bucket, and a matching cached bucket is replaced so later folds start from it.
        std::sort(refold.begin(), refold.end());
        refold.erase(std::unique(refold.begin(), refold.end()), refold.end());
        for (const auto& [node, l, start] : refold) {
            Bucket bucket = FoldSamples(node, kSummaryWidths[l], start);
            check(WriteBucket(node, kSummaryWidths[l], bucket), SQLITE_DONE);
            Newest& newest = newest_[node];
            if (newest.held[l] && newest.buckets[l].start == start) {
                newest.buckets[l] = bucket;
            }
        }

        // The rows of nodes whose firmware changed, with their events below.
        Statement update(db_, kUpdateNode);
        // Pending identities are written in the same transaction as their firmware events.
        for (const auto& [node, identity] : identities) {
            BindIdentity(update, identity);
            update.Bind(10, node);
            check(update.Step(), SQLITE_DONE);
            update.Reset();
        }

        Statement event(db_, "INSERT INTO events(node, t, kind, detail) VALUES(?1,?2,?3,?4)");
        for (const LogEvent& e : events) {
            event.Bind(1, e.node).Bind(2, LogMillisOf(e.time));
            // The kind is stored by name, and Events reads it back through EventKindOf.
            event.Bind(3, std::string(NameOf(e.kind))).Bind(4, e.detail);
            check(event.Step(), SQLITE_DONE);
            event.Reset();
        }
    } catch (const LogError&) {
        // newest_ is cleared because it may hold samples that the rollback removed; the next
        // Commit rebuilds it from the file.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        newest_.clear();
        throw;
    }
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A failed COMMIT is rolled back too, because a transaction left open would make every later
    // BEGIN fail.
    if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        newest_.clear();
        Fail(rc, "cannot write the log");
    }
}

}  // namespace kelt
