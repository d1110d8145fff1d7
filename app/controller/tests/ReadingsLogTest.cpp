// Tests of the readings log: its checks on open, the batched writer, retention and range queries.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "controller/ReadingsLog.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = ReadingsSample::Clock::time_point;

// A fixed instant that every test places its samples from, so expected times read as offsets such
// as kStart + 3s.
const TimePoint kStart = LogTimeOf(1'800'000'000'000);

// A private temporary directory for one test or one loop case; everything under it is deleted when
// the object goes out of scope, so cases in one loop never see each other's files.
class TempDir {
public:
    TempDir() {
        // mkdtemp needs a writable pattern ending in six X characters, which it replaces in place,
        // so the mutable buffer from std::string::data() is passed.
        std::string pattern = (fs::temp_directory_path() / "kelt-log-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Only joins the name under the directory and creates nothing, so a name with folders such as
    // "sub/dir/log.db" leaves those folders for the code under test to make.
    [[nodiscard]] std::string File(const std::string& name) const {
        return (path_ / name).string();
    }

private:
    fs::path path_;
};

// The serial is built from the uid ("AA" gives "SN-AA") so FindNode can be checked by serial; the
// positional fields also set firmware "2.1.0", build 7 and address "ttyV1", which later tests
// change and quote in the firmware event text.
LogNodeIdentity Identity(const std::string& uid, const std::string& label = "truss left") {
    return {uid, "Lamp controller", 0x4C540005, "SN-" + uid, label, "2.1.0", 7, "usb", "ttyV1"};
}

// Each channel gets a different value, base plus its index (base 20.5 gives 20.5, 21.5, 22.5,
// ...), so a column swapped on its way through SQLite shows as a mismatch.
ReadingsSample Sample(TimePoint time, float base) {
    ReadingsSample s;
    s.time = time;
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        s.values[i] = base + static_cast<float>(i);
    }
    // The two flags are then set to 1 and 0 so that they hold flag values whatever the base is.
    s[Channel::RelayEnabled] = 1;
    s[Channel::PowerOn] = 0;
    return s;
}

// Opens read-write and creates the file if it is absent, so it can both build foreign databases
// and change a log behind ReadingsLog's back; a failing statement is reported with SQLite's
// message.
void Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Returns the first column of the first row, or -1 when the statement yields no row; the
// connection is read-only so a check never changes the file under test.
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

// Each case prepares a file that Open must refuse, and names the mode tried, the error kind
// expected and a phrase the message must contain.
TEST(app_controller_ReadingsLog, OpenRefusesWhatIsNotAUsableLog) {
    struct Case {
        const char* name;
        ReadingsLog::Mode mode;
        std::function<void(const std::string&)> make;
        LogError::Kind kind;
        const char* says;
    };
    const auto text_file = [](const std::string& p) { std::ofstream(p) << "time,value\n1,2\n"; };
    const auto other_db = [](const std::string& p) { Sql(p, "CREATE TABLE t(x)"); };
    // A real log made by this code, then its user_version raised to 2, which the Newer
    // expectations require to be above the schema this build writes.
    const auto newer = [](const std::string& p) {
        ReadingsLog::Open(p, ReadingsLog::Mode::Write).reset();
        Sql(p, "PRAGMA user_version=2");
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
        // A fresh directory per case, so each case's file name starts out absent.
        TempDir dir;
        const std::string path = dir.File(c.name);
        c.make(path);
        // The size is taken before opening so a refusal can be shown to have written nothing; a
        // path that is not a regular file counts as 0 and is not compared afterwards.
        const auto size_before = fs::is_regular_file(path) ? fs::file_size(path) : 0;
        try {
            // Only a throw is expected; reaching the next line means the file was accepted.
            ReadingsLog::Open(path, c.mode);
            ADD_FAILURE() << c.name << " opened";
        } catch (const LogError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // A refused file must be left untouched, in Write mode too, where an accepted path would
        // have been created or extended.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(fs::file_size(path), size_before) << c.name << " was changed";
        }
    }
}

TEST(app_controller_ReadingsLog, AFolderThatCannotBeMadeIsReadOnly) {
    try {
        // Folders cannot be created under /proc on Linux, so making the log's folder fails and
        // Write mode must report ReadOnly rather than a general failure.
        ReadingsLog::Open("/proc/kelt-no-such/log.db", ReadingsLog::Mode::Write);
        ADD_FAILURE() << "opened";
    } catch (const LogError& e) {
        EXPECT_EQ(e.kind(), LogError::Kind::ReadOnly) << e.what();
    }
}

TEST(app_controller_ReadingsLog, NewLogCarriesItsMarkAndVersion) {
    TempDir dir;
    // The missing sub/dir folders must be made by Open in Write mode.
    const std::string path = dir.File("sub/dir/log.db");
    // reset() closes the log at once, so the raw SQLite checks below see what was written.
    ReadingsLog::Open(path, ReadingsLog::Mode::Write).reset();
    EXPECT_EQ(Count(path, "PRAGMA application_id"), ReadingsLog::kApplicationId);
    EXPECT_EQ(Count(path, "PRAGMA user_version"), ReadingsLog::kSchemaVersion);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // The journal mode is asked on a separate connection; WAL mode is stored in the file itself,
    // so reading "wal" here shows Open set it lastingly.
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Opening it again keeps it as it is.
    ReadingsLog::Open(path, ReadingsLog::Mode::Write).reset();
    // Reading mode must accept the file just marked as well.
    ReadingsLog::Open(path, ReadingsLog::Mode::Read).reset();
}

TEST(app_controller_ReadingsLog, SamplesComeBackWithTheirGaps) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
    const auto node = log->Register(Identity("01 02"), kStart);
    std::vector<ReadingsSample> written;
    for (int i = 0; i < 5; ++i) {
        // Five samples half a second apart: 0, 500, 1000, 1500 and 2000 ms after kStart.
        ReadingsSample s = Sample(kStart + i * 500ms, 20.5f + static_cast<float>(i));
        s[Channel::LineVoltage] = 230.4f;
        // A fixed voltage and a negative fraction check that signs and fractions come back
        // unchanged.
        s[Channel::LampCurrent] = -0.125f;
        if (i == 2) {
            // In sample 2 one channel holds the gap marker and another an infinity; both must read
            // back as gaps.
            s[Channel::CircuitTemp] = ReadingsSample::kGap;
            s[Channel::Fan1] = std::numeric_limits<float>::infinity();  // faulty: a gap
        }
        written.push_back(s);
        log->Add(node, s);
    }
    log->Commit();
    // The 10 s window covers all five samples.
    const auto read = log->Samples(node, kStart, kStart + 10s);
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].time, written[i].time);
        for (std::size_t c = 0; c < kChannelCount; ++c) {
            const float want = written[i].values[c];
            // A written value that is not finite is checked only as a gap, because the exact
            // non-finite value is not what is kept.
            if (!std::isfinite(want)) {
                EXPECT_TRUE(ReadingsSample::IsGap(read[i].values[c])) << i << " " << c;
            } else {
                EXPECT_EQ(read[i].values[c], want) << i << " " << c;
            }
        }
    }
    // [from, to) in whole milliseconds.
    EXPECT_EQ(log->Samples(node, kStart + 500ms, kStart + 1500ms).size(), 2u);
    // kStart lies before the 1 ns start and 1000 ms is the excluded end, which leaves only the 500
    // ms sample.
    EXPECT_EQ(log->Samples(node, kStart + 1ns, kStart + 1000ms).size(), 1u);
    // A gap is stored as SQL NULL in its column, and only sample 2 has one in circuit_temperature.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples WHERE circuit_temperature IS NULL"), 1);
}

