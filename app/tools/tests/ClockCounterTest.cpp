// Tests of the device clock window's core over a scripted link: the face, the counting, the
// unset clock, typed values, applying and the failure tables of reading and writing the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/TOR_Temp.h"
#include "core/ErrTrap.h"
#include "core/testing/FakePlatform.h"
#include "nodes/tests/FakeLink.h"
#include "nodes/tests/TestSupport.h"
#include "tools/ClockCounter.h"

namespace kelt {
namespace {

using namespace std::chrono;
using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;

// The clock read request: the fixture's link answers exactly this byte sequence with read_reply,
// and Writes() leaves it out.
const Bytes kReadClock{0x58, 0x03};

// Builds a local time from calendar fields, so expected faces are written as plain dates and need
// no time zone.
local_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return local_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s);
}

// The controller's reply to a clock read.
Bytes ClockReply(int y, int mo, int d, int h, int mi, int s) {
    // Byte layout of a reply: a leading 0x03, the year split high byte then low byte, then month,
    // day, hour, minute and second one byte each; 2016 = 0x07E0 gives 0x07, 0xE0, which is the
    // ShortReply case's year with nothing after it.
    return Bytes{0x03,
                 static_cast<std::uint8_t>(y >> 8),
                 static_cast<std::uint8_t>(y & 0xFF),
                 static_cast<std::uint8_t>(mo),
                 static_cast<std::uint8_t>(d),
                 static_cast<std::uint8_t>(h),
                 static_cast<std::uint8_t>(mi),
                 static_cast<std::uint8_t>(s)};
}

