// Tests of the upload poll cycle: sequences of programming states and errors in, what the window
// shows and does out.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "core/testing/FakePlatform.h"
#include "tools/UploadCycle.h"

namespace kelt {
namespace {

// The frame's width in twips; the bar is then 48 twips per percent.
constexpr std::int32_t kFrame = 4810;

using namespace std::chrono_literals;
using Clock = UploadCycle::Clock;

// One poll's outcome as the node object gives it: a value, or an error number; `wait` is the
// time that passes before it comes (since the previous outcome or the start).
struct Poll {
    std::int32_t value = 0;
    std::int32_t error = 0;
    std::chrono::milliseconds wait{0};
};
Poll Err(std::int32_t number, std::chrono::milliseconds wait = 0ms) {
    return Poll{0, number, wait};
}

// Answers ProgState from a script and counts the calls; the firmware afterwards is `after`.
class ScriptedTarget final : public ProgTarget {
public:
    std::int32_t ProgState() override {
        ++reads;
        if (polls.empty()) {
            ADD_FAILURE() << "no programming state scripted";
            return 0;
        }
        const Poll next = polls.front();
        polls.pop_front();
        if (clock != nullptr) {
            *clock += next.wait;
        }
        if (next.error == kErrLocal) {
            RaiseLocal("Not now");
        }
        if (next.error != 0) {
            RaiseCode(next.error, "KIP_ProgStatus");
        }
        return next.value;
    }
    std::string FirmwareVer() override { return after.version; }
    std::int32_t FirmwareBuild() override { return after.build; }

    FirmwareSeen after{"1.3", 58};
    std::deque<Poll> polls;
    int reads = 0;
    Clock::time_point* clock = nullptr;  // moved on by each poll's wait
};

// What the window shows after one poll.
struct Shown {
    std::string status;
    bool visible;
    std::int32_t bar;  // -1: hidden
    UploadState state;
};

// A clock that stands still: polls never come a second apart, however slow the machine.
Clock::time_point Still() {
    return Clock::time_point{};
}

std::int32_t Bar(const UploadView& view) {
    return view.bar_visible ? view.bar_width : -1;
}

class UploadCycleTest : public ::testing::Test {
protected:
    // Starts an upload and runs one poll for each value, checking what each poll shows.
    void Run(const std::vector<std::int32_t>& values, const std::vector<Shown>& expected) {
        ASSERT_EQ(values.size(), expected.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            target.polls.push_back(Poll{values[i], 0});
            last = cycle.Poll(target);
            const UploadView& view = cycle.View();
            SCOPED_TRACE("poll " + std::to_string(i + 1));
            EXPECT_EQ(view.status, expected[i].status);
            EXPECT_EQ(view.status_visible, expected[i].visible);
            EXPECT_EQ(Bar(view), expected[i].bar);
            EXPECT_EQ(cycle.State(), expected[i].state);
        }
    }
    // Polls until the cycle is in `state` with the values given.
    void Reach(const std::vector<std::int32_t>& values) {
        for (const std::int32_t value : values) {
            target.polls.push_back(Poll{value, 0});
            last = cycle.Poll(target);
        }
    }

