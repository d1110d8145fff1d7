// Tests of the export call frame: text copies, the command export and the last error export.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "callframe.h"
#include "fake_clock.h"
#include "scripted_transport.h"

namespace linkcore {
namespace {

using testing::Fake_Clock;
using testing::Scripted_Transport;
using Bytes = std::vector<std::uint8_t>;

// Wraps a reply payload in a frame from address 0x58, the address the device's requests go to, as
// the written frame below shows.
Bytes Reply_Frame(const Bytes& payload) {
    return testing::Frame_Bytes(0x58, payload);
}

TEST(linkcore_ToCString, NeedsOneByteMoreThanTheText) {
    struct Case {
        std::string text;
        std::int32_t size;
        std::int32_t result;  // -12 when refused
    };
    // A size must be at least the text's length plus one for the terminator: "0.02.005" has 8
    // characters, so size 8 is refused with -12 and size 9 returns 8.
    const Case cases[] = {
        {"0.02.005", 8, -12}, {"0.02.005", 9, 8},        {"0.02.005", 64, 8},       {"", 1, 0},
        {"", 0, -12},         {"Any Old Port", 12, -12}, {"Any Old Port", -1, -12},
    };
    for (const Case& c : cases) {
        std::array<char, 80> buffer;
        buffer.fill('#');
        std::int32_t result = 0;
        try {
            result = To_C_String(c.text, buffer.data(), c.size);
        } catch (const LinkError& error) {
            EXPECT_EQ(error.kind(), Kind::ERRORS_ERROR_CALLTOAPI);
            result = Result_Code(error.kind());
        }
        EXPECT_EQ(result, c.result) << '"' << c.text << "\" size " << c.size;
        // On success the text and its terminator are written; every byte after them, and every
        // byte on refusal, must still be the '#' filler.
        const std::size_t written = result >= 0 ? c.text.size() + 1 : 0;
        if (result >= 0) {
            EXPECT_EQ(std::string(buffer.data()), c.text);
        }
        for (std::size_t i = written; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '#') << "byte " << i << " written for size " << c.size;
        }
    }
    try {
        (void)To_C_String("x", nullptr, 10);
        ADD_FAILURE() << "null buffer accepted";
    } catch (const LinkError& error) {
        EXPECT_EQ(error.kind(), Kind::ERRORS_ERROR_CALLTOAPI);
    }
}

// Each test gets a FRAME and DEVICE over a scripted transport and a fake clock, so a reply wait
// passes without real time.
struct linkcore_Command : ::testing::Test {
    // Runs the command export on a 600-byte buffer holding request and then 0xCC filler.
    std::int32_t Command(const Bytes& request, std::int32_t length_in) {
        buffer.fill(0xCC);
        std::copy(request.begin(), request.end(), buffer.begin());
        before = buffer;
        length = length_in;
        return Command_Export(errors, device, buffer.data(), &length);
    }

