// Tests of BYTES and USTRINGS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "ustrings.h"

namespace linkcore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 300 is 0x12C, so its low byte is 0x2C and its high byte 0x01; bits above 15, such as the 1 in
// 0x12345, are dropped.
TEST(linkcore_Bytes, LowAndHighByteTakeBitsZeroToFifteen) {
    EXPECT_EQ(BYTES::Low_Byte(0x12345), 0x45);
    EXPECT_EQ(BYTES::High_Byte(0x12345), 0x23);
    EXPECT_EQ(BYTES::Low_Byte(300), 0x2C);
    EXPECT_EQ(BYTES::High_Byte(300), 0x01);
    EXPECT_EQ(BYTES::High_Byte(0xFF), 0x00);
}

// The first byte is the least significant; bytes after the fourth are ignored and an empty array
// reads 0.
TEST(linkcore_Bytes, ToIntegerIsLittleEndianOverFourBytesAtMost) {
    struct Case {
        Bytes bytes;
        std::uint32_t value;
    };
    const Case cases[] = {
        {{}, 0},
        {{0x7F}, 0x7F},
        {{0x34, 0x12}, 0x1234},
        {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x04030201},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BYTES::To_Integer(c.bytes), c.value) << "size " << c.bytes.size();
    }
}

// Only the last two digits count, in either case: "123" reads 0x23 and "FFFF01" reads 1; the empty
// text reads 0.
TEST(linkcore_Bytes, HexValueKeepsTheLastTwoDigits) {
    struct Case {
        std::string text;
        int value;
    };
    const Case cases[] = {
        {"", 0},      {"7f", 127}, {"7F", 127},   {"123", 0x23}, {"0", 0},
        {"aB", 0xAB}, {"ff", 255}, {"FFFF01", 1}, {"9", 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BYTES::Hex_Value(c.text), c.value) << '"' << c.text << '"';
    }
}

// Any character outside 0-9, a-f and A-F, such as a space, a sign or an 0x prefix, must raise
// BYTES_DATA_ERROR; a call that returns fails the test.
TEST(linkcore_Bytes, HexValueRejectsNonDigits) {
    for (const char* text : {"G1", "1G", " 1", "0x1", "-1", "g"}) {
        try {
            (void)BYTES::Hex_Value(text);
            ADD_FAILURE() << '"' << text << "\" was accepted";
        } catch (const LinkError& error) {
            EXPECT_EQ(error.kind(), Kind::BYTES_DATA_ERROR) << text;
        }
    }
}

TEST(linkcore_Bytes, PrependAndOneByteMakeNewArrays) {
    const Bytes tail{0x02, 0x03};
    EXPECT_EQ(BYTES::Prepend(0x01, tail), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(BYTES::Prepend(0x01, Bytes{}), (Bytes{0x01}));
    EXPECT_EQ(BYTES::One_Byte(0xE7), (Bytes{0xE7}));
}

// New_Line(n) is n line feeds and one carriage return; New_Line(1) is the LF CR that ERRORS puts
// between a failure's name and its label.
TEST(linkcore_Ustrings, NewLineIsLineFeedsThenOneCarriageReturn) {
    EXPECT_EQ(USTRINGS::New_Line(0), "\r");
    EXPECT_EQ(USTRINGS::New_Line(1), "\n\r");
    EXPECT_EQ(USTRINGS::New_Line(3), "\n\n\n\r");
}

}  // namespace
}  // namespace linkcore
