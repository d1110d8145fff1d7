// ReadingsLog: the log file's schema, its checks, the batched writer and the range queries.
#include "controller/ReadingsLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

namespace kelt {
namespace {

using TimePoint = ReadingsSample::Clock::time_point;

// Values are kept as whole thousandths: SQLite stores small integers in one to four bytes where
// a REAL takes eight, and min/max stay exact.
constexpr double kScale = 1000.0;
constexpr double kLargest = 1e9;  // larger values are faults, stored as gaps

// Channel i's column name comes from its InfoOf entry. The schema and every query use these names,
// so the channel order fixes the column order.
std::string ColumnName(std::size_t i) {
    return std::string(InfoOf(static_cast<Channel>(i)).name);
}

// Builds the whole schema as one script: nodes, then samples with one nullable INTEGER column per
// channel, then events. samples is WITHOUT ROWID and keyed on (node, t), so one node's samples lie
// in time order in a single range of the key, which the per-node queries read.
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
           "CREATE INDEX events_by_node_time ON events(node, t);\n";
}

// Masks extended result codes down to their primary code, so any SQLITE_CANTOPEN variant becomes
// ReadOnly; codes that are not listed become Failed.
LogError::Kind KindOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_FULL:
            return LogError::Kind::DiskFull;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            return LogError::Kind::ReadOnly;
        case SQLITE_NOTADB:
            return LogError::Kind::NotALog;
        default:
            return LogError::Kind::Failed;
    }
}

// A prepared statement, finalized when it goes.
class Statement {
public:
    // A failed prepare leaves stmt_ null and keeps its code for Prepared(); finalizing a null
    // statement does nothing.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] int Prepared() const { return rc_; }
    Statement& Bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be a temporary.
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }
    // Rewinds the statement for the next row. clear_bindings sets every parameter back to NULL, so
    // a parameter left unbound in the next row is NULL rather than the previous value.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    [[nodiscard]] bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    [[nodiscard]] std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
    [[nodiscard]] std::string Text(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        // A NULL column gives a null pointer, which is read as an empty string.
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Values are rounded to the nearest thousandth: 21.4567 scales to 21456.7 and is stored as 21457.
// NaN, infinities and magnitudes of 1e9 or more give nullopt, which Commit stores as NULL.
std::optional<std::int64_t> Encode(float value) {
    if (!std::isfinite(value) || std::fabs(value) >= kLargest) {
        return std::nullopt;
    }
    return std::llround(static_cast<double>(value) * kScale);
}

float Decode(std::int64_t stored) {
    return static_cast<float>(static_cast<double>(stored) / kScale);
}

// Division that rounds toward negative infinity, which the min/max decoding needs for negative
// values. Example: -7 / 2 truncates to -3; the remainder -1 is nonzero and the signs differ, so
// the result is -4.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// One side of a firmware change event: the firmware text followed by " (build N)".
std::string FirmwareText(const std::string& firmware, std::int32_t build) {
    return firmware + " (build " + std::to_string(build) + ")";
}

}  // namespace

// Milliseconds since the clock's epoch, truncated by duration_cast; these are the stored t values.
std::int64_t LogMillisOf(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The inverse of LogMillisOf, exact for whole milliseconds.
TimePoint LogTimeOf(std::int64_t millis) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(millis)));
}

// The first whole millisecond at or after `time`: a range [from, to) of times holds exactly
// the stored milliseconds in [Ceil(from), Ceil(to)).
static std::int64_t CeilMillis(TimePoint time) {
    // Example: a time 1000.3 ms after the epoch gives 1001, so a range starting there leaves out a
    // row stored at 1000.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(time.time_since_epoch());
    return ms.count();
}

