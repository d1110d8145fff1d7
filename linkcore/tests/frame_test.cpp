// Tests of FRAME: request bytes, reply assembly, failures, resynchronisation and waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "frame.h"
#include "scripted_transport.h"

namespace linkcore {
namespace {

using namespace std::chrono_literals;
using testing::Fake_Clock;
using testing::Scripted_Transport;
using Bytes = std::vector<std::uint8_t>;
using Event = Scripted_Transport::Event;

// One second in Ticks. Every exchange below passes it as the base wait, which Reply_Wait then
// lengthens by the payload size.
constexpr Ticks One_Second = Ticks_Per_Second;

// Takes a by value so the result is built in that copy and returned, leaving the caller's vector
// untouched.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The eleven bytes the network variant writes in front of every frame, as the network write test
// below checks.
const Bytes Prefix{'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};

// A frame layer over a scripted transport and a fake clock; message boxes are recorded.
class linkcore_Frame : public ::testing::Test {
protected:
    // Builds the frame layer on the fixture's transport, errors and clock. Each test calls it
    // first with the variant it needs, because frame starts empty.
    void Make(Variant variant) {
        frame = std::make_unique<FRAME>(variant, transport, errors, clock);
    }

    // Runs one exchange and returns the failure's kind, if any.
    std::optional<Kind> Try_Transact(const Bytes& payload, Bytes* reply = nullptr,
                                     Ticks base = One_Second) {
        // Always talks to address 0x58. Only LinkError is caught, so any other exception still
        // fails the test.
        try {
            Bytes got = frame->Transact(0x58, payload, base);
            if (reply != nullptr) {
                *reply = std::move(got);
            }
            return std::nullopt;
        } catch (const LinkError& error) {
            return error.kind();
        }
    }

    // Declared before transport, which is built with a reference to it; members are constructed in
    // declaration order, so the clock exists first.
    Fake_Clock clock;
    Scripted_Transport transport{clock};
    std::vector<std::pair<std::string, std::string>> shown;
    // Boxes the frame layer shows land in shown, so tests can check both that one appeared and
    // what it said.
    ERRORS errors{[this](std::string_view text, std::string_view caption) {
        shown.emplace_back(text, caption);
    }};
    std::unique_ptr<FRAME> frame;
};

// The 300-byte case shows the length field's byte order: 300 is 0x012C, written low byte 0x2C
// first, then 0x01. The third case shows that marker bytes inside a payload are sent unchanged,
// with no escaping.
TEST_F(linkcore_Frame, RequestFramesCarryAddressLittleEndianLengthAndEndMarker) {
    Make(Variant::Usb);
    Bytes long_payload(300);
    for (std::size_t i = 0; i < long_payload.size(); ++i) {
        long_payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    struct Case {
        std::uint8_t address;
        Bytes payload;
        Bytes frame;
    };
    const Case cases[] = {
        {0x58, {}, {0x7E, 0x58, 0x00, 0x00, 0xE7}},
        {0x58, {0x03, 0x01}, {0x7E, 0x58, 0x02, 0x00, 0x03, 0x01, 0xE7}},
        {0x12, {0x7E, 0xE7}, {0x7E, 0x12, 0x02, 0x00, 0x7E, 0xE7, 0xE7}},
        {0x58, long_payload, Concat(Concat({0x7E, 0x58, 0x2C, 0x01}, long_payload), {0xE7})},
    };
    for (const Case& c : cases) {
        frame->Put(c.address, c.payload);
    }
    // Writes lists only written frames, one per Put, with the purges left out.
    const auto writes = transport.Writes();
    ASSERT_EQ(writes.size(), std::size(cases));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i], cases[i].frame) << "case " << i;
    }
}

TEST_F(linkcore_Frame, OnlyTheFirstFrameIsPrecededByAPurge) {
    Make(Variant::Usb);
    // Resync reports whether the next Put will purge the transport first, and a new frame layer
    // starts out owing one.
    EXPECT_TRUE(frame->Resync());
    frame->Put(0x58, Bytes{0x02});
    frame->Put(0x58, Bytes{0x02});
    const std::vector<Event> expected{
        {Event::Type::Purge, {}},
        {Event::Type::Write, {0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7}},
        {Event::Type::Write, {0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7}},
    };
    EXPECT_EQ(transport.Log(), expected);
    // After the first Put nothing is owed, so the second frame goes out with no purge in front of
    // it.
    EXPECT_FALSE(frame->Resync());
}

TEST_F(linkcore_Frame, PayloadTooLongForTheLengthFieldIsRefused) {
    Make(Variant::Usb);
    // 65536 is one more than the 16-bit length field can hold, and Put throws before writing
    // anything.
    const Bytes payload(65536);
    try {
        frame->Put(0x58, payload);
        ADD_FAILURE() << "accepted";
    } catch (const LinkError& error) {
        EXPECT_EQ(error.kind(), Kind::CONSTRAINT_ERROR);
    }
    EXPECT_TRUE(transport.Writes().empty());
}

// Each reply is followed by a good exchange, which shows whether the failure asked for a purge.
TEST_F(linkcore_Frame, ReplyOutcomesAndTheResynchronisationTheyLeave) {
    struct Case {
        const char* what;
        Bytes received;
        std::optional<Kind> failure;
        Bytes payload;  // the reply payload when it succeeds
        bool purge_next;
    };
    const Case cases[] = {
        {"noise before the frame",
         {0x00, 0x7E, 0x58, 0x02, 0x00, 0x41, 0x00, 0xE7},
         std::nullopt,
         {0x41, 0x00},
         false},
        {"empty payload", {0x7E, 0x58, 0x00, 0x00, 0xE7}, std::nullopt, {}, false},
        {"markers inside the payload",
         {0x7E, 0x58, 0x03, 0x00, 0x7E, 0xE7, 0x7E, 0xE7},
         std::nullopt,
         {0x7E, 0xE7, 0x7E},
         false},
        {"wrong end byte",
         {0x7E, 0x58, 0x01, 0x00, 0x41, 0x00},
         Kind::FRAME_ERROR_FRAMEFORMAT,
         {},
         false},
        {"cut short", {0x7E, 0x58, 0x03, 0x00, 0x41}, Kind::FRAME_ERROR_REPLYLENGTH, {}, false},
        {"cut short after the start", {0x7E}, Kind::FRAME_ERROR_REPLYLENGTH, {}, false},
        {"other address", {0x7E, 0x59, 0x00, 0x00, 0xE7}, Kind::FRAME_ERROR_MISMATCH, {}, true},
        {"silence", {}, Kind::FRAME_ERROR_TIMEOUT, {}, true},
        {"noise only", {0x00, 0xE7, 0x58}, Kind::FRAME_ERROR_TIMEOUT, {}, true},
    };
    // Each case gets its own clock, transport and frame, so its first Transact always begins with
    // a purge; only errors is shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fake_Clock case_clock;
        Scripted_Transport case_transport(case_clock);
        FRAME case_frame(Variant::Usb, case_transport, errors, case_clock);
        case_transport.Reply(c.received);
        // The reply for the follow-up exchange. It must still be found after the noise or failure
        // that the case's own reply leaves behind.
        case_transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x99, 0xE7});

        std::optional<Kind> failure;
        Bytes reply;
        try {
            reply = case_frame.Transact(0x58, Bytes{0x02}, One_Second);
        } catch (const LinkError& error) {
            failure = error.kind();
        }
        EXPECT_EQ(failure, c.failure);
        if (!c.failure) {
            EXPECT_EQ(reply, c.payload);
        }
        // Resync only reports and does not clear the debt: the Transact below still purges when it
        // returned true. Mismatch and time-out ask for a purge, while format and length errors do
        // not.
        EXPECT_EQ(case_frame.Resync(), c.purge_next);

        EXPECT_EQ(case_frame.Transact(0x58, Bytes{0x03}, One_Second), Bytes{0x99});
        std::vector<Event::Type> order;
        for (const Event& event : case_transport.Log()) {
            order.push_back(event.type);
        }
        using T = Event::Type;
        // The first exchange always starts with a purge. A second purge before the second write
        // appears only when the failure asked for one.
        const std::vector<T> expected = c.purge_next
                                            ? std::vector<T>{T::Purge, T::Write, T::Purge, T::Write}
                                            : std::vector<T>{T::Purge, T::Write, T::Write};
        EXPECT_EQ(order, expected);
    }
}

