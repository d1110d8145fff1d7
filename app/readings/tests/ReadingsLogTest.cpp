// Tests of the readings log: its checks on open, the batched writer, retention and range queries.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>

#include "readings/ReadingsLog.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = ReadingsSample::Clock::time_point;

// Fixed start of every series, given as a whole count of milliseconds. It is a whole multiple of
// both 60'000 and 240'000, so the one- and four-minute buckets counted below begin exactly at
// kStart and at each whole minute after it.
const TimePoint kStart = LogTimeOf(1'800'000'000'000);

// Gives each test or case its own scratch directory and deletes it with all its contents when the
// object goes out of scope, so every case starts without a log file.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is passed as writable data
        // and the buffer then holds the finished name that path_ takes.
        std::string pattern = (fs::temp_directory_path() / "kelt-log-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] std::string File(const std::string& name) const {
        return (path_ / name).string();
    }

private:
    fs::path path_;
};

// The serial is "SN-" plus the uid, which FindNode is queried with later. Firmware 2.1.0 build 7,
// the label and the address ttyV1 are the fields the identity tests change.
LogNodeIdentity Identity(const std::string& uid, const std::string& label = "truss left") {
    return {uid, "Lamp controller", 0x4C540005, "SN-" + uid, label, "2.1.0", 7, "usb", "ttyV1"};
}

// Each channel gets a distinct value, base plus its index, so a swapped or shifted channel shows
// in exact comparisons. The two flag channels are then pinned to 1 and 0, which keeps PowerOn flat
// at 0 in every drawn series.
ReadingsSample Sample(TimePoint time, float base) {
    ReadingsSample s;
    s.time = time;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        s.values[i] = base + static_cast<float>(i);
    }
    s[Channel::RelayEnabled] = 1;
    s[Channel::PowerOn] = 0;
    return s;
}

