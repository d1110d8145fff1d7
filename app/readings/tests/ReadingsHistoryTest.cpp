// Tests of the readings history: sampling a status block, the bounded recorder, the reduction
// for charts and the CSV read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "controller/TOR_Temp.h"
#include "core/testing/FakePlatform.h"
#include "nodes/tests/FakeLink.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"

namespace kelt {
namespace {

using namespace std::chrono;
using testing::FakeLink;
using TimePoint = ReadingsSample::Clock::time_point;

// A fixed instant, 56 years of 365-day years after the clock's epoch, so the tests do not depend
// on the current time.
const TimePoint kStart = TimePoint{} + hours(24 * 365 * 56);

// Every channel is a gap except the voltage, so each test sets only what it checks.
ReadingsSample At(milliseconds offset, float voltage) {
    ReadingsSample s;
    s.values.fill(ReadingsSample::kGap);
    s.time = kStart + offset;
    s[Channel::LineVoltage] = voltage;
    return s;
}

// ---- Sampling a status block -------------------------------------------------------------------

class app_controller_ReadingsSample : public ::testing::Test {
protected:
    // Members are built in declaration order, so link exists before tor is constructed from it.
    testing::FakePlatform platform;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    TOR_Temp tor{link};

    // Installs the reply to the status request and has tor parse it, so SampleOf sees this block.
    void Status(FakeLink::Bytes block) {
        link->replies[{0x58, 0x01}] = FakeLink::Reply{0, std::move(block)};
        tor.Update();
    }
};

TEST_F(app_controller_ReadingsSample, ValuesInTheirUnitsAndGapsForWhatCannotBeRead) {
    Status({0x01, 0x80, 0x00, 0x00, 0x02,  // relay closed, load running
            0x90, 0xFF, 0x08, 0xFD,        // 2301 tenths: 230.1 V
            0x91, 0x00, 0x00, 0x04,        // 4 A
            0x93, 0x80, 0x00, 0x00,        // outside sensor faulty
            0x94, 0xFF, 0xFF, 0x9C,        // -10.0 °C
            0x98, 0x00, 0x04, 0xB0,        // fan 1: 1200 rpm
            0x9C, 0x00, 0x00, 0x80});      // drive 128: 50 %
    const ReadingsSample s = SampleOf(tor, kStart);
    EXPECT_EQ(s.time, kStart);
    EXPECT_FLOAT_EQ(s[Channel::LineVoltage], 230.1F);
    EXPECT_FLOAT_EQ(s[Channel::LampCurrent], 4.0F);
    EXPECT_FLOAT_EQ(s[Channel::InsideTemp], -10.0F);
    EXPECT_FLOAT_EQ(s[Channel::Fan1], 1200.0F);
    EXPECT_FLOAT_EQ(s[Channel::FanDrive], 50.0F);
    EXPECT_EQ(s[Channel::RelayEnabled], 1.0F);
    EXPECT_EQ(s[Channel::PowerOn], 1.0F);
    EXPECT_EQ(s[Channel::LampOn], 1.0F);
    // Channels with no record in the block, and the faulty outside sensor, all come out as gaps.
    for (const Channel gap :
         {Channel::OutsideTemp, Channel::CircuitTemp, Channel::HumidityAux, Channel::Fan4}) {
        EXPECT_TRUE(ReadingsSample::IsGap(s[gap])) << InfoOf(gap).name;
    }
}

TEST_F(app_controller_ReadingsSample, AReadingWhoseKeptPositionHoldsAnotherTagIsAGap) {
    // The first block fixes the positions of the voltage and humidity records.
    Status({0x01, 0x90, 0x00, 0x00, 0xE6, 0x96, 0x00, 0x00, 0x3C});
    // The voltage record is missing: its old position now holds the humidity.
    Status({0x01, 0x96, 0x00, 0x00, 0x3C});
    const ReadingsSample s = SampleOf(tor, kStart);
    EXPECT_TRUE(ReadingsSample::IsGap(s[Channel::LineVoltage]));
    EXPECT_FLOAT_EQ(s[Channel::Humidity], 60.0F);             // seen again at its new position
    EXPECT_TRUE(ReadingsSample::IsGap(s[Channel::PowerOn]));  // no relay record at all
}

// ---- The bounded recorder ----------------------------------------------------------------------

TEST(app_controller_ReadingsRecorder, DropsTheOldestOnceFullAndKeepsOrderAcrossTheWrap) {
    // Capacity 5 and 12 samples 500 ms apart: only i = 7 to 11 stay, while Revision counts all 12
    // records.
    ReadingsRecorder recorder(5);
    for (int i = 0; i < 12; ++i) {
        recorder.Record(At(milliseconds(500 * i), static_cast<float>(i)));
    }
    ASSERT_EQ(recorder.Size(), 5u);
    EXPECT_EQ(recorder.Revision(), 12u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(recorder.At(i)[Channel::LineVoltage], static_cast<float>(7 + i));
    }
    EXPECT_EQ(recorder.Newest().time, kStart + milliseconds(500 * 11));
    // Look-up by time across the wrap.
    EXPECT_EQ(recorder.LowerBound(kStart), 0u);
    EXPECT_EQ(recorder.LowerBound(kStart + milliseconds(4000)), 1u);
    EXPECT_EQ(recorder.LowerBound(kStart + milliseconds(4001)), 2u);
    EXPECT_EQ(recorder.LowerBound(kStart + hours(1)), 5u);
    recorder.Clear();
    EXPECT_TRUE(recorder.Empty());
    // On an empty recorder LowerBound returns 0.
    EXPECT_EQ(recorder.LowerBound(kStart), 0u);
}

TEST(app_controller_ReadingsRecorder, KeepsGapsAsGaps) {
    ReadingsRecorder recorder;
    // 172800 is 24 h × 3600 s × 2 samples a second.
    EXPECT_EQ(recorder.Capacity(), 172800u);  // 24 hours at 500 ms
    recorder.Record(At(milliseconds(0), ReadingsSample::kGap));
    EXPECT_TRUE(ReadingsSample::IsGap(recorder.Newest()[Channel::LineVoltage]));
}

TEST(app_controller_ReadingsArchive, OneRecorderPerControllerTheLeastRecentlyUsedDroppedFirst) {
    // The archive is static, so it is emptied before and after the test to keep other tests
    // independent.
    ReadingsArchive::Reset();
    const auto first = ReadingsArchive::For("node-1");
    EXPECT_EQ(ReadingsArchive::For("node-1"), first);
    // Fills the archive to kMaxNodes, with node-1 the oldest use.
    for (std::size_t i = 2; i <= ReadingsArchive::kMaxNodes; ++i) {
        (void)ReadingsArchive::For("node-" + std::to_string(i));
    }
    (void)ReadingsArchive::For("node-1");  // used again: now the most recent
    const auto second = ReadingsArchive::For("node-2");
    (void)ReadingsArchive::For("node-new");  // drops node-3, the least recently used
    // node-1 and node-2 were used after node-3, so both keep their recorders.
    EXPECT_EQ(ReadingsArchive::For("node-1"), first);
    EXPECT_EQ(ReadingsArchive::For("node-2"), second);
    ReadingsArchive::Reset();
}

// ---- Reduction for charts ----------------------------------------------------------------------

std::vector<ChartPoint> Flatten(const std::vector<ChartRun>& runs) {
    // Joins the runs, losing the breaks, so the checks can scan every point.
    std::vector<ChartPoint> all;
    for (const ChartRun& run : runs) {
        all.insert(all.end(), run.begin(), run.end());
    }
    return all;
}

TEST(app_controller_ReadingsReduce, EveryColumnsMinimumAndMaximumSurvive) {
    // A day of noisy samples with spikes and gaps, reduced for 800 columns.
    ReadingsRecorder recorder;
    // A fixed seed makes the noise, gaps and spikes the same on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(230.0F, 2.0F);
    std::uniform_int_distribution<int> roll(0, 999);
    for (std::size_t i = 0; i < recorder.Capacity(); ++i) {
        float v = noise(random);
        const int r = roll(random);
        // r runs from 0 to 999: 0 to 2 give a gap, 3 a spike of 400 and 4 a spike of 0.
        if (r < 3) {
            v = ReadingsSample::kGap;
        } else if (r < 5) {
            v = r == 3 ? 400.0F : 0.0F;  // rare spikes
        }
        recorder.Record(At(milliseconds(500 * static_cast<std::int64_t>(i)), v));
    }
    constexpr int kColumns = 800;
    const TimePoint from = kStart;
    const TimePoint to = kStart + hours(24);
    const auto runs = ReduceMinMax(recorder, Channel::LineVoltage, from, to, kColumns);
    const auto points = Flatten(runs);
    // Keeping only a minimum and a maximum per column allows at most two points for each.
    EXPECT_LE(points.size(), 2u * kColumns);

    // The raw minimum and maximum of each column, with their times.
    struct Extremes {
        ChartPoint min{0, 1e9};
        ChartPoint max{0, -1e9};
    };
    std::map<std::int64_t, Extremes> columns;
    const double span = MsecsOf(to) - MsecsOf(from);
    for (std::size_t i = 0; i < recorder.Size(); ++i) {
        const ReadingsSample& s = recorder.At(i);
        const float v = s[Channel::LineVoltage];
        if (ReadingsSample::IsGap(v)) {
            continue;
        }
        const double t = MsecsOf(s.time);
        // The column index scales the sample's offset to kColumns: a sample 12 h into the 24 h
        // span lands in column 400.
        auto& e = columns[static_cast<std::int64_t>((t - MsecsOf(from)) * kColumns / span)];
        // Strict comparisons keep the earliest of equal extremes, and contains then needs that
        // exact time and value among the points.
        if (v < e.min.value) {
            e.min = {t, v};
        }
        if (v > e.max.value) {
            e.max = {t, v};
        }
    }
    const auto contains = [&points](const ChartPoint& p) {
        return std::any_of(points.begin(), points.end(), [&p](const ChartPoint& q) {
            return q.msecs == p.msecs && q.value == p.value;
        });
    };
    for (const auto& [column, e] : columns) {
        EXPECT_TRUE(contains(e.min)) << "minimum of column " << column;
        EXPECT_TRUE(contains(e.max)) << "maximum of column " << column;
    }
    // Points run forward in time.
    for (std::size_t i = 1; i < points.size(); ++i) {
        ASSERT_LT(points[i - 1].msecs, points[i].msecs);
    }
    // The random gaps make the reduction start new runs.
    EXPECT_GT(runs.size(), 1u);  // the gaps broke the line
}

struct RawCase {
    const char* name;
    // Times are offsets from kStart; a value of kGap marks a gap.
    std::vector<std::pair<int, float>> samples;  // (milliseconds, voltage); NaN a gap
    std::vector<std::size_t> run_sizes;
};

class app_controller_ReadingsReduceRaw : public ::testing::TestWithParam<RawCase> {};

// Fewer samples than columns: every sample is kept, and gaps and pauses split the line into runs.
TEST_P(app_controller_ReadingsReduceRaw, FewSamplesAreKeptAllWithGapsAsBreaks) {
    ReadingsRecorder recorder;
    for (const auto& [ms, v] : GetParam().samples) {
        recorder.Record(At(milliseconds(ms), v));
    }
    const auto runs =
        ReduceMinMax(recorder, Channel::LineVoltage, kStart, kStart + minutes(5), 800);
    std::vector<std::size_t> sizes;
    for (const ChartRun& run : runs) {
        sizes.push_back(run.size());
    }
    EXPECT_EQ(sizes, GetParam().run_sizes);
}

constexpr float kGap = ReadingsSample::kGap;

// The 60 s jump splits the line as a gap would. 400000 ms lies past the 5 min end at 300000 ms, so
// it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, app_controller_ReadingsReduceRaw,
    ::testing::Values(RawCase{"Empty", {}, {}},
                      RawCase{"OneLine", {{0, 1}, {500, 2}, {1000, 3}}, {3}},
                      RawCase{
                          "GapInTheMiddle", {{0, 1}, {500, kGap}, {1000, 3}, {1500, 4}}, {1, 2}},
                      RawCase{"OnlyGaps", {{0, kGap}, {500, kGap}}, {}},
                      RawCase{"PauseInTheRecording", {{0, 1}, {500, 2}, {60000, 3}}, {2, 1}},
                      RawCase{"OutsideTheRangeLeftOut", {{0, 1}, {500, 2}, {400000, 3}}, {2}}),
    [](const auto& c) { return std::string(c.param.name); });

// ---- CSV ---------------------------------------------------------------------------------------

std::vector<std::string> Split(const std::string& line, char separator) {
    // Splits one CSV line into its fields, keeping empty ones, so rows with gaps still have every
    // column.
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) {
        fields.push_back(field);
    }
    // getline drops a trailing empty field: "a,b," would give only two fields without this line,
    // losing a final gap column.
    if (!line.empty() && line.back() == separator) {
        fields.emplace_back();
    }
    return fields;
}

