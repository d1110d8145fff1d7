// Tests of kelt's kept history: the keeper's batches and retention, and the history source that
// joins this run's recorder to the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/FakePlatform.h"
#include "readings/HistoryKeeper.h"
#include "readings/HistorySource.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = ReadingsSample::Clock::time_point;

// Creates a fresh directory with a unique name under the system temp folder for one test, and
// removes it with everything inside when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelt-keep-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
        // non-const string and not a literal.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing inside a destructor.
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] std::string File(const std::string& name) const {
        return (path_ / name).string();
    }
    [[nodiscard]] const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Only the uid and the serial derived from it vary: "AA" gives uid "AA" and serial "SN-AA", and
// every other field is fixed.
LogNodeIdentity Identity(const std::string& uid) {
    return {uid, "Lamp controller", 0x4C540005, "SN-" + uid, "rig", "2.1.0", 7, "usb", "USB 1"};
}

// Every channel gets the same value, so a test can read any channel back and compare it with that
// one number.
ReadingsSample Sample(TimePoint time, float value) {
    ReadingsSample s;
    s.time = time;
    s.values.fill(value);
    return s;
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // Any earlier value is saved so the destructor can put it back; the optional tells an unset
    // variable apart from one set to an empty string.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or unsets the variable if it had none before.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The reader is opened before any Record call, so it sees only what the keeper has actually
// written to the file.
TEST(app_controller_HistoryKeeper, BatchesWaitForTheirSizeAndFlushWritesThem) {
    TempDir dir;
    const std::string path = dir.File("history.db");
    HistoryKeeper keeper(path);
    // Truncated to milliseconds so that the times written here compare equal to the times the log
    // reads back.
    const TimePoint now = time_point_cast<std::chrono::milliseconds>(ReadingsSample::Clock::now());
    const auto node = keeper.Register(Identity("AA"), now);
    auto reader = ReadingsLog::Open(path, ReadingsLog::Mode::Read);
    // Records one sample fewer than a batch: if kBatchSize were 10, nine samples 500 ms apart stay
    // in memory.
    for (std::size_t i = 0; i + 1 < HistoryKeeper::kBatchSize; ++i) {
        keeper.Record(node, Sample(now + i * 500ms, 1));
    }
    EXPECT_FALSE(reader->Span(node).has_value()) << "written before the batch was due";
    // This sample fills the batch, and the whole batch, including this one, becomes readable at
    // once.
    keeper.Record(node, Sample(now + 1h, 2));
    EXPECT_EQ(reader->Samples(node, now, now + 2h).size(), HistoryKeeper::kBatchSize);
    keeper.Record(node, Sample(now + 2h, 3));
    // The single sample of the next, unfinished batch reaches the file only through Flush.
    keeper.Flush();
    EXPECT_EQ(reader->Span(node)->second, now + 2h);
}

// Samples are added through a keeper that is then destroyed, so the destructor has to commit them.
TEST(app_controller_HistoryKeeper, ClosingCommitsAndOpeningDropsWhatIsOlderThanAWeek) {
    TempDir dir;
    const std::string path = dir.File("history.db");
    const TimePoint now = time_point_cast<std::chrono::milliseconds>(ReadingsSample::Clock::now());
    std::int64_t node = 0;
    {
        HistoryKeeper keeper(path);
        node = keeper.Register(Identity("AA"), now);
        // One sample lies an hour beyond the retention limit, one an hour inside it, and one at
        // the current time.
        keeper.Record(node, Sample(now - HistoryKeeper::kKeep - 1h, 1));
        keeper.Record(node, Sample(now - HistoryKeeper::kKeep + 1h, 2));
        keeper.Record(node, Sample(now, 3));
    }
    // Reading the file with a plain reader first shows all three samples survived closing, so the
    // pruning checked below happens on opening.
    EXPECT_EQ(ReadingsLog::Open(path, ReadingsLog::Mode::Read)
                  ->Samples(node, now - 30 * 24h, now + 1s)
                  .size(),
              3u);
    HistoryKeeper reopened(path);
    const auto kept = reopened.Log()->Samples(node, now - 30 * 24h, now + 1s);
    ASSERT_EQ(kept.size(), 2u);
    // The oldest sample left is the one an hour inside the limit.
    EXPECT_EQ(kept[0].time, now - HistoryKeeper::kKeep + 1h);
}

TEST(app_controller_HistoryKeeper, TheSharedKeeperLivesInTheDataFolderAndFailsOnce) {
    TempDir dir;
    TempDir other;
    // The fake platform records the message boxes shown, so the test can count the failure
    // reports.
    testing::FakePlatform platform;
    std::shared_ptr<HistoryKeeper> keeper;
    {
        ScopedEnv data("XDG_DATA_HOME", dir.Path().string());
        keeper = HistoryKeeper::Shared();
        ASSERT_NE(keeper, nullptr);
        // A second call with the same data folder gives back the same instance.
        EXPECT_EQ(HistoryKeeper::Shared(), keeper);
        EXPECT_TRUE(fs::exists(dir.Path() / "Vorn Ltd" / "Kelt" / "history.db"));
    }
    {
        // The data folder moved: the keeper follows it.
        ScopedEnv data("XDG_DATA_HOME", other.Path().string());
        const auto moved = HistoryKeeper::Shared();
        ASSERT_NE(moved, nullptr);
        // A different folder gives a new keeper, with its file at the matching place.
        EXPECT_NE(moved, keeper);
        EXPECT_TRUE(fs::exists(other.Path() / "Vorn Ltd" / "Kelt" / "history.db"));
    }
    // Our reference is dropped before the failure case.
    keeper.reset();
    // A data folder that is a file cannot hold the log: one box, then no more tries this run.
    std::ofstream(dir.File("plain")) << "x";
    ScopedEnv data("XDG_DATA_HOME", dir.File("plain"));
    EXPECT_EQ(HistoryKeeper::Shared(), nullptr);
    EXPECT_EQ(HistoryKeeper::Shared(), nullptr);
    // Two failing calls showed one box between them.
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    EXPECT_EQ(platform.boxes->shown[0].caption, "Readings History");
    // Clears the shared keeper so later tests begin without one.
    HistoryKeeper::CloseShared();
}

// The recorder holds this run from `split` on; the log holds an earlier run and this one.
class app_controller_HistorySource : public ::testing::Test {
protected:
    // The log holds 120 one-second samples from start_, then a ten-minute pause, then 60 samples
    // from split_ that the recorder also holds.
    void SetUp() override {
        log_ = std::shared_ptr<ReadingsLog>(
            ReadingsLog::Open(dir_.File("history.db"), ReadingsLog::Mode::Write));
        node_ = log_->Register(Identity("AA"), start_);
        for (int i = 0; i < 120; ++i) {  // an earlier run: two minutes at 1 s
            // i % 7 cycles the values through 10 to 16; the 10 at i = 0 is the low the chart test
            // expects.
            log_->Add(node_, Sample(start_ + i * 1s, 10.0f + static_cast<float>(i % 7)));
        }
        for (int i = 0; i < 60; ++i) {  // this run, in both
            const ReadingsSample s = Sample(split_ + i * 1s, 50.0f);
            log_->Add(node_, s);
            recorder_->Record(s);
        }
        // The samples are committed before any HistorySource reads them.
        log_->Commit();
    }

    TempDir dir_;
    const TimePoint start_ = LogTimeOf(1'800'000'000'000);
    const TimePoint split_ = start_ + 10min;
    std::shared_ptr<ReadingsLog> log_;
    std::int64_t node_ = 0;
    std::shared_ptr<ReadingsRecorder> recorder_ = std::make_shared<ReadingsRecorder>();
};

TEST_F(app_controller_HistorySource, TheLogServesOnlyWhatLiesBeforeTheRecorder) {
    // Sources with both parts, only the recorder and only the log.
    const HistorySource both(recorder_, log_, node_);
    const HistorySource memory(recorder_, nullptr);
    const HistorySource file(nullptr, log_, node_);
    EXPECT_EQ(both.Span(), std::make_pair(start_, split_ + 59s));
    EXPECT_EQ(memory.Span(), std::make_pair(split_, split_ + 59s));
    EXPECT_EQ(file.Span(), std::make_pair(start_, split_ + 59s));

    struct Row {
        const HistorySource* source;
        TimePoint from, to;
        std::size_t samples;
    };
    // 180 is 120 + 60, with this run counted once though it is in both parts. From start_ + 119s
    // to split_ + 2s gives three samples, 119s, split_ and split_ + 1s, so the end is exclusive.
    // From split_ + 30s on, 30 are left.
    for (const Row& row : std::vector<Row>{{&both, start_, split_ + 1h, 180},
                                           {&both, start_ + 119s, split_ + 2s, 3},
                                           {&both, split_ + 30s, split_ + 1h, 30},
                                           {&memory, start_, split_ + 1h, 60},
                                           {&file, start_, split_ + 1h, 180}}) {
        const auto samples = row.source->Samples(row.from, row.to);
        ASSERT_EQ(samples.size(), row.samples);
        for (std::size_t i = 1; i < samples.size(); ++i) {
            // Strictly rising times show that the overlap between log and recorder is never
            // returned twice.
            EXPECT_LT(samples[i - 1].time, samples[i].time) << "twice or out of order";
        }
    }
}

TEST_F(app_controller_HistorySource, ChartsOfBothKeepThePeaksOfEachPartAndBreakAtTheRestart) {
    const HistorySource both(recorder_, log_, node_);
    // One channel is asked for, so [0] is its list of runs over 40 columns.
    const auto runs = both.ReduceMinMax({Channel::LineVoltage}, start_, split_ + 1min, 40)[0];
    ASSERT_GE(runs.size(), 2u);
    double low = 1e9;
    double high = -1e9;
    for (const ChartRun& run : runs) {
        for (const ChartPoint& p : run) {
            low = std::min(low, p.value);
            high = std::max(high, p.value);
            // No point may fall in the ten-minute pause between the earlier run's last sample and
            // split_.
            EXPECT_TRUE(p.msecs < MsecsOf(start_ + 120s) || p.msecs >= MsecsOf(split_));
        }
    }
    EXPECT_EQ(low, 10.0);
    EXPECT_EQ(high, 50.0);
    // The last run starts in this run and not at the earlier run's end.
    EXPECT_GE(runs.back().front().msecs, MsecsOf(split_)) << "the restart joined to the run before";
}

TEST_F(app_controller_HistorySource, NearestAndNewestComeFromWhereTheTimeLies) {
    const HistorySource both(recorder_, log_, node_);
    const HistorySource file(nullptr, log_, node_);
    // Nearest picks the closer sample: 3.4 s rounds to 3 s and 3.6 s to 4 s.
    EXPECT_EQ(both.Nearest(start_ + 3400ms)->time, start_ + 3s);
    EXPECT_EQ(both.Nearest(start_ + 3600ms)->time, start_ + 4s);
    // Five minutes after start_ lies in the pause, too far from any sample for Nearest to return
    // one.
    EXPECT_FALSE(both.Nearest(start_ + 5min).has_value()) << "far from any sample";
    EXPECT_EQ(both.Nearest(split_ + 10200ms)->time, split_ + 10s);
    EXPECT_EQ(both.Newest()->time, split_ + 59s);
    EXPECT_EQ(file.Newest()->time, split_ + 59s);
    EXPECT_EQ((*file.Newest())[Channel::Fan1], 50.0f);
    // A source with neither a recorder nor a log has no newest sample.
    EXPECT_FALSE(HistorySource(nullptr, nullptr).Newest().has_value());
}

// The alerts that fired, for the charts' marks: those of this run and those the log holds
// (kept by an earlier run, or written by kelt-cli log), each once.
TEST_F(app_controller_HistorySource, AlertsFiredInTheRunAndInTheLog) {
    // Hold 0 makes the rule fire on the first sample above 40 and resolve on the first one below
    // it.
    AlertEngine engine(ParseAlertRules(R"({"rules": [{"id": "hot", "text": "Hot", "kind": "above",
        "channel": "circuit_temperature", "limit": 40, "hold": 0}]})"));
    // Every channel of the sample is a gap except the circuit temperature. A sample that changes
    // nothing yields a default AlertChange.
    const auto fire = [&engine](TimePoint t, float value) {
        ReadingsSample s = Sample(t, ReadingsSample::kGap);
        s[Channel::CircuitTemp] = value;
        const auto changes = engine.Sample("n", s);
        return changes.empty() ? AlertChange{} : changes.front();
    };
    // Earlier: fired and resolved, in the log only; this run: one in both, one in memory only.
    const AlertChange earlier = fire(start_ + 30s, 45);
    const AlertChange resolved = fire(start_ + 40s, 30);
    const AlertChange both = fire(split_ + 10s, 55.5);
    (void)fire(split_ + 20s, 30);
    const AlertChange memory = fire(split_ + 30s, 60);
    // The log gets the earlier firing, its resolution and this run's first firing, each with the
    // detail JSON of its change.
    for (const AlertChange* kept : {&earlier, &resolved, &both}) {
        log_->AddEvent(node_, kept->time,
                       kept->state == AlertChange::State::Firing ? LogEventKind::AlertFiring
                                                                 : LogEventKind::AlertResolved,
                       DetailJsonOf(*kept));
    }
    // A firing event whose detail is not JSON; the expected counts below leave it out.
    log_->AddEvent(node_, start_ + 50s, LogEventKind::AlertFiring, "not JSON");
    log_->Commit();
    auto fired = std::make_shared<std::vector<ActiveAlert>>();
    fired->push_back(both.alert);
    fired->push_back(memory.alert);

    HistorySource source(recorder_, log_, node_);
    source.SetFired(fired);
    // The copy shares the fired vector, so the later change to 61 shows through it.
    const HistorySource copy = source;  // the history window's copy follows the run's alerts
    fired->back().value = 61;
    std::vector<std::pair<TimePoint, double>> seen;
    for (const ActiveAlert& a : copy.Fired(start_, split_ + 1h)) {
        seen.emplace_back(a.since, a.value);
        EXPECT_EQ(a.rule, "hot");
        EXPECT_EQ(a.channel, Channel::CircuitTemp);
    }
    // Each alert appears once, ordered by time: the one only in the log, the one in both, and the
    // one only in memory with its updated value.
    EXPECT_EQ(seen, (std::vector<std::pair<TimePoint, double>>{
                        {start_ + 30s, 45}, {split_ + 10s, 55.5}, {split_ + 30s, 61}}));
    // The alert at split_ + 10s lies before from, and the one at split_ + 30s lies at to, which is
    // excluded.
    EXPECT_EQ(copy.Fired(split_ + 11s, split_ + 30s).size(), 0u) << "[from, to)";
    // From the log alone only the two firings count, not the resolution or the event with the
    // unreadable detail.
    EXPECT_EQ(HistorySource(nullptr, log_, node_).Fired(start_, split_ + 1h).size(), 2u);
}

}  // namespace
}  // namespace kelt
