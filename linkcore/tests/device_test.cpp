// Tests of DEVICE: the fixed address, the echo check and the command time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "device.h"
#include "fake_clock.h"
#include "scripted_transport.h"

namespace linkcore {
namespace {

using namespace std::chrono_literals;
using testing::Fake_Clock;
using testing::Scripted_Transport;
using Bytes = std::vector<std::uint8_t>;

// Builds a reply frame from address 0x58 around the given payload, as the device's answer to one
// command.
Bytes Reply_Frame(const Bytes& payload) {
    return testing::Frame_Bytes(0x58, payload);
}

// Members are built in order: the transport and FRAME use the fake clock, and DEVICE sends through
// the frame, so each member is declared after the ones it uses.
struct linkcore_Device : ::testing::Test {
    Fake_Clock clock;
    Scripted_Transport transport{clock};
    ERRORS errors;
    FRAME frame{Variant::Usb, transport, errors, clock};
    DEVICE device{frame};
};

TEST_F(linkcore_Device, CommandsGoToAddress58) {
    transport.Reply(Reply_Frame({0x03, 0x00, 'S', 'N'}));
    // The reply echoes command byte 0x03; Exchange strips the echo and returns the status 0x00 and
    // the data.
    EXPECT_EQ(device.Exchange(Bytes{0x03, 0x01}, Command_Timeout), (Bytes{0x00, 'S', 'N'}));
    ASSERT_EQ(transport.Writes().size(), 1u);
    EXPECT_EQ(transport.Writes()[0], (Bytes{0x7E, 0x58, 0x02, 0x00, 0x03, 0x01, 0xE7}));
}

TEST_F(linkcore_Device, EchoIsCheckedAndStripped) {
    struct Case {
        const char* what;
        Bytes reply_payload;
        std::optional<Kind> failure;
        Bytes result;
    };
    // Each reply must echo the command's first byte 0x51 and then carry at least one status byte;
    // an echo alone fails on length rather than on mismatch.
    const Case cases[] = {
        {"status and data", {0x51, 0x00, 0x12, 0x34}, std::nullopt, {0x00, 0x12, 0x34}},
        {"status only", {0x51, 0x07}, std::nullopt, {0x07}},
        {"other command echoed", {0x52, 0x00}, Kind::DEVICE_ERROR_MISMATCH, {}},
        {"no echo", {}, Kind::DEVICE_ERROR_MISMATCH, {}},
        {"echo without status", {0x51}, Kind::FRAME_ERROR_REPLYLENGTH, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one device and transport, so each case scripts exactly one reply before
        // its command.
        transport.Reply(Reply_Frame(c.reply_payload));
        std::optional<Kind> failure;
        Bytes result;
        try {
            result = device.Exchange(Bytes{0x51, 0xAA}, Command_Timeout);
        } catch (const LinkError& error) {
            failure = error.kind();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(result, c.result);
        // None of these asks the frame layer to purge before the next command.
        EXPECT_FALSE(frame.Resync());
    }
    // Only the first event is a purge and every later one is a write, so no failing case caused a
    // purge before the next command.
    EXPECT_EQ(transport.Log().front().type, Scripted_Transport::Event::Type::Purge);
    for (std::size_t i = 1; i < transport.Log().size(); ++i) {
        EXPECT_EQ(transport.Log()[i].type, Scripted_Transport::Event::Type::Write);
    }
}

TEST_F(linkcore_Device, EmptyCommandIsRefusedWithoutSending) {
    try {
        (void)device.Exchange(Bytes{}, Command_Timeout);
        ADD_FAILURE() << "accepted";
    } catch (const LinkError& error) {
        EXPECT_EQ(error.kind(), Kind::CONSTRAINT_ERROR);
    }
    // The empty command is refused before anything reaches the transport.
    EXPECT_TRUE(transport.Log().empty());
}

// Command 0x28 is awaited 1.1 s whatever the caller gives, others the caller's time-out; both
// plus 5 ms per command byte.
TEST_F(linkcore_Device, CommandTimeOuts) {
    struct Case {
        Bytes command;
        Ticks base;
        Ticks wait;
    };
    // For example, the first row waits 18022 + 49152 / 200 = 18022 + 245 = 18267 ticks; command
    // 0x28 keeps the 1.1 s base even when the caller passes 1638.
    const Case cases[] = {
        {{0x28, 0x01, 0x02}, Command_Timeout, 18022 + 3 * 16384 / 200},
        {{0x28}, 1638, 18022 + 81},
        {{0x27, 0x01, 0x02}, Command_Timeout, 16384 + 3 * 16384 / 200},
        {{0x29, 0x01, 0x02}, Command_Timeout, 16384 + 3 * 16384 / 200},
        {{0x41, 0x01}, 1638, 1638 + 2 * 16384 / 200},
    };
    for (const Case& c : cases) {
        // The fake clock advances only while the exchange waits, so the difference is the time-out
        // itself.
        const auto start = clock.Elapsed();
        try {
            (void)device.Exchange(c.command, c.base);
            ADD_FAILURE() << "answered";
        } catch (const LinkError& error) {
            EXPECT_EQ(error.kind(), Kind::FRAME_ERROR_TIMEOUT);
        }
        const auto waited = clock.Elapsed() - start;
        // Converted to milliseconds, the wait may exceed the expected time-out by at most 2 ms.
        EXPECT_GE(waited, To_Milliseconds(c.wait)) << "command " << int(c.command[0]);
        EXPECT_LE(waited, To_Milliseconds(c.wait) + 2ms) << "command " << int(c.command[0]);
    }
}

}  // namespace
}  // namespace linkcore