// Runs raw SQL on a separate connection to build foreign files or to alter a log behind the
// writer. An ASSERT failure here only returns from this helper, and the calling test goes on.
void Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Reads the first column of the first row as an integer through a read-only connection, so it sees
// only what is committed to the file. A result of -1 means the query gave no row.
std::int64_t Count(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::int64_t n = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// Works like Count but for text; an empty string stands for no row or a NULL value.
std::string Text(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::string text;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return text;
}

// Each case builds a file, opens it in the given mode and expects a LogError of the given kind
// whose message contains the given words. No case may open.
TEST(app_controller_ReadingsLog, OpenRefusesWhatIsNotAUsableLog) {
    struct Case {
        const char* name;
        ReadingsLog::Mode mode;
        std::function<void(const std::string&)> make;
        LogError::Kind kind;
        const char* says;
    };
    // A comma-separated text file, not a database at all.
    const auto text_file = [](const std::string& p) { std::ofstream(p) << "time,value\n1,2\n"; };
    // A valid SQLite database with an unrelated table, so only the log's own checks can reject it.
    const auto other_db = [](const std::string& p) { Sql(p, "CREATE TABLE t(x)"); };
    // A real log written by this code, with its user_version then raised one past kSchemaVersion
    // so it looks like a file from a later schema.
    const auto newer = [](const std::string& p) {
        ReadingsLog::Open(p, ReadingsLog::Mode::Write).reset();
        Sql(p, ("PRAGMA user_version=" + std::to_string(ReadingsLog::kSchemaVersion + 1)).c_str());
    };
    const std::vector<Case> cases{
        {"text.csv", ReadingsLog::Mode::Read, text_file, LogError::Kind::NotALog,
         "is not a Kelt readings log"},
        {"text.csv", ReadingsLog::Mode::Write, text_file, LogError::Kind::NotALog,
         "is not a Kelt readings log"},
        {"other.db", ReadingsLog::Mode::Read, other_db, LogError::Kind::NotALog,
         "is not a Kelt readings log"},
        {"other.db", ReadingsLog::Mode::Write, other_db, LogError::Kind::NotALog,
         "is not a Kelt readings log"},
        {"empty.db", ReadingsLog::Mode::Read, [](const std::string& p) { std::ofstream{p}; },
         LogError::Kind::NotALog, "is not a Kelt readings log"},
        {"newer.db", ReadingsLog::Mode::Read, newer, LogError::Kind::Newer, "newer Kelt"},
        {"newer.db", ReadingsLog::Mode::Write, newer, LogError::Kind::Newer, "newer Kelt"},
        {"missing.db", ReadingsLog::Mode::Read, [](const std::string&) {}, LogError::Kind::Failed,
         "no such log"},
        {"folder", ReadingsLog::Mode::Write, [](const std::string& p) { fs::create_directory(p); },
         LogError::Kind::NotALog, "is not a Kelt readings log"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File(c.name);
        c.make(path);
        // Records the size before the failed open. Every case that leaves a regular file must find
        // it at the same size afterwards, so a refused open may not add tables or write to it.
        const auto size_before = fs::is_regular_file(path) ? fs::file_size(path) : 0;
        try {
            // Reaching the next line means Open returned, which fails the case.
            ReadingsLog::Open(path, c.mode);
            ADD_FAILURE() << c.name << " opened";
        } catch (const LogError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // missing.db and the folder leave no regular file, so the size check covers only the other
        // cases.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(fs::file_size(path), size_before) << c.name << " was changed";
        }
    }
}

TEST(app_controller_ReadingsLog, AFolderThatCannotBeMadeIsReadOnly) {
    try {
        // A directory cannot be created under /proc, so a Write open that must make the parent
        // folder reports ReadOnly rather than Failed or NotALog.
        ReadingsLog::Open("/proc/kelt-no-such/log.db", ReadingsLog::Mode::Write);
        ADD_FAILURE() << "opened";
    } catch (const LogError& e) {
        EXPECT_EQ(e.kind(), LogError::Kind::ReadOnly) << e.what();
    }
}

TEST(app_controller_ReadingsLog, NewLogCarriesItsMarkAndVersion) {
    TempDir dir;
    // Neither sub nor dir exists yet, so this shows that a Write open creates missing parent
    // folders.
    const std::string path = dir.File("sub/dir/log.db");
    ReadingsLog::Open(path, ReadingsLog::Mode::Write).reset();
    // Both marks are read through a separate connection, which shows they are committed to the
    // file and not only set on the writer's connection.
    EXPECT_EQ(Count(path, "PRAGMA application_id"), ReadingsLog::kApplicationId);
    EXPECT_EQ(Count(path, "PRAGMA user_version"), ReadingsLog::kSchemaVersion);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Opening it again keeps it as it is.
    ReadingsLog::Open(path, ReadingsLog::Mode::Write).reset();
    // A Read open must also accept what the Write opens produced.
    ReadingsLog::Open(path, ReadingsLog::Mode::Read).reset();
}

TEST(app_controller_ReadingsLog, SamplesComeBackWithTheirGaps) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    const auto node = log->Register(Identity("01 02"), kStart);
    std::vector<ReadingsSample> written;
    for (int i = 0; i < 5; ++i) {
        // Samples are 500 ms apart, at 0, 500, 1000, 1500 and 2000 ms after kStart.
        ReadingsSample s = Sample(kStart + i * 500ms, 20.5f + static_cast<float>(i));
        // Non-integer and negative values, which must come back exactly equal below.
        s[Channel::LineVoltage] = 230.4f;
        s[Channel::LampCurrent] = -0.125f;
        if (i == 2) {
            s[Channel::CircuitTemp] = ReadingsSample::kGap;
            s[Channel::Fan1] = std::numeric_limits<float>::infinity();  // faulty: a gap
        }
        written.push_back(s);
        log->Add(node, s);
    }
    log->Commit();
    // A 10 s range covers all five samples.
    const auto read = log->Samples(node, kStart, kStart + 10s);
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].time, written[i].time);
        for (std::size_t c = 0; c < kChannelCount; ++c) {
            const float want = written[i].values[c];
            // The non-finite values written at i == 2, the kGap and the infinity, must come back
            // as gaps rather than as themselves.
            if (!std::isfinite(want)) {
                EXPECT_TRUE(ReadingsSample::IsGap(read[i].values[c])) << i << " " << c;
            } else {
                EXPECT_EQ(read[i].values[c], want) << i << " " << c;
            }
        }
    }
    // [from, to) in whole milliseconds.
    EXPECT_EQ(log->Samples(node, kStart + 500ms, kStart + 1500ms).size(), 2u);
    // The line above keeps 500 and 1000 ms from [500, 1500). Here a start 1 ns past kStart must
    // not round down onto the sample at kStart, and the exclusive end drops 1000 ms, so only 500
    // ms remains.
    EXPECT_EQ(log->Samples(node, kStart + 1ns, kStart + 1000ms).size(), 1u);
    // Gaps are stored as SQL NULL. Only the kGap at i == 2 falls in this column, so exactly one
    // row has a NULL.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples WHERE circuit_temperature IS NULL"), 1);
}

TEST(app_controller_ReadingsLog, SpansComeFromTheIndexPerNode) {
    TempDir dir;
    auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
    const auto a = log->Register(Identity("AA"), kStart);
    const auto silent = log->Register(Identity("BB", "truss right"), kStart);
    const auto c = log->Register(Identity("CC", "truss rear"), kStart);
    // Node a gets samples at 0, 1, 2 and 3 s, node c at 10, 12, 14 and 16 s, and BB none at all.
    for (int i = 0; i < 4; ++i) {
        log->Add(a, Sample(kStart + i * 1s, 1));
        log->Add(c, Sample(kStart + 10s + i * 2s, 1));
    }
    log->Commit();
    // A span is the first and last sample time, both inclusive.
    EXPECT_EQ(log->Span(a), std::make_pair(kStart, kStart + 3s));
    EXPECT_EQ(log->Span(silent), std::nullopt);
    EXPECT_EQ(log->Span(c), std::make_pair(kStart + 10s, kStart + 16s));
    // Every registered node is listed, including the one without samples; index 1 is BB, the
    // second one registered.
    const auto nodes = log->NodeSpans();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].identity.label, "truss right");
    EXPECT_FALSE(nodes[1].first.has_value());
    EXPECT_EQ(nodes[2].first, kStart + 10s);
    EXPECT_EQ(nodes[2].last, kStart + 16s);
}