TEST(app_controller_ReadingsLog, SpansComeFromTheIndexPerNode) {
    TempDir dir;
    auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
    const auto a = log->Register(Identity("AA"), kStart);
    const auto silent = log->Register(Identity("BB", "truss right"), kStart);
    const auto c = log->Register(Identity("CC", "truss rear"), kStart);
    for (int i = 0; i < 4; ++i) {
        // a gets samples at 0, 1, 2 and 3 s and c at 10, 12, 14 and 16 s, written interleaved, so
        // each span must be filtered by node.
        log->Add(a, Sample(kStart + i * 1s, 1));
        log->Add(c, Sample(kStart + 10s + i * 2s, 1));
    }
    log->Commit();
    EXPECT_EQ(log->Span(a), std::make_pair(kStart, kStart + 3s));
    // A registered node with no samples has no span at all.
    EXPECT_EQ(log->Span(silent), std::nullopt);
    EXPECT_EQ(log->Span(c), std::make_pair(kStart + 10s, kStart + 16s));
    // NodeSpans lists nodes in registration order, which the indexes rely on: index 1 is the
    // silent BB.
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
    // The same uid under a new label and port must map to the existing id rather than add a node.
    LogNodeIdentity moved = Identity("AA", "front of house");
    moved.address = "ttyV7";
    EXPECT_EQ(log->Register(moved, kStart + 1s), a);
    EXPECT_EQ(log->Pending(), 0u);  // a new label or port is no event
    // A firmware or build change on the same uid must queue an event timed at that registration.
    LogNodeIdentity updated = moved;
    updated.firmware = "2.2.0";
    updated.build = 9;
    EXPECT_EQ(log->Register(updated, kStart + 2s), a);
    log->Commit();
    const auto events = log->Events(a);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, LogEventKind::FirmwareChanged);
    EXPECT_EQ(events[0].time, kStart + 2s);
    // The detail carries the old and the new firmware, each with its build number.
    EXPECT_EQ(events[0].detail, "2.1.0 (build 7) -> 2.2.0 (build 9)");
    const auto nodes = log->Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    // Nodes reports the latest identity registered for the uid.
    EXPECT_EQ(nodes[0].identity.label, "front of house");
    EXPECT_EQ(nodes[0].identity.address, "ttyV7");
    EXPECT_EQ(nodes[0].identity.firmware, "2.2.0");
    // A node without samples has a zero count and no first time.
    EXPECT_EQ(nodes[0].samples, 0);
    EXPECT_FALSE(nodes[0].first);
    // FindNode matches by serial or by label, and yields nullopt when neither matches.
    EXPECT_EQ(log->FindNode("SN-BB"), b);
    EXPECT_EQ(log->FindNode("front of house"), a);
    EXPECT_EQ(log->FindNode("nobody"), std::nullopt);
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
    // Pending counts queued samples and events alike: ten samples plus one event.
    EXPECT_EQ(log->Pending(), 11u);
    // A second connection opened while the batch is still queued must see none of it.
    auto reader = ReadingsLog::Open(path, ReadingsLog::Mode::Read);
    EXPECT_TRUE(reader->Samples(node, kStart, kStart + 1h).empty());
    // After Commit the same reader sees the whole batch, and the node summary computed from it.
    log->Commit();
    EXPECT_EQ(log->Pending(), 0u);
    EXPECT_EQ(reader->Samples(node, kStart, kStart + 1h).size(), 10u);
    ASSERT_EQ(reader->Events().size(), 1u);
    EXPECT_EQ(reader->Events()[0].kind, LogEventKind::Unplugged);
    const auto nodes = reader->Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].samples, 10);
    // first and last are the times of samples 0 and 9.
    EXPECT_EQ(nodes[0].first, kStart);
    EXPECT_EQ(nodes[0].last, kStart + 9s);
}