TEST(app_controller_ReadingsCsv, ReadsBackWithUnitsTimesAndGaps) {
    ReadingsRecorder recorder;
    ReadingsSample a = At(milliseconds(0), 230.1F);
    a[Channel::InsideTemp] = -10.0F;
    a[Channel::Fan1] = 1200.0F;
    a[Channel::LampOn] = 1.0F;
    ReadingsSample b = At(milliseconds(1500), 229.9F);
    recorder.Record(a);
    recorder.Record(b);

    std::ostringstream out;
    ASSERT_TRUE(WriteReadingsCsv(recorder, out));
    std::istringstream in(out.str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto header = Split(line, ',');
    // The time column plus one column per channel.
    ASSERT_EQ(header.size(), kChannelCount + 1);
    EXPECT_EQ(header[0], "time");
    EXPECT_EQ(header[1], "mains_voltage [V]");
    EXPECT_EQ(header[5], "inside_temperature [\u00B0C]");
    EXPECT_EQ(header[9], "fan1_speed [rpm]");
    EXPECT_EQ(header[16], "lamp_on");

    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        rows.push_back(Split(line, ','));
        ASSERT_EQ(rows.back().size(), kChannelCount + 1) << line;
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "230.1");
    // -10.0 is written without its trailing zero.
    EXPECT_EQ(rows[0][5], "-10");
    EXPECT_EQ(rows[0][9], "1200");
    EXPECT_EQ(rows[0][16], "1");
    EXPECT_EQ(rows[0][2], "");  // a gap stays empty, never 0
    EXPECT_EQ(rows[1][1], "229.9");

    // Time stamps: ISO 8601 with milliseconds and offset, 1.5 s apart.
    for (const auto& row : rows) {
        // Each stamp must be as long as a full one with date, time, milliseconds and offset;
        // position 10 holds the T.
        EXPECT_EQ(row[0].size(), std::string("2026-12-13T23:10:00.500+01:00").size()) << row[0];
        EXPECT_EQ(row[0][10], 'T');
    }
    // Positions 19 to 22 hold the milliseconds: 0 and 1500 ms give .000 and .500.
    EXPECT_EQ(rows[0][0].substr(19, 4), ".000");
    EXPECT_EQ(rows[1][0].substr(19, 4), ".500");
}

#ifndef _WIN32
TEST(app_controller_ReadingsCsv, TimeStampsCarryTheLocalOffset) {
    // The old value is copied to a string before setenv runs, since setenv may invalidate the
    // pointer getenv returned.
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    struct Zone {
        const char* tz;
        const char* suffix;
    };
    // POSIX TZ offsets count west of UTC, so "KLT-2" gives +02:00 and "NST+3:30" gives -03:30.
    for (const Zone& zone :
         {Zone{"UTC0", "+00:00"}, Zone{"KLT-2", "+02:00"}, Zone{"NST+3:30", "-03:30"}}) {
        ::setenv("TZ", zone.tz, 1);
        ::tzset();
        const std::string stamp = IsoTimestampMs(kStart + milliseconds(250));
        EXPECT_TRUE(stamp.ends_with(std::string(".250") + zone.suffix)) << zone.tz << ": " << stamp;
    }
    if (saved != nullptr) {
        ::setenv("TZ", before.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
#endif

}  // namespace
}  // namespace kelt