TEST_F(linkcore_Frame, BytesAfterTheEndByteAreLeftForTheNextExchange) {
    Make(Variant::Usb);
    // Two whole frames arrive in one reply. Reading must stop at the first end byte so the second
    // frame stays in the transport for the next exchange.
    transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x41, 0xE7, 0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7});
    EXPECT_EQ(frame->Transact(0x58, Bytes{0x01}, One_Second), Bytes{0x41});
    EXPECT_EQ(transport.Unread(), (Bytes{0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7}));
    EXPECT_EQ(frame->Transact(0x58, Bytes{0x01}, One_Second), Bytes{0x42});
    EXPECT_TRUE(transport.Unread().empty());
}

TEST_F(linkcore_Frame, LateBytesOfAFailedReplyAreSkippedUpToTheNextStartMarker) {
    Make(Variant::Usb);
    // After the single payload byte 0x41 the end byte is due. The 0x00 there fails the frame, and
    // reading stops at that byte.
    transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x41, 0x00, 0x99, 0xE7});
    EXPECT_EQ(Try_Transact(Bytes{0x01}), Kind::FRAME_ERROR_FRAMEFORMAT);
    EXPECT_EQ(transport.Unread(), (Bytes{0x99, 0xE7}));
    // A format error owes no purge, so 0x99 and 0xE7 are still unread. The next exchange hunts
    // past them to the start marker of this new reply.
    transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7});
    Bytes reply;
    EXPECT_EQ(Try_Transact(Bytes{0x01}, &reply), std::nullopt);
    EXPECT_EQ(reply, Bytes{0x42});
}

