// Tests of the readings' numbers and CSV lines over a scripted controller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller/TOR_Temp.h"
#include "core/testing/FakePlatform.h"
#include "nodes/tests/FakeLink.h"
#include "readings/ReadingsCsv.h"
#include "readings/ReadingsCsvWriter.h"

namespace kelt {
namespace {

using testing::FakeLink;

TEST(app_controller_ReadingsCsv, NumbersOfReadingTexts) {
    struct Case {
        const char* text;
        const char* separator;
        std::optional<std::string> number;
    };
    const std::vector<Case> cases{
        {"230.5 V", ".", "230.5"},
        {"23,5 \u00B0C", ",", "23.5"},  // the locale's separator never reaches the file
        {"-4.0 \u00B0C", ".", "-4.0"},
        {"1200", ".", "1200"},
        {"50%", ".", "50"},
        {"Off", ".", "0"},
        {"Full", ".", "100"},
        {" - -", ".", std::nullopt},
        {"", ".", std::nullopt},
        {"FAULT", ".", std::nullopt},
        {"#ERROR#", ".", std::nullopt},
        {"12.", ".", std::nullopt},
        {"12x", ".", std::nullopt},
        {"-", ".", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingNumber(c.text, c.separator), c.number) << c.text;
    }
}

TEST(app_controller_ReadingsCsv, RowsHaveGapsForAbsentAndFaultyReadings) {
    testing::FakePlatform platform;
    auto link = std::make_shared<FakeLink>();
    // Voltage 230.5 V, current faulty, circuit -2.5 °C, fan 1 900 rpm, drive 255 (Full), relay
    // closed with the load running.
    link->replies[{0x58, 0x01}] = FakeLink::Reply{
        0, {0x01, 0x90, 0xFF, 0x09, 0x01, 0x91, 0x80, 0x00, 0x00, 0x92, 0xFF, 0xFF, 0xE7,
            0x98, 0x00, 0x03, 0x84, 0x9C, 0x00, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x02}};
    TOR_Temp tor(link);
    tor.SetDecimalSeparator(",");
    tor.Update();
    ::setenv("TZ", "UTC", 1);
    const auto when = std::chrono::sys_days{std::chrono::year(2026) / 3 / 1} +
                      std::chrono::hours(14) + std::chrono::minutes(5) + std::chrono::seconds(9);
    const ReadingsSnapshot r = TakeReadings(tor, when);
    ASSERT_EQ(r.text.size(), ReadingColumns().size());
    EXPECT_EQ(r.text[0], "230,5 V");
    const ReadingsSample sample = SampleOf(tor, when);
    const std::string row = "2026-03-01T14:05:09.000+00:00,230.5,,-2.5,,,,,,900,,,,100,1,1,1\n";
    EXPECT_EQ(ReadingsCsvRow(sample), row);
    EXPECT_EQ(ReadingsCsvHeader(),
              "time,mains_voltage [V],load_current [A],circuit_temperature [\u00B0C],"
              "outside_temperature [\u00B0C],inside_temperature [\u00B0C],"
              "inside_aux_temperature [\u00B0C],humidity [%],humidity_aux [%],fan1_speed [rpm],"
              "fan2_speed [rpm],fan3_speed [rpm],fan4_speed [rpm],fan_drive [%],relay_auto,"
              "power_on,lamp_on\n");

    // The file gets its header once, however often it is opened for appending.
    const auto file = std::filesystem::temp_directory_path() /
                      ("kelt-readings-" + std::to_string(::getpid()) + ".csv");
    std::filesystem::remove(file);
    for (int run = 0; run < 2; ++run) {
        ReadingsCsvFile csv(file.string());
        ASSERT_TRUE(csv.ok()) << csv.error();
        EXPECT_TRUE(csv.Append(sample));
    }
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content, ReadingsCsvHeader() + row + row);
    std::filesystem::remove(file);

    ReadingsCsvFile nowhere("/nonexistent-kelt-folder/readings.csv");
    EXPECT_FALSE(nowhere.ok());
    EXPECT_NE(nowhere.error().find("/nonexistent-kelt-folder/readings.csv"), std::string::npos);
}

// JSON and CSV take each number from the same sample: a reading with more decimals than the
// CSV keeps, and a block without the relay record (no state, not "off"), read alike.
TEST(app_controller_ReadingsCsv, EveryOutputTakesTheNumbersOfOneSample) {
    testing::FakePlatform platform;
    auto link = std::make_shared<FakeLink>();
    // Voltage 1 at scale -7 ("0.0142857 V"), current 1.8 A, fan drive 128 (50%); no relay record.
    link->replies[{0x58, 0x01}] = FakeLink::Reply{
        0, {0x01, 0x90, 0xF9, 0x00, 0x01, 0x91, 0xFF, 0x00, 0x12, 0x9C, 0x00, 0x00, 0x80}};
    TOR_Temp tor(link);
    tor.Update();
    const auto when = std::chrono::system_clock::now();
    const ReadingsSnapshot r = TakeReadings(tor, when);
    ASSERT_EQ(r.value.size(), ReadingColumns().size());
    // The CSV row's fields after the time stamp, one per channel.
    std::vector<std::string> fields;
    const std::string row = ReadingsCsvRow(SampleOf(tor, when));
    std::string field;
    for (const char c : row.substr(row.find(',') + 1)) {
        if (c == ',' || c == '\n') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    ASSERT_EQ(fields.size(), kChannelCount);
    for (std::size_t i = 0; i < ReadingColumns().size(); ++i) {
        const ReadingColumn& column = ReadingColumns()[i];
        SCOPED_TRACE(column.caption);
        EXPECT_EQ(r.value[i].value_or(""), fields[static_cast<std::size_t>(column.channel)]);
    }
    EXPECT_EQ(r.value[0], "0.014");
    EXPECT_EQ(r.value[12], "50");
    EXPECT_EQ(r.value[13], std::nullopt);  // power on: unknown without the relay record
}

}  // namespace
}  // namespace kelt