// The clock write request for a time.
Bytes ClockWrite(int y, int mo, int d, int h, int mi, int s) {
    // A write is 0x59 followed by the same eight bytes a read returns, nine bytes in all; the
    // fixture's responder recognises writes by that size and those first two bytes.
    Bytes request{0x59};
    const Bytes data = ClockReply(y, mo, d, h, mi, s);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// ---- The face --------------------------------------------------------------------------------

struct FaceCase {
    const char* name;
    int h, m, s;
    // Expected hour-needle position: the hour modulo 12 plus minutes / 60, with seconds not
    // counted; 18:45:30 gives 6 + 45/60 = 6.75.
    double hours;
    int minutes, seconds;
    const char* caption;
};

class app_tools_ClockFace : public ::testing::TestWithParam<FaceCase> {};

TEST_P(app_tools_ClockFace, NeedlesAndCaption) {
    const FaceCase& c = GetParam();
    const ClockFace face = FaceOf(At(2016, 9, 15, c.h, c.m, c.s));
    EXPECT_DOUBLE_EQ(face.hours, c.hours);
    EXPECT_EQ(face.minutes, c.minutes);
    EXPECT_EQ(face.seconds, c.seconds);
    EXPECT_EQ(face.Caption(), c.caption);
    // The face must also carry back the exact time it was made from, seconds included.
    EXPECT_EQ(face.time, At(2016, 9, 15, c.h, c.m, c.s));
}

// The case name becomes the test name. The cases show that 12:00:30 still reads "AM" while
// 12:01:00 reads "PM", and that 23:59:59 puts the hour needle where 11:59:59 does.
INSTANTIATE_TEST_SUITE_P(
    Times, app_tools_ClockFace,
    ::testing::Values(FaceCase{"Midnight", 0, 0, 0, 0.0, 0, 0, "AM"},
                      FaceCase{"NoonAndHalfAMinute", 12, 0, 30, 0.0, 0, 30, "AM"},
                      FaceCase{"OneMinutePastNoon", 12, 1, 0, 1.0 / 60.0, 1, 0, "PM"},
                      FaceCase{"QuarterToSevenPm", 18, 45, 30, 6.75, 45, 30, "PM"},
                      FaceCase{"LastSecondOfTheMorning", 11, 59, 59, 11.0 + 59.0 / 60.0, 59, 59,
                               "AM"},
                      FaceCase{"LastSecondOfTheDay", 23, 59, 59, 11.0 + 59.0 / 60.0, 59, 59, "PM"}),
    [](const ::testing::TestParamInfo<FaceCase>& p) { return std::string(p.param.name); });

// ---- Counting, the unset clock, typed values and applying ------------------------------------

class app_tools_ClockCounter : public ::testing::Test {
protected:
    app_tools_ClockCounter() {
        // The PC's clock: 2 March 2024, 09:15:07 UTC; the tests run with TZ=KLT-2 (UTC+2).
        clock->now = sys_days{year{2024} / 3 / 2} + hours(9) + minutes(15) + seconds(7);
        // Reads get read_reply, nine-byte writes get write_reply, and anything else gets status 2,
        // the status the failure table expects to show as a command that is not available.
        link->on_command = [this](const Bytes& request) {
            if (request == kReadClock) {
                return read_reply;
            }
            if (request.size() == 9 && request[0] == 0x59 && request[1] == 0x03) {
                return write_reply;
            }
            return FakeLink::Reply{2, {}};
        };
    }

    // Keeps only the write requests (0x59 with data), so the read made by Initialise does not
    // count as a write.
    [[nodiscard]] std::vector<Bytes> Writes() const {
        std::vector<Bytes> writes;
        for (const Bytes& r : link->requests) {
            if (r.size() > 1 && r[0] == 0x59) {
                writes.push_back(r);
            }
        }
        return writes;
    }

    testing::FakePlatform platform;
    testing::ScopedFake<testing::FakeClock> clock;
    // Declared before tor, which is built from it; member order is construction order.
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    TOR_Temp tor{link};
    ClockCounter counter;
    // Most tests expect this default time, 18:45:30 on 15 September 2016.
    FakeLink::Reply read_reply{0, ClockReply(2016, 9, 15, 18, 45, 30)};
    // Result 0 with no data: every write succeeds unless a test changes it.
    FakeLink::Reply write_reply{0, {}};
};

TEST_F(app_tools_ClockCounter, EachTickCountsASecondFromTheTimeRead) {
    ASSERT_TRUE(counter.Initialise(tor));
    EXPECT_TRUE(counter.Initialised());
    EXPECT_FALSE(counter.NotSet());
    EXPECT_EQ(counter.Face().time, At(2016, 9, 15, 18, 45, 30));
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(counter.Tick());
    }
    // Thirty one-second ticks from 18:45:30 reach 18:46:00, moving the minute needle to 46.
    EXPECT_EQ(counter.Face().time, At(2016, 9, 15, 18, 46, 0));
    EXPECT_EQ(counter.Face().minutes, 46);
    EXPECT_TRUE(platform.boxes->shown.empty());
    EXPECT_EQ(link->requests, std::vector<Bytes>{kReadClock});  // read once, never again
}

TEST_F(app_tools_ClockCounter, TicksBeforeTheClockIsReadShowNothing) {
    // The window's timer runs from its load, also while the read's Retry box is open: those
    // ticks count nothing and ask for no display (the empty date of 1899 would show).
    for (const bool unset : {false, true}) {
        SCOPED_TRACE(unset ? "unset clock" : "clock set");
        // A new counter for each pass, while the fixture's link and its request log are shared by
        // both passes.
        ClockCounter fresh;
        read_reply.data =
            unset ? ClockReply(2016, 0, 0, 0, 0, 0) : ClockReply(2016, 9, 15, 18, 45, 30);
        EXPECT_FALSE(fresh.Tick());
        EXPECT_FALSE(fresh.Tick());
        EXPECT_EQ(fresh.Counter(), 0);
        ASSERT_TRUE(fresh.Initialise(tor));
        EXPECT_EQ(fresh.Counter(), 0);
        // A set clock counts on its first tick; an unset one returns false on that tick and shows
        // its one box.
        EXPECT_EQ(fresh.Tick(), !unset);  // an unset clock's message comes on the first tick
        EXPECT_EQ(platform.boxes->shown.size(), unset ? 1U : 0U);
    }
}