TEST(app_controller_ReadingsLog, IdentityIsKeptApartAndAFirmwareChangeIsAnEvent) {
    TempDir dir;
    auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
    const auto a = log->Register(Identity("AA"), kStart);
    const auto b = log->Register(Identity("BB", "truss right"), kStart);
    EXPECT_NE(a, b);
    // Same uid as a, with a new label and a new address.
    LogNodeIdentity moved = Identity("AA", "front of house");
    moved.address = "ttyV7";
    // The node is found by uid, so the moved identity maps back to a's id.
    EXPECT_EQ(log->Register(moved, kStart + 1s), a);
    EXPECT_EQ(log->Pending(), 0u);  // a new label or port is no event
    LogNodeIdentity updated = moved;
    updated.firmware = "2.2.0";
    updated.build = 9;
    // Going from firmware 2.1.0 build 7 to 2.2.0 build 9 gives one FirmwareChanged event at the
    // time passed to Register. Its detail names both versions with their builds.
    EXPECT_EQ(log->Register(updated, kStart + 2s), a);
    log->Commit();
    const auto events = log->Events(a);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LogEventKind::FirmwareChanged);
    EXPECT_EQ(events[0].time, kStart + 2s);
    EXPECT_EQ(events[0].detail, "2.1.0 (build 7) -> 2.2.0 (build 9)");
    // Nodes reports the latest identity fields. With no samples the count is 0 and first is empty.
    const auto nodes = log->Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].identity.label, "front of house");
    EXPECT_EQ(nodes[0].identity.address, "ttyV7");
    EXPECT_EQ(nodes[0].identity.firmware, "2.2.0");
    EXPECT_EQ(nodes[0].samples, 0);
    EXPECT_FALSE(nodes[0].first);
    // A node can be found by its serial or by its current label; unknown text gives nullopt.
    EXPECT_EQ(log->FindNode("SN-BB"), b);
    EXPECT_EQ(log->FindNode("front of house"), a);
    EXPECT_EQ(log->FindNode("nobody"), std::nullopt);
}

// A kill at any moment leaves the node's new firmware and its event both in the file or neither:
// the next run compares with the row, so a row without its event loses the event for good.
TEST(app_controller_ReadingsLog, AFirmwareChangeIsWrittenWithItsEventOrNotAtAll) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    const auto node = log->Register(Identity("AA"), kStart);
    log->Commit();
    // What a second connection reads, as a run after a kill would find it.
    const auto on_file = [&path] {
        return std::make_pair(Text(path, "SELECT firmware || ' ' || label FROM nodes"),
                              Count(path, "SELECT count(*) FROM events"));
    };
    // State after the first commit: the original firmware and label, and no events.
    const auto before = std::make_pair(std::string("2.1.0 truss left"), std::int64_t{0});
    LogNodeIdentity updated = Identity("AA");
    updated.firmware = "2.2.0";
    EXPECT_EQ(log->Register(updated, kStart + 1s), node);
    EXPECT_EQ(log->Pending(), 1u);  // kelt-cli tells the change by the batch's growth
    // The change sits in the batch: Pending went from 0 to 1, yet the file still holds the old
    // row.
    EXPECT_EQ(on_file(), before);
    // Registered again before the batch went: compared with what waits, no second event.
    updated.label = "front of house";
    // The firmware now equals what already waits in the batch, so only the label change is folded
    // in and no second event is queued.
    EXPECT_EQ(log->Register(updated, kStart + 2s), node);
    EXPECT_EQ(on_file(), before);
    log.reset();  // closing commits the batch
    // After the close, the row carries the new firmware and the last label, and exactly one event
    // exists.
    EXPECT_EQ(on_file(), std::make_pair(std::string("2.2.0 front of house"), std::int64_t{1}));
}

TEST(app_controller_ReadingsLog, ABatchIsSeenWholeAfterCommitOnly) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    const auto node = log->Register(Identity("AA"), kStart);
    for (int i = 0; i < 10; ++i) {
        log->Add(node, Sample(kStart + i * 1s, 1));
    }
    log->AddEvent(node, kStart + 10s, LogEventKind::Unplugged);
    // Ten samples plus one event make 11 pending items.
    EXPECT_EQ(log->Pending(), 11u);
    // A second, read-only log on the same file while the writer's batch is still open.
    auto reader = ReadingsLog::Open(path, ReadingsLog::Mode::Read);
    // Nothing from the batch is visible before the commit, not even partly.
    EXPECT_TRUE(reader->Samples(node, kStart, kStart + 1h).empty());
    log->Commit();
    EXPECT_EQ(log->Pending(), 0u);
    // After the commit the reader sees all ten samples, the event and the node's totals at once.
    EXPECT_EQ(reader->Samples(node, kStart, kStart + 1h).size(), 10u);
    ASSERT_EQ(reader->Events().size(), 1u);
    EXPECT_EQ(reader->Events()[0].kind, LogEventKind::Unplugged);
    const auto nodes = reader->Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].samples, 10);
    EXPECT_EQ(nodes[0].first, kStart);
    EXPECT_EQ(nodes[0].last, kStart + 9s);
}

