// Tests of the platform layer: day numbers, message defaults and installing instances.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/DataFolder.h"
#include "core/SettingsStore.h"
#include "core/platform.h"
#include "core/testing/FakePlatform.h"

namespace kelt {
namespace {

// Each row pairs a date with the day number DayNumberOf must give. Day 0 is 1899-12-30, so earlier
// dates are negative, as the 1800 row shows. For 1900-03-01, 1900-01-01 is day 2; adding 31 days
// for January and 28 for February gives 61.
TEST(app_shell_Platform, DayNumbersCountFromTheLastDaysOf1899) {
    struct Row {
        int year;
        unsigned month;
        unsigned day;
        std::int32_t number;
    };
    for (const Row& row : std::vector<Row>{{1899, 12, 30, 0},
                                           {1899, 12, 31, 1},
                                           {1900, 3, 1, 61},  // 1900 was no leap year
                                           {2000, 1, 1, 36526},
                                           {2026, 12, 13, 46369},
                                           {1800, 1, 1, -36522}}) {
        EXPECT_EQ(DayNumberOf(row.year, row.month, row.day), row.number)
            << row.year << "-" << row.month << "-" << row.day;
    }
}

// TZ is saved first and restored or removed at the end because setenv and tzset change the
// process-wide zone that later tests see. EXPECT failures do not return early, so the restore
// always runs.
TEST(app_shell_Platform, TodayComesFromTheInstalledClockInLocalTime) {
    const char* zone = std::getenv("TZ");
    const std::string kept = zone != nullptr ? zone : "";
    // The fake clock stays installed only for this test's scope; Now() then reports the fixed
    // instant set below.
    testing::ScopedFake<testing::FakeClock> clock;
    // 2026-12-13 23:30 UTC is already the 14th one hour east of Greenwich.
    clock->now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{23} +
                 std::chrono::minutes{30};
    // "UTC0" is a POSIX TZ string with zero offset, so the local date stays the 13th, the same day
    // number as the 2026-12-13 row above.
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(DayNumber(Now()), 46369);
    // In a POSIX TZ string the sign is inverted: "XXX-1" is one hour ahead of UTC, so 23:30 UTC
    // becomes 00:30 on the 14th, one day number higher.
    setenv("TZ", "XXX-1", 1);
    tzset();
    EXPECT_EQ(DayNumber(Now()), 46370);
    if (zone != nullptr) {
        setenv("TZ", kept.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(app_shell_Platform, MessagesTakeTheProgramTitleWhenTheyHaveNoCaption) {
    testing::ScopedFake<testing::ScriptedMessageBoxes> boxes;
    // Only one answer is scripted, and it is used by the first box.
    boxes->answers = {Answer::Yes};
    EXPECT_EQ(ShowMessage("Are you sure", Icon::Question, Buttons::YesNo, "   Quiting Kelt", 1),
              Answer::Yes);
    // Given only a text, the box takes its defaults: no icon, an OK button, and the program title
    // as caption, as the checks below show.
    EXPECT_EQ(ShowMessage("Device Utiliy"), Answer::OK);
    ASSERT_EQ(boxes->shown.size(), 2U);
    // A caption that is given is kept as it is, leading spaces included.
    EXPECT_EQ(boxes->shown[0].caption, "   Quiting Kelt");
    EXPECT_EQ(boxes->shown[0].default_button, 1);
    EXPECT_EQ(boxes->shown[1].caption, "Kelt");
    EXPECT_EQ(boxes->shown[1].icon, Icon::None);
}

// For every button set the expected answer is the one that cancels or declines. A set with OK
// alone can only give OK, and AbortRetryIgnore gives Abort.
TEST(app_shell_Platform, UnansweredBoxesTakeTheCautiousButton) {
    struct Row {
        Buttons buttons;
        Answer answer;
    };
    for (const Row& row : std::vector<Row>{{Buttons::OK, Answer::OK},
                                           {Buttons::OKCancel, Answer::Cancel},
                                           {Buttons::RetryCancel, Answer::Cancel},
                                           {Buttons::YesNo, Answer::No},
                                           {Buttons::YesNoCancel, Answer::Cancel},
                                           {Buttons::AbortRetryIgnore, Answer::Abort}}) {
        EXPECT_EQ(CautiousAnswer(row.buttons), row.answer);
    }
}

TEST(app_shell_Platform, FakesAreRemovedWithTheirScope) {
    // The boxes installed before the fake are remembered so the end of the test can check that
    // this same object is back.
    MessageBoxes* outer = &CurrentMessageBoxes();
    {
        // For its lifetime the fake platform installs recording message boxes and a settings store
        // held in memory.
        testing::FakePlatform platform;
        EXPECT_EQ(&CurrentMessageBoxes(), &*platform.boxes);
        // Settings of a test stay in memory.
        WriteSetting("NodeUsed", std::string("COM3"));
        // Get finds the value under a lower-case spelling of its name. The text is stored as a
        // string value with its terminating zero byte.
        EXPECT_EQ(platform.settings->Get("nodeused"),
                  (RegValue{kRegString, {'C', 'O', 'M', '3', 0}}));
        EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(std::string("COM3")));
    }
    EXPECT_EQ(&CurrentMessageBoxes(), outer);
}

TEST(app_shell_Platform, DataFolderFollowsXdgDataHomeOnlyWhenAbsolute) {
    // Saved as optionals so that a variable that was unset is unset again afterwards, not set to
    // an empty string.
    const auto kept = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto put = [](const char* name, const std::optional<std::string>& v) {
        // An empty optional unsets the variable. An empty string sets it to empty, which the third
        // row relies on.
        v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    };
    const auto data = kept("XDG_DATA_HOME");
    const auto home = kept("HOME");
    struct Row {
        std::optional<std::string> xdg;
        std::string expected;
    };
    ::setenv("HOME", "/home/tech", 1);
    // Only an absolute XDG_DATA_HOME is used. A relative, empty or unset one falls back to
    // HOME/.local/share. The company and program folders are appended in every case.
    for (const Row& row :
         std::vector<Row>{{std::string("/data"), "/data/Vorn Ltd/Kelt"},
                          {std::string("relative/data"), "/home/tech/.local/share/Vorn Ltd/Kelt"},
                          {std::string(), "/home/tech/.local/share/Vorn Ltd/Kelt"},
                          {std::nullopt, "/home/tech/.local/share/Vorn Ltd/Kelt"}}) {
        put("XDG_DATA_HOME", row.xdg);
        EXPECT_EQ(UserDataFolder().string(), row.expected) << row.xdg.value_or("(unset)");
    }
    // Both variables go back to their state before the test, including being unset.
    put("XDG_DATA_HOME", data);
    put("HOME", home);
}

}  // namespace
}  // namespace kelt