TEST_F(app_tools_ClockCounter, CountingCarriesOverMidnight) {
    // One second before the new year: a tick must carry the day, month and year, not just the
    // time.
    read_reply.data = ClockReply(2016, 12, 31, 23, 59, 59);
    ASSERT_TRUE(counter.Initialise(tor));
    EXPECT_TRUE(counter.Tick());
    EXPECT_EQ(counter.Face().time, At(2017, 1, 1, 0, 0, 0));
    EXPECT_EQ(counter.Face().Caption(), "AM");
}

struct UnsetCase {
    const char* name;
    Bytes reply;
    // An empty list means the reply was read without complaint, and only the later "not set" box
    // appears.
    std::vector<std::string> warnings;  // shown while reading; "not set" only without one
};

class app_tools_ClockUnset : public app_tools_ClockCounter,
                             public ::testing::WithParamInterface<UnsetCase> {};

TEST_P(app_tools_ClockUnset, ShowsThePcTimeAndTheMessageOnce) {
    read_reply.data = GetParam().reply;
    ASSERT_TRUE(counter.Initialise(tor));
    EXPECT_TRUE(counter.NotSet());
    // The fake PC clock reads 09:15:07 UTC; with the tests' UTC+2 zone the face shows 11:15:07.
    EXPECT_EQ(counter.Face().time, At(2024, 3, 2, 11, 15, 7));  // local time, UTC+2
    std::vector<std::string> before;
    for (const auto& box : platform.boxes->shown) {
        before.push_back(box.caption);
    }
    EXPECT_EQ(before, GetParam().warnings);

    // The message on the first tick, whose display does not move; after the warning about a
    // malformed reply the user has been told already, and it is left out.
    const std::size_t messages = before.empty() ? 1 : 0;
    EXPECT_FALSE(counter.Tick());
    ASSERT_EQ(platform.boxes->shown.size(), before.size() + messages);
    if (messages == 1) {
        const MessageRequest& message = platform.boxes->shown.back();
        EXPECT_EQ(message.text, "Device Clock is not set");
        EXPECT_EQ(message.buttons, Buttons::OK);
        EXPECT_EQ(message.caption, "Kelt");
    }
    EXPECT_FALSE(counter.NotSet());

    EXPECT_TRUE(counter.Tick());
    EXPECT_TRUE(counter.Tick());
    // The first tick returned false yet counted: three ticks take 11:15:07 to 11:15:10.
    EXPECT_EQ(counter.Face().time, At(2024, 3, 2, 11, 15, 10));  // that tick still counted
    EXPECT_EQ(platform.boxes->shown.size(), before.size() + messages);
}

// A zero month or day is read quietly as unset; a year before 2000 or a reply cut off after the
// year also warns at read time.
INSTANTIATE_TEST_SUITE_P(
    Replies, app_tools_ClockUnset,
    ::testing::Values(UnsetCase{"MonthZero", ClockReply(2000, 0, 0, 0, 3, 12), {}},
                      UnsetCase{"DayZero", ClockReply(2016, 9, 0, 1, 2, 3), {}},
                      UnsetCase{
                          "YearBefore2000", ClockReply(1999, 9, 15, 1, 2, 3), {"Real Time Clock"}},
                      UnsetCase{"ShortReply", Bytes{0x03, 0x07, 0xE0}, {"Real Time Clock"}}),
    [](const ::testing::TestParamInfo<UnsetCase>& p) { return std::string(p.param.name); });

