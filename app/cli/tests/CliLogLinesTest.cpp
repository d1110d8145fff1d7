// Tests of the sample lines between the log's workers and their writer: what a worker writes is
// what the writer reads back, and a line short of values reads as gaps.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/LogProtocol.h"

namespace kelt::cli {
namespace {

using nlohmann::json;

TEST(app_cli_LogLines, ASampleReadsBackAsItWasWritten) {
    ReadingsSample sample;
    sample.time = ReadingsSample::Clock::time_point(std::chrono::milliseconds(1'765'000'123'456));
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        sample.values[i] = 0.25f * static_cast<float>(i) - 1.0f;
    }
    sample.values[2] = ReadingsSample::kGap;
    sample.values[5] = std::numeric_limits<float>::infinity();

    const json event = SampleEvent("usb:2", sample);
    EXPECT_EQ(event.value("event", ""), "sample");
    EXPECT_EQ(event.value("key", ""), "usb:2");
    EXPECT_TRUE(event["v"][2].is_null());
    EXPECT_TRUE(event["v"][5].is_null()) << "an infinite value is no reading";

    // Through the text of the line, as the writer gets it.
    const ReadingsSample back = SampleOfEvent(json::parse(event.dump()));
    EXPECT_EQ(back.time, sample.time);
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        if (i == 2 || i == 5) {
            EXPECT_TRUE(ReadingsSample::IsGap(back.values[i])) << i;
        } else {
            EXPECT_EQ(back.values[i], sample.values[i]) << i;
        }
    }
}

TEST(app_cli_LogLines, ValuesAWorkerLeftOutAreGaps) {
    struct Case {
        const char* line;
        std::size_t numbers;  // the first values that are readings; the rest are gaps
    };
    const Case cases[] = {
        {R"({"event":"sample","key":"usb:1","t":1000})", 0},
        {R"({"event":"sample","key":"usb:1","t":1000,"v":null})", 0},
        {R"({"event":"sample","key":"usb:1","t":1000,"v":7})", 0},
        {R"({"event":"sample","key":"usb:1","t":1000,"v":[1,2,3]})", 3},
        {R"({"event":"sample","key":"usb:1","t":1000,"v":[1,2,"3"]})", 2},
    };
    for (const Case& c : cases) {
        const ReadingsSample s = SampleOfEvent(json::parse(c.line));
        EXPECT_EQ(s.time.time_since_epoch(), std::chrono::seconds(1)) << c.line;
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            EXPECT_EQ(ReadingsSample::IsGap(s.values[i]), i >= c.numbers) << c.line << " " << i;
        }
    }
}

}  // namespace
}  // namespace kelt::cli
