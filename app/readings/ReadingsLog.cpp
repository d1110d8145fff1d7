// ReadingsLog: the log file's schema, its checks, the batched writer and the range queries.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>
#include <utility>

namespace kelt {
namespace {

using TimePoint = ReadingsSample::Clock::time_point;

// Values are kept as whole thousandths: SQLite stores small integers in one to four bytes where
// a REAL takes eight, and min/max stay exact.
constexpr double kScale = 1000.0;
constexpr double kLargest = 1e9;  // larger values are faults, stored as gaps

std::string ColumnName(std::size_t i) {
    return std::string(InfoOf(static_cast<Channel>(i)).name);
}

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
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    [[nodiscard]] bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    [[nodiscard]] std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
    [[nodiscard]] std::string Text(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::optional<std::int64_t> Encode(float value) {
    if (!std::isfinite(value) || std::fabs(value) >= kLargest) {
        return std::nullopt;
    }
    return std::llround(static_cast<double>(value) * kScale);
}

float Decode(std::int64_t stored) {
    return static_cast<float>(static_cast<double>(stored) / kScale);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

std::int64_t BucketOf(std::int64_t t, std::int64_t width) {
    return FloorDiv(t, width) * width;
}

using Stored = std::array<std::optional<std::int64_t>, kChannelCount>;

// The sample columns of a row from column `at` on.
template <typename Row>
Stored StoredOf(const Row& q, int at) {
    Stored v;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const int c = at + static_cast<int>(i);
        if (!q.IsNull(c)) {
            v[i] = q.Int(c);
        }
    }
    return v;
}

std::string SampleColumns() {
    std::string sql;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        sql += ", " + ColumnName(i);
    }
    return sql;
}

std::string FirmwareText(const std::string& firmware, std::int32_t build) {
    return firmware + " (build " + std::to_string(build) + ")";
}

}  // namespace

std::int64_t LogMillisOf(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint LogTimeOf(std::int64_t millis) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(millis)));
}

// The first whole millisecond at or after `time`: a range [from, to) of times holds exactly
// the stored milliseconds in [Ceil(from), Ceil(to)).
static std::int64_t CeilMillis(TimePoint time) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(time.time_since_epoch());
    return ms.count();
}

const char* NameOf(LogEventKind kind) {
    switch (kind) {
        case LogEventKind::Unplugged:
            return "unplugged";
        case LogEventKind::Back:
            return "back";
        case LogEventKind::FirmwareChanged:
            return "firmware changed";
    }
    return "?";
}

static std::optional<LogEventKind> EventKindOf(const std::string& name) {
    for (LogEventKind k :
         {LogEventKind::Unplugged, LogEventKind::Back, LogEventKind::FirmwareChanged}) {
        if (name == NameOf(k)) {
            return k;
        }
    }
    return std::nullopt;
}

