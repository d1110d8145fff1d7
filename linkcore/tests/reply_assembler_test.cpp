// Tests of the reply assembler's states, outcomes and the network library's prefix and trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reply_assembler.h"

namespace linkcore {
namespace {

using Bytes = std::vector<std::uint8_t>;
using S = Assembly_State;

// One byte to feed and the state that Feed must return after it.
struct Step {
    std::uint8_t byte;
    Assembly_State after;
};

// Feeds the bytes in order and checks the state after each; the index in the message names the
// failing byte.
void Walk(Reply_Assembler& assembler, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(assembler.Feed(steps[i].byte), steps[i].after) << "byte " << i;
    }
}

// Copies the assembler's stored bytes into a vector so they compare with ==.
Bytes Stored(const Reply_Assembler& assembler) {
    return Bytes(assembler.Bytes().begin(), assembler.Bytes().end());
}

TEST(linkcore_ReplyAssembler, WalksEveryStateOfAFrame) {
    Reply_Assembler assembler(Variant::Usb);
    EXPECT_EQ(assembler.State(), S::Hunting);
    // Bytes before the start marker, the end marker included, leave the assembler hunting. Once it
    // has finished, further bytes, even a start marker, change nothing.
    Walk(assembler, {{0x00, S::Hunting},
                     {0xE7, S::Hunting},
                     {0x7E, S::Address},
                     {0x58, S::Length_Low},
                     {0x02, S::Length_High},
                     {0x00, S::Payload},
                     {0x41, S::Payload},
                     {0x00, S::End_Byte},
                     {0xE7, S::Finished},
                     {0x7E, S::Finished}});
    EXPECT_TRUE(assembler.Done());
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Complete);
    // Only the address and the payload are stored; the markers and the two length bytes are not.
    EXPECT_EQ(Stored(assembler), (Bytes{0x58, 0x41, 0x00}));
    EXPECT_EQ(assembler.Trace(), "") << "only the network library traces";
}

TEST(linkcore_ReplyAssembler, EmptyPayloadGoesStraightToTheEndByte) {
    Reply_Assembler assembler(Variant::Usb);
    // A zero length goes straight from Length_High to End_Byte, with no Payload state.
    Walk(assembler, {{0x7E, S::Address},
                     {0x58, S::Length_Low},
                     {0x00, S::Length_High},
                     {0x00, S::End_Byte},
                     {0xE7, S::Finished}});
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Complete);
    EXPECT_EQ(Stored(assembler), (Bytes{0x58}));
}

TEST(linkcore_ReplyAssembler, MarkersInsideThePayloadAreData) {
    Reply_Assembler assembler(Variant::Usb);
    // A length of 4 makes the next four bytes data whatever they hold; only the fifth is checked
    // as the end byte.
    for (const std::uint8_t b : {0x7E, 0x58, 0x04, 0x00, 0x7E, 0xE7, 0x7E, 0xE7, 0xE7}) {
        assembler.Feed(b);
    }
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Complete);
    EXPECT_EQ(Stored(assembler), (Bytes{0x58, 0x7E, 0xE7, 0x7E, 0xE7}));
}

TEST(linkcore_ReplyAssembler, WrongEndByteIsAFormatErrorAtOnce) {
    Reply_Assembler assembler(Variant::Usb);
    for (const std::uint8_t b : {0x7E, 0x58, 0x01, 0x00, 0x41, 0x00}) {
        assembler.Feed(b);
    }
    EXPECT_TRUE(assembler.Done());
    // Assembly ends on the wrong end byte itself rather than hunting on for another frame.
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Format_Error);
}

TEST(linkcore_ReplyAssembler, SilenceInEachStateEndsTheAssembly) {
    const Bytes frame{0x7E, 0x58, 0x03, 0x00, 0x41, 0x42, 0x43, 0xE7};
    struct Case {
        std::size_t fed;  // bytes of the frame received before the silence
        Assembly_State state;
        Assembly_Outcome outcome;
    };
    // fed counts frame bytes before the silence: 6 is two of the three payload bytes, 7 is all of
    // them. Silence while hunting gives Nothing, since no frame began. Silence in any later state
    // gives Length_Error.
    const Case cases[] = {
        {0, S::Hunting, Assembly_Outcome::Nothing},
        {1, S::Address, Assembly_Outcome::Length_Error},
        {2, S::Length_Low, Assembly_Outcome::Length_Error},
        {3, S::Length_High, Assembly_Outcome::Length_Error},
        {4, S::Payload, Assembly_Outcome::Length_Error},
        {6, S::Payload, Assembly_Outcome::Length_Error},
        {7, S::End_Byte, Assembly_Outcome::Length_Error},
    };
    for (const Case& c : cases) {
        Reply_Assembler assembler(Variant::Usb);
        for (std::size_t i = 0; i < c.fed; ++i) {
            assembler.Feed(frame[i]);
        }
        EXPECT_EQ(assembler.State(), c.state) << c.fed << " bytes";
        assembler.Expire();
        EXPECT_TRUE(assembler.Done());
        EXPECT_EQ(assembler.Outcome(), c.outcome) << c.fed << " bytes";
    }
}

TEST(linkcore_ReplyAssembler, SilenceAfterTheEndChangesNothing) {
    Reply_Assembler assembler(Variant::Usb);
    for (const std::uint8_t b : {0x7E, 0x58, 0x00, 0x00, 0xE7}) {
        assembler.Feed(b);
    }
    // A finished assembly ignores Expire and keeps Complete.
    assembler.Expire();
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Complete);
}

