// Tests of the error trap: numbers, names, messages, the saved error and the handling pattern.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ErrTrap.h"
#include "core/testing/FakePlatform.h"

namespace kelt {
namespace {

using testing::FakePlatform;

// Fixture for the trap tests. gtest builds a new one per test, so each test has its own
// FakePlatform: its boxes->shown list records the message boxes the trap shows, and its
// boxes->answers queue supplies the user's replies to them.
class app_shell_ErrTrap : public ::testing::Test {
protected:
    FakePlatform platform;
};

// Raises through `raise` and returns what a handler catches.
ProgramError CaughtFrom(const std::function<void()>& raise) {
    // Only ProgramError is caught here, so an exception of any other type escapes to the test; the
    // caught error is returned by value.
    try {
        raise();
    } catch (const ProgramError& e) {
        return e;
    }
    // Reached only when raise returns normally: the failure is recorded and a ProgramError with
    // number 0 and empty texts is returned, so the caller's checks fail instead of reading
    // garbage.
    ADD_FAILURE() << "nothing was raised";
    return ProgramError(0, "", "");
}

// Numbers with a row give its name and message, and 0x101A has a message but an empty name.
// Numbers in the range without a row fall back to one placeholder name and a message carrying the
// low byte in two hex digits: 0x110B gives "$0B" and 0x1FFF gives "$FF".
TEST_F(app_shell_ErrTrap, NamesAndMessagesOfTheTable) {
    struct Row {
        std::int32_t number;
        std::string name;
        std::string message;
    };
    const std::vector<Row> rows{
        {0x1002, "ErrKIP_CommandInst", "The Command sent to the controller is not available"},
        {0x1003, "ErrKIP_NotAnOption",
         "An Option used with a command to the \ncontroller is not available"},
        {0x1026, "NR_DATA_OUT_OF_RANGE",
         "The value submitted is out of range \n for the responder"},
        {0x101A, "", "Identity of responder not the same as was expected"},
        {0x1102, "ErrAPI_DeviceMissig", "Controller has been disconnected"},
        {0x1204, "ErrSYS_Device", "Responder Device Error"},
        // Numbers in the range without a row.
        {0x1009, "Error Code not Elaborated", "Error Code $09 not Elaborated in this version"},
        {0x110B, "Error Code not Elaborated", "Error Code $0B not Elaborated in this version"},
        {0x1FFF, "Error Code not Elaborated", "Error Code $FF not Elaborated in this version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(ErrorName(row.number), row.name);
        EXPECT_EQ(ErrorMessage(row.number), row.message);
    }
}

// A negative result r maps to 0x1100 minus r in 32 bits: -3 gives 0x1103 and -100 gives 0x1100 +
// 0x64 = 0x1164. At INT32_MIN the sum passes 2^31 and wraps to 0x80001100, and INT32_MIN + 1 gives
// 0x800010FF.
TEST(app_shell_ErrTrapNumbers, LinkResultsBecomeProgramErrors) {
    // Evaluated at compile time: an overflow there would not compile.
    static_assert(LinkResultError(INT32_MIN) == static_cast<std::int32_t>(0x80001100U));
    struct Row {
        std::int32_t result;
        std::int32_t number;
    };
    for (const Row& row : {Row{-1, 0x1101}, Row{-3, 0x1103}, Row{-14, 0x110E}, Row{-100, 0x1164},
                           Row{INT32_MIN + 1, static_cast<std::int32_t>(0x800010FFU)},
                           Row{INT32_MIN, static_cast<std::int32_t>(0x80001100U)}}) {
        volatile std::int32_t result = row.result;  // computed at run time (UBSan watches)
        EXPECT_EQ(LinkResultError(result), row.number) << row.result;
    }
}

// RaiseCode adds the 0x1000 bit when missing, so 2 becomes 0x1002 and 0x1201 is left as it is, and
// it uses "kelt" for an empty source. The description is the name, a newline and "$" with the low
// twelve bits in three hex digits: 0x101 gives "$101", and 0x1A gives "$01A" under an empty name.
// Every raise is also saved, as the last check of each row shows.
TEST_F(app_shell_ErrTrap, RaiseCodeNumbersAndDescribes) {
    struct Row {
        std::int32_t code;
        std::string source;
        std::int32_t number;
        std::string description;
        std::string raised_source;
    };
    const std::vector<Row> rows{
        {2, "", 0x1002, "ErrKIP_CommandInst\n$002", "kelt"},
        {0x1201, "COM_Node", 0x1201, "ErrSYS_Comms\n$201", "COM_Node"},  // bit not added twice
        {0x101, "COM_World.Open", 0x1101, "ErrAPI_Connection\n$101", "COM_World.Open"},
        {0x10B, "x", 0x110B, "Error Code not Elaborated\n$10B", "x"},
        {0x1A, "x", 0x101A, "\n$01A", "x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const ProgramError e = CaughtFrom([&] { RaiseCode(row.code, row.source); });
        EXPECT_EQ(e.number(), row.number);
        EXPECT_EQ(e.description(), row.description);
        EXPECT_EQ(e.source(), row.raised_source);
        EXPECT_EQ(SavedError().number, row.number);
    }
}

// CatchError, called inside the handler, gives the caught number. ShowError then shows that
// error's message under the given caption as an Information box with only OK, and answers false
// here.
TEST_F(app_shell_ErrTrap, ShowErrorAfterCatchShowsTheMessageWithOk) {
    try {
        RaiseCode(2, "");
    } catch (...) {
        EXPECT_EQ(CatchError(), 0x1002);
        EXPECT_FALSE(ShowError("COM_Node.Command", false));
    }
    // Exactly one box, the one ShowError put up inside the catch block.
    ASSERT_EQ(platform.boxes->shown.size(), 1U);
    const MessageRequest& box = platform.boxes->shown[0];
    EXPECT_EQ(box.text, "The Command sent to the controller is not available");
    EXPECT_EQ(box.caption, "COM_Node.Command");
    EXPECT_EQ(box.icon, Icon::Information);
    EXPECT_EQ(box.buttons, Buttons::OK);
}

// The error is caught once. Each ShowRetry then consumes the one answer queued just before it and
// returns true only for Retry, both times showing 0x1103's message in a Question box with Retry
// and Cancel.
TEST_F(app_shell_ErrTrap, ShowRetryAnswersTrueOnlyForRetry) {
    try {
        RaiseCode(0x103, "");
    } catch (...) {
        (void)CatchError();
    }
    for (const Answer answer : {Answer::Retry, Answer::Cancel}) {
        platform.boxes->answers.push_back(answer);
        EXPECT_EQ(ShowRetry("Real Time Clock"), answer == Answer::Retry);
        const MessageRequest& box = platform.boxes->shown.back();
        EXPECT_EQ(box.text, "Controller is not responding");
        EXPECT_EQ(box.icon, Icon::Question);
        EXPECT_EQ(box.buttons, Buttons::RetryCancel);
    }
}

// A local refusal carries kErrLocal, the fixed source "Local Error" and the text as its
// description. When shown, an empty text is replaced by the message "Controller Device Error".
TEST_F(app_shell_ErrTrap, LocalRefusalShowsItsTextOrTheDefault) {
    for (const std::string text : {"No elected elected to enguage", ""}) {
        const ProgramError e = CaughtFrom([&] { RaiseLocal(text); });
        EXPECT_EQ(e.number(), kErrLocal);
        EXPECT_EQ(e.source(), "Local Error");
        EXPECT_EQ(e.description(), text);
        // The copy is thrown again so that CatchError is called while handling it and the refusal
        // becomes the error ShowError shows.
        try {
            throw e;
        } catch (...) {
            EXPECT_EQ(CatchError(), kErrLocal);
        }
        ShowError("COM_Helper.Seize", false);
        EXPECT_EQ(platform.boxes->shown.back().text,
                  text.empty() ? "Controller Device Error" : text);
    }
}

// The 0x104 error is caught and so saved. The refusal that follows is thrown but never passed to
// CatchError, so RaiseAgain and RaiseCode with code 0 both raise the saved 0x1104 again, keeping
// its source "COM_Node.Identity" rather than "other".
TEST_F(app_shell_ErrTrap, RaiseAgainRaisesWhatTheLastHandlerSaw) {
    try {
        RaiseCode(0x104, "COM_Node.Identity");
    } catch (...) {
        (void)CatchError();
    }
    // A later refusal changes the local text but not the saved error until it is caught.
    EXPECT_THROW(RaiseLocal("something else"), ProgramError);
    for (const auto& raise :
         std::vector<std::function<void()>>{[] { RaiseAgain(); }, [] { RaiseCode(0, "other"); }}) {
        const ProgramError again = CaughtFrom(raise);
        EXPECT_EQ(again.number(), 0x1104);
        EXPECT_EQ(again.source(), "COM_Node.Identity");
        EXPECT_EQ(again.description(), "ErrAPI_Response_Short\n$104");
    }
}

// A LastFailureSource whose answer is whatever the current row's text function returns or throws.
class ScriptedWorld final : public LastFailureSource {
public:
    std::function<std::string()> text;
    std::string API_LastError() override { return text(); }
};

// Code 0x164 becomes 0x1164, whose description puts the world's last failure between the name and
// "$164". When API_LastError throws, that middle line is empty. When it raises and catches through
// the trap itself, the 0x1164 error from "COM_Node.Command" still stays the saved one.
TEST_F(app_shell_ErrTrap, UnexpectedLinkErrorCarriesTheWorldsLastFailure) {
    ScriptedWorld world;
    UseWorld(&world);
    struct Row {
        const char* what;
        std::function<std::string()> text;
        std::string expected_tail;
    };
    const std::vector<Row> rows{
        {"plain text", [] { return std::string("ERRORS.ERROR_CALLTOAPI\n\rVDI_Reset"); },
         "ERRORS.ERROR_CALLTOAPI\n\rVDI_Reset"},
        {"world fails", []() -> std::string { throw std::runtime_error("no library"); }, ""},
        // The world's own handling must not disturb the error being reported.
        {"world uses the trap",
         []() -> std::string {
             // This nested raise and catch go through the same trap while the 0x164 error is being
             // reported.
             try {
                 RaiseCode(0x101, "COM_World.API_LastError");
             } catch (...) {
                 (void)CatchError();
             }
             return "late";
         },
         "late"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        world.text = row.text;
        const ProgramError e = CaughtFrom([] { RaiseCode(0x164, "COM_Node.Command"); });
        EXPECT_EQ(e.description(), "ErrAPI_Unexpected\n" + row.expected_tail + "\n$164");
        try {
            throw e;
        } catch (...) {
            EXPECT_EQ(CatchError(), kErrLinkUnexpected);
        }
        // The box shows 0x1164's message with the same world text on its second line.
        ShowError("COM_Helper.FindLast", false);
        EXPECT_EQ(platform.boxes->shown.back().text,
                  "Unexpected Error returned from Application interface\n" + row.expected_tail);
        EXPECT_EQ(SavedError().number, kErrLinkUnexpected);
        EXPECT_EQ(SavedError().source, "COM_Node.Command");
    }
    // The world is a local object, so the trap is detached from it before the test ends.
    UseWorld(nullptr);
}

// Exceptions not raised by RaiseCode still get numbers. A std::out_of_range from vector::at
// becomes kErrSubscript, shown with a text containing "Subscript out of range". RaiseRuntime keeps
// its own number and text. A std::runtime_error becomes kErrInvalidCall and shows its what() text.
TEST_F(app_shell_ErrTrap, PlatformErrorsKeepTheirNumberAndDescription) {
    struct Row {
        const char* what;
        std::function<void()> raise;
        std::int32_t number;
        std::string text;
    };
    const std::vector<Row> rows{
        {"out of range", [] { (void)std::vector<int>{}.at(3); }, kErrSubscript, ""},
        {"runtime", [] { RaiseRuntime(kErrTypeMismatch, "x", "Type mismatch"); }, kErrTypeMismatch,
         "Type mismatch"},
        {"other exception", [] { throw std::runtime_error("disk on fire"); }, kErrInvalidCall,
         "disk on fire"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            row.raise();
        } catch (...) {
            EXPECT_EQ(CatchError(), row.number);
        }
        ShowError("Reception.Form_Load", false);
        const std::string shown = platform.boxes->shown.back().text;
        if (row.text.empty()) {
            EXPECT_NE(shown.find("Subscript out of range"), std::string::npos) << shown;
        } else {
            EXPECT_EQ(shown, row.text);
        }
    }
}

// The 0x201 failure is saved as 0x1201, the number CatchError later answers as kErrComms. The
// kErrUnloadedInLoad error that follows is not saved, so CatchError still returns kErrComms and
// the saved source stays "Config_Port".
TEST_F(app_shell_ErrTrap, UnloadedWhileLoadingIsNotSaved) {
    try {
        RaiseCode(0x201, "Config_Port");
    } catch (...) {
        (void)CatchError();
    }
    try {
        RaiseRuntime(kErrUnloadedInLoad, "Node_Info", "Object was unloaded");
    } catch (...) {
        // The saved program error still answers.
        EXPECT_EQ(CatchError(), kErrComms);
    }
    EXPECT_EQ(SavedError().source, "Config_Port");
}

// ---- The handling pattern --------------------------------------------------------------------

struct HandleRow {
    // One row of the Handle table: what the body raises and how often, the cases and queued
    // answers, and what Handle is expected to do.
    const char* what;
    std::int32_t thrown;  // raised by the body's first `failures` runs
    int failures;
    // Handed to Handle in this order; in the row with two cases, only the one whose numbers
    // include the thrown one applies.
    std::vector<Case> cases;
    std::vector<Answer> answers;
    std::vector<std::string> captions;  // boxes expected, by caption
    std::int32_t raised;                // 0: Handle returned
    // Handle's return value, left false when Handle raises.
    bool completed;
    // How many times Handle ran the body, counting reruns after Retry.
    int runs;
};

// Without a case, a local refusal is shown and absorbed, while any other error is shown under
// Handle's caption and raised again. In "retry then success" the body fails twice with 0x1018,
// each box is answered Retry, and the third run succeeds: runs is 3 and Handle returns true. In
// "cancel raises the case's code", 0x1103 skips the first case and matches the second; it is
// retried once, then Cancel raises kErrComms after 2 runs.
TEST_F(app_shell_ErrTrap, HandlePatternWithItsCases) {
    const std::vector<HandleRow> rows{
        {"no error", 0, 0, {}, {}, {}, 0, true, 1},
        {"local refusal is shown and absorbed", kErrLocal, 1, {}, {}, {"T.Op"}, 0, false, 1},
        {"other errors are shown and raised again", 0x1103, 1, {}, {}, {"T.Op"}, 0x1103, false, 1},
        {"pass on without a message", 0x1101, 1, {PassOn({0x1101})}, {}, {}, 0x1101, false, 1},
        {"shown under its own title",
         kErrComms,
         1,
         {ShowUnder({kErrComms}, "Connection Node")},
         {},
         {"Connection Node"},
         kErrComms,
         false,
         1},
        {"ignored", kErrSubDev, 1, {Ignore({kErrSubDev, kErrDevice})}, {}, {}, 0, false, 1},
        {"shown and ended",
         kErrLinkUnexpected,
         1,
         {ShowAndEnd({kErrLocal, kErrLinkUnexpected})},
         {},
         {"T.Op"},
         0,
         false,
         1},
        {"retry then success",
         0x1018,
         2,
         {RetryOrRaise({0x1018}, "Real Time Clock", kErrDevice)},
         {Answer::Retry, Answer::Retry},
         {"Real Time Clock", "Real Time Clock"},
         0,
         true,
         3},
        {"cancel raises the case's code",
         0x1103,
         5,
         {RetryOrRaise({0x1018}, "Real Time Clock", kErrDevice),
          RetryOrRaise({0x1101, 0x1103}, "Real Time Clock", kErrComms)},
         {Answer::Retry, Answer::Cancel},
         {"Real Time Clock", "Real Time Clock"},
         kErrComms,
         false,
         2},
        {"a case for other numbers does not apply",
         0x1016,
         1,
         {PassOn({0x1101})},
         {},
         {"T.Op"},
         0x1016,
         false,
         1},
        {"a case may leave the error to the usual steps",
         kErrLocal,
         1,
         {Case{{}, [](const Caught&) { return Reaction::Usual; }}},
         {},
         {"T.Op"},
         0,
         false,
         1},
    };
    for (const HandleRow& row : rows) {
        SCOPED_TRACE(row.what);
        platform.boxes->shown.clear();
        // Answers are queued in the order the Retry boxes will ask for them.
        platform.boxes->answers.assign(row.answers.begin(), row.answers.end());
        int runs = 0;
        const auto body = [&] {
            // runs counts every call; only the first `failures` calls raise, and later ones return
            // normally.
            if (++runs <= row.failures) {
                RaiseCode(row.thrown, "Body");
            }
        };
        std::int32_t raised = 0;
        bool completed = false;
        try {
            // A raise out of Handle leaves completed false and records the number instead.
            completed = Handle("T.Op", body, row.cases);
        } catch (const ProgramError& e) {
            raised = e.number();
        }
        EXPECT_EQ(raised, row.raised);
        EXPECT_EQ(completed, row.completed);
        EXPECT_EQ(runs, row.runs);
        std::vector<std::string> captions;
        for (const MessageRequest& box : platform.boxes->shown) {
            captions.push_back(box.caption);
        }
        EXPECT_EQ(captions, row.captions);
    }
}

// A failure passes up through nested operations, each with the usual handling or a case of its
// own: the user sees one box, and every level still sees the same code.
TEST_F(app_shell_ErrTrap, NestedHandlersShowAFailureOnce) {
    struct Row {
        const char* what;
        std::vector<Case> inner_cases;
        std::vector<Answer> answers;
        std::int32_t reaching_top;  // the number the outermost level passes on
        std::vector<std::string> captions;
    };
    // The middle and outer levels each have a case that records the number and takes the usual
    // steps. Whichever level shows the box marks the failure as shown, so the levels above raise
    // it again without a second box. In the Cancel row the Retry box counts as that box, and
    // kErrComms, not 0x1103, is what both outer levels see.
    const std::vector<Row> rows = {
        {"usual at every level", {}, {}, 0x1103, {"Inner.Op"}},
        {"shown under another title first", {ShowUnder({0x1103}, "Other")}, {}, 0x1103, {"Other"}},
        {"passed on unshown, shown by the next level",
         {PassOn({0x1103})},
         {},
         0x1103,
         {"Middle.Op"}},
        {"Cancel in the Retry box raises the cancel code, not shown again",
         {RetryOrRaise({0x1103}, "Retry Title", kErrComms)},
         {Answer::Cancel},
         kErrComms,
         {"Retry Title"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform.boxes->shown.clear();
        platform.boxes->answers.assign(row.answers.begin(), row.answers.end());
        std::vector<std::int32_t> seen;  // the number each outer level caught
        // Returning Reaction::Usual leaves the rest of the handling to Handle's own steps once the
        // number is noted.
        const auto note = [&seen](const Caught& caught) {
            seen.push_back(caught.number);
            return Reaction::Usual;
        };
        std::int32_t raised = 0;
        try {
            Handle("Outer.Op",
                   [&] {
                       Handle("Middle.Op",
                              [&] {
                                  Handle(
                                      "Inner.Op", [] { RaiseCode(0x103, "Node"); },
                                      row.inner_cases);
                              },
                              {Case{{}, note}});
                   },
                   {Case{{}, note}});
        } catch (const ProgramError& e) {
            raised = e.number();
            // Whatever escapes the outermost level is marked as shown.
            EXPECT_TRUE(e.shown());
        }
        EXPECT_EQ(raised, row.reaching_top);
        // Exactly two entries, one from Middle.Op and one from Outer.Op.
        EXPECT_EQ(seen, (std::vector<std::int32_t>{row.reaching_top, row.reaching_top}));
        std::vector<std::string> captions;
        for (const MessageRequest& box : platform.boxes->shown) {
            captions.push_back(box.caption);
        }
        EXPECT_EQ(captions, row.captions);
    }
}

TEST_F(app_shell_ErrTrap, ShownMarkBelongsToOneFailure) {
    // A failure shown once and caught again is not shown twice; the next failure is shown.
    try {
        Handle("T.First", [] { RaiseCode(0x1101, "Node"); });
    } catch (const ProgramError&) {
        EXPECT_EQ(CatchError(), 0x1101);
        EXPECT_TRUE(ErrorShown());
        // A failure already shown gets no new box here, so the two Handles give only two boxes.
        EXPECT_FALSE(ShowError("T.Again", false));
    }
    try {
        Handle("T.Second", [] { RaiseCode(0x1103, "Node"); });
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.number(), 0x1103);
    }
    ASSERT_EQ(platform.boxes->shown.size(), 2U);
    EXPECT_EQ(platform.boxes->shown[0].caption, "T.First");
    EXPECT_EQ(platform.boxes->shown[1].caption, "T.Second");
    // A local refusal raised after a shown error is shown (its text, not the old error's).
    Handle("T.Local", [] { RaiseLocal("Refused here"); });
    ASSERT_EQ(platform.boxes->shown.size(), 3U);
    EXPECT_EQ(platform.boxes->shown[2].text, "Refused here");
}

// What the windows do to the trap, one step at a time.
enum class Step : std::uint8_t {
    Act,         // the user starts an action
    ActRefused,  // an action whose command the node refuses (0x1002), shown as refreshes do
    Warn,        // a refresh: the node answers a block that is rejected and warned about
    Rejected,    // a refresh: the node answers a rejected block again (warned about already)
    Good,        // a refresh: the node answers and the reply is used
    Silent,      // a refresh: the node does not answer (0x1103)
    Short,       // a refresh: the reply is too short to read (a run-time error)
    Quiet,       // connecting by itself: the node does not answer, no one is told
};

// Each refresh body runs under a TickScope. Every Handle here gets ShowAndEnd with an empty number
// list, which the rows rely on to take whatever number the body raises and end there.
void RunStep(Step step) {
    const auto refresh = [](const std::function<void()>& body) {
        const TickScope tick;
        Handle("Refresh", body, {ShowAndEnd({})});
    };
    switch (step) {
        case Step::Act:
            UserActs();
            break;
        case Step::ActRefused:
            UserActs();
            Handle("Action", [] { RaiseNodeFailure(0x02, {}); }, {ShowAndEnd({})});
            break;
        case Step::Warn:
            refresh([] {
                NodeAnswered();
                ShowNodeWarning("Invalid response received from device", Icon::Exclamation,
                                "Status Data");
            });
            break;
        case Step::Rejected:
            refresh([] {
                NodeAnswered();
                NodeReplyRejected();
            });
            break;
        case Step::Good:
            refresh([] { NodeAnswered(); });
            break;
        case Step::Silent:
            refresh([] { RaiseNodeFailure(0x103, {}); });
            break;
        case Step::Short:
            refresh([] {
                NodeAnswered();
                throw std::out_of_range("reply");
            });
            break;
        case Step::Quiet: {
            // While the QuietScope lives, the failure is kept from the user, and Failed() tells
            // that one occurred.
            const QuietScope quiet;
            Handle("Connect", [] { RaiseNodeFailure(0x103, {}); }, {ShowAndEnd({})});
            EXPECT_TRUE(quiet.Failed());
            break;
        }
    }
}

// A failure is not shown again while it is the one on show: met again by refreshes, with no
// normal answer of the node between. A failure of another kind, or one after the node has
// answered normally, is shown, whatever boxes came before.
TEST_F(app_shell_ErrTrap, RefreshesShowANewFailureOnceAfterAnyEarlierBox) {
    using enum Step;
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> captions;
    };
    // In {Silent, Silent, Act, Silent}, the first Silent shows "Refresh", and the later two meet
    // the same failure with no Good between, so there is one box. In {Silent, Good, Silent}, a
    // Good comes between, so the failure is shown twice.
    const std::vector<Row> rows = {
        {"a warning, good replies, then silence", {Warn, Good, Silent}, {"Status Data", "Refresh"}},
        {"a refused action, good replies, then silence",
         {ActRefused, Good, Good, Silent},
         {"Action", "Refresh"}},
        {"silence after a warning, with no good reply between",
         {Warn, Rejected, Silent},
         {"Status Data", "Refresh"}},
        {"the same silence met again, also after the user acts",
         {Silent, Silent, Act, Silent},
         {"Refresh"}},
        {"silence again after the node has answered",
         {Silent, Good, Silent},
         {"Refresh", "Refresh"}},
        {"a stretch of rejected blocks, good ones, then a new stretch",
         {Warn, Rejected, Rejected, Good, Warn, Rejected},
         {"Status Data", "Status Data"}},
        {"a short reply during a stretch of rejected blocks",
         {Warn, Rejected, Short},
         {"Status Data"}},
        {"a warning during a stretch of short replies", {Short, Short, Warn}, {"Refresh"}},
        {"a failure kept from the user is not the one on show", {Quiet, Silent}, {"Refresh"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The trap carries what is on show from one step to the next, so each row starts from a
        // reset trap.
        ResetErrorTrap();
        platform.boxes->shown.clear();
        for (const Step step : row.steps) {
            RunStep(step);
        }
        std::vector<std::string> captions;
        for (const MessageRequest& box : platform.boxes->shown) {
            captions.push_back(box.caption);
        }
        EXPECT_EQ(captions, row.captions);
    }
}

// Within one action of the user, one box: its later warnings and the node's repeated failures
// show nothing more.
TEST_F(app_shell_ErrTrap, OneActionShowsOneBox) {
    // After UserActs the first failure is shown. The second Handle and the warning fall within the
    // same action and show nothing; the next UserActs lets the same warning be shown.
    UserActs();
    Handle("Action", [] { RaiseNodeFailure(0x103, {}); }, {ShowAndEnd({})});
    Handle("Action.Next", [] { RaiseNodeFailure(0x103, {}); }, {ShowAndEnd({})});
    ShowNodeWarning("Model not managed", Icon::None, {});
    ASSERT_EQ(platform.boxes->shown.size(), 1U);
    UserActs();
    ShowNodeWarning("Model not managed", Icon::None, {});
    EXPECT_EQ(platform.boxes->shown.size(), 2U);
}

// Handle shows the box under "T.Op" and raises again. RunEvent then ends the program by throwing
// ProgramEnded, and because the failure was already shown no second box appears.
TEST_F(app_shell_ErrTrap, ShownErrorAtTheTopOfAnEventEndsTheProgramWithoutAnotherBox) {
    EXPECT_THROW(RunEvent([] { Handle("T.Op", [] { RaiseCode(0x1203, "Node"); }); }), ProgramEnded);
    ASSERT_EQ(platform.boxes->shown.size(), 1U);
    EXPECT_EQ(platform.boxes->shown[0].caption, "T.Op");
}

// With a value-returning body, Handle returns std::optional: the body's value, or nullopt when the
// failure is absorbed, as a local refusal is.
TEST_F(app_shell_ErrTrap, HandleReturnsTheBodysValueOrNothing) {
    EXPECT_EQ(Handle("T.Op", [] { return 7; }), std::optional<int>(7));
    EXPECT_EQ(Handle("T.Op", []() -> int { RaiseLocal("refused"); }), std::nullopt);
}

// ProgramEnded from EndProgram is not handled as an error: it leaves Handle unchanged and no box
// is shown.
TEST_F(app_shell_ErrTrap, ProgramEndPassesThroughHandlers) {
    EXPECT_THROW(Handle("T.Op", [] { EndProgram(3); }), ProgramEnded);
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// An error left unhandled at the top of an event is shown in a Critical box captioned "Kelt" and
// ends the program with exit code 1. The text gives the number in decimal: 0x1203 = 4096 + 512 + 3
// = 4611, followed by the description "ErrSYS_SubDev\n$203".
TEST_F(app_shell_ErrTrap, ErrorAtTheTopOfAnEventEndsTheProgram) {
    try {
        RunEvent([] { RaiseCode(0x1203, "TOR4_Manage.Timer"); });
        ADD_FAILURE() << "the program went on";
    } catch (const ProgramEnded& ended) {
        EXPECT_EQ(ended.exit_code, 1);
    }
    ASSERT_EQ(platform.boxes->shown.size(), 1U);
    EXPECT_EQ(platform.boxes->shown[0].text, "Run-time error '4611':\n\nErrSYS_SubDev\n$203");
    EXPECT_EQ(platform.boxes->shown[0].caption, "Kelt");
    EXPECT_EQ(platform.boxes->shown[0].icon, Icon::Critical);
    // An event that succeeds shows nothing.
    RunEvent([] {});
    // Still the single box from the failing event.
    EXPECT_EQ(platform.boxes->shown.size(), 1U);
}

}  // namespace
}  // namespace kelt