ReadingsLog::ReadingsLog(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

ReadingsLog::~ReadingsLog() {
    try {
        Commit();
    } catch (const LogError&) {
        // The batch is lost; the file stays as the last commit left it.
    }
    sqlite3_finalize(put_bucket_);
    sqlite3_close_v2(db_);
}

void ReadingsLog::Fail(int rc, const std::string& what) const {
    const char* detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    LogError::Kind kind = KindOf(rc);
    // A disk that fills while SQLite grows its shared-memory or journal file shows as an I/O
    // error; the system's error number tells.
    if (db_ != nullptr && ((rc & 0xFF) == SQLITE_IOERR || (rc & 0xFF) == SQLITE_CANTOPEN)) {
        const int err = sqlite3_system_errno(db_);
        if (err == ENOSPC || err == EDQUOT) {
            kind = LogError::Kind::DiskFull;
        }
    }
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

std::unique_ptr<ReadingsLog> ReadingsLog::Open(const std::string& path, Mode mode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (mode == Mode::Read && !exists) {
        throw LogError(LogError::Kind::Failed, "no such log: " + path);
    }
    if (exists && !fs::is_regular_file(path, ec)) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log");
    }
    if (mode == Mode::Write && !exists) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty()) {
            fs::create_directories(folder, ec);
        }
    }
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<ReadingsLog> log(new ReadingsLog(db, path));
    if (rc != SQLITE_OK) {
        log->Fail(mode == Mode::Write && (rc & 0xFF) == SQLITE_CANTOPEN ? SQLITE_READONLY : rc,
                  "cannot open the log");
    }
    sqlite3_busy_timeout(db, 5000);
    if (mode == Mode::Write && sqlite3_db_readonly(db, "main") == 1) {
        log->Fail(SQLITE_READONLY, "cannot open the log");
    }

    std::int64_t application = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
    const auto read_marks = [&] {
        Statement q(log->db_,
                    "SELECT (SELECT application_id FROM pragma_application_id),"
                    " (SELECT user_version FROM pragma_user_version),"
                    " (SELECT count(*) FROM sqlite_schema)");
        int step = q.Prepared();
        if (step == SQLITE_OK) {
            step = q.Step();
        }
        if (step == SQLITE_ROW) {
            application = q.Int(0);
            version = q.Int(1);
            objects = q.Int(2);
        }
        return step;
    };
    int step = read_marks();
    // A log on a read-only medium with no writer at work (whose shared-memory file would be
    // there) is read as a file that does not change.
    if (mode == Mode::Read &&
        ((step & 0xFF) == SQLITE_CANTOPEN || (step & 0xFF) == SQLITE_READONLY)) {
        std::string uri = "file:";
        for (const char c : path) {
            if (c == '%' || c == '?' || c == '#') {
                constexpr const char* kHex = "0123456789ABCDEF";
                uri += '%';
                uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                uri += kHex[static_cast<unsigned char>(c) & 0xF];
            } else {
                uri += c;
            }
        }
        uri += "?immutable=1";
        sqlite3_close_v2(log->db_);
        log->db_ = nullptr;
        const int reopened =
            sqlite3_open_v2(uri.c_str(), &log->db_,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        if (reopened != SQLITE_OK) {
            log->Fail(reopened, "cannot open the log");
        }
        step = read_marks();
    }
    if (step != SQLITE_ROW) {
        log->Fail(step == SQLITE_OK ? SQLITE_ERROR : step, "cannot read the log");
    }
    db = log->db_;
    const bool blank = application == 0 && version == 0 && objects == 0;
    if (blank && mode == Mode::Read) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log (empty)");
    }
    if (!blank && application != kApplicationId) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log");
    }
    if (version > kSchemaVersion) {
        throw LogError(LogError::Kind::Newer, path + " was written by a newer Kelt (log version " +
                                                  std::to_string(version) +
                                                  ", this Kelt reads up to " +
                                                  std::to_string(kSchemaVersion) + ")");
    }
    log->summarized_ = blank || version >= 2;
    if (mode == Mode::Write) {
        log->Exec("PRAGMA journal_mode=WAL");
        log->Exec("PRAGMA synchronous=NORMAL");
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
        } else if (version < 2) {
            log->Migrate();
        }
    }
    return log;
}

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

ReadingsLog::Bucket ReadingsLog::FoldSamples(std::int64_t node, std::int64_t width,
                                             std::int64_t start) const {
    Statement q(db_, "SELECT t" + SampleColumns() +
                         " FROM samples WHERE node=?1 AND t>=?2 AND t<?3 ORDER BY t");
    q.Bind(1, node).Bind(2, start).Bind(3, start + width);
    Bucket bucket;
    bucket.start = start;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        bucket.See(q.Int(0), StoredOf(q, 1));
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    return bucket;
}

int ReadingsLog::WriteBucket(std::int64_t node, std::int64_t width, const Bucket& bucket) {
    if (bucket.n == 0) {
        Statement drop(db_, "DELETE FROM summaries WHERE node=?1 AND width=?2 AND t=?3");
        drop.Bind(1, node).Bind(2, width).Bind(3, bucket.start);
        return drop.Step();
    }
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
        const std::int64_t lo_at = e.any ? e.lo_t - bucket.start : 0;
        const std::int64_t hi_at = e.any ? e.hi_t - bucket.start : 0;
        sqlite3_bind_int64(put, at + 2, lo_at * 2 + (e.gap_before ? 1 : 0));
        sqlite3_bind_int64(put, at + 3, hi_at * 2 + (e.gap_after ? 1 : 0));
    }
    const int rc = sqlite3_step(put);
    sqlite3_reset(put);
    return rc;
}

void ReadingsLog::LimitPages(std::int64_t pages) {
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    Exec(sql.c_str());
}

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
        return sqlite3_last_insert_rowid(db_);
    }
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

void ReadingsLog::Add(std::int64_t node, const ReadingsSample& sample) {
    pending_.push_back({node, sample});
}

