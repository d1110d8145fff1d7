// Tests of COM_Node: requests, replies, identity fallbacks and the fatal status codes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "FakeLink.h"
#include "TestSupport.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Node.h"
#include "nodes/NODE_Status.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;

class app_nodes_Node : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    // Declared before node, which is built from it.
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // Every test starts with an empty reply table, so any request not answered through Answer gets
    // the fake's status 2.
    COM_Node node{link};

    // Scripts the result and data the fake returns for exactly these request bytes.
    void Answer(Bytes request, std::int32_t result, Bytes data = {}) {
        link->replies[std::move(request)] = FakeLink::Reply{result, std::move(data)};
    }
};

TEST_F(app_nodes_Node, BuildsRequestsFromCommandAndPayload) {
    // Answering every request alike lets the test look only at the bytes sent.
    link->on_command = [](const Bytes&) { return FakeLink::Reply{0, {7}}; };
    (void)node.Command(0x01);
    (void)node.Command(0x02, std::uint8_t{0x01});
    (void)node.Command(0x59, ByteSeq{0x02, 0x41, 0x42});
    (void)node.Command(0x59, ByteSeq{});
    // The command byte comes first and the payload follows; a one-byte payload adds one byte and
    // an empty payload adds none.
    EXPECT_EQ(link->requests,
              (std::vector<Bytes>{{0x01}, {0x02, 0x01}, {0x59, 0x02, 0x41, 0x42}, {0x59}}));
}

TEST_F(app_nodes_Node, ReturnsReplyDataOrOneZeroByteWhenEmpty) {
    Answer({0x51, 0x00}, 0, {0x03, 0x00, 'A', 'B'});
    Answer({0xFD}, 0, {});
    EXPECT_EQ(node.Command(0x51, std::uint8_t{0}).bytes(), (Bytes{0x03, 0x00, 'A', 'B'}));
    // A successful reply with no data still yields one zero byte, never an empty sequence.
    EXPECT_EQ(node.Command(0xFD).bytes(), (Bytes{0x00}));
    // An empty reply read as the model name is one zero character.
    Answer({0x00, 0x00}, 0, {});
    EXPECT_EQ(node.ModelName(), std::string(1, '\0'));
}

TEST_F(app_nodes_Node, RefusesRequestsAboveTheLimit) {
    // The limit is 521 bytes including the command byte: 520 payload bytes pass, 521 raise
    // kErrSubscript before anything reaches the link.
    const ByteSeq payload(std::vector<std::uint8_t>(520, 0x11));
    link->on_command = [](const Bytes&) { return FakeLink::Reply{0, {}}; };
    (void)node.Command(0x59, payload);  // 521 bytes with the command byte
    EXPECT_EQ(link->requests.back().size(), 521u);
    const ByteSeq too_long(std::vector<std::uint8_t>(521, 0x11));
    EXPECT_EQ(Raised([&] { (void)node.Command(0x59, too_long); }).number(), kErrSubscript);
    // Only the first request was sent; the refused one never reached the fake.
    EXPECT_EQ(link->requests.size(), 1u);
}

TEST_F(app_nodes_Node, RaisesNodeStatusAndLinkResultsAsProgramErrors) {
    struct Row {
        std::int32_t result;
        std::int32_t number;
    };
    // Node statuses map to 0x1000 plus the status (0x15 gives 0x1015); negative link results map
    // to 0x1100 plus their magnitude (-14 gives 0x110E, -100 gives 0x1164).
    for (const Row row : {Row{2, 0x1002}, Row{0x15, 0x1015}, Row{0x13, 0x1013}, Row{-3, 0x1103},
                          Row{-14, 0x110E}, Row{-100, 0x1164}}) {
        SCOPED_TRACE(row.result);
        Answer({0x01}, row.result);
        const ProgramError error = Raised([&] { (void)node.Command(0x01); });
        EXPECT_EQ(error.number(), row.number);
        EXPECT_EQ(error.source(), "kelt");  // the executable's name stands for an empty source
    }
    // None of these results is fatal, so no message box is shown.
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Node, FatalStatusShowsFreesThePortAndEndsTheProgram) {
    struct Row {
        std::int32_t status;
        const char* text;
    };
    // Statuses 0x10 to 0x12 show their code in hex after &H; 0x16 and 0x18 show the text without a
    // code.
    for (const Row row : {Row{0x10, "Unexpected return code &H10\nCOM_Node.OurCommand"},
                          Row{0x11, "Unexpected return code &H11\nCOM_Node.OurCommand"},
                          Row{0x12, "Unexpected return code &H12\nCOM_Node.OurCommand"},
                          Row{0x16, "Unexpected return code\nCOM_Node.OurCommand"},
                          Row{0x18, "Unexpected return code\nCOM_Node.OurCommand"}}) {
        SCOPED_TRACE(row.status);
        platform.boxes->shown.clear();
        // Clearing the logs and marking a port open lets each row check that FreePort is the only
        // call and that it closes the port.
        link->calls.clear();
        link->open_port = 1;
        Answer({0x00, 0x00}, row.status);
        // ProgramEnded is thrown after the box is shown and the port freed.
        EXPECT_THROW((void)node.ModelName(), ProgramEnded);
        ASSERT_EQ(platform.boxes->shown.size(), 1u);
        EXPECT_EQ(platform.boxes->shown[0].text, row.text);
        EXPECT_EQ(platform.boxes->shown[0].caption, "Fatal Error");
        EXPECT_EQ(platform.boxes->shown[0].icon, Icon::Critical);
        EXPECT_EQ(link->calls, (std::vector<std::string>{"FreePort"}));
        EXPECT_EQ(link->open_port, 0);
    }
}