TEST(app_controller_ReadingsLog, AFullDiskRollsTheBatchBack) {
    TempDir dir;
    const std::string path = dir.File("log.db");
    {
        // The scope closes the writer before the file is counted at the end.
        auto log = ReadingsLog::Open(path, ReadingsLog::Mode::Write);
        const auto node = log->Register(Identity("AA"), kStart);
        log->Add(node, Sample(kStart, 1));
        // One sample is committed first, so a rolled-back batch can be told apart from an empty
        // log.
        log->Commit();
        // Only two pages beyond the current size are allowed; 4999 more samples cannot fit, so the
        // next Commit must fail.
        log->LimitPages(Count(path, "PRAGMA page_count") + 2);
        for (int i = 1; i < 5000; ++i) {
            log->Add(node, Sample(kStart + i * 1s, static_cast<float>(i)));
        }
        try {
            log->Commit();
            ADD_FAILURE() << "the batch fitted";
        } catch (const LogError& e) {
            EXPECT_EQ(e.kind(), LogError::Kind::DiskFull);
            EXPECT_NE(std::string(e.what()).find("disk is full"), std::string::npos);
        }
        // A failed Commit leaves nothing pending.
        EXPECT_EQ(log->Pending(), 0u);
    }
    // Only the first sample is left: nothing of the failed batch was kept.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM samples"), 1);
}

TEST(app_controller_ReadingsLog, PruneDropsOldSamplesAndEventsOfEveryNode) {
    TempDir dir;
    auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
    const auto a = log->Register(Identity("AA"), kStart);
    const auto b = log->Register(Identity("BB"), kStart);
    // a has a sample on each hour from 0 to 9 h and b one second after each of them.
    for (int i = 0; i < 10; ++i) {
        log->Add(a, Sample(kStart + i * 1h, 1));
        log->Add(b, Sample(kStart + i * 1h + 1s, 2));
    }
    log->AddEvent(a, kStart + 1h, LogEventKind::Unplugged);
    log->AddEvent(a, kStart + 6h, LogEventKind::Back);
    log->Commit();
    // Cutting at 5 h drops hours 0 to 4 of a (5 samples) and 0 h+1 s to 4 h+1 s of b (5 more), so
    // 10 are removed; the Unplugged event at 1 h goes too and Back at 6 h stays.
    EXPECT_EQ(log->Prune(kStart + 5h), 10);
    EXPECT_EQ(log->Samples(a, kStart, kStart + 24h).size(), 5u);
    // b's earliest remaining sample is 5 h+1 s, so the cut goes by each sample's time and not by
    // node.
    EXPECT_EQ(log->Samples(b, kStart, kStart + 24h).front().time, kStart + 5h + 1s);
    ASSERT_EQ(log->Events().size(), 1u);
    EXPECT_EQ(log->Events()[0].kind, LogEventKind::Back);
    EXPECT_EQ(log->Nodes().size(), 2u);  // identities stay
}