TEST(app_controller_ReadingsLog, AFullDiskRollsTheBatchBack) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    {
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        const auto node = log->Register(Identity("AA"), kStart);
        log->Add(node, Sample(kStart, 1));
        log->Commit();
        // Caps the database at two pages beyond its current size, far too few for the 4999 further
        // samples.
        log->LimitPages(Count(path, "PRAGMA page_count") + 2);
        for (int i = 1; i < 5000; ++i) {
            log->Add(node, Sample(kStart + i * 1s, static_cast<float>(i)));
        }
        try {
            log->Commit();
            ADD_FAILURE() << "the batch fitted";
        } catch (const LogError& e) {
            // The failure is reported as its own kind, apart from other write failures.
            EXPECT_EQ(e.kind(), LogError::Kind::DiskFull);
            EXPECT_NE(std::string(e.what()).find("disk is full"), std::string::npos);
        }
        // After the failure the batch is dropped, not kept for a retry.
        EXPECT_EQ(log->Pending(), 0u);
    }
    // Once the log is closed, only the first, committed sample is on file; the failed batch left
    // nothing partial behind.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples"), 1);
}

TEST(app_controller_ReadingsLog, PruneDropsOldSamplesAndEventsOfEveryNode) {
    TempDir dir;
    auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
    const auto a = log->Register(Identity("AA"), kStart);
    const auto b = log->Register(Identity("BB"), kStart);
    for (int i = 0; i < 10; ++i) {
        // Node a gets samples at 0 to 9 h after kStart, node b one second later in each hour.
        log->Add(a, Sample(kStart + i * 1h, 1));
        log->Add(b, Sample(kStart + i * 1h + 1s, 2));
    }
    log->AddEvent(a, kStart + 1h, LogEventKind::Unplugged);
    log->AddEvent(a, kStart + 6h, LogEventKind::Back);
    log->Commit();
    // The cutoff at 5 h drops a's samples at 0 to 4 h and b's at 0 h + 1 s to 4 h + 1 s, 5 + 5 =
    // 10. The Unplugged event at 1 h goes too but is not counted, so the result counts samples
    // only.
    EXPECT_EQ(log->Prune(kStart + 5h), 10);
    EXPECT_EQ(log->Samples(a, kStart, kStart + 24h).size(), 5u);
    EXPECT_EQ(log->Samples(b, kStart, kStart + 24h).front().time, kStart + 5h + 1s);
    ASSERT_EQ(log->Events().size(), 1u);
    // Only the Back event at 6 h is at or after the cutoff.
    EXPECT_EQ(log->Events()[0].kind, LogEventKind::Back);
    EXPECT_EQ(log->Nodes().size(), 2u);  // identities stay
}

// Keeps the logs opened while it lives out of WAL mode (their journal_mode pragma is ignored), so
// that a reader holding the file makes the writer's COMMIT fail busy with its transaction still
// open: SQLite rolls a COMMIT that fails on a full disk back by itself, not one that fails busy.
class RollbackJournal {
public:
    // The auto extension runs Install on every connection opened after this point, so the object
    // must exist before the log is opened. The cast is needed because sqlite3_auto_extension takes
    // a generic function pointer.
    RollbackJournal() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
    // Cancelling it lets logs opened later in the same process switch to WAL again.
    ~RollbackJournal() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
    RollbackJournal(const RollbackJournal&) = delete;
    RollbackJournal& operator=(const RollbackJournal&) = delete;

private:
    // This also runs for the test's own read-only connections, so none of them can change the
    // journal mode either.
    static int Install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_set_authorizer(db, &Authorize, nullptr);
        return SQLITE_OK;
    }
    static int Authorize(void*, int action, const char* name, const char*, const char*,
                         const char*) {
        const bool journal =
            action == SQLITE_PRAGMA && name != nullptr && std::string_view(name) == "journal_mode";
        return journal ? SQLITE_IGNORE : SQLITE_OK;
    }
};