// These strings are what the events table stores in kind, and EventKindOf reads them back.
const char* NameOf(LogEventKind kind) {
    switch (kind) {
        case LogEventKind::Unplugged:
            return "unplugged";
        case LogEventKind::Back:
            return "back";
        case LogEventKind::FirmwareChanged:
            return "firmware changed";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// The reverse of NameOf. An unknown name gives nullopt, and Events leaves such rows out.
static std::optional<LogEventKind> EventKindOf(const std::string& name) {
    for (LogEventKind k :
         {LogEventKind::Unplugged, LogEventKind::Back, LogEventKind::FirmwareChanged}) {
        if (name == NameOf(k)) {
            return k;
        }
    }
    return std::nullopt;
}

// Takes ownership of db, which the destructor closes.
ReadingsLog::ReadingsLog(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// Writes the batch left by Add and AddEvent, then closes the handle; sqlite3_close_v2 accepts a
// null handle.
ReadingsLog::~ReadingsLog() {
    try {
        Commit();
    } catch (const LogError&) {
        // The batch is lost; the file stays as the last commit left it.
    }
    sqlite3_close_v2(db_);
}

// Always throws. The kind comes from KindOf(rc) and fixes the message; only the Failed kind
// carries `what` and SQLite's own message, taken from the connection when there is one and
// otherwise from the code.
void ReadingsLog::Fail(int rc, const std::string& what) const {
    const char* detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const LogError::Kind kind = KindOf(rc);
    std::string text;
    switch (kind) {
        case LogError::Kind::DiskFull:
            text = "the disk is full: cannot write the log " + path_;
            break;
        case LogError::Kind::ReadOnly:
            text = "cannot write the log " + path_ + " (read-only)";
            break;
        case LogError::Kind::NotALog:
            text = path_ + " is not a Kelt readings log";
            break;
        default:
            text = what + ": " + path_ + ": " + detail;
            break;
    }
    throw LogError(kind, text);
}

void ReadingsLog::Exec(const char* sql) const {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        Fail(rc, "cannot use the log");
    }
}

// Checks the path, opens it and tells a blank file from a Kelt log by its application id, user
// version and schema object count; in write mode a blank file gets the schema. Every failure
// throws LogError.
std::unique_ptr<ReadingsLog> ReadingsLog::Open(const std::string& path, Mode mode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // Read mode never creates a file; a missing one fails before SQLite is asked.
    if (mode == Mode::Read && !exists) {
        throw LogError(LogError::Kind::Failed, "no such log: " + path);
    }
    // A directory or any other non-regular file at the path is refused as not a log.
    if (exists && !fs::is_regular_file(path, ec)) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log");
    }
    // Write mode creates the missing parent folders; errors from create_directories are not
    // reported here.
    if (mode == Mode::Write && !exists) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty()) {
            fs::create_directories(folder, ec);
        }
    }
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // NOMUTEX: this connection is not used from two threads at once.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // The log owns the handle before rc is checked, so when Fail throws, the unique_ptr closes the
    // handle. Nothing is batched yet, so the destructor's Commit does nothing.
    std::unique_ptr<ReadingsLog> log(new ReadingsLog(db, path));
    if (rc != SQLITE_OK) {
        // In write mode a file that cannot be opened is reported as read-only.
        log->Fail(mode == Mode::Write && (rc & 0xFF) == SQLITE_CANTOPEN ? SQLITE_READONLY : rc,
                  "cannot open the log");
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // A read-write open falls back to read-only when the file is not writable; write mode refuses
    // that case.
    if (mode == Mode::Write && sqlite3_db_readonly(db, "main") == 1) {
        log->Fail(SQLITE_READONLY, "cannot open the log");
    }

    std::int64_t application = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
    {
        Statement q(db,
                    "SELECT (SELECT application_id FROM pragma_application_id),"
                    " (SELECT user_version FROM pragma_user_version),"
                    " (SELECT count(*) FROM sqlite_schema)");
        int step = q.Prepared();
        if (step == SQLITE_OK) {
            step = q.Step();
        }
        if (step != SQLITE_ROW) {
            log->Fail(step == SQLITE_OK ? SQLITE_ERROR : step, "cannot read the log");
        }
        application = q.Int(0);
        version = q.Int(1);
        objects = q.Int(2);
    }
    // A file SQLite has just created, or an empty one, reads as 0, 0, 0. Such a file cannot be
    // read as a log, but write mode initialises it.
    const bool blank = application == 0 && version == 0 && objects == 0;
    if (blank && mode == Mode::Read) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log (empty)");
    }
    // Any file with tables or a version but without the log's application id is refused, so
    // another SQLite database is not written into.
    if (!blank && application != kApplicationId) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log");
    }
    // Only a newer version is refused; logs of this version or an older one open.
    if (version > kSchemaVersion) {
        throw LogError(LogError::Kind::Newer, path + " was written by a newer Kelt (log version " +
                                                  std::to_string(version) +
                                                  ", this Kelt reads up to " +
                                                  std::to_string(kSchemaVersion) + ")");
    }
    // Only a writer sets the journal mode; in WAL mode readers on other connections go on reading
    // while a commit runs.
    if (mode == Mode::Write) {
        log->Exec("PRAGMA journal_mode=WAL");
        log->Exec("PRAGMA synchronous=NORMAL");
        // The schema and both ids are written in one transaction. On failure the rollback leaves
        // the file blank, so the next Open in write mode starts over.
        if (blank) {
            const std::string sql = "BEGIN IMMEDIATE;\n" + SchemaSql() +
                                    "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                    ";\nPRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                    ";\nCOMMIT;";
            const int init = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
            if (init != SQLITE_OK) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                log->Fail(init, "cannot create the log");
            }
        }
    }
    return log;
}