TEST_F(linkcore_Frame, OverlongReplyIsConsumedAndRefusedAsOutOfRange) {
    Make(Variant::Usb);
    // The length field 0x58, 0x02 is read low byte first: 0x0258 is 600.
    Bytes reply{0x7E, 0x58, 0x58, 0x02};  // 600 payload bytes
    reply.resize(reply.size() + 600, 0x33);
    reply.push_back(0xE7);
    reply.insert(reply.end(), {0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7});
    transport.Reply(reply);
    // All 600 payload bytes and the end byte are read through, which keeps the stream in step. No
    // purge is owed, and the following frame is left untouched.
    EXPECT_EQ(Try_Transact(Bytes{0x01}), Kind::CONSTRAINT_ERROR);
    EXPECT_FALSE(frame->Resync());
    EXPECT_EQ(transport.Unread(), (Bytes{0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7}));
    EXPECT_EQ(frame->Transact(0x58, Bytes{0x01}, One_Second), Bytes{0x42});
}

TEST_F(linkcore_Frame, LargestFittingReplyIsReturnedWhole) {
    Make(Variant::Usb);
    // 0x0257 is 599. With the address byte this fills the assembler's 600-byte store exactly, so
    // nothing is dropped.
    Bytes reply{0x7E, 0x58, 0x57, 0x02};  // 599 payload bytes
    for (int i = 0; i < 599; ++i) {
        reply.push_back(static_cast<std::uint8_t>(i));
    }
    reply.push_back(0xE7);
    transport.Reply(reply);
    const Bytes got = frame->Transact(0x58, Bytes{0x01}, One_Second);
    ASSERT_EQ(got.size(), 599u);
    EXPECT_EQ(got.back(), static_cast<std::uint8_t>(598));
}

TEST_F(linkcore_Frame, TransportFailuresArePassedOnAtOnce) {
    struct Case {
        Scripted_Transport::Call call;
        int nth;
        Kind kind;
    };
    const Case cases[] = {
        {Scripted_Transport::Call::Write, 1, Kind::USB_IO_ERROR_PORTSTATUS},
        {Scripted_Transport::Call::Bytes_Available, 1, Kind::USB_IO_ERROR_PORTDATAIO},
        {Scripted_Transport::Call::Bytes_Available, 40, Kind::NETWORK_ERROR_PORTUNDEF},
        {Scripted_Transport::Call::Read_Byte, 3, Kind::USB_IO_ERROR_PORTDATAIO},
    };
    for (const Case& c : cases) {
        Fake_Clock case_clock;
        Scripted_Transport case_transport(case_clock);
        FRAME case_frame(Variant::Usb, case_transport, errors, case_clock);
        case_transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x41}, 100ms);
        // Each case arms one failing transport call. The reply arrives only after 100 ms, so the
        // failure hits while the frame is still waiting. The clock check shows it is rethrown
        // without waiting out the time-out, and no purge is owed afterwards.
        case_transport.Fail(c.call, c.nth, c.kind);
        std::optional<Kind> failure;
        try {
            (void)case_frame.Transact(0x58, Bytes{0x01}, One_Second);
        } catch (const LinkError& error) {
            failure = error.kind();
        }
        EXPECT_EQ(failure, c.kind) << Kind_Name(c.kind) << " on call " << c.nth;
        EXPECT_LT(case_clock.Elapsed(), 1s) << "the failure waited for a time-out";
        EXPECT_FALSE(case_frame.Resync());
    }
}

