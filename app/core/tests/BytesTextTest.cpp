// Tests of the byte and text helpers, the 1252 conversion and the web-address check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/WebLink.h"
#include "core/testing/FakePlatform.h"

namespace kelt {
namespace {

// Turns a braced byte list into a vector, so a ByteSeq can be built with a chosen first index, as
// in ByteSeq(V({...}), 1).
std::vector<std::uint8_t> V(std::initializer_list<std::uint8_t> b) {
    return b;
}

// Each row gives a sequence, an offset, byte order (msb), signedness and the expected word. For
// example, 0x34 0x12 read least significant first gives 0x1234, and most significant first gives
// 0x3412.
TEST(app_shell_Bytes, WordAtReadsBothOrdersAndSigns) {
    const ByteSeq le{0x34, 0x12};
    struct Row {
        ByteSeq seq;
        std::int32_t offset;
        bool msb;
        bool sign;
        std::int32_t expected;
    };
    // 0x00 0x80 is 0x8000, which reads as -32768 when signed and 32768 when not. An offset of
    // 0x7FFFFFFF checks that an offset near the int32 limit still yields 0 and does not overflow
    // into a read.
    const std::vector<Row> rows{
        {le, 0, false, false, 0x1234},
        {le, 0, true, false, 0x3412},
        {ByteSeq{0x00, 0x80}, 0, false, true, -32768},
        {ByteSeq{0x00, 0x80}, 0, false, false, 0x8000},
        {ByteSeq{0xFF, 0x7F}, 0, false, true, 0x7FFF},
        // Offsets count from the sequence's own first index.
        {ByteSeq(V({9, 0x34, 0x12}), 1), 1, false, false, 0x1234},
        // Fewer than two bytes at the offset: 0, and nothing is read beyond the end.
        {le, 1, false, false, 0},
        {le, -1, false, false, 0},
        {ByteSeq{}, 0, false, false, 0},
        {le, 0x7FFFFFFF, true, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << HexText(row.seq, " ") << " @" << row.offset);
        EXPECT_EQ(WordAt(row.seq, row.offset, row.msb, row.sign), row.expected);
    }
}

// LongAt gives -1 for four 0xFF bytes, showing the value is signed. Unlike WordAt, too few bytes
// throw instead of returning 0.
TEST(app_shell_Bytes, LongAtReadsFourBytesOrRefuses) {
    const ByteSeq seq{0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(LongAt(seq, 0, false), 0x12345678);
    EXPECT_EQ(LongAt(seq, 0, true), 0x78563412);
    EXPECT_EQ(LongAt(ByteSeq{0xFF, 0xFF, 0xFF, 0xFF}, 0, false), -1);
    EXPECT_EQ(LongAt(ByteSeq(V({0, 0, 0, 0x80}), 5), 0, false), INT32_MIN);
    // Offset 2 leaves only three bytes and 5 is past the end. The extremes of int32 must be
    // refused with kErrSubscript and a description that mentions four bytes.
    for (const std::int32_t offset : {2, -1, 5, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(offset);
        try {
            (void)LongAt(seq, offset, false);
            ADD_FAILURE() << "not refused";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.number(), kErrSubscript);
            EXPECT_NE(e.description().find("four bytes"), std::string::npos) << e.description();
        }
    }
}

// A count of 0 means "to the end", and a count past the end is cut there. Every result starts at
// index 0, whatever the source's first index.
TEST(app_shell_Bytes, SubBytesCutsAtTheEndAndRefusesOutsideOffsets) {
    const ByteSeq seq{1, 2, 3, 4};
    struct Row {
        ByteSeq seq;
        std::int32_t offset;
        std::int32_t count;
        ByteSeq expected;
    };
    const std::vector<Row> rows{
        {seq, 1, 0, ByteSeq{2, 3, 4}},
        {seq, 1, 2, ByteSeq{2, 3}},
        {seq, 1, 9, ByteSeq{2, 3, 4}},
        {seq, 3, 0, ByteSeq{4}},
        {ByteSeq(V({1, 2, 3, 4}), 1), 0, 1, ByteSeq{1}},  // result starts at index 0
    };
    for (const Row& row : rows) {
        const ByteSeq got = SubBytes(row.seq, row.offset, row.count);
        EXPECT_EQ(got, row.expected) << row.offset << "/" << row.count;
        EXPECT_EQ(got.First(), 0);
    }
    struct Bad {
        ByteSeq seq;
        std::int32_t offset;
        std::int32_t count;
        std::int32_t number;
    };
    // An offset at or past the end, a negative offset, or an empty sequence gives kErrSubscript.
    // Only a negative count gives kErrInvalidCall, and every refusal names "Bytes.SubBytes" as its
    // source.
    for (const Bad& bad : std::vector<Bad>{{seq, 4, 0, kErrSubscript},
                                           {seq, -1, 1, kErrSubscript},
                                           {ByteSeq{}, 0, 0, kErrSubscript},
                                           {seq, INT32_MAX, 1, kErrSubscript},
                                           {seq, 0, -1, kErrInvalidCall}}) {
        try {
            (void)SubBytes(bad.seq, bad.offset, bad.count);
            ADD_FAILURE() << "not refused: " << bad.offset << "/" << bad.count;
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.number(), bad.number);
            EXPECT_EQ(e.source(), "Bytes.SubBytes");
        }
    }
}

// A multi-byte part is copied whole from its own first index. The joined result starts at index 0.
TEST(app_shell_Bytes, SpliceJoinsPartsAndRefusesOversizedResults) {
    const ByteSeq four(V({0xA, 0xB, 0xC, 0xD}), 1);
    const ByteSeq joined = Splice(0x58, 0x02, four);
    EXPECT_EQ(joined, ByteSeq({0x58, 0x02, 0xA, 0xB, 0xC, 0xD}));
    EXPECT_EQ(joined.First(), 0);
    // An empty part adds nothing; parts after an absent one are not taken.
    EXPECT_EQ(Splice(ByteSeq{}, 7), ByteSeq{7});
    EXPECT_EQ(Splice(1, std::nullopt, 3), ByteSeq{1});

    // 520 bytes plus one exactly fill kSpliceCapacity, so a second extra byte must throw.
    const ByteSeq big(std::vector<std::uint8_t>(520, 0x55));
    EXPECT_EQ(Splice(big, 1).size(), kSpliceCapacity);
    EXPECT_THROW((void)Splice(big, 1, 2), ProgramError);
    try {
        (void)Splice(0x58, 256);
        ADD_FAILURE() << "a value that is not a byte was taken";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.number(), kErrInvalidCall);
    }
}

TEST(app_shell_Bytes, TextForms) {
    EXPECT_EQ(HexText(ByteSeq{0x0A, 0xFF}, " "), "0A FF");
    EXPECT_EQ(HexText(ByteSeq{0x0A, 0xFF, 0x00}, ""), "0AFF00");
    EXPECT_EQ(HexText(ByteSeq{}, " "), "");
    // Trailing zero bytes are dropped and an inner zero becomes a blank. All zeros give an empty
    // string.
    EXPECT_EQ(BytesToText(ByteSeq{'A', 'B', 0, 0}), "AB");
    EXPECT_EQ(BytesToText(ByteSeq{'A', 0, 'B'}), "A B");
    EXPECT_EQ(BytesToText(ByteSeq{0, 0}), "");
    // A node's 1252 bytes arrive as UTF-8: "N°" and the euro sign.
    EXPECT_EQ(BytesToText(ByteSeq{'N', 0xB0, 0x80}), "N\u00B0\u20AC");
    EXPECT_EQ(ByteCount(ByteSeq{}), 0);
    // ByteCount counts the bytes, not the last index: three bytes starting at index 7 count 3.
    EXPECT_EQ(ByteCount(ByteSeq(V({1, 2, 3}), 7)), 3);
}

// Four bytes come back, least significant first. A 16-bit value is widened to four, and INT32_MIN
// survives a round trip through LongAt.
TEST(app_shell_Bytes, BreakLngGivesLeastSignificantFirst) {
    EXPECT_EQ(BreakLng(-1), ByteSeq({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(BreakLng(0x12345678), ByteSeq({0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(BreakLng(std::int16_t{2}), ByteSeq({2, 0, 0, 0}));
    EXPECT_EQ(LongAt(BreakLng(INT32_MIN), 0, false), INT32_MIN);
}

// Fields are numbered from 1. Empty fields between separators count, a number past the last field
// gives "", and field 0 throws.
TEST(app_shell_Text, FieldOfAndQuote) {
    struct Row {
        std::string text;
        std::int32_t n;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"a,b,,c", 1, "a"}, {"a,b,,c", 3, ""}, {"a,b,,c", 4, "c"}, {"a,b,,c", 5, ""},
        {"a", 1, "a"},      {"a", 2, ""},      {"", 1, ""},        {",", 2, ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FieldOf(row.text, row.n, ','), row.expected) << row.text << " #" << row.n;
    }
    EXPECT_EQ(FieldOf("0.1.5", 2, '.'), "1");
    EXPECT_THROW((void)FieldOf("a", 0, ','), ProgramError);
    EXPECT_EQ(Quote("COM_Node"), "\"COM_Node\"");
    EXPECT_EQ(Quote(""), "\"\"");
    EXPECT_EQ(TrimBlanks("  Vorn Ltd "), "Vorn Ltd");
    EXPECT_EQ(TrimBlanks("   "), "");
    // With no characters named, only spaces are trimmed, so a leading tab stays.
    EXPECT_EQ(TrimBlanks("\t10.0.0.1 "), "\t10.0.0.1");  // tabs stay unless named
    EXPECT_EQ(TrimBlanks("\t 10.0.0.1\t", " \t"), "10.0.0.1");
    EXPECT_EQ(TrimBlanks(" \t ", " \t"), "");
}

// All 256 byte values must become valid UTF-8 and convert back unchanged.
TEST(app_shell_Codepage, EveryByteRoundTripsAndKnownCharactersMap) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    const std::string utf8 = Utf8FromCp1252(all);
    EXPECT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(Cp1252FromUtf8(utf8), all);

    struct Row {
        std::string cp1252;
        std::string utf8;
    };
    const std::vector<Row> rows{
        {"Version N\xB0", "Version N\u00B0"},
        {"\x80", "\u20AC"},
        {"\x9F", "\u0178"},
        {"\x8D", "\u008D"},  // undefined in 1252: the control character of the same value
        {"\x92\x93\x94", "\u2019\u201C\u201D"},
        {"\xFF", "\u00FF"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utf8FromCp1252(row.cp1252), row.utf8);
        EXPECT_EQ(Cp1252FromUtf8(row.utf8), row.cp1252);
    }
    // What 1252 cannot hold, and broken UTF-8, become '?'.
    EXPECT_EQ(Cp1252FromUtf8("\u4E2D!"), "?!");
    EXPECT_EQ(Cp1252FromUtf8("a\xC3"), "a?");
    EXPECT_EQ(Cp1252FromUtf8("\xC0\xAF"), "??");       // overlong
    EXPECT_EQ(Cp1252FromUtf8("\xED\xA0\x80"), "???");  // surrogate
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));     // beyond U+10FFFF
}

// ScopedFake installs the recording opener for this test only and puts the previous one back at
// its end.
TEST(app_shell_WebLink, OnlyHttpAndHttpsReachTheBrowser) {
    testing::ScopedFake<testing::RecordingWebOpener> browser;
    struct Row {
        std::string address;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"https://www.vorn-lighting.example/support/kelt", true},
        {"HTTP://vorn.example", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://a.example/x y", false},
        {"https://a.example/\"&calc", false},
        {"", false},
        {"vorn.example", false},
    };
    // opened is cleared per row, so a refused address must leave it empty, proving the opener was
    // never called.
    for (const Row& row : rows) {
        browser->opened.clear();
        EXPECT_EQ(OpenWebAddress(row.address), row.accepted) << row.address;
        EXPECT_EQ(browser->opened.size(), row.accepted ? 1U : 0U) << row.address;
    }
    // A valid address still returns false when the opener itself reports failure.
    browser->result = false;
    EXPECT_FALSE(OpenWebAddress("https://vorn.example"));
}

}  // namespace
}  // namespace kelt