TEST(app_controller_ReadingsLog, APruneWhoseCommitFailsLeavesTheLogWritable) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    // Made before Open so the writer's connection carries the authorizer.
    RollbackJournal journal;
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    const auto node = log->Register(Identity("AA"), kStart);
    for (int i = 0; i < 10; ++i) {
        // Ten samples one minute apart, at 0 to 9 min.
        log->Add(node, Sample(kStart + i * 1min, 1));
    }
    log->Commit();
    ASSERT_FALSE(fs::exists(path + "-wal"));
    {
        // A reader in the middle of a query: the writer cannot take the file to commit.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(reader, "SELECT t FROM samples", -1, &query, nullptr);
        // After one step the statement keeps its read lock until it is finalized, which blocks the
        // writer's commit.
        ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
        // Prune would delete the samples at 0 to 4 min, but its commit cannot take the file while
        // the reader holds it.
        EXPECT_THROW(log->Prune(kStart + 5min), LogError);
        sqlite3_finalize(query);
        sqlite3_close(reader);
    }
    // Nothing was deleted on disk.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples"), 10);
    log->Add(node, Sample(kStart + 10min, 2));
    // The next batch commits without error after the failed prune.
    EXPECT_NO_THROW(log->Commit());
    // Eleven samples now exist; the cutoff at 5 min drops the ones at 0 to 4 min, 5 in all,
    // leaving 6.
    EXPECT_EQ(log->Prune(kStart + 5min), 5);
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples"), 6);
}

// Each side is, per channel, a list of runs of points. Counts are compared with ASSERT at each
// level so the indices below stay in range, then every point's time and value must match exactly.
void ExpectSameRuns(const std::vector<std::vector<ChartRun>>& got,
                    const std::vector<std::vector<ChartRun>>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got[k].size(), want[k].size()) << name << " channel " << k << " runs";
        for (std::size_t r = 0; r < want[k].size(); ++r) {
            ASSERT_EQ(got[k][r].size(), want[k][r].size()) << name << " run " << r;
            for (std::size_t p = 0; p < want[k][r].size(); ++p) {
                EXPECT_EQ(got[k][r][p].msecs, want[k][r][p].msecs) << name << " " << p;
                EXPECT_EQ(got[k][r][p].value, want[k][r][p].value) << name << " " << p;
            }
        }
    }
}

// Where a pixel column is narrower than a summary bucket, the log's reduction in SQL draws what
// the in-memory recorder's reduction draws.
TEST(app_controller_ReadingsLog, ReduceMatchesTheRecorder) {
    struct Case {
        const char* name;
        int samples;
        std::chrono::milliseconds step;
        int columns;
        std::function<void(int, ReadingsSample&)> shape;
        TimePoint from;
        TimePoint to;
    };
    // The temperature jumps around between -3.0 and 7.0 in tenths, since (i * 37) % 101 takes
    // values from 0 to 100. Fan 1 steps between 0 and 600 in hundreds.
    const auto wave = [](int i, ReadingsSample& s) {
        s[Channel::CircuitTemp] = static_cast<float>(((i * 37) % 101 - 30) / 10.0);
        s[Channel::Fan1] = static_cast<float>((i * 13) % 7) * 100.0f;
    };
    // The temperature has a gap every 17th sample from i = 3 and a 30-sample stretch at 400 to
    // 429; fan 1 has a gap every fifth sample.
    const auto gaps = [&wave](int i, ReadingsSample& s) {
        wave(i, s);
        if (i % 17 == 3 || (i >= 400 && i < 430)) {
            s[Channel::CircuitTemp] = ReadingsSample::kGap;
        }
        if (i % 5 == 0) {
            s[Channel::Fan1] = ReadingsSample::kGap;
        }
    };
    const auto flat = [](int, ReadingsSample& s) { s[Channel::CircuitTemp] = 21.5f; };
    // "pauses" spaces 900 samples 11 s apart over 9900 s. "odd columns" starts 5 s before the
    // first sample and ends 1 s after the last of its 3000 samples 100 ms apart.
    const std::vector<Case> cases{
        {"dense", 2000, 500ms, 100, wave, kStart, kStart + 1000s},
        {"dense with gaps", 2000, 500ms, 64, gaps, kStart, kStart + 1000s},
        {"flat", 2000, 500ms, 50, flat, kStart, kStart + 1000s},
        {"few samples", 40, 500ms, 100, gaps, kStart, kStart + 20s},
        {"pauses", 900, 11s, 200, wave, kStart, kStart + 9900s},
        {"inner range", 2000, 500ms, 30, gaps, kStart + 123'456ms, kStart + 777'777ms},
        {"odd columns", 3000, 100ms, 7, gaps, kStart - 5s, kStart + 301s},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
        const auto node = log->Register(Identity("AA"), kStart);
        // A second node gets values based on 99 at the same times, so a reduction that mixed in
        // another node's rows would not match.
        const auto other = log->Register(Identity("BB"), kStart);
        // The recorder is sized to the sample count.
        ReadingsRecorder recorder(static_cast<std::size_t>(c.samples));
        for (int i = 0; i < c.samples; ++i) {
            ReadingsSample s = Sample(kStart + i * c.step, 0);
            c.shape(i, s);
            recorder.Record(s);
            log->Add(node, s);
            log->Add(other, Sample(kStart + i * c.step, 99));
        }
        log->Commit();
        const std::vector<Channel> channels{Channel::CircuitTemp, Channel::Fan1, Channel::PowerOn};
        // The free ReduceMinMax over the in-memory recorder is the reference.
        const auto want = ReduceMinMax(recorder, channels, c.from, c.to, c.columns);
        ExpectSameRuns(log->ReduceMinMax(node, channels, c.from, c.to, c.columns), want, c.name);
    }
}