// A reply announcing more payload than the buffer holds is read to its end, never stored past
// the buffer, and reported as too long.
TEST(linkcore_ReplyAssembler, OverlongPayloadIsConsumedButNotStored) {
    struct Case {
        std::size_t announced;
        std::uint8_t end;
        Assembly_Outcome outcome;
    };
    // 599 is the largest payload stored whole. 600 and the 16-bit maximum 65535 are read to their
    // end and reported Too_Long. After an overlong payload, a wrong end byte gives Format_Error
    // instead.
    const Case cases[] = {
        {599, 0xE7, Assembly_Outcome::Complete},
        {600, 0xE7, Assembly_Outcome::Too_Long},
        {65535, 0xE7, Assembly_Outcome::Too_Long},
        {600, 0x00, Assembly_Outcome::Format_Error},
    };
    for (const Case& c : cases) {
        Reply_Assembler assembler(Variant::Usb);
        assembler.Feed(0x7E);
        assembler.Feed(0x58);
        // The length goes low byte first, so 600 is fed as 0x58 then 0x02.
        assembler.Feed(static_cast<std::uint8_t>(c.announced & 0xFF));
        assembler.Feed(static_cast<std::uint8_t>(c.announced >> 8));
        for (std::size_t i = 0; i < c.announced; ++i) {
            // The state stays Payload until the last announced byte, whether it was stored or not,
            // then moves to End_Byte.
            ASSERT_EQ(assembler.Feed(static_cast<std::uint8_t>(i)),
                      i + 1 < c.announced ? S::Payload : S::End_Byte)
                << c.announced << " announced, byte " << i;
        }
        assembler.Feed(c.end);
        EXPECT_EQ(assembler.Outcome(), c.outcome) << c.announced;
        // The buffer is full: the address byte and payload bytes 0 to 598.
        ASSERT_EQ(assembler.Bytes().size(), 600u) << c.announced;
        // Index 1 holds payload byte 0, the one fed as i = 0.
        EXPECT_EQ(assembler.Bytes()[1], 0x00);
        EXPECT_EQ(assembler.Bytes().back(), static_cast<std::uint8_t>(598));
    }
}

TEST(linkcore_ReplyAssembler, NetworkSkipsElevenBytesWhateverTheyHold) {
    Reply_Assembler assembler(Variant::Network);
    // The network assembler starts out skipping, and the eleventh byte moves it to Hunting; even
    // start markers among those bytes are skipped.
    EXPECT_EQ(assembler.State(), S::Skipping);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(assembler.Feed(0x7E), S::Skipping) << "prefix byte " << i;
    }
    EXPECT_EQ(assembler.Feed(0xE7), S::Hunting);
    Walk(assembler, {{0x00, S::Hunting},
                     {0x7E, S::Address},
                     {0x58, S::Length_Low},
                     {0x02, S::Length_High},
                     {0x00, S::Payload},
                     {0x02, S::Payload},
                     {0x00, S::End_Byte},
                     {0xE7, S::Finished}});
    EXPECT_EQ(assembler.Outcome(), Assembly_Outcome::Complete);
    EXPECT_EQ(Stored(assembler), (Bytes{0x58, 0x02, 0x00}));
    // The trace is upper-case hex of every byte after the prefix, the noise byte 0x00 before the
    // start marker included.
    EXPECT_EQ(assembler.Trace(), "007E5802000200E7");
}

TEST(linkcore_ReplyAssembler, NetworkSilenceIsATimeOutOnlyBeforeTheTwelfthByte) {
    struct Case {
        Bytes received;
        Assembly_Outcome outcome;
        std::string trace;
    };
    // Eleven bytes fill the prefix exactly, so a datagram holding only the prefix still ends in
    // Nothing.
    const Bytes prefix(11, 0x55);
    // Sized once and filled by copying: g++ 12 -O3 wrongly reports an over-read in the inlined
    // vector::insert this was written with before (-Wstringop-overread).
    auto after_prefix = [&](const Bytes& tail) {
        Bytes all(prefix.size() + tail.size());
        std::copy(tail.begin(), tail.end(), std::copy(prefix.begin(), prefix.end(), all.begin()));
        return all;
    };
    // Silence before the twelfth byte gives Nothing and an empty trace. After it, silence gives
    // Length_Error even when no start marker was seen. The trace prints the input 0xab as AB.
    const Case cases[] = {
        {{}, Assembly_Outcome::Nothing, ""},
        {Bytes(10, 0x7E), Assembly_Outcome::Nothing, ""},
        {prefix, Assembly_Outcome::Nothing, ""},
        {after_prefix({0x7E, 0x58, 0x05, 0x00, 0x02}), Assembly_Outcome::Length_Error,
         "7E58050002"},
        {after_prefix({0x01, 0x02, 0xab, 0xFF}), Assembly_Outcome::Length_Error, "0102ABFF"},
    };
    for (const Case& c : cases) {
        Reply_Assembler assembler(Variant::Network);
        for (const std::uint8_t b : c.received) {
            assembler.Feed(b);
        }
        assembler.Expire();
        EXPECT_EQ(assembler.Outcome(), c.outcome) << c.received.size() << " bytes";
        EXPECT_EQ(assembler.Trace(), c.trace);
    }
}

}  // namespace
}  // namespace linkcore