    Fake_Clock clock;
    Scripted_Transport transport{clock};
    ERRORS errors;
    FRAME frame{Variant::Usb, transport, errors, clock};
    DEVICE device{frame};
    std::array<std::uint8_t, 600> buffer{};
    std::array<std::uint8_t, 600> before{};
    std::int32_t length = 0;
};

TEST_F(linkcore_Command, StatusBecomesTheResultAndTheDataFillsTheBuffer) {
    // The reply echoes command 0x51, then status 0x00, then data 12 34: the status is the result,
    // and only the two data bytes are written, with length set to 2.
    transport.Reply(Reply_Frame({0x51, 0x00, 0x12, 0x34}));
    EXPECT_EQ(Command({0x51, 0x09}, 2), 0);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(buffer[2], 0xCC) << "written past the data";

    // A status of 0xFF comes back as 255, not as a negative failure code, and stores no error
    // text.
    transport.Reply(Reply_Frame({0x51, 0xFF}));
    EXPECT_EQ(Command({0x51}, 1), 255);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(errors.Last_Error(), "") << "a success stored an error";
}

TEST_F(linkcore_Command, OnlyTheRequestBytesAreSent) {
    transport.Reply(Reply_Frame({0x03, 0x00}));
    // A length of 2 sends only 03 01; the third request byte 0x77 stays out of the frame.
    EXPECT_EQ(Command({0x03, 0x01, 0x77}, 2), 0);
    EXPECT_EQ(transport.Writes().back(), (Bytes{0x7E, 0x58, 0x02, 0x00, 0x03, 0x01, 0xE7}));
}

TEST_F(linkcore_Command, LongestReplyFitsAndOneByteMoreIsOutOfRange) {
    // Echo, status and 527 data bytes is the longest reply the export takes; one data byte more
    // returns -11, CONSTRAINT_ERROR, and leaves the buffer as it was.
    Bytes longest{0x51, 0x00};
    for (int i = 0; i < 527; ++i) {
        longest.push_back(static_cast<std::uint8_t>(i));
    }
    transport.Reply(Reply_Frame(longest));
    EXPECT_EQ(Command({0x51}, 1), 0);
    EXPECT_EQ(length, 527);
    EXPECT_EQ(buffer[526], static_cast<std::uint8_t>(526));
    EXPECT_EQ(buffer[527], 0xCC);

    Bytes too_long = longest;
    too_long.push_back(0xEE);
    transport.Reply(Reply_Frame(too_long));
    EXPECT_EQ(Command({0x51}, 1), -11);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(errors.Last_Error(), "CONSTRAINT_ERROR\n\rVDI_Command");
}

TEST_F(linkcore_Command, FailuresGiveTheirCodeAndTextAndLeaveTheBuffer) {
    struct Case {
        const char* what;
        std::optional<Bytes> reply;  // none: silence
        std::int32_t length_in;
        std::optional<Kind> port_failure;
        std::int32_t result;
        const char* text;
        bool sent;
    };
    // A length of 0 or below is refused before anything is written, as is a failing port; the
    // other cases are sent and fail on the reply: silence, echo 0x52 for command 0x51, or an echo
    // without status.
    const Case cases[] = {
        {"silence", std::nullopt, 2, std::nullopt, -3, "FRAME.ERROR_TIMEOUT", true},
        {"echo mismatch", Bytes{0x52, 0x00}, 2, std::nullopt, -6, "DEVICE.ERROR_MISMATCH", true},
        {"no status", Bytes{0x51}, 2, std::nullopt, -4, "FRAME.ERROR_REPLYLENGTH", true},
        {"no port", std::nullopt, 2, Kind::USB_IO_ERROR_PORTSTATUS, -14, "USB_IO.ERROR_PORTSTATUS",
         false},
        {"no command byte", std::nullopt, 0, std::nullopt, -12, "ERRORS.ERROR_CALLTOAPI", false},
        {"negative length", std::nullopt, -5, std::nullopt, -12, "ERRORS.ERROR_CALLTOAPI", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own clock, transport, errors and device, so a queued reply or
        // failure of one case cannot reach the next.
        Fake_Clock case_clock;
        Scripted_Transport case_transport(case_clock);
        ERRORS case_errors;
        FRAME case_frame(Variant::Usb, case_transport, case_errors, case_clock);
        DEVICE case_device(case_frame);
        if (c.reply) {
            case_transport.Reply(Reply_Frame(*c.reply));
        }
        if (c.port_failure) {
            case_transport.Fail(Scripted_Transport::Call::Write, 1, *c.port_failure);
        }
        buffer.fill(0xCC);
        buffer[0] = 0x51;
        buffer[1] = 0x09;
        before = buffer;
        length = c.length_in;
        EXPECT_EQ(Command_Export(case_errors, case_device, buffer.data(), &length), c.result);
        // Whatever the failure, the length comes back 0 and the buffer unchanged.
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer, before);
        EXPECT_EQ(case_errors.Last_Error(), std::string(c.text) + "\n\rVDI_Command");
        bool sent = false;
        for (const auto& event : case_transport.Log()) {
            sent = sent || event.type == Scripted_Transport::Event::Type::Write;
        }
        EXPECT_EQ(sent, c.sent && !c.port_failure);
    }
}

TEST_F(linkcore_Command, NullPointersAreRefused) {
    std::int32_t n = 1;
    EXPECT_EQ(Command_Export(errors, device, nullptr, &n), -12);
    // n is set to 0 even though the request pointer is refused, and neither call reaches the
    // transport.
    EXPECT_EQ(n, 0);
    std::uint8_t request = 0x51;
    EXPECT_EQ(Command_Export(errors, device, &request, nullptr), -12);
    EXPECT_EQ(errors.Last_Error(), "ERRORS.ERROR_CALLTOAPI\n\rVDI_Command");
    EXPECT_TRUE(transport.Log().empty());
}

TEST(linkcore_LastErrorExport, WritesTheTextOrNothing) {
    ERRORS errors;
    std::array<char, 64> buffer;
    buffer.fill('#');
    // With no stored error a 1-byte buffer takes just the terminator and the result is 0.
    EXPECT_EQ(Last_Error_Export(errors, buffer.data(), 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');

    (void)errors.Code(Kind::FRAME_ERROR_TIMEOUT, "VDI_Command");
    const std::string text = "FRAME.ERROR_TIMEOUT\n\rVDI_Command";
    buffer.fill('#');
    // A buffer exactly as long as the text leaves no room for the terminator, so the call returns
    // -12 and writes nothing.
    EXPECT_EQ(Last_Error_Export(errors, buffer.data(), static_cast<std::int32_t>(text.size())),
              -12);
    EXPECT_EQ(buffer[0], '#') << "a too small buffer was written";
    EXPECT_EQ(Last_Error_Export(errors, nullptr, 64), -12);
    // The refusal keeps the text for a retry with a larger buffer.
    EXPECT_EQ(errors.Last_Error(), text);

    // One byte more is enough: the result is the text's length and the byte after the terminator
    // stays untouched.
    EXPECT_EQ(Last_Error_Export(errors, buffer.data(), static_cast<std::int32_t>(text.size() + 1)),
              static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(buffer[text.size() + 1], '#');
}

}  // namespace
}  // namespace linkcore