// Caps the file at `pages` database pages. A write beyond the cap fails with SQLITE_FULL, which
// Fail reports as DiskFull.
void ReadingsLog::LimitPages(std::int64_t pages) {
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    Exec(sql.c_str());
}

// Finds the node by unique_id. A new node is inserted and its new id returned. A known node keeps
// its id, and all its identity columns are overwritten with `id`; a changed firmware or build
// queues a FirmwareChanged event "old -> new", written at the next Commit.
std::int64_t ReadingsLog::Register(const LogNodeIdentity& id, TimePoint time) {
    Statement find(db_, "SELECT id, firmware, build FROM nodes WHERE unique_id=?1");
    find.Bind(1, id.unique_id);
    int rc = find.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    const auto bind = [&id](Statement& s) {
        s.Bind(1, id.unique_id).Bind(2, id.model).Bind(3, std::int64_t{id.plate});
        s.Bind(4, id.serial).Bind(5, id.label).Bind(6, id.firmware);
        s.Bind(7, std::int64_t{id.build}).Bind(8, id.link).Bind(9, id.address);
    };
    if (rc == SQLITE_DONE) {
        Statement add(db_,
                      "INSERT INTO nodes(unique_id, model, plate, serial, label, firmware,"
                      " build, link, address) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        bind(add);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            Fail(rc, "cannot write the log");
        }
        // id is an INTEGER PRIMARY KEY, so the new rowid is the node's id.
        return sqlite3_last_insert_rowid(db_);
    }
    // The stored firmware and build are read before the update overwrites them.
    const std::int64_t node = find.Int(0);
    const std::string firmware = find.Text(1);
    const auto build = static_cast<std::int32_t>(find.Int(2));
    Statement update(db_,
                     "UPDATE nodes SET unique_id=?1, model=?2, plate=?3, serial=?4, label=?5,"
                     " firmware=?6, build=?7, link=?8, address=?9 WHERE id=?10");
    bind(update);
    update.Bind(10, node);
    rc = update.Step();
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot write the log");
    }
    if (firmware != id.firmware || build != id.build) {
        AddEvent(node, time, LogEventKind::FirmwareChanged,
                 FirmwareText(firmware, build) + " -> " + FirmwareText(id.firmware, id.build));
    }
    return node;
}

// Only buffers the sample; nothing reaches the file before Commit, Prune or the destructor.
void ReadingsLog::Add(std::int64_t node, const ReadingsSample& sample) {
    pending_.push_back({node, sample});
}

void ReadingsLog::AddEvent(std::int64_t node, TimePoint time, LogEventKind kind,
                           const std::string& detail) {
    events_.push_back({node, time, kind, detail});
}