// The clock ticks as a timer behind other windows: a refresh of theirs that the node answers
// normally, between the malformed reply and the first tick, does not make "not set" news.
TEST_F(app_tools_ClockCounter, NoNotSetMessageAfterAMalformedReplyWhileOthersRefresh) {
    // A year-1999 reply: Initialise shows its single warning box here.
    read_reply.data = ClockReply(1999, 9, 15, 1, 2, 3);
    ASSERT_TRUE(counter.Initialise(tor));
    ASSERT_EQ(platform.boxes->shown.size(), 1U);
    {
        // Another window's refresh, in which the node answered normally, placed between the read
        // and the clock's own tick.
        const TickScope refresh;
        NodeAnswered();
    }
    {
        const TickScope tick;
        EXPECT_FALSE(counter.Tick());
    }
    // Still only the read's warning: the refresh did not bring on a "not set" box.
    EXPECT_EQ(platform.boxes->shown.size(), 1U);
}

TEST_F(app_tools_ClockCounter, SetFromPcRestartsTheCountFromThePcTime) {
    ASSERT_TRUE(counter.Initialise(tor));
    (void)counter.Tick();
    (void)counter.Tick();
    counter.SetFromPc();
    // The base becomes the PC's local time and the count restarts at zero, so one tick gives
    // 11:15:08.
    EXPECT_EQ(counter.Base(), At(2024, 3, 2, 11, 15, 7));
    EXPECT_EQ(counter.Counter(), 0);
    EXPECT_TRUE(counter.Tick());
    EXPECT_EQ(counter.Face().time, At(2024, 3, 2, 11, 15, 8));
}

// The tick before typing is not counted; the six ticks after it are, so 12:34:50 is written as
// 12:34:56.
TEST_F(app_tools_ClockCounter, ApplySendsTheTypedTimePlusTheSecondsSinceTyping) {
    ASSERT_TRUE(counter.Initialise(tor));
    (void)counter.Tick();
    const ClockFace typed = counter.Typed(At(2016, 9, 15, 12, 34, 50));
    EXPECT_EQ(typed.time, At(2016, 9, 15, 12, 34, 50));
    EXPECT_EQ(typed.Caption(), "PM");
    for (int i = 0; i < 6; ++i) {
        (void)counter.Tick();
    }
    counter.ApplyTime(tor);
    EXPECT_EQ(Writes(), std::vector<Bytes>{ClockWrite(2016, 9, 15, 12, 34, 56)});
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_tools_ClockCounter, ApplyBeforeInitialiseSendsNothing) {
    (void)counter.Tick();
    // Not initialised, so no request of any kind reaches the link, not even a read.
    counter.ApplyTime(tor);
    EXPECT_TRUE(link->requests.empty());
}

TEST_F(app_tools_ClockCounter, ApplyAfterAFailedReadSendsNothing) {
    // A read failing with -3 and its Retry box cancelled raises; the counter stays uninitialised
    // and applying must not write.
    read_reply = {-3, {}};
    platform.boxes->answers.push_back(Answer::Cancel);
    (void)Raised([&] { (void)counter.Initialise(tor); });
    counter.ApplyTime(tor);
    EXPECT_TRUE(Writes().empty());
}

// ---- Failure tables --------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // The result of the second exchange is always success, so a Retry completes.
    std::int32_t result;             // the link's result for the first exchange
    std::vector<Answer> answers;     // of the boxes, in order
    // The number the operation raises; 0 when it returns normally.
    std::int32_t raised;             // 0: the operation completes
    // A leading "@" stands for the operation's Retry title and "#" for its report title; the test
    // replaces them before comparing.
    std::vector<std::string> boxes;  // caption: text of each box shown
    std::size_t exchanges;
};