// Four hours at one sample a second with what makes drawing hard: values that jump, a channel
// with scattered gaps, one absent for ten minutes, and twenty minutes without any sample.
std::vector<ReadingsSample> Series() {
    std::vector<ReadingsSample> series;
    // 4 h is 14400 s. Skipping 6000 to 7199 leaves 13200 samples and a 20-minute hole.
    for (int i = 0; i < 4 * 3600; ++i) {
        if (i >= 6000 && i < 7200) {
            continue;
        }
        ReadingsSample s = Sample(kStart + i * 1s, 0);
        s[Channel::CircuitTemp] = static_cast<float>(((i * 37) % 101 - 30) / 10.0);
        // Every fifth second is a gap; the others step between 0 and 600.
        s[Channel::Fan1] =
            i % 5 == 0 ? ReadingsSample::kGap : static_cast<float>((i * 13) % 7 * 100);
        // Humidity is absent for 600 s.
        if (i >= 3000 && i < 3600) {
            s[Channel::Humidity] = ReadingsSample::kGap;
        }
        series.push_back(s);
    }
    return series;
}

// PowerOn stays at 0 in every sample from Sample, a flat line.
const std::vector<Channel> kDrawn{Channel::CircuitTemp, Channel::Fan1, Channel::Humidity,
                                  Channel::PowerOn};

ReadingsRecorder RecorderOf(const std::vector<ReadingsSample>& samples) {
    // The capacity is never below 1, even for an empty list.
    ReadingsRecorder recorder(std::max<std::size_t>(samples.size(), 1));
    for (const ReadingsSample& s : samples) {
        recorder.Record(s);
    }
    return recorder;
}

// Adds samples[from, to) and commits after each full batch, then once more for any remainder. For
// from 0, to 20 and batch 7 it commits after indices 6, 13 and 19.
void Write(ReadingsLog& log, std::int64_t node, const std::vector<ReadingsSample>& samples,
           std::size_t from, std::size_t to, std::size_t batch) {
    for (std::size_t i = from; i < to; ++i) {
        log.Add(node, samples[i]);
        if ((i - from) % batch == batch - 1) {
            log.Commit();
        }
    }
    log.Commit();
}