void ReadingsLog::AddEvent(std::int64_t node, TimePoint time, LogEventKind kind,
                           const std::string& detail) {
    events_.push_back({node, time, kind, detail});
}

void ReadingsLog::Commit() {
    if (pending_.empty() && events_.empty()) {
        return;
    }
    auto rows = std::move(pending_);
    auto events = std::move(events_);
    pending_.clear();
    events_.clear();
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
                v[i] ? insert.Bind(at, *v[i]) : insert.BindNull(at);
            }
            check(insert.Step(), SQLITE_DONE);
            insert.Reset();

            Newest& newest = newest_[row.node];
            for (std::size_t l = 0; l < kSummaryWidths.size(); ++l) {
                const std::int64_t start = BucketOf(t, kSummaryWidths[l]);
                if (newest.t && t <= *newest.t) {
                    refold.emplace_back(row.node, l, start);
                    continue;
                }
                Bucket& bucket = newest.buckets[l];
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

        Statement event(db_, "INSERT INTO events(node, t, kind, detail) VALUES(?1,?2,?3,?4)");
        for (const LogEvent& e : events) {
            event.Bind(1, e.node).Bind(2, LogMillisOf(e.time));
            event.Bind(3, std::string(NameOf(e.kind))).Bind(4, e.detail);
            check(event.Step(), SQLITE_DONE);
            event.Reset();
        }
    } catch (const LogError&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        newest_.clear();
        throw;
    }
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        newest_.clear();
        Fail(rc, "cannot write the log");
    }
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