TEST(linkcore_FrameWait, FiveMillisecondsPerPayloadByteTruncatedOnce) {
    struct Case {
        std::size_t bytes;
        Ticks wait;
    };
    // With 16384 ticks to the second, as these rows imply, 5 ms is 81.92 ticks, so one byte adds
    // 81. 69 bytes add 345 ms, which is 5652.48 ticks and gives 5652, not 69 × 81 = 5589; the
    // product is truncated once, not each byte's share. 512 bytes add 2560 ms, which gives 41943.
    const Case cases[] = {{0, 16384}, {1, 16384 + 81}, {69, 16384 + 5652}, {512, 16384 + 41943}};
    for (const Case& c : cases) {
        EXPECT_EQ(Reply_Wait(One_Second, c.bytes), c.wait) << c.bytes;
    }
}

TEST_F(linkcore_Frame, SilenceTimesOutAfterTheWaitForThePayloadLength) {
    Make(Variant::Usb);
    for (const std::size_t n : {std::size_t{1}, std::size_t{69}}) {
        // The fake clock moves only when the frame sleeps, so elapsed time is exactly what it
        // spent polling. The 2 ms margin lets the last sleep pass the deadline slightly.
        const auto start = clock.Elapsed();
        EXPECT_EQ(Try_Transact(Bytes(n, 0x01)), Kind::FRAME_ERROR_TIMEOUT);
        const auto waited = clock.Elapsed() - start;
        const auto expected = To_Milliseconds(Reply_Wait(One_Second, n));
        EXPECT_GE(waited, expected) << n << " bytes";
        EXPECT_LE(waited, expected + 2ms) << n << " bytes";
    }
}

TEST_F(linkcore_Frame, TheWaitBoundsTheSilenceBetweenBytesNotTheWholeReply) {
    Make(Variant::Usb);
    // Every gap is shorter than the 1005 ms wait, the whole reply far longer.
    transport.Reply({0x00}, 900ms);
    // Seven single bytes arrive 900 ms apart, 7 × 900 = 6300 ms in all. The frame succeeds because
    // each gap restarts the wait.
    for (const std::uint8_t b : {0x7E, 0x58, 0x01, 0x00, 0x41, 0xE7}) {
        transport.Then({b}, 900ms);
    }
    Bytes reply;
    EXPECT_EQ(Try_Transact(Bytes{0x01}, &reply), std::nullopt);
    EXPECT_EQ(reply, Bytes{0x41});
    EXPECT_GE(clock.Elapsed(), 6300ms);
}

TEST_F(linkcore_Frame, CutShortReplyFailsOneWaitAfterItsLastByte) {
    Make(Variant::Usb);
    // Five bytes of a frame that announces three payload bytes arrive after 500 ms. The exchange
    // fails one wait after the last of them, about 1005 ms for the one-byte request, so near 1505
    // ms in all.
    transport.Reply({0x7E, 0x58, 0x03, 0x00, 0x41}, 500ms);
    EXPECT_EQ(Try_Transact(Bytes{0x01}), Kind::FRAME_ERROR_REPLYLENGTH);
    const auto wait = To_Milliseconds(Reply_Wait(One_Second, 1));
    EXPECT_GE(clock.Elapsed(), 500ms + wait);
    EXPECT_LE(clock.Elapsed(), 500ms + wait + 3ms);
}

TEST_F(linkcore_Frame, NetworkFramesTravelBehindTheDatagramPrefixInOneWrite) {
    Make(Variant::Network);
    // The network variant also purges before its first frame. The prefix and the frame go out in a
    // single Write call.
    frame->Put(0x58, Bytes{0x02});
    const std::vector<Event> expected{
        {Event::Type::Purge, {}},
        {Event::Type::Write, Concat(Prefix, {0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7})},
    };
    EXPECT_EQ(transport.Log(), expected);
}