// Writes all buffered samples and events in one IMMEDIATE transaction, which takes the write lock
// at the start.
void ReadingsLog::Commit() {
    if (pending_.empty() && events_.empty()) {
        return;
    }
    // The batch leaves the buffers before anything is written, so a failure drops it. The failed
    // rows are not retried, and later rows start a new batch.
    auto rows = std::move(pending_);
    auto events = std::move(events_);
    // A moved-from vector is only valid, so clear() makes both buffers empty for certain.
    pending_.clear();
    events_.clear();
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        Fail(rc, "cannot write the log");
    }
    // Rolls back and throws. Every failure after BEGIN goes through here, so no transaction is
    // left open.
    const auto abandon = [this](int code) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(code, "cannot write the log");
    };
    {
        // Parameters 1 and 2 are node and t, and channel i is parameter i + 3. OR REPLACE lets a
        // second sample for the same node and millisecond replace the first, since (node, t) is
        // the key.
        std::string sql = "INSERT OR REPLACE INTO samples VALUES(?1, ?2";
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            sql += ", ?" + std::to_string(i + 3);
        }
        sql += ")";
        Statement insert(db_, sql);
        if (insert.Prepared() != SQLITE_OK) {
            abandon(insert.Prepared());
        }
        for (const Row& row : rows) {
            insert.Bind(1, row.node).Bind(2, LogMillisOf(row.sample.time));
            for (std::size_t i = 0; i < kChannelCount; ++i) {
                const auto value = Encode(row.sample.values[i]);
                const int at = static_cast<int>(i) + 3;
                // A value that Encode rejects is stored as NULL, a gap.
                value ? insert.Bind(at, *value) : insert.BindNull(at);
            }
            rc = insert.Step();
            if (rc != SQLITE_DONE) {
                abandon(rc);
            }
            insert.Reset();
        }
        Statement event(db_, "INSERT INTO events(node, t, kind, detail) VALUES(?1,?2,?3,?4)");
        for (const LogEvent& e : events) {
            event.Bind(1, e.node).Bind(2, LogMillisOf(e.time));
            event.Bind(3, std::string(NameOf(e.kind))).Bind(4, e.detail);
            rc = event.Step();
            if (rc != SQLITE_DONE) {
                abandon(rc);
            }
            event.Reset();
        }
    }
    // A failed COMMIT also goes through abandon's rollback.
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        abandon(rc);
    }
}

// Deletes samples and events older than `before` and returns only the number of sample rows
// removed. The pending batch is committed first, so it is pruned too.
std::int64_t ReadingsLog::Prune(TimePoint before) {
    Commit();
    const std::int64_t limit = LogMillisOf(before);
    Exec("BEGIN IMMEDIATE");
    std::int64_t removed = 0;
    int rc = SQLITE_DONE;
    {
        // Node by node, so that each delete is a range of the primary key.
        Statement nodes(db_, "SELECT id FROM nodes");
        Statement del(db_, "DELETE FROM samples WHERE node=?1 AND t<?2");
        while ((rc = nodes.Step()) == SQLITE_ROW) {
            del.Bind(1, nodes.Int(0)).Bind(2, limit);
            rc = del.Step();
            if (rc != SQLITE_DONE) {
                break;
            }
            // sqlite3_changes counts only the rows of the last DELETE.
            removed += sqlite3_changes(db_);
            del.Reset();
        }
        // Events are deleted only after every node's delete has succeeded; any failure rolls back
        // the whole prune.
        if (rc == SQLITE_DONE) {
            Statement events(db_, "DELETE FROM events WHERE t<?1");
            events.Bind(1, limit);
            rc = events.Step();
        }
    }
    if (rc != SQLITE_DONE) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(rc, "cannot write the log");
    }
    Exec("COMMIT");
    return removed;
}

// Every node with its sample count and its first and last times, found by aggregating all samples.
// A node without samples reads count 0, since a NULL column reads as 0, and its first and last
// stay unset.
std::vector<LogNode> ReadingsLog::Nodes() const {
    Statement q(db_,
                "SELECT n.id, n.unique_id, n.model, n.plate, n.serial, n.label, n.firmware,"
                " n.build, n.link, n.address, s.count, s.first, s.last FROM nodes n LEFT JOIN"
                " (SELECT node, count(*) AS count, min(t) AS first, max(t) AS last FROM samples"
                " GROUP BY node) s ON s.node = n.id ORDER BY n.id");
    std::vector<LogNode> nodes;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        LogNode n;
        n.id = q.Int(0);
        n.identity = {q.Text(1), q.Text(2), static_cast<std::int32_t>(q.Int(3)), q.Text(4),
                      q.Text(5), q.Text(6), static_cast<std::int32_t>(q.Int(7)), q.Text(8),
                      q.Text(9)};
        n.samples = q.Int(10);
        if (!q.IsNull(11)) {
            n.first = LogTimeOf(q.Int(11));
            n.last = LogTimeOf(q.Int(12));
        }
        nodes.push_back(std::move(n));
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    return nodes;
}

