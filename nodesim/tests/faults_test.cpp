// Tests of fault rules: the command-line form, which requests they hit, and how often.
#include <gtest/gtest.h>

#include <algorithm>

#include "faults.h"

namespace nodesim {
namespace {

using namespace std::chrono_literals;

// Each case is parsed, checked field by field, then written back with FaultText and parsed again,
// so the parser and the text form must agree on every kind. The second parse reuses error, which
// still holds whatever the first parse left in it.
TEST(nodesim_Faults, ParsesKindsAndSettings) {
    // An optional left empty means the fault names no command or record, so it is not limited to
    // one. A zero in the other fields is the expected value wherever the kind has no default of
    // its own.
    struct Case {
        const char* text;
        FaultKind kind;
        std::optional<std::uint8_t> command;
        std::optional<std::uint16_t> record;
        int times;
        std::chrono::milliseconds delay;
        std::size_t count;
        std::uint8_t value;
    };
    // Rows that give no setting show the kinds' defaults: delay 300 ms, refuse-record status 10,
    // over-length count 600, refuse status 2. Numbers may be hex or decimal: cmd=88 and cmd=0x4F
    // both parse.
    const std::vector<Case> cases{
        {"silence", FaultKind::Silence, {}, {}, 0, 0ms, 0, 0},
        {"silence,cmd=0x03,times=1", FaultKind::Silence, 0x03, {}, 1, 0ms, 0, 0},
        {"delay", FaultKind::Delay, {}, {}, 0, 300ms, 0, 0},
        {"late,ms=2500", FaultKind::Late, {}, {}, 0, 2500ms, 0, 0},
        {"cut-short,count=3", FaultKind::CutShort, {}, {}, 0, 0ms, 3, 0},
        {"wrong-end", FaultKind::WrongEnd, {}, {}, 0, 0ms, 0, 0x00},
        {"wrong-address,value=0x22", FaultKind::WrongAddress, {}, {}, 0, 0ms, 0, 0x22},
        {"wrong-echo,cmd=88", FaultKind::WrongEcho, 88, {}, 0, 0ms, 0, 0},
        {"junk,count=7", FaultKind::Junk, {}, {}, 0, 0ms, 7, 0},
        {"refuse-record,record=5,value=10", FaultKind::RefuseRecord, {}, 5, 0, 0ms, 0, 10},
        {"refuse-record", FaultKind::RefuseRecord, {}, {}, 0, 0ms, 0, 10},
        {"refuse-confirm,value=7", FaultKind::RefuseConfirm, {}, {}, 0, 0ms, 0, 7},
        {"over-length", FaultKind::OverLength, {}, {}, 0, 0ms, 600, 0},
        {"over-length,count=0xFFFF", FaultKind::OverLength, {}, {}, 0, 0ms, 0xFFFF, 0},
        {"close,cmd=0x4F", FaultKind::Close, 0x4F, {}, 0, 0ms, 0, 0},
        {"close,ms=3000", FaultKind::Close, {}, {}, 0, 3000ms, 0, 0},
        {"foreign-datagram", FaultKind::ForeignDatagram, {}, {}, 0, 0ms, 0, 0},
        {"refuse,cmd=0x58,value=0x18", FaultKind::Refuse, 0x58, {}, 0, 0ms, 0, 0x18},
        {"refuse", FaultKind::Refuse, {}, {}, 0, 0ms, 0, 2},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the case's text.
        SCOPED_TRACE(c.text);
        std::string error;
        const auto f = ParseFault(c.text, &error);
        // ASSERT ends this iteration on a failed parse, because every following line dereferences
        // f.
        ASSERT_TRUE(f.has_value()) << error;
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->command, c.command);
        EXPECT_EQ(f->record, c.record);
        EXPECT_EQ(f->times, c.times);
        EXPECT_EQ(f->delay, c.delay);
        EXPECT_EQ(f->count, c.count);
        EXPECT_EQ(f->value, c.value);
        // Written out again (as the control's list shows it), it reads back the same.
        const auto again = ParseFault(FaultText(*f), &error);
        // The written-back text is streamed into the message, so a round-trip failure shows the
        // exact text that would not parse.
        ASSERT_TRUE(again.has_value()) << FaultText(*f) << ": " << error;
        EXPECT_EQ(again->kind, f->kind);
        EXPECT_EQ(again->command, f->command);
        EXPECT_EQ(again->record, f->record);
        EXPECT_EQ(again->times, f->times);
        EXPECT_EQ(again->delay, f->delay);
        EXPECT_EQ(again->count, f->count);
        EXPECT_EQ(again->value, f->value);
    }
    // Only the settings that differ from the kind's usual ones are written.
    EXPECT_EQ(FaultText(*ParseFault("refuse-record,record=5,value=10", nullptr)),
              "refuse-record,record=5");
    // The command comes back as two hex digits whatever form it was given in: cmd=3 is written as
    // cmd=0x03.
    EXPECT_EQ(FaultText(*ParseFault("silence,cmd=3,times=1", nullptr)), "silence,cmd=0x03,times=1");
    // ms=2500 is kept because it differs from the late kind's default. A delay equal to the
    // default would be left out.
    EXPECT_EQ(FaultText(*ParseFault("late,ms=2500", nullptr)), "late,ms=2500");
    // Every kind can be written by its own name.
    for (FaultKind kind : AllFaultKinds()) {
        // A bare kind name must parse to that kind with every setting at its default, so FaultName
        // and the parser share one naming. Passing nullptr for the error is accepted here.
        const auto f = ParseFault(FaultName(kind), nullptr);
        ASSERT_TRUE(f.has_value()) << FaultName(kind);
        EXPECT_EQ(f->kind, kind);
    }
}

// Each text must be refused, and the error only has to contain the listed fragment. cmd=0x100 is
// 256, one past a byte. record=65536 is one past 16 bits. An over-length count of 599 is below its
// 600 minimum.
TEST(nodesim_Faults, RejectsMalformedText) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"", "unknown fault kind"},
        {"quiet", "unknown fault kind"},
        {"silence,", "key=value"},
        {"silence,cmd", "key=value"},
        {"silence,cmd=", "needs a number"},
        {"silence,cmd=0x100", "out of range"},
        {"silence,cmd=3x", "needs a number"},
        {"silence,colour=3", "unknown fault setting"},
        {"refuse-record,record=65536", "out of range"},
        {"over-length,count=599", "600 to 65535"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(ParseFault(text, &error).has_value());
        // Looks for a substring, so the rest of the message can change without breaking the test.
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

// Builds a record request: command 0x41, then 68 record bytes whose first two hold the record
// number in little-endian order. For example, 0x0105 gives r[1]=0x05 and r[2]=0x01.
Bytes Record(int number) {
    // Sized once, never grown: g++ 12 -O3 reports a false over-read (-Wstringop-overread) in
    // the inlined reallocation when a vector made from a brace list grows.
    Bytes r(69, 0);
    r[0] = 0x41;
    r[1] = static_cast<std::uint8_t>(number & 0xFF);
    r[2] = static_cast<std::uint8_t>(number >> 8);
    return r;
}

// A command filter matches on the request's first byte. A record filter matches only 0x41 requests
// carrying that record number. Refuse-record hits only 0x41 and refuse-confirm only 0x42. A fault
// with no filter hits any request except an empty one.
TEST(nodesim_Faults, MatchCommandRecordAndKind) {
    Fault by_command = MakeFault(FaultKind::Silence);
    by_command.command = 0x03;
    Fault by_record = MakeFault(FaultKind::Silence);
    by_record.record = 0x0105;
    const Fault refuse_record = MakeFault(FaultKind::RefuseRecord);
    const Fault refuse_confirm = MakeFault(FaultKind::RefuseConfirm);
    const Fault any = MakeFault(FaultKind::Delay);
    struct Case {
        const char* name;
        // Held by reference; the referenced Fault locals are declared before cases and so outlive
        // it.
        const Fault& fault;
        Bytes request;
        bool hit;
    };
    const std::vector<Case> cases{
        {"command hit", by_command, {0x03, 0x01}, true},
        {"command miss", by_command, {0x02, 0x01}, false},
        {"record hit", by_record, Record(0x0105), true},
        {"record of another number", by_record, Record(0x0005), false},
        {"record on another command", by_record, {0x42}, false},
        {"refuse-record on a record", refuse_record, Record(3), true},
        {"refuse-record on another command", refuse_record, {0x42}, false},
        {"refuse-confirm on the confirmation", refuse_confirm, {0x42}, true},
        {"refuse-confirm on a record", refuse_confirm, Record(0), false},
        {"any command", any, {0x99}, true},
        {"never an empty request", any, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Matches(c.fault, c.request), c.hit);
    }
}

// Times counts down only on requests the fault matches, and PlanReply removes a used-up fault from
// the vector it is given. Trace: 0x02 misses once, so the size stays 2. Two 0x03 requests are both
// silenced and use up the count. The third sees only Junk.
TEST(nodesim_Faults, TimesCountsMatchingRequestsOnly) {
    Fault once = MakeFault(FaultKind::Silence);
    once.command = 0x03;
    once.times = 2;
    Fault always = MakeFault(FaultKind::Junk);
    std::vector<Fault> faults{once, always};

    // A miss on the filtered fault neither silences the reply nor counts against its times.
    EXPECT_FALSE(PlanReply(faults, Bytes{0x02, 0x01}).silent);
    EXPECT_EQ(faults.size(), 2U);
    EXPECT_TRUE(PlanReply(faults, Bytes{0x03, 0x01}).silent);
    const ReplyPlan second = PlanReply(faults, Bytes{0x03, 0x01});
    EXPECT_TRUE(second.silent);
    // While silenced the plan's act flag is false, yet Junk still adds its default of 4 bytes.
    EXPECT_FALSE(second.act);
    EXPECT_EQ(second.junk, 4U);
    ASSERT_EQ(faults.size(), 1U);  // used up
    const ReplyPlan third = PlanReply(faults, Bytes{0x03, 0x01});
    EXPECT_FALSE(third.silent);
    // With the silence used up, act is true again and only Junk shapes the reply.
    EXPECT_TRUE(third.act);
    EXPECT_EQ(third.junk, 4U);
}

// Three faults fold into one plan. Refuse-confirm supplies status 11 and clears act, delay adds
// its default 300 ms, and wrong-end changes the closing byte.
TEST(nodesim_Faults, RefusalsReplaceTheAnswerAndFaultsCombine) {
    std::vector<Fault> faults{MakeFault(FaultKind::RefuseConfirm), MakeFault(FaultKind::Delay),
                              MakeFault(FaultKind::WrongEnd)};
    const ReplyPlan plan = PlanReply(faults, Bytes{0x42});
    EXPECT_FALSE(plan.act);
    EXPECT_EQ(plan.status, std::optional<std::uint8_t>(11));
    EXPECT_EQ(plan.delay, 300ms);
    // Frame: 0x7E, address 0x58, length 2 as bytes 0x02 0x00, payload {0x42, 11}, then 0x00 from
    // wrong-end in the end position.
    EXPECT_EQ(ShapeReply(plan, Bytes{0x42, 11}), (Bytes{0x7E, 0x58, 0x02, 0x00, 0x42, 11, 0x00}));
}

// The data faults reshape what follows the echoed command and the status, nothing else.
TEST(nodesim_Faults, DataFaultsShortenOrChangeTheData) {
    // Parses a fault text and reports a failure as a test error, returning a default Fault so the
    // case still runs.
    const auto fault = [](const char* text) {
        std::string error;
        const auto parsed = ParseFault(text, &error);
        EXPECT_TRUE(parsed.has_value()) << text << ": " << error;
        return parsed.value_or(Fault{});
    };
    struct Case {
        const char* fault;
        Bytes data;  // the reply's payload: echo, status, data
        Bytes shaped;
    };
    // Short-data keeps count data bytes after the echo and status: count=1 keeps 0x01 of
    // {0x01,0x90,0x01}, and a count past the end keeps everything. Set-data writes value at data
    // index count: count=3 replaces 0x05 with 13, and an index past the data changes nothing.
    const std::vector<Case> cases{
        {"short-data,count=1", {0x58, 0, 0x01, 0x90, 0x01}, {0x58, 0, 0x01}},
        {"short-data,count=0", {0x58, 0, 0x03}, {0x58, 0}},
        {"short-data,count=9", {0x58, 0, 0x03}, {0x58, 0, 0x03}},
        {"set-data,count=0,value=0x99", {0x58, 0, 0x03, 0x41}, {0x58, 0, 0x99, 0x41}},
        {"set-data,count=3,value=13",
         {0x58, 0, 0x04, 0x07, 0xEA, 0x05},
         {0x58, 0, 0x04, 0x07, 0xEA, 13}},
        {"set-data,count=5,value=1", {0x58, 0, 0x04}, {0x58, 0, 0x04}},  // beyond the data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<Fault> faults{fault(c.fault)};
        const ReplyPlan plan = PlanReply(faults, Bytes{0x58, 0x03});
        EXPECT_TRUE(plan.act);
        const Bytes frame = ShapeReply(plan, c.data);
        // The expected frame is the already-reshaped payload framed with an empty plan, so the two
        // frames may differ only through the data fault.
        EXPECT_EQ(frame, ShapeReply(ReplyPlan{}, c.shaped));
    }
}

}  // namespace
}  // namespace nodesim