TEST_F(linkcore_Frame, NetworkRepliesAndTheirFailures) {
    // Eleven bytes of any content, markers included, which the network frame layer must skip
    // without reading them as a frame.
    const Bytes any_prefix{0x7E, 0x58, 0x01, 0x00, 0xE7, 0x00, 0x7E, 0x7E, 0x58, 0x00, 0xE7};
    struct Case {
        const char* what;
        Bytes received;
        std::optional<Kind> failure;
        Bytes payload;
        std::string box;  // the text of the frame-length box, if one is shown
    };
    const Case cases[] = {
        {"a reply",
         Concat(any_prefix, {0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7}),
         std::nullopt,
         {0x02, 0x00},
         ""},
        {"short datagram", {'T', 'a', 'n', 'd'}, Kind::FRAME_ERROR_TIMEOUT, {}, ""},
        {"prefix only", any_prefix, Kind::FRAME_ERROR_TIMEOUT, {}, ""},
        {"cut short",
         Concat(any_prefix, {0x7E, 0x58, 0x05, 0x00, 0x02}),
         Kind::FRAME_ERROR_REPLYLENGTH,
         {},
         "7E58050002"},
        {"no start marker",
         Concat(any_prefix, {0x00, 0x11, 0xAB, 0xFE}),
         Kind::FRAME_ERROR_REPLYLENGTH,
         {},
         "0011ABFE"},
        {"wrong end byte",
         Concat(any_prefix, {0x7E, 0x58, 0x00, 0x00, 0x00}),
         Kind::FRAME_ERROR_FRAMEFORMAT,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // shown belongs to the fixture and would collect across cases, so it is cleared for each
        // one.
        shown.clear();
        Fake_Clock case_clock;
        Scripted_Transport case_transport(case_clock);
        FRAME case_frame(Variant::Network, case_transport, errors, case_clock);
        case_transport.Reply(c.received);
        std::optional<Kind> failure;
        Bytes reply;
        try {
            reply = case_frame.Transact(0x58, Bytes{0x02}, One_Second);
        } catch (const LinkError& error) {
            failure = error.kind();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(reply, c.payload);
        // Only the cut-short cases show a box. Its text is the hex trace of the bytes after the
        // prefix, and its caption is fixed. A datagram that ends inside the prefix times out
        // instead, and a wrong end byte is a format error with no box.
        if (c.box.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].first, c.box);
            EXPECT_EQ(shown[0].second, "(API DB) Frame Length Error: - ");
        }
    }
}

// The wait of a real exchange on the system clock: at least the wait, well under a generous
// bound, and the transport is polled with pauses rather than in a busy loop.
TEST(linkcore_FrameSystemClock, SilenceWaitsWithoutBusyPolling) {
    // No clock is passed, so the waits here are real and are measured with steady_clock.
    Scripted_Transport transport;
    ERRORS errors;
    FRAME frame(Variant::Usb, transport, errors);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)frame.Transact(0x58, Bytes{}, Ticks_Per_Second / 4);
        ADD_FAILURE() << "no time-out";
    } catch (const LinkError& error) {
        EXPECT_EQ(error.kind(), Kind::FRAME_ERROR_TIMEOUT);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 10s);
    // Sleeping at least 50 us between polls allows about 5000 polls in 250 ms; a busy loop
    // makes hundreds of thousands.
    EXPECT_LT(transport.Calls(Scripted_Transport::Call::Bytes_Available), 20000);
}

TEST(linkcore_FrameSystemClock, ReplyReleasedLaterIsReceived) {
    Scripted_Transport transport;
    ERRORS errors;
    FRAME frame(Variant::Usb, transport, errors);
    // Five bytes come after 50 ms and the end byte 50 ms later. The five-second base wait covers
    // the gap, so the frame simply keeps reading across it.
    transport.Reply({0x7E, 0x58, 0x01, 0x00, 0x41}, 50ms);
    transport.Then({0xE7}, 50ms);
    EXPECT_EQ(frame.Transact(0x58, Bytes{0x01}, Ticks_Per_Second * 5), Bytes{0x41});
}

}  // namespace
}  // namespace linkcore