// Cancel on a Retry box raises after one exchange; Retry makes a second, successful exchange; the
// last two statuses get no Retry box, only one OK box, and raise.
const FailureCase kFailures[] = {
    {"MissingResponseCancel",
     0x18,
     {Answer::Cancel},
     0x1204,
     {"@: Expected response from responder not received"},
     1},
    {"ConnectionCancel",
     -1,
     {Answer::Cancel},
     0x1201,
     {"@: Problem with connection to controller\nIf problem persists then check controller "
      "connection"},
     1},
    {"NotRespondingCancel", -3, {Answer::Cancel}, 0x1201, {"@: Controller is not responding"}, 1},
    {"NotRespondingRetry", -3, {Answer::Retry}, 0, {"@: Controller is not responding"}, 2},
    {"OtherStatusShownAndRaised",
     0x02,
     {},
     0x1002,
     {"#: The Command sent to the controller is not available"},
     1},
    {"OtherLinkErrorShownAndRaised",
     -6,
     {},
     0x1106,
     {"#: Response from controller does not match request"},
     1},
};

struct Operation {
    const char* name;
    const char* retry_title;   // stands for "@" in the boxes
    const char* report_title;  // stands for "#"
};

class app_tools_ClockFailures
    : public app_tools_ClockCounter,
      public ::testing::WithParamInterface<std::tuple<Operation, FailureCase>> {};

TEST_P(app_tools_ClockFailures, RetryCancelAndReports) {
    const auto& [op, c] = GetParam();
    const bool reading = std::string(op.name) == "Read";
    // A write needs a read clock first; clearing the log leaves only the write's exchanges to be
    // counted.
    if (!reading) {
        ASSERT_TRUE(counter.Initialise(tor));
        link->requests.clear();
    }
    FakeLink::Reply& failing = reading ? read_reply : write_reply;
    // The working reply is kept so the wrapper below can restore it.
    const FakeLink::Reply good = failing;
    failing = {c.result, {}};
    int exchanges = 0;
    const auto respond = link->on_command;
    // Wraps the fixture's responder: after the first exchange the failing reply is put back to the
    // good one, so only the first attempt fails.
    link->on_command = [&](const Bytes& request) {
        const FakeLink::Reply reply = respond(request);
        if (++exchanges == 1) {
            failing = good;  // the next attempt succeeds
        }
        return reply;
    };
    for (Answer a : c.answers) {
        platform.boxes->answers.push_back(a);
    }
    const auto run = [&] {
        if (reading) {
            (void)counter.Initialise(tor);
        } else {
            counter.ApplyTime(tor);
        }
    };
    if (c.raised != 0) {
        const ProgramError error = Raised(run);
        EXPECT_EQ(error.number(), c.raised);
    } else {
        run();
        // Completing includes the write cases, whose counter was initialised before the write.
        EXPECT_EQ(counter.Initialised(), true);
    }
    std::vector<std::string> want;
    for (std::string box : c.boxes) {
        const std::string title = box[0] == '@' ? op.retry_title : op.report_title;
        want.push_back(title + box.substr(1));
    }
    std::vector<std::string> shown;
    for (const auto& box : platform.boxes->shown) {
        shown.push_back(box.caption + ": " + box.text);
        // Boxes under the Retry title must offer Retry and Cancel; every other box offers only OK.
        EXPECT_EQ(box.buttons, box.caption == op.retry_title ? Buttons::RetryCancel : Buttons::OK);
    }
    EXPECT_EQ(shown, want);
    EXPECT_EQ(link->requests.size(), c.exchanges);
    // A read that raised must leave the counter uninitialised, which is what keeps ApplyTime from
    // writing.
    if (reading && c.raised != 0) {
        EXPECT_FALSE(counter.Initialised());
    }
}

// Every operation is run against every failure case: two operations times six cases make twelve
// tests.
INSTANTIATE_TEST_SUITE_P(Tables, app_tools_ClockFailures,
                         ::testing::Combine(::testing::Values(Operation{"Read", "Real Time Clock",
                                                                        "Node_Clock.Initialise"},
                                                              Operation{"Write", "Set Time Clock",
                                                                        "Node_Clock.Set Clock"}),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto& p) {
                             // Test names join the two names, for example
                             // ReadMissingResponseCancel.
                             return std::string(std::get<0>(p.param).name) +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace kelt