// The same list without counts. Each node's span comes from Span's two index look-ups instead of a
// scan of every sample.
std::vector<LogNode> ReadingsLog::NodeSpans() const {
    Statement q(db_,
                "SELECT id, unique_id, model, plate, serial, label, firmware, build, link, address"
                " FROM nodes ORDER BY id");
    std::vector<LogNode> nodes;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        LogNode n;
        n.id = q.Int(0);
        n.identity = {q.Text(1), q.Text(2), static_cast<std::int32_t>(q.Int(3)), q.Text(4),
                      q.Text(5), q.Text(6), static_cast<std::int32_t>(q.Int(7)), q.Text(8),
                      q.Text(9)};
        nodes.push_back(std::move(n));
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    for (LogNode& n : nodes) {
        if (const auto span = Span(n.id)) {
            n.first = span->first;
            n.last = span->second;
        }
    }
    return nodes;
}

// Returns nullopt when the node has no samples: min() is then NULL, and max() is not asked.
std::optional<std::pair<TimePoint, TimePoint>> ReadingsLog::Span(std::int64_t node) const {
    // Two queries: SQLite answers a lone min() or max() from the index with one look-up.
    std::int64_t ends[2] = {0, 0};
    const char* sql[2] = {"SELECT min(t) FROM samples WHERE node=?1",
                          "SELECT max(t) FROM samples WHERE node=?1"};
    for (int i = 0; i < 2; ++i) {
        Statement q(db_, sql[i]);
        q.Bind(1, node);
        const int rc = q.Step();
        if (rc != SQLITE_ROW) {
            Fail(rc == SQLITE_DONE ? SQLITE_ERROR : rc, "cannot read the log");
        }
        if (q.IsNull(0)) {
            return std::nullopt;
        }
        ends[i] = q.Int(0);
    }
    return std::make_pair(LogTimeOf(ends[0]), LogTimeOf(ends[1]));
}

// Looks the key up as a serial first, then as a label. Exactly one match gives its id; two or more
// give nullopt at once, without trying labels, and LIMIT 2 is enough to tell one from many.
// Example: a key that matches no serial but one node's label gives that node.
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

// Returns one node's events, or every node's when `node` is nullopt; events with the same time
// keep their insertion order through id.
std::vector<LogEvent> ReadingsLog::Events(std::optional<std::int64_t> node) const {
    Statement q(db_, node ? "SELECT node, t, kind, detail FROM events WHERE node=?1 ORDER BY t, id"
                          : "SELECT node, t, kind, detail FROM events ORDER BY t, id");
    if (node) {
        q.Bind(1, *node);
    }
    std::vector<LogEvent> events;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        const auto kind = EventKindOf(q.Text(2));
        if (kind) {
            events.push_back({q.Int(0), LogTimeOf(q.Int(1)), *kind, q.Text(3)});
        }
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    return events;
}

// Returns the samples with CeilMillis(from) <= t < CeilMillis(to), in time order. Column 0 is t,
// so channel i is column i + 1, and NULL comes back as kGap.
std::vector<ReadingsSample> ReadingsLog::Samples(std::int64_t node, TimePoint from,
                                                 TimePoint to) const {
    std::string sql = "SELECT t";
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        sql += ", " + ColumnName(i);
    }
    sql += " FROM samples WHERE node=?1 AND t>=?2 AND t<?3 ORDER BY t";
    Statement q(db_, sql);
    q.Bind(1, node).Bind(2, CeilMillis(from)).Bind(3, CeilMillis(to));
    std::vector<ReadingsSample> samples;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        ReadingsSample s;
        s.time = LogTimeOf(q.Int(0));
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            const int at = static_cast<int>(i) + 1;
            s.values[i] = q.IsNull(at) ? ReadingsSample::kGap : Decode(q.Int(at));
        }
        samples.push_back(s);
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    return samples;
}