// However the samples reach the file, the summaries the writer keeps hold what the samples hold:
// where each bucket lies inside one pixel column, the log draws exactly what the recorder draws.
TEST(app_controller_ReadingsLog, SummariesDrawWhatTheRecorderDrawsWhenBucketsFitTheColumns) {
    using Pattern = std::function<std::vector<ReadingsSample>(const std::string&,
                                                              const std::vector<ReadingsSample>&)>;
    // Each case opens its writers through this, with AA registered, and then writes to node id 1.
    const auto open = [](const std::string& path) {
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        log->Register(Identity("AA"), kStart);
        return log;
    };
    struct Case {
        const char* name;
        Pattern write;
    };
    const std::vector<Case> cases{
        {"one batch",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             // The whole series goes in one commit.
             auto log = open(path);
             Write(*log, 1, all, 0, all.size(), all.size());
             return all;
         }},
        {"small batches, reopened in between",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             // Each 2000-sample chunk goes through a new writer that commits every 7 samples, so
             // each writer goes on from the summaries already on file.
             for (std::size_t from = 0; from < all.size(); from += 2000) {
                 auto log = open(path);
                 Write(*log, 1, all, from, std::min(all.size(), from + 2000), 7);
             }
             return all;
         }},
        {"late and replaced samples",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             auto log = open(path);
             std::vector<ReadingsSample> want = all;
             for (std::size_t i = 0; i < all.size(); ++i) {
                 // The first pass leaves out every sample with i % 50 == 7 and commits every 100.
                 if (i % 50 != 7) {
                     log->Add(1, all[i]);
                 }
                 if (i % 100 == 99) {
                     log->Commit();
                 }
             }
             log->Commit();
             // Those samples come afterwards, older than what is already on file.
             for (std::size_t i = 7; i < all.size(); i += 50) {
                 log->Add(1, all[i]);
             }
             log->Commit();
             // Every 97th sample is sent again at its own time, with the temperature raised by 50
             // and fan 1 made a gap. want holds these versions, so the later Add must replace the
             // stored sample and its buckets.
             for (std::size_t i = 0; i < all.size(); i += 97) {
                 want[i][Channel::CircuitTemp] = all[i][Channel::CircuitTemp] + 50;
                 want[i][Channel::Fan1] = ReadingsSample::kGap;
                 log->Add(1, want[i]);
                 // Since i is a multiple of 97 here, this commits after every tenth replacement.
                 if (i % 970 == 0) {
                     log->Commit();
                 }
             }
             // The close commits what remains.
             log.reset();
             return want;
         }},
        {"two writers in turn",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             // Two writers share the file and take turns with 90-sample chunks: a writes the
             // chunks that start at multiples of 180, b the rest, so each must build on the
             // other's summaries.
             auto a = open(path);
             auto b = open(path);
             for (std::size_t from = 0; from < all.size(); from += 90) {
                 Write(from % 180 == 0 ? *a : *b, 1, all, from, std::min(all.size(), from + 90),
                       90);
             }
             return all;
         }},
        {"pruned inside a bucket",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             auto log = open(path);
             Write(*log, 1, all, 0, all.size(), 100);
             // 17 min 13 s falls inside the one-minute bucket from 17 to 18 min and the
             // four-minute bucket from 16 to 20 min, so both lose part of their samples.
             const TimePoint limit = kStart + 17min + 13s;
             log->Prune(limit);
             std::vector<ReadingsSample> want;
             for (const ReadingsSample& s : all) {
                 if (s.time >= limit) {
                     want.push_back(s);
                 }
             }
             return want;
         }},
        {"a batch lost to a full disk",
         [&](const std::string& path, const std::vector<ReadingsSample>& all) {
             auto log = open(path);
             Write(*log, 1, all, 0, 5000, 100);
             // One spare page, so the 3000-sample batch cannot fit.
             log->LimitPages(Count(path, "PRAGMA page_count") + 1);
             for (std::size_t i = 5000; i < 8000; ++i) {
                 log->Add(1, all[i]);
             }
             EXPECT_THROW(log->Commit(), LogError);
             // The cap is lifted before the rest is written.
             log->LimitPages(1'000'000);
             Write(*log, 1, all, 8000, all.size(), 100);
             // The expectation is what the file kept: samples 0 to 4999 and 8000 onwards, 10200 in
             // all.
             const auto kept = log->Samples(1, kStart, kStart + 5h);
             return kept;
         }},
    };
    const auto all = Series();
    struct View {
        int columns;
        std::int64_t width;  // of the buckets drawn
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("log.db");
        const auto want = c.write(path, all);
        // Every case must keep more than 10000 samples; the full-disk case keeps the fewest,
        // 10200.
        ASSERT_GT(want.size(), 10000u) << c.name;
        const auto recorder = RecorderOf(want);
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Read);
        // 120 columns over 4 h are 120 s each, two one-minute buckets per column; 60 columns are
        // 240 s each, one four-minute bucket.
        for (const View v : {View{120, 60'000}, View{60, 240'000}}) {
            const std::string name = std::string(c.name) + " " + std::to_string(v.columns);
            ExpectSameRuns(log->ReduceMinMax(1, kDrawn, kStart, kStart + 4h, v.columns),
                           ReduceMinMax(recorder, kDrawn, kStart, kStart + 4h, v.columns), name);
            const std::string rows =
                "SELECT count(*), sum(n) FROM summaries WHERE width=" + std::to_string(v.width);
            // Collects the distinct bucket indexes of the expected samples. There must be one
            // summary row per bucket that holds a sample, none for buckets emptied by pruning or
            // by the lost batch, and none left over.
            std::set<std::int64_t> buckets;
            for (const ReadingsSample& s : want) {
                buckets.insert(LogMillisOf(s.time) / v.width);
            }
            EXPECT_EQ(Count(path, rows.c_str()), static_cast<std::int64_t>(buckets.size())) << name;
        }
        // The mix of writes, replacements, prunes and rollbacks must leave a sound database.
        EXPECT_EQ(Text(path, "PRAGMA integrity_check"), "ok") << c.name;
    }
}

// Drawn from the summaries only where a column is at least a bucket wide.
TEST(app_controller_ReadingsLog, ALongRangeIsDrawnFromTheSummaries) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    const auto all = Series();
    {
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        log->Register(Identity("AA"), kStart);
        // The writer closes at the end of this block, so every batch is committed before the
        // summary is altered.
        Write(*log, 1, all, 0, all.size(), 1000);
    }
    // A peak that only the summaries know of, in the bucket of the second minute.
    Sql(path, "UPDATE summaries SET circuit_temperature_hi=999000 WHERE t=1800000060000");
    // The peak written as 999000 must come back as 999.0 below.
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Read);
    const auto peak = [&](std::chrono::seconds span, int columns) {
        // Starts below any drawn value. The samples alone top out at 7.0, the wave's (100 - 30) /
        // 10.
        double top = -1e9;
        const auto runs =
            log->ReduceMinMax(1, {Channel::CircuitTemp}, kStart, kStart + span, columns);
        for (const ChartRun& run : runs[0]) {
            for (const ChartPoint& p : run) {
                top = std::max(top, p.value);
            }
        }
        return top;
    };
    EXPECT_EQ(peak(4h, 120), 999.0);  // two minutes a column
    EXPECT_EQ(peak(4h, 330), 7.0);    // 44 s a column: the samples
    // One hour over 60 columns is 60 s a column, exactly one one-minute bucket, so the summaries
    // are used again.
    EXPECT_EQ(peak(1h, 60), 999.0);
}