std::vector<std::vector<ChartRun>> ReadingsLog::ReduceMinMax(std::int64_t node,
                                                             const std::vector<Channel>& channels,
                                                             TimePoint from, TimePoint to,
                                                             int columns) const {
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
    if (columns <= 0 || to_ms <= from_ms) {
        return from_raw();
    }
    if (summarized_) {
        if (auto runs = ReduceFromSummaries(node, channels, from_ms, to_ms, columns)) {
            return std::move(*runs);
        }
    }
    const std::int64_t span = to_ms - from_ms;
    // Each column's minimum and maximum with the time it was first taken, in one aggregate:
    // value * k + offset in the column orders by value, then by time (k > any offset).
    const std::int64_t k = span / columns + 2;
    std::string sql = "SELECT col, count(*), min(t), max(t)";
    for (Channel c : channels) {
        const std::string v = ColumnName(static_cast<std::size_t>(c));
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
    const auto add = [&](std::size_t ch, std::int64_t t, std::int64_t stored) {
        if (runs[ch].empty() || broken[ch]) {
            runs[ch].emplace_back();
            broken[ch] = false;
        }
        runs[ch].back().push_back({static_cast<double>(t), static_cast<double>(Decode(stored))});
    };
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
            const int at = 4 + static_cast<int>(ch) * 6;
            const bool any = q.Int(at) > 0;
            const bool nulls = !q.IsNull(at + 3);
            const std::int64_t first_value_t = any ? q.Int(at + 5) : 0;
            if (nulls && (!any || q.Int(at + 3) < first_value_t)) {
                broken[ch] = true;
            }
            if (any) {
                const std::int64_t lo = q.Int(at + 1);
                const std::int64_t lo_value = FloorDiv(lo, k);
                const std::int64_t lo_t = start + (lo - lo_value * k);
                const std::int64_t hi = q.Int(at + 2);
                const std::int64_t hi_value = FloorDiv(hi, k);
                const std::int64_t hi_t = start + (k - 1 - (hi - hi_value * k));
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
            if (any && nulls && q.Int(at + 4) > first_value_t) {
                broken[ch] = true;
            }
        }
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    if (total <= 2 * static_cast<std::int64_t>(columns)) {
        return from_raw();
    }
    return runs;
}

std::optional<std::vector<std::vector<ChartRun>>> ReadingsLog::ReduceFromSummaries(
    std::int64_t node, const std::vector<Channel>& channels, std::int64_t from_ms,
    std::int64_t to_ms, int columns) const {
    const std::int64_t span = to_ms - from_ms;
    std::int64_t width = 0;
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
    const std::int64_t inner_to = BucketOf(to_ms, width);
    if (inner_from >= inner_to) {
        return std::nullopt;
    }

    const std::size_t n = channels.size();
    std::vector<std::vector<ChartRun>> runs(n);
    std::vector<bool> broken(n, false);
    const auto add = [&](std::size_t ch, std::int64_t t, std::int64_t stored) {
        if (runs[ch].empty() || broken[ch]) {
            runs[ch].emplace_back();
            broken[ch] = false;
        }
        runs[ch].back().push_back({static_cast<double>(t), static_cast<double>(Decode(stored))});
    };
    // Column c covers [from + span * c / columns, from + span * (c + 1) / columns).
    const auto start_of = [&](std::int64_t c) { return from_ms + span * c / columns; };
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
    std::int64_t current = -1;
    std::int64_t next_start = from_ms;
    std::int64_t previous_last = 0;
    std::vector<Bucket::Extremes> column(n);
    std::vector<Bucket::Extremes> item(n);
    const auto flush = [&] {
        if (current < 0) {
            return;
        }
        for (std::size_t ch = 0; ch < n; ++ch) {
            const Bucket::Extremes& e = column[ch];
            if (e.gap_before) {
                broken[ch] = true;
            }
            if (e.any) {
                if (e.lo_t <= e.hi_t) {
                    add(ch, e.lo_t, e.lo);
                    if (e.hi_t != e.lo_t) {
                        add(ch, e.hi_t, e.hi);
                    }
                } else {
                    add(ch, e.hi_t, e.hi);
                    add(ch, e.lo_t, e.lo);
                }
            }
            if (e.gap_after) {
                broken[ch] = true;
            }
        }
    };
    // One sample or one bucket, in time order: starts a column when it starts past the current
    // one, and merges into it.
    const auto take = [&](std::int64_t at, std::int64_t count, std::int64_t first,
                          std::int64_t last) {
        total += count;
        if (current < 0 || at >= next_start) {
            flush();
            if (current >= 0 && first - previous_last > pause) {
                std::fill(broken.begin(), broken.end(), true);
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

    std::string drawn;
    std::string summarized;
    for (Channel c : channels) {
        const std::string v = ColumnName(static_cast<std::size_t>(c));
        drawn += ", " + v;
        summarized += ", " + v + "_lo, " + v + "_hi, " + v + "_lo_at, " + v + "_hi_at";
    }
    Statement raw(db_,
                  "SELECT t" + drawn + " FROM samples WHERE node=?1 AND t>=?2 AND t<?3 ORDER BY t");
    Statement buckets(db_, "SELECT t, n, first, last" + summarized +
                               " FROM summaries WHERE node=?1 AND width=?2 AND t>=?3 AND t<?4"
                               " ORDER BY t");
    if (raw.Prepared() != SQLITE_OK || buckets.Prepared() != SQLITE_OK) {
        Fail(raw.Prepared() != SQLITE_OK ? raw.Prepared() : buckets.Prepared(),
             "cannot read the log");
    }
    const auto read_raw = [&](std::int64_t a, std::int64_t b) {
        raw.Bind(1, node).Bind(2, a).Bind(3, b);
        int rc;
        while ((rc = raw.Step()) == SQLITE_ROW) {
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
        }
        if (rc != SQLITE_DONE) {
            Fail(rc, "cannot read the log");
        }
        raw.Reset();
    };

    read_raw(from_ms, inner_from);
    buckets.Bind(1, node).Bind(2, width).Bind(3, inner_from).Bind(4, inner_to);
    int rc;
    while ((rc = buckets.Step()) == SQLITE_ROW) {
        const std::int64_t start = buckets.Int(0);
        for (std::size_t ch = 0; ch < n; ++ch) {
            const int at = 4 + 4 * static_cast<int>(ch);
            Bucket::Extremes& s = item[ch];
            const std::int64_t lo_at = buckets.Int(at + 2);
            const std::int64_t hi_at = buckets.Int(at + 3);
            s.any = !buckets.IsNull(at);
            s.lo = s.any ? buckets.Int(at) : 0;
            s.hi = s.any ? buckets.Int(at + 1) : 0;
            s.lo_t = start + lo_at / 2;
            s.hi_t = start + hi_at / 2;
            s.gap_before = (lo_at & 1) != 0;
            s.gap_after = (hi_at & 1) != 0;
        }
        take(start, buckets.Int(1), start + buckets.Int(2), start + buckets.Int(3));
    }
    if (rc != SQLITE_DONE) {
        Fail(rc, "cannot read the log");
    }
    read_raw(inner_to, to_ms);
    flush();
    if (total <= 2 * static_cast<std::int64_t>(columns)) {
        return std::nullopt;  // few enough to draw every sample
    }
    return runs;
}

}  // namespace kelt