    testing::FakePlatform platform;
    ScriptedTarget target;
    UploadCycle cycle{kFrame, Still};
    UploadStep last;
};

const std::string kComplete = "Upload Complete\nFirmware: 1.3  (Build 58)";

TEST_F(UploadCycleTest, ProgressOfWholeUploads) {
    struct Upload {
        const char* name;
        std::vector<std::int32_t> values;  // the job's states at each poll (the last is unread)
        std::vector<Shown> shown;
    };
    using S = UploadState;
    const std::vector<Upload> uploads = {
        {"1 record",
         {1, 100, 0, -999},
         {{"Uploading File", true, 48, S::Uploading},
          {"Configuring, Please Wait", true, 4800, S::Configuring},
          {"Upload Complete", true, 4800, S::Reporting},
          {kComplete, true, 4800, S::Done}}},
        {"4 records",
         {1, 1, 33, 66, 100, 100, 0, -999},
         {{"Uploading File", true, 48, S::Uploading},
          {"Loading 1 %", true, 48, S::Uploading},
          {"Loading 33 %", true, 1584, S::Uploading},
          {"Loading 66 %", true, 3168, S::Uploading},
          {"Configuring, Please Wait", true, 4800, S::Configuring},
          {"Configuring, Please Wait", false, 4800, S::Configuring},
          {"Upload Complete", false, 4800, S::Reporting},
          {kComplete, true, 4800, S::Done}}},
        {"201 records",
         {1, 1, 50, 99, 100, 0, -999},
         {{"Uploading File", true, 48, S::Uploading},
          {"Loading 1 %", true, 48, S::Uploading},
          {"Loading 50 %", true, 2400, S::Uploading},
          {"Loading 99 %", true, 4752, S::Uploading},
          {"Configuring, Please Wait", true, 4800, S::Configuring},
          {"Upload Complete", true, 4800, S::Reporting},
          {kComplete, true, 4800, S::Done}}},
        {"confirmed between two polls",
         {1, 0, -999},
         {{"Uploading File", true, 48, S::Uploading},
          {"Upload Complete", true, 4800, S::Reporting},
          {kComplete, true, 4800, S::Done}}},
    };
    for (const Upload& upload : uploads) {
        SCOPED_TRACE(upload.name);
        ResetErrorTrap();
        cycle = UploadCycle(kFrame, Still);
        target = ScriptedTarget();
        cycle.Start();
        EXPECT_FALSE(cycle.View().leave_enabled);
        EXPECT_FALSE(cycle.View().file_enabled);
        Run(upload.values, upload.shown);
        EXPECT_EQ(target.reads, static_cast<int>(upload.values.size()) - 1)
            << "the report reads no programming state";
        const UploadView& view = cycle.View();
        EXPECT_FALSE(view.status_centred);
        EXPECT_TRUE(view.success_visible);
        EXPECT_FALSE(view.timer_running);
        EXPECT_FALSE(view.busy_cursor);
        EXPECT_TRUE(view.leave_enabled);
        EXPECT_TRUE(view.file_enabled) << "a new file may follow a finished upload";
        EXPECT_TRUE(last.beep);
        EXPECT_FALSE(last.close_code.has_value());
    }
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(UploadCycleTest, FirstPollShowsTheHourglassAndHidesTheSuccessMark) {
    cycle.Start();
    Reach({3});
    EXPECT_TRUE(cycle.View().busy_cursor);
    EXPECT_TRUE(cycle.View().status_centred);
    EXPECT_FALSE(cycle.View().success_visible);
    EXPECT_FALSE(last.beep);
}

TEST_F(UploadCycleTest, StatusBlinksWithAPeriodOfFourPollsWhileTheNodeConfirms) {
    cycle.Start();
    Reach({1, 100});
    ASSERT_EQ(cycle.State(), UploadState::Configuring);
    const std::vector<bool> blink = {false, true, true, false, false, true, true, false};
    for (std::size_t i = 0; i < blink.size(); ++i) {
        Reach({100});
        EXPECT_EQ(cycle.View().status_visible, blink[i]) << "confirming poll " << i + 1;
        EXPECT_EQ(cycle.View().status, "Configuring, Please Wait");
        EXPECT_TRUE(cycle.View().timer_running) << "no time limit while confirming";
    }
    Reach({0});
    EXPECT_EQ(cycle.State(), UploadState::Reporting);
    Reach({-999});
    EXPECT_TRUE(cycle.View().status_visible) << "finishing shows the status";
}

TEST_F(UploadCycleTest, TimesOutOnTheTwentyFirstEqualPoll) {
    cycle.Start();
    Reach({1, 5, 7});  // the last change: 5 -> 7
    for (int equal = 1; equal <= 21; ++equal) {
        Reach({7});
        if (equal < 21) {
            ASSERT_EQ(cycle.View().status, "Loading 7 %") << equal;
            ASSERT_TRUE(cycle.View().timer_running) << equal;
            ASSERT_FALSE(last.beep);
        }
    }
    const UploadView& view = cycle.View();
    EXPECT_EQ(view.status, "Upload Timed Out");
    EXPECT_EQ(cycle.State(), UploadState::Uploading);
    EXPECT_FALSE(view.timer_running);
    EXPECT_FALSE(view.busy_cursor);
    EXPECT_TRUE(view.leave_enabled);
    EXPECT_FALSE(view.file_enabled) << "File stays disabled until the window opens again";
    EXPECT_TRUE(last.beep);
    EXPECT_FALSE(last.close_code.has_value());
}

TEST_F(UploadCycleTest, OtherValueWhileConfiguringIsAnError) {
    cycle.Start();
    Reach({1, 100, 100, 107});
    const UploadView& view = cycle.View();
    EXPECT_EQ(view.status, "Error 7");
    EXPECT_FALSE(view.bar_visible);
    EXPECT_EQ(view.bar_width, 4800) << "hiding leaves the size alone";
    EXPECT_TRUE(view.status_visible);
    EXPECT_FALSE(view.timer_running);
    EXPECT_FALSE(view.file_enabled);
    EXPECT_TRUE(view.leave_enabled);
    EXPECT_TRUE(last.beep);
    EXPECT_EQ(cycle.State(), UploadState::Configuring);
}

TEST_F(UploadCycleTest, ValuesAboveHundredAreNotClipped) {
    cycle.Start();
    Reach({150});
    EXPECT_EQ(cycle.View().bar_width, 7200);
}

TEST_F(UploadCycleTest, MissingConfirmationIsReportedAsComplete) {
    for (const std::int32_t code : {0x1101, 0x1103}) {
        SCOPED_TRACE(code);
        ResetErrorTrap();
        platform.boxes->shown.clear();
        cycle = UploadCycle(kFrame, Still);
        target = ScriptedTarget();
        cycle.Start();
        Reach({1, 100});
        target.polls.push_back(Err(code));
        last = cycle.Poll(target);
        ASSERT_EQ(platform.boxes->shown.size(), 1u);
        const MessageRequest& box = platform.boxes->shown[0];
        EXPECT_EQ(box.text, "No Configuration Confirmation");
        EXPECT_EQ(box.caption, "Firmware Upload");
        EXPECT_EQ(box.icon, Icon::Exclamation);
        EXPECT_EQ(box.buttons, Buttons::OK);
        EXPECT_EQ(cycle.View().status, "Upload Complete");
        EXPECT_EQ(cycle.State(), UploadState::Reporting);
        EXPECT_TRUE(cycle.View().timer_running);
        EXPECT_FALSE(last.close_code.has_value());
        // The job's state stays failed; the report does not ask for it.
        target.polls.push_back(Err(code));
        last = cycle.Poll(target);
        EXPECT_EQ(cycle.View().status, kComplete);
        EXPECT_EQ(cycle.State(), UploadState::Done);
        EXPECT_TRUE(last.beep);
        EXPECT_EQ(platform.boxes->shown.size(), 1u);
    }
}

constexpr const char* kUnpluggedBox =
    "Controller has been disconnected\nThe node was unplugged during the upload: the upload must "
    "be repeated";

// The node's device goes while the upload runs or the node confirms: whatever the poll's error,
// one box says so, there is no Retry, the upload is never taken as complete and the window
// closes; the main window is told.
TEST_F(UploadCycleTest, UnpluggedNodeEndsTheUploadWithOneBox) {
    SetConnectedDevice("Node A");
    SetPresenceQuery([](const std::string&) { return std::optional<bool>(false); });
    for (const std::int32_t code : {0x1101, 0x1103, 0x1164}) {
        for (const bool configuring : {false, true}) {
            SCOPED_TRACE(::testing::Message() << code << (configuring ? " configuring" : ""));
            ResetErrorTrap();
            (void)TakeNodeLost();
            platform.boxes->shown.clear();
            cycle = UploadCycle(kFrame, Still);
            target = ScriptedTarget();
            cycle.Start();
            Reach(configuring ? std::vector<std::int32_t>{1, 100} : std::vector<std::int32_t>{1});
            target.polls.push_back(Err(code));
            last = cycle.Poll(target);
            ASSERT_EQ(platform.boxes->shown.size(), 1u);
            EXPECT_EQ(platform.boxes->shown[0].text, kUnpluggedBox);
            EXPECT_EQ(platform.boxes->shown[0].caption, "Firmware image upload");
            EXPECT_EQ(platform.boxes->shown[0].buttons, Buttons::OK);
            EXPECT_EQ(last.close_code.value_or(0), code);
            EXPECT_FALSE(cycle.View().timer_running);
            EXPECT_NE(cycle.View().status, kComplete);
            EXPECT_TRUE(TakeNodeLost());
        }
    }
    SetPresenceQuery({});
    SetConnectedDevice({});
}

// The failure table for errors during a poll of a running upload (after two polls).
TEST_F(UploadCycleTest, FailureTable) {
    struct Row {
        const char* name;
        std::int32_t error;
        Answer answer;  // to the one box shown
        const char* text;
        const char* caption;
        Buttons buttons;
        std::int32_t close_code;  // 0: the window stays
        UploadState state;
    };
    const std::vector<Row> rows = {
        {"connection, Cancel", 0x1101, Answer::Cancel,
         "Problem with connection to controller\nIf problem persists then check controller "
         "connection",
         "Firmware image upload", Buttons::RetryCancel, 0x1101, UploadState::Uploading},
        {"no response, Cancel", 0x1103, Answer::Cancel, "Controller is not responding",
         "Firmware image upload", Buttons::RetryCancel, 0x1103, UploadState::Uploading},
        {"disconnected", 0x1102, Answer::OK, kUnpluggedBox, "Firmware image upload", Buttons::OK,
         0x1102, UploadState::Uploading},
        {"file not compatible", 0x1107, Answer::OK, "Binary File not compatible with this device",
         "Firmware image upload", Buttons::OK, 0x1107, UploadState::Uploading},
        {"file corrupt", 0x1108, Answer::OK, "Binary File failed Integrity Check",
         "Firmware image upload", Buttons::OK, 0x1108, UploadState::Uploading},
        {"local", kErrLocal, Answer::OK, "Not now", "Node_Prog.TimerUpdate_Timer", Buttons::OK, 0,
         UploadState::Uploading},
        {"anything else", 0x1105, Answer::OK, "Response from controller has incorect format",
         "Firmware Upload", Buttons::OK, 0x1105, UploadState::Failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetErrorTrap();
        platform.boxes->shown.clear();
        platform.boxes->answers = {row.answer};
        cycle = UploadCycle(kFrame, Still);
        target = ScriptedTarget();
        cycle.Start();
        Reach({1, 40});
        target.polls.push_back(Err(row.error));
        last = cycle.Poll(target);
        ASSERT_EQ(platform.boxes->shown.size(), 1u);
        const MessageRequest& box = platform.boxes->shown[0];
        EXPECT_EQ(box.text, row.text);
        EXPECT_EQ(box.caption, row.caption);
        EXPECT_EQ(box.buttons, row.buttons);
        EXPECT_EQ(last.close_code.value_or(0), row.close_code);
        EXPECT_EQ(cycle.State(), row.state);
        EXPECT_FALSE(cycle.View().timer_running);
        EXPECT_FALSE(cycle.View().busy_cursor);
        if (row.close_code == 0) {
            EXPECT_TRUE(cycle.View().leave_enabled) << "the window stays and may be left";
        }
        EXPECT_FALSE(cycle.View().file_enabled);
        EXPECT_FALSE(last.beep);
    }
}

TEST_F(UploadCycleTest, RetryReadsTheStateAgain) {
    platform.boxes->answers = {Answer::Retry};
    cycle.Start();
    Reach({1, 40});
    target.polls = {Err(0x1103), Poll{45, 0}};
    last = cycle.Poll(target);
    EXPECT_EQ(target.reads, 4);
    EXPECT_EQ(cycle.View().status, "Loading 45 %");
    EXPECT_TRUE(cycle.View().timer_running);
    EXPECT_FALSE(last.close_code.has_value());
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    EXPECT_EQ(platform.boxes->shown[0].icon, Icon::Question);
}

TEST_F(UploadCycleTest, DisconnectInTheMiddleOfAnUploadClosesTheWindow) {
    cycle.Start();
    Reach({1, 10, 20, 30});
    target.polls.push_back(Err(0x1102));
    last = cycle.Poll(target);
    ASSERT_TRUE(last.close_code.has_value());
    EXPECT_EQ(*last.close_code, 0x1102);
    EXPECT_EQ(cycle.View().status, "Loading 30 %");
    EXPECT_FALSE(cycle.View().timer_running);
    EXPECT_EQ(SavedError().number, 0x1102);
}

// The job's state reads 0 both when the node confirmed and when the library dropped a finished
// job that nobody asked about for a second (a failure too). A 0 counts as completion while the
// job can still tell (no error since the start, less than a second since the last read); after a
// pause only a firmware that changed shows success; after an error never.
TEST_F(UploadCycleTest, ZeroIsCompletionOnlyWhileTheJobCanTellIt) {
    struct Row {
        const char* name;
        std::vector<Poll> polls;
        std::deque<Answer> answers;  // to the Retry boxes
        std::string status;          // when the cycle stops
        UploadState state;
        std::size_t boxes;
        FirmwareSeen before{"1.2", 57};  // the node reports 1.3, build 58 afterwards
    };
    const FirmwareSeen same{"1.3", 58};
    const std::string failed = UploadCycle::kFailedText;
    using S = UploadState;
    const std::vector<Row> rows = {
        {"confirmed between two polls", {{1, 0, 250ms}, {0, 0, 250ms}}, {}, kComplete, S::Done, 0},
        {"confirmed 0.85 s after the last read",
         {{1, 0, 250ms}, {40, 0, 250ms}, {0, 0, 850ms}},
         {},
         kComplete,
         S::Done,
         0},
        // After a pause only a new firmware tells a success from a failure forgotten.
        {"job gone before the first poll", {{0, 0, 1200ms}}, {}, failed, S::Failed, 0, same},
        {"0 read 0.95 s after the last read",
         {{1, 0, 250ms}, {40, 0, 250ms}, {0, 0, 950ms}},
         {},
         failed,
         S::Failed,
         0,
         same},
        {"0 after a long pause while confirming",
         {{1, 0, 250ms}, {100, 0, 250ms}, {0, 0, 1200ms}},
         {},
         failed,
         S::Failed,
         0,
         same},
        {"0 after a long pause, new firmware",
         {{1, 0, 250ms}, {100, 0, 250ms}, {0, 0, 1200ms}},
         {},
         kComplete,
         S::Done,
         0},
        // After an error 0 is never a success, whatever the firmware.
        {"unplugged, Retry answered 1.5 s later",
         {{1, 0, 250ms}, {40, 0, 250ms}, Err(0x1101, 250ms), {0, 0, 1500ms}},
         {Answer::Retry},
         failed,
         S::Failed,
         1},
        {"silent node, Retry answered 1.5 s later",
         {{1, 0, 250ms}, {40, 0, 250ms}, Err(0x1103, 250ms), {0, 0, 1500ms}},
         {Answer::Retry},
         failed,
         S::Failed,
         1},
        {"Retry answered at once, then the job is gone",
         {{1, 0, 250ms}, {40, 0, 250ms}, Err(0x1103, 250ms), {0, 0, 10ms}},
         {Answer::Retry},
         failed,
         S::Failed,
         1},
        {"two Retries, the second late",
         {{1, 0, 250ms}, Err(0x1101, 250ms), Err(0x1101, 300ms), {0, 0, 1500ms}},
         {Answer::Retry, Answer::Retry},
         failed,
         S::Failed,
         2},
        {"first poll fails, Retry, then 0",
         {Err(0x1103, 250ms), {0, 0, 1500ms}},
         {Answer::Retry},
         failed,
         S::Failed,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetErrorTrap();
        platform.boxes->shown.clear();
        platform.boxes->answers = row.answers;
        Clock::time_point now{};
        cycle = UploadCycle(kFrame, [&now] { return now; });
        target = ScriptedTarget();
        target.clock = &now;
        target.polls.assign(row.polls.begin(), row.polls.end());
        cycle.Start(row.before);
        for (int poll = 0; poll < 10 && cycle.View().timer_running; ++poll) {
            last = cycle.Poll(target);
        }
        const UploadView& view = cycle.View();
        EXPECT_EQ(view.status, row.status);
        EXPECT_EQ(cycle.State(), row.state);
        EXPECT_EQ(platform.boxes->shown.size(), row.boxes);
        EXPECT_TRUE(target.polls.empty()) << "every scripted state read";
        EXPECT_FALSE(view.timer_running);
        EXPECT_FALSE(view.busy_cursor);
        EXPECT_TRUE(view.status_visible);
        EXPECT_TRUE(last.beep);
        EXPECT_FALSE(last.close_code.has_value()) << "the window stays and shows the result";
        EXPECT_TRUE(view.leave_enabled);
        EXPECT_EQ(view.success_visible, row.state == S::Done);
        if (row.state == S::Failed) {
            EXPECT_FALSE(view.bar_visible);
            EXPECT_FALSE(view.file_enabled) << "as after any failed upload";
        } else {
            EXPECT_EQ(Bar(view), 4800);
            EXPECT_FALSE(view.status_centred);
        }
    }
}

// After "Upload Complete" the firmware read afresh is compared with the one read before.
TEST_F(UploadCycleTest, ReportSaysWhenTheFirmwareDidNotChange) {
    struct Row {
        const char* name;
        std::optional<FirmwareSeen> before;  // the node reports 1.3, build 58 afterwards
        std::string status;
    };
    const std::string unchanged =
        std::string(UploadCycle::kUnchangedText) + "\nFirmware: 1.3  (Build 58)";
    const std::vector<Row> rows = {
        {"same revision and build", FirmwareSeen{"1.3", 58}, unchanged},
        {"new revision", FirmwareSeen{"1.2", 58}, kComplete},
        {"new build", FirmwareSeen{"1.3", 57}, kComplete},
        {"nothing read before", std::nullopt, kComplete},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cycle = UploadCycle(kFrame, Still);
        target = ScriptedTarget();
        cycle.Start(row.before);
        Reach({1, 100, 0, -999});
        EXPECT_EQ(cycle.View().status, row.status);
        EXPECT_EQ(cycle.State(), UploadState::Done);
        EXPECT_TRUE(cycle.View().success_visible) << "the node confirmed the file";
    }
}

// The firmware read after the job's 0, by what the node answered: a revision of "" (an empty
// reply) or a build of -1 (the build query refused) is what the node object gives when the node
// does not say, and tells nothing. A confirmed upload is complete whatever is read; after a
// late 0 (the job may have failed and been forgotten) only a firmware known to be new is.
TEST_F(UploadCycleTest, FirmwareReadAfterwardsDecidesALateZero) {
    struct Row {
        const char* name;
        FirmwareSeen before;
        FirmwareSeen after;
        std::string confirmed;  // the status when the 0 came in time
        std::string late;       // ... and when it came after a pause
    };
    const std::string failed = UploadCycle::kFailedText;
    const std::string unchanged = UploadCycle::kUnchangedText;
    const std::vector<Row> rows = {
        {"new firmware", {"1.2", 57}, {"1.3", 58}, kComplete, kComplete},
        {"same firmware",
         {"1.2", 57},
         {"1.2", 57},
         unchanged + "\nFirmware: 1.2  (Build 57)",
         failed},
        {"build query refused",
         {"1.2", 57},
         {"1.2", -1},
         "Upload Complete\nFirmware: 1.2  (Build -1)",
         failed},
        {"build query refused, other revision",
         {"1.2", 57},
         {"1.3", -1},
         "Upload Complete\nFirmware: 1.3  (Build -1)",
         failed},
        {"empty revision",
         {"1.2", 57},
         {"", 58},
         "Upload Complete\nFirmware:   (Build 58)",
         failed},
        {"build query refused before", {"1.2", -1}, {"1.3", 58}, kComplete, failed},
    };
    using S = UploadState;
    for (const Row& row : rows) {
        for (const bool late : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (late ? ", late 0" : ", 0 in time"));
            ResetErrorTrap();
            Clock::time_point now{};
            cycle = UploadCycle(kFrame, [&now] { return now; });
            target = ScriptedTarget();
            target.clock = &now;
            target.after = row.after;
            target.polls = {{1, 0, 250ms}, {100, 0, 250ms}, {0, 0, late ? 1200ms : 250ms}};
            cycle.Start(row.before);
            for (int poll = 0; poll < 10 && cycle.View().timer_running; ++poll) {
                last = cycle.Poll(target);
            }
            const std::string& expected = late ? row.late : row.confirmed;
            const bool done = expected != failed;
            EXPECT_EQ(cycle.View().status, expected);
            EXPECT_EQ(cycle.State(), done ? S::Done : S::Failed);
            EXPECT_EQ(cycle.View().success_visible, done) << "the tick only for a success";
            EXPECT_EQ(cycle.View().bar_visible, done);
            EXPECT_TRUE(last.beep);
            EXPECT_FALSE(cycle.View().timer_running);
        }
    }
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// A second upload after "Upload Complete" whose file the node refuses at once: the refusal's box
// comes at the first poll, and the old result must be gone by then.
TEST_F(UploadCycleTest, NewUploadDropsThePreviousResult) {
    cycle.Start();
    Reach({1, 100, 0, -999});
    ASSERT_EQ(cycle.View().status, kComplete);
    ASSERT_TRUE(cycle.View().success_visible);
    cycle.Start(FirmwareSeen{"1.3", 58});
    target.polls = {Err(0x1108)};  // the report read no state: its scripted one goes
    last = cycle.Poll(target);
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    const UploadView& view = cycle.View();
    EXPECT_EQ(view.status, UploadView{}.status);
    EXPECT_FALSE(view.bar_visible);
    EXPECT_FALSE(view.success_visible);
    EXPECT_EQ(last.close_code, 0x1108);
}

}  // namespace
}  // namespace kelt