// Where columns and buckets do not line up, every point is still a sample of the range, no
// peak is lost, and the gaps break the lines where the recorder's do.
TEST(app_controller_ReadingsLog, SummariesOffTheColumnEdgesKeepPeaksAndGaps) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    const auto all = Series();
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    log->Register(Identity("AA"), kStart);
    Write(*log, 1, all, 0, all.size(), 500);
    const auto recorder = RecorderOf(all);
    struct Case {
        TimePoint from;
        TimePoint to;
        int columns;
    };
    // These are about 148 s, 222 s and 1108 s a column, and none of the ranges starts on a bucket
    // edge.
    const std::vector<Case> cases{
        {kStart + 12'345ms, kStart + 4h - 7s, 97},
        {kStart - 5min, kStart + 3h, 50},
        {kStart + 1s, kStart + 4h, 13},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.columns);
        const auto got = log->ReduceMinMax(1, kDrawn, c.from, c.to, c.columns);
        const auto want = ReduceMinMax(recorder, kDrawn, c.from, c.to, c.columns);
        ASSERT_EQ(got.size(), kDrawn.size());
        for (std::size_t k = 0; k < kDrawn.size(); ++k) {
            // Gives the lowest and highest value over all points of a channel's runs, with the
            // point count.
            const auto extremes = [](const std::vector<ChartRun>& runs) {
                std::pair<double, double> e{1e9, -1e9};
                std::size_t points = 0;
                for (const ChartRun& r : runs) {
                    for (const ChartPoint& p : r) {
                        e = {std::min(e.first, p.value), std::max(e.second, p.value)};
                        ++points;
                    }
                }
                return std::make_pair(e, points);
            };
            const auto [got_extremes, got_points] = extremes(got[k]);
            // The same extremes as the recorder's drawing, so no peak or trough is lost.
            EXPECT_EQ(got_extremes, extremes(want[k]).first) << name << " channel " << k;
            // At most two points a column, its low and its high.
            EXPECT_LE(got_points, 2u * static_cast<std::size_t>(c.columns)) << name;
            // Gaps longer than a bucket break the lines alike; scattered ones (fan 1) may
            // join or split a run where a bucket crosses a column's edge.
            if (kDrawn[k] != Channel::Fan1) {
                EXPECT_EQ(got[k].size(), want[k].size()) << name << " channel " << k << " runs";
            }
            for (const ChartRun& r : got[k]) {
                for (const ChartPoint& p : r) {
                    // Each point must lie in [from, to) and be a real sample. LowerBound finds the
                    // first recorded sample at or after t, whose time must be t and whose channel
                    // value must match.
                    const TimePoint t = LogTimeOf(static_cast<std::int64_t>(p.msecs));
                    ASSERT_TRUE(t >= c.from && t < c.to) << name;
                    const std::size_t i = recorder.LowerBound(t);
                    ASSERT_LT(i, recorder.Size());
                    ASSERT_EQ(recorder.At(i).time, t) << name;
                    EXPECT_EQ(p.value, static_cast<double>(recorder.At(i)[kDrawn[k]])) << name;
                }
            }
        }
    }
}

// A file of version 1 has no summaries: it is drawn from its samples when read, and gains its
// summaries when opened for writing.
TEST(app_controller_ReadingsLog, AnOlderLogIsReadAsItIsAndUpgradedForWriting) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    const auto all = Series();
    {
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        log->Register(Identity("AA"), kStart);
        Write(*log, 1, all, 0, all.size(), 1000);
    }
    // Drops the summaries, sets version 1 and compacts the file with VACUUM, so it matches a file
    // written before summaries existed.
    Sql(path, "DROP TABLE summaries; PRAGMA user_version=1; VACUUM");
    const auto recorder = RecorderOf(all);
    const auto want = ReduceMinMax(recorder, kDrawn, kStart, kStart + 4h, 120);

    ExpectSameRuns(ReadingsLog::Open(path, ReadingsLog::Mode::Read)
                       ->ReduceMinMax(1, kDrawn, kStart, kStart + 4h, 120),
                   want, "version 1 read");
    // Opening for reading left the file at version 1.
    EXPECT_EQ(Count(path, "PRAGMA user_version"), 1);

    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    // Opening for writing raised the version and built the summaries.
    EXPECT_EQ(Count(path, "PRAGMA user_version"), ReadingsLog::kSchemaVersion);
    ExpectSameRuns(log->ReduceMinMax(1, kDrawn, kStart, kStart + 4h, 120), want, "upgraded");
    // The writer goes on from the summaries the upgrade built.
    ReadingsSample next = Sample(kStart + 4h, 500);
    log->Add(1, next);
    log->Commit();
    auto more = all;
    more.push_back(next);
    // 4 h 2 min over 121 columns is 120 s a column, so buckets still fit, and the new sample's
    // bucket must sit on top of the summaries the upgrade built.
    ExpectSameRuns(log->ReduceMinMax(1, kDrawn, kStart, kStart + 4h + 2min, 121),
                   ReduceMinMax(RecorderOf(more), kDrawn, kStart, kStart + 4h + 2min, 121),
                   "written on");
}

}  // namespace
}  // namespace kelt