TEST_F(app_nodes_Node, FatalStatusEndsTheProgramEvenWhenThePortCannotBeFreed) {
    // Freeing fails here, yet the fatal status still ends the program.
    link->free_result = -14;
    Answer({0x4F}, 0x16);
    EXPECT_THROW((void)node.FirmwareBuild(), ProgramEnded);
}

TEST_F(app_nodes_Node, ReadsTheIdentityOfACurrentNode) {
    // The last byte, 0xB0, becomes the degree sign in the expected text.
    Answer({0x00, 0x00}, 0, {'T', 'O', 'R', '4', ' ', 0xB0});
    // The model number is two bytes, low byte first: 0x05, 0x00 reads 5.
    Answer({0x00, 0x01}, 0, {0x05, 0x00});
    Answer({0x01}, 0, {'H', 'W', '-', 'C'});
    Answer({0x02, 0x01}, 0, {'1', '.', '2', '.', '3', 0x00});
    Answer({0x03, 0x01}, 0, {'4', '0', '0', '2', '1', '7', 0x00});
    Answer({0x04}, 0, {0x54, 0x4C, 0x00, 0x00, 0x00, 0x01});
    // The build is four bytes, low byte first: 0x00003039 is 12345.
    Answer({0x4F}, 0, {0x39, 0x30, 0x00, 0x00});
    EXPECT_EQ(node.ModelName(), "TOR4 \u00B0");  // node texts are Windows-1252
    EXPECT_EQ(node.ModelNumber(), 5);
    EXPECT_EQ(node.HardwareVer(), "HW-C");
    EXPECT_EQ(node.FirmwareVer(), "1.2.3");
    EXPECT_EQ(node.SerialNo(), "400217");
    EXPECT_EQ(node.NodeUID().bytes(), (Bytes{0x54, 0x4C, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(node.FirmwareBuild(), 12345);
    // The plate takes the first two UID bytes, low first, as its high half (0x4C54) and the model
    // number 5 as its low half.
    EXPECT_EQ(node.ModelPlate(), 0x4C540005);
}

TEST_F(app_nodes_Node, OlderNodeGetsTheFallbacks) {
    // Only the model number is answered; every other request gets the fake's default status 2,
    // which these reads turn into their fallbacks.
    Answer({0x00, 0x01}, 5);  // takes no payload
    EXPECT_EQ(node.HardwareVer(), "Not Supported");
    EXPECT_EQ(node.SerialNo(), "Not Supported");
    EXPECT_EQ(node.FirmwareBuild(), -1);
    // Status 5 on the model-number request gives the fallback 1.
    EXPECT_EQ(node.ModelNumber(), 1);
    const ByteSeq fallback = node.NodeUID();
    const std::string uid(fallback.bytes().begin(), fallback.bytes().end());
    // The UID fallback is the text Not Supported as 26 bytes of UTF-16, low byte first.
    EXPECT_EQ(uid, std::string("N\0o\0t\0 \0S\0u\0p\0p\0o\0r\0t\0e\0d\0", 26));
    // "No" of the UTF-16 text forms the high half.
    EXPECT_EQ(node.ModelPlate(), 0x004E0001);
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// Each row gives a read a status it does not fall back on, or a read that has no fallback, so the
// status is raised as usual.
TEST_F(app_nodes_Node, IdentityWithoutFallbackRaisesTheNodesAnswer) {
    struct Row {
        const char* what;
        Bytes request;
        std::int32_t result;
        std::function<void(COM_Node&)> read;
    };
    const std::vector<Row> rows = {
        {"model name, not offered", {0x00, 0x00}, 2, [](COM_Node& n) { (void)n.ModelName(); }},
        {"firmware, not offered", {0x02, 0x01}, 2, [](COM_Node& n) { (void)n.FirmwareVer(); }},
        {"model number, not offered", {0x00, 0x01}, 2, [](COM_Node& n) { (void)n.ModelNumber(); }},
        {"serial, no reply", {0x03, 0x01}, -3, [](COM_Node& n) { (void)n.SerialNo(); }},
        {"hardware, too long", {0x01}, 5, [](COM_Node& n) { (void)n.HardwareVer(); }},
        {"uid, port closed", {0x04}, -14, [](COM_Node& n) { (void)n.NodeUID(); }},
        {"build, busy", {0x4F}, 8, [](COM_Node& n) { (void)n.FirmwareBuild(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Answer(row.request, row.result);
        // For -3 this is 0x1103, as in the table of link results above.
        EXPECT_EQ(Raised([&] { row.read(node); }).number(), CommandCode(row.result) | 0x1000);
    }
    // These raises are ordinary errors, so no message box is shown.
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Node, TextsDropOneFinalZeroOnly) {
    struct Row {
        Bytes reply;
        std::string text;
    };
    // Only one trailing zero is dropped: a reply without one is kept whole, and of two zeros the
    // first stays in the text.
    for (const Row& row :
         {Row{{'1', '.', '2', '.', '3', 0}, "1.2.3"}, Row{{'1', '.', '2', '.', '3'}, "1.2.3"},
          Row{{'1', '.', '2', 0, 0}, std::string("1.2\0", 4)}}) {
        Answer({0x02, 0x01}, 0, row.reply);
        Answer({0x03, 0x01}, 0, row.reply);
        EXPECT_EQ(node.FirmwareVer(), row.text);
        EXPECT_EQ(node.SerialNo(), row.text);
    }
}

TEST_F(app_nodes_Node, FirmwareBuildNeedsExactlyFourBytes) {
    struct Row {
        Bytes reply;
        std::optional<std::int32_t> build;  // none: a format error is raised
    };
    // Three or five bytes raise; 0xFFFFFFFF and 0x80000001 are negative as signed values and read
    // 0; 0x12345678 is read low byte first.
    for (const Row& row : {Row{{1, 2, 3}, std::nullopt}, Row{{1, 2, 3, 4, 5}, std::nullopt},
                           Row{{0xFF, 0xFF, 0xFF, 0xFF}, 0}, Row{{0x01, 0, 0, 0x80}, 0},
                           Row{{0x78, 0x56, 0x34, 0x12}, 0x12345678}}) {
        Answer({0x4F}, 0, row.reply);
        if (row.build) {
            EXPECT_EQ(node.FirmwareBuild(), *row.build);  // a negative build number reads 0
        } else {
            const ProgramError error = Raised([&] { (void)node.FirmwareBuild(); });
            EXPECT_EQ(error.number(), 0x1015);
            EXPECT_EQ(error.source(), "Firmware Build Number");
        }
    }
}

TEST_F(app_nodes_Node, ModelNumberOfAShortReplyIsZero) {
    // One byte is too short for the two-byte number and reads 0; 0xFF, 0xFF reads 65535, not -1.
    Answer({0x00, 0x01}, 0, {0x07});
    EXPECT_EQ(node.ModelNumber(), 0);
    Answer({0x00, 0x01}, 0, {0xFF, 0xFF});
    EXPECT_EQ(node.ModelNumber(), 0xFFFF);
}

TEST_F(app_nodes_Node, ModelPlateIsReadOnceAndKeepsItsBitPattern) {
    Answer({0x04}, 0, {0x00, 0x90, 0, 0, 0, 1});
    Answer({0x00, 0x01}, 0, {0x03, 0x00});
    // UID bytes 0x00, 0x90 give the high half 0x9000, so the plate is 0x90000003, negative as a
    // signed 32-bit value.
    EXPECT_EQ(node.ModelPlate(), static_cast<std::int32_t>(0x90000003u));
    Answer({0x04}, 0, {0x54, 0x4C, 0, 0, 0, 1});
    // The changed UID reply has no effect because the plate is kept from the first read.
    EXPECT_EQ(node.ModelPlate(), static_cast<std::int32_t>(0x90000003u));
    // One UID request and one model-number request, both made by the first read.
    EXPECT_EQ(link->requests.size(), 2u);
}

TEST_F(app_nodes_Node, ReprogramAndProgressRaiseWithTheirSources) {
    // The path and the progress read go to the link unchanged.
    node.ReProgram("/tmp/fw/tor4.hex");
    link->prog_state = 42;
    EXPECT_EQ(node.ProgState(), 42);
    EXPECT_EQ(link->calls, (std::vector<std::string>{"Reprogram:/tmp/fw/tor4.hex", "ProgState"}));

    // Failures raise with the library routine names as sources and the usual 0x1100 mapping: -8
    // gives 0x1108, -7 gives 0x1107.
    link->reprogram_result = -8;
    ProgramError error = Raised([&] { node.ReProgram("x"); });
    EXPECT_EQ(error.number(), 0x1108);
    EXPECT_EQ(error.source(), "KIP_ReProgram");
    link->prog_state = -7;
    error = Raised([&] { (void)node.ProgState(); });
    EXPECT_EQ(error.number(), 0x1107);
    EXPECT_EQ(error.source(), "KIP_ProgStatus");
}

TEST_F(app_nodes_Node, StatusProbeIsMadeOnceAndBound) {
    NODE_Status* first = &node.Status();
    // The same Status object is returned on every call.
    EXPECT_EQ(first, &node.Status());
    EXPECT_EQ(COM_Node::DataClass(), "COM_Node");
}

}  // namespace
}  // namespace kelt