// The log's reduction in SQL draws what the in-memory recorder's reduction draws.
TEST(app_controller_ReadingsLog, ReduceMatchesTheRecorder) {
    // Each case sets the sample count, their spacing, the number of columns, a function shaping
    // the values and the window that is reduced.
    struct Case {
        const char* name;
        int samples;
        std::chrono::milliseconds step;
        int columns;
        std::function<void(int, ReadingsSample&)> shape;
        TimePoint from;
        TimePoint to;
    };
    const auto wave = [](int i, ReadingsSample& s) {
        // CircuitTemp steps in tenths through -3.0 to 7.0 in a scrambled order (i = 1 gives (37 -
        // 30) / 10 = 0.7); Fan1 takes multiples of 100 from 0 to 600.
        s[Channel::CircuitTemp] = static_cast<float>(((i * 37) % 101 - 30) / 10.0);
        s[Channel::Fan1] = static_cast<float>((i * 13) % 7) * 100.0f;
    };
    const auto gaps = [&wave](int i, ReadingsSample& s) {
        wave(i, s);
        // CircuitTemp has a gap every 17th sample from sample 3 on, plus 30 in a row from 400 to
        // 429; Fan1 has one every fifth sample.
        if (i % 17 == 3 || (i >= 400 && i < 430)) {
            s[Channel::CircuitTemp] = ReadingsSample::kGap;
        }
        if (i % 5 == 0) {
            s[Channel::Fan1] = ReadingsSample::kGap;
        }
    };
    const auto flat = [](int, ReadingsSample& s) { s[Channel::CircuitTemp] = 21.5f; };
    const std::vector<Case> cases{
        {"dense", 2000, 500ms, 100, wave, kStart, kStart + 1000s},
        {"dense with gaps", 2000, 500ms, 64, gaps, kStart, kStart + 1000s},
        {"flat", 2000, 500ms, 50, flat, kStart, kStart + 1000s},
        {"few samples", 40, 500ms, 100, gaps, kStart, kStart + 20s},
        {"pauses", 900, 11s, 60, wave, kStart, kStart + 9900s},
        {"inner range", 2000, 500ms, 30, gaps, kStart + 123'456ms, kStart + 777'777ms},
        {"odd columns", 3000, 1s, 7, gaps, kStart - 5s, kStart + 3001s},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto log = ReadingsLog::Open(dir.File("log.db"), ReadingsLog::Mode::Write);
        const auto node = log->Register(Identity("AA"), kStart);
        const auto other = log->Register(Identity("BB"), kStart);
        // The recorder's capacity equals the sample count, so it keeps every sample and both
        // reductions see the same data.
        ReadingsRecorder recorder(static_cast<std::size_t>(c.samples));
        for (int i = 0; i < c.samples; ++i) {
            ReadingsSample s = Sample(kStart + i * c.step, 0);
            c.shape(i, s);
            recorder.Record(s);
            log->Add(node, s);
            // A second node with other values (base 99) shares the table, so the log's reduction
            // must keep to its own node.
            log->Add(other, Sample(kStart + i * c.step, 99));
        }
        log->Commit();
        // PowerOn is 0 in every sample Sample builds, which gives a flat channel in each case.
        const std::vector<Channel> channels{Channel::CircuitTemp, Channel::Fan1, Channel::PowerOn};
        // The in-memory reduction is the expected result; the two are compared channel by channel,
        // run by run and point by point, on exact times and values.
        const auto want = ReduceMinMax(recorder, channels, c.from, c.to, c.columns);
        const auto got = log->ReduceMinMax(node, channels, c.from, c.to, c.columns);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(got[k].size(), want[k].size()) << c.name << " channel " << k << " runs";
            for (std::size_t r = 0; r < want[k].size(); ++r) {
                ASSERT_EQ(got[k][r].size(), want[k][r].size()) << c.name << " run " << r;
                for (std::size_t p = 0; p < want[k][r].size(); ++p) {
                    EXPECT_EQ(got[k][r][p].msecs, want[k][r][p].msecs) << c.name << " " << p;
                    EXPECT_EQ(got[k][r][p].value, want[k][r][p].value) << c.name << " " << p;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kelt