// Reduces each drawn channel over [from, to) to a minimum and a maximum point per column, as runs
// of points a chart joins. One grouped query does this instead of reading every sample.
std::vector<std::vector<ChartRun>> ReadingsLog::ReduceMinMax(std::int64_t node,
                                                             const std::vector<Channel>& channels,
                                                             TimePoint from, TimePoint to,
                                                             int columns) const {
    // The fallback reads all samples into a recorder and uses the in-memory reduction; the
    // recorder's capacity is at least 1 for an empty range.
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
    // No columns, or an empty range, skip the query.
    if (columns <= 0 || to_ms <= from_ms) {
        return from_raw();
    }
    const std::int64_t span = to_ms - from_ms;
    // Each column's minimum and maximum with the time it was first taken, in one aggregate:
    // value * k + offset in the column orders by value, then by time (k > any offset).
    const std::int64_t k = span / columns + 2;
    std::string sql = "SELECT col, count(*), min(t), max(t)";
    for (Channel c : channels) {
        const std::string v = ColumnName(static_cast<std::size_t>(c));
        // Each channel has six results: the count of non-NULL values; the lowest value with its
        // earliest offset; the highest value with its earliest offset, stored as k - 1 - off so an
        // earlier time ranks higher; the first and last times of NULLs; and the first time of a
        // value.
        sql +=
            ", count(" + v + "), min(" + v + " * ?5 + off), max(" + v + " * ?5 + (?5 - 1 - off))";
        sql += ", min(CASE WHEN " + v + " IS NULL THEN t END)";
        sql += ", max(CASE WHEN " + v + " IS NULL THEN t END)";
        sql += ", min(CASE WHEN " + v + " IS NOT NULL THEN t END)";
    }
    // The inner scan takes only the drawn columns of the node's range of the primary key.
    std::string drawn = "t";
    for (Channel c : channels) {
        drawn += ", " + ColumnName(static_cast<std::size_t>(c));
    }
    // col = (t - from) x columns / span picks the column. off is t's distance from the column's
    // start, from + col x span / columns, the same start the loop computes. Example: from 0, span
    // 1000 and 4 columns put t = 600 in column 2, which starts at 500, at offset 100.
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
    std::vector<std::vector<ChartRun>> runs(n);
    std::vector<bool> broken(n, false);
    // Appends a point, starting a new run when the channel has none yet or its run was broken.
    const auto add = [&](std::size_t ch, std::int64_t t, std::int64_t stored) {
        if (runs[ch].empty() || broken[ch]) {
            runs[ch].emplace_back();
            broken[ch] = false;
        }
        runs[ch].back().push_back({static_cast<double>(t), static_cast<double>(Decode(stored))});
    };
    // When consecutive columns' samples lie more than kMaxJoinedStep apart, every channel's run
    // breaks.
    const std::int64_t pause = std::chrono::milliseconds(kMaxJoinedStep).count();
    std::int64_t total = 0;
    std::optional<std::int64_t> previous_last;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        const std::int64_t col = q.Int(0);
        const std::int64_t start = from_ms + col * span / columns;
        total += q.Int(1);
        const std::int64_t first_t = q.Int(2);
        if (previous_last && first_t - *previous_last > pause) {
            std::fill(broken.begin(), broken.end(), true);
        }
        previous_last = q.Int(3);
        for (std::size_t ch = 0; ch < n; ++ch) {
            // Channel ch's six results follow the four shared ones.
            const int at = 4 + static_cast<int>(ch) * 6;
            const bool any = q.Int(at) > 0;
            const bool nulls = !q.IsNull(at + 3);
            const std::int64_t first_value_t = any ? q.Int(at + 5) : 0;
            // NULLs before the channel's first value, or a column of only NULLs, break the run
            // before this column's points.
            if (nulls && (!any || q.Int(at + 3) < first_value_t)) {
                broken[ch] = true;
            }
            if (any) {
                const std::int64_t lo = q.Int(at + 1);
                // FloorDiv recovers the value, and the remainder is the offset. Example with k =
                // 252: a value -3 at offset 5 encodes as -756 + 5 = -751. Floor division gives -3
                // with remainder 5, where truncation would give -2.
                const std::int64_t lo_value = FloorDiv(lo, k);
                const std::int64_t lo_t = start + (lo - lo_value * k);
                const std::int64_t hi = q.Int(at + 2);
                const std::int64_t hi_value = FloorDiv(hi, k);
                // The maximum's remainder is k - 1 - off, so off = k - 1 - remainder.
                const std::int64_t hi_t = start + (k - 1 - (hi - hi_value * k));
                // Points go in time order, and a minimum and maximum at the same time give one
                // point.
                if (lo_t <= hi_t) {
                    add(ch, lo_t, lo_value);
                    if (hi_t != lo_t) {
                        add(ch, hi_t, hi_value);
                    }
                } else {
                    add(ch, hi_t, hi_value);
                    add(ch, lo_t, lo_value);
                }
            }
            // A NULL after the first value breaks the run after this column's points.
            if (any && nulls && q.Int(at + 4) > first_value_t) {
                broken[ch] = true;
            }
        }
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    // When the range holds no more than two samples per column, the query's runs are dropped and
    // the in-memory reduction over every sample is used.
    if (total <= 2 * static_cast<std::int64_t>(columns)) {
        return from_raw();
    }
    return runs;
}

}  // namespace kelt
