// ReadingsLog: opening a log file and its checks, the failures it reports, the event names.
#include "readings/ReadingsLog.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "readings/ReadingsLogInternal.h"

namespace kelt {

using namespace log_detail;

namespace {

// Only the primary code in the low byte counts, so every extended code falls into its base kind.
// Not being able to open the file, or lacking permission, is reported as read-only.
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

// The URI that opens `path` as a file that does not change: no locks, no -wal or -shm file.
std::string ImmutableUri(const std::string& path) {
    std::string uri = "file:";
    for (const char c : path) {
        // These three characters would otherwise start an escape, a query or a fragment of the
        // URI. For example, '#' is written as "%23".
        if (c == '%' || c == '?' || c == '#') {
            constexpr const char* kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    // immutable=1 makes SQLite read the file without locks and without creating -wal or -shm
    // files.
    return uri + "?immutable=1";
}

}  // namespace

std::int64_t LogMillisOf(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint LogTimeOf(std::int64_t millis) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(millis)));
}

const char* NameOf(LogEventKind kind) {
    switch (kind) {
        case LogEventKind::Unplugged:
            return "unplugged";
        case LogEventKind::Back:
            return "back";
        case LogEventKind::FirmwareChanged:
            return "firmware changed";
        case LogEventKind::UploadStarted:
            return "upload started";
        case LogEventKind::UploadComplete:
            return "upload complete";
        case LogEventKind::UploadUnchanged:
            return "upload unchanged";
        case LogEventKind::UploadFailed:
            return "upload failed";
        case LogEventKind::AlertFiring:
            return "alert firing";
        case LogEventKind::AlertResolved:
            return "alert resolved";
    }
    // This is reached only for a value outside the enumerators.
    return "?";
}

std::optional<LogEventKind> EventKindOf(const std::string& name) {
    // The loop relies on the kinds being numbered from 0 with no holes and with AlertResolved as
    // the last one. A kind added after it would never be found.
    for (int k = 0; k <= static_cast<int>(LogEventKind::AlertResolved); ++k) {
        if (name == NameOf(static_cast<LogEventKind>(k))) {
            return static_cast<LogEventKind>(k);
        }
    }
    return std::nullopt;
}

ReadingsLog::ReadingsLog(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

// A destructor must not throw, so a failed final Commit is swallowed here.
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
    // The connection's message is used when there is a connection. Otherwise the generic text of
    // the code is used.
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
    // Every path through this method throws. Nothing returns to the caller.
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
    // The error_code overloads turn a failing filesystem query into false instead of an exception.
    const bool exists = fs::exists(path, ec);
    // A writer at work keeps its -wal and -shm files beside the log.
    const bool in_use = fs::exists(path + "-wal", ec) || fs::exists(path + "-shm", ec);
    // A file opens as immutable only when ReadOnce was asked for and no writer's -wal or -shm file
    // is present. In every other respect, ReadOnce then behaves as Read.
    const bool unchanging = mode == Mode::ReadOnce && !in_use;
    if (mode == Mode::ReadOnce) {
        mode = Mode::Read;
    }
    if (mode == Mode::Read && !exists) {
        throw LogError(LogError::Kind::Failed, "no such log: " + path);
    }
    if (exists && !fs::is_regular_file(path, ec)) {
        throw LogError(LogError::Kind::NotALog, path + " is not a Kelt readings log");
    }
    if (mode == Mode::Write && !exists) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty()) {
            // A failure to create the folder is not checked here. It shows up as the open failure
            // below.
            fs::create_directories(folder, ec);
        }
    }
    sqlite3* db = nullptr;
    const int flags =
        mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int rc = unchanging
                       ? sqlite3_open_v2(ImmutableUri(path).c_str(), &db,
                                         flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                       : sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // The log is built before the result code is checked. That way Fail can use its connection and
    // path, and the destructor closes the handle on every path.
    std::unique_ptr<ReadingsLog> log(new ReadingsLog(db, path));
    if (rc != SQLITE_OK) {
        // In Write mode, a file that cannot be opened is reported as read-only rather than as a
        // generic failure.
        log->Fail(mode == Mode::Write && (rc & 0xFF) == SQLITE_CANTOPEN ? SQLITE_READONLY : rc,
                  "cannot open the log");
    }
    sqlite3_busy_timeout(db, 5000);
    // Opening read-write can quietly give a read-only connection when the file cannot be written.
    // This check turns that case into ReadOnly.
    if (mode == Mode::Write && sqlite3_db_readonly(db, "main") == 1) {
        log->Fail(SQLITE_READONLY, "cannot open the log");
    }

    std::int64_t application = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
    // This reads the application id, the user version and the count of schema objects in one
    // query. A file that is not SQLite fails while preparing or stepping, and KindOf maps that to
    // NotALog.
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
        const std::string uri = ImmutableUri(path);
        // The old connection is closed and cleared before reopening. The retry then replaces it on
        // the same log object, so Fail and the destructor see the new handle.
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
        // A step that returns OK without a row is reported with SQLITE_ERROR, so Fail always gets
        // an error code.
        log->Fail(step == SQLITE_OK ? SQLITE_ERROR : step, "cannot read the log");
    }
    // The reopen may have replaced the handle, so the schema setup below must use the current one.
    db = log->db_;
    // A new file, with no id, no version and no tables, counts as blank. Writing gives it the
    // schema, but reading rejects it.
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
    // A blank file gets its summaries when it is created, and a version 1 file opened for writing
    // gains them through Migrate. Only a version 1 file opened for reading stays without
    // summaries.
    log->summarized_ = blank || version >= 2;
    if (mode == Mode::Write) {
        // WAL journaling lets readers keep reading while this writer commits.
        log->Exec("PRAGMA journal_mode=WAL");
        log->Exec("PRAGMA synchronous=NORMAL");
        if (blank) {
            // The schema, the application id and the version go in one immediate transaction. A
            // failure therefore leaves the file blank, and the next open for writing starts over.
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

}  // namespace kelt
