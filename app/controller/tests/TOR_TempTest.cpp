// Tests of TOR_Temp over a scripted link: status block, readings, relay, label and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "controller/TOR_Temp.h"
#include "core/testing/FakePlatform.h"
#include "nodes/tests/FakeLink.h"
#include "nodes/tests/TestSupport.h"

namespace kelt {
namespace {

using namespace std::chrono;
using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;

// One status record: tag, scale, value (high byte first).
struct Rec {
    // Picks the reading the record feeds, such as 0x90 for the line voltage in these tests.
    std::uint8_t tag;
    // Read as a signed byte: 0xFF is -1 and gives one decimal (42 shows as 4.2), and 0x80 with
    // value 0 marks a faulty sensor in these tests.
    std::uint8_t scale;
    // Sent as two bytes, high byte first; 0xFF9C as a signed 16-bit value is -100, which scale -1
    // shows as -10.0.
    std::uint16_t value;
};

// Builds a status reply: a leading 0x01, then four bytes per record in the order given.
Bytes Block(std::initializer_list<Rec> records) {
    Bytes reply{0x01};
    for (const Rec& r : records) {
        reply.insert(reply.end(), {r.tag, r.scale, static_cast<std::uint8_t>(r.value >> 8),
                                   static_cast<std::uint8_t>(r.value & 0xFF)});
    }
    return reply;
}

// The TOR_Temp talks to a FakeLink that answers each request from replies keyed by its exact
// bytes, while FakePlatform collects the message boxes that Warnings reads.
class app_controller_TorTemp : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // Declared after link so it is built with the link already made, members being initialized in
    // declaration order.
    TOR_Temp tor{link};

    // Registers the reply for one exact request; a non-zero result makes that command fail with
    // that code.
    void Reply(Bytes request, Bytes data, std::int32_t result = 0) {
        link->replies[std::move(request)] = FakeLink::Reply{result, std::move(data)};
    }
    // Answers the status request {0x58, 0x01} with the block, then runs Update, which sends it and
    // parses the reply.
    void Status(Bytes block) {
        Reply({0x58, 0x01}, std::move(block));
        tor.Update();
    }
    // Each box shown must be a warning; each is returned as "caption: text".
    [[nodiscard]] std::vector<std::string> Warnings() const {
        std::vector<std::string> texts;
        for (const auto& box : platform.boxes->shown) {
            EXPECT_EQ(box.icon, Icon::Exclamation);
            texts.push_back(box.caption + ": " + box.text);
        }
        return texts;
    }
};

TEST_F(app_controller_TorTemp, ReadingsOfAFullBlock) {
    // Tag 0x7F feeds no reading here and must be passed over without a warning.
    Status(Block({{0x80, 0, 2},
                  {0x90, 0, 231},
                  {0x91, 0xFF, 42},
                  {0x92, 0xFF, 0xFF9C},
                  {0x93, 0x80, 0},
                  {0x94, 0xFF, 185},
                  {0x96, 0, 55},
                  {0x97, 0x80, 0},
                  {0x98, 0, 1200},
                  {0x99, 0, 0},
                  {0x9C, 0, 128},
                  {0x7F, 0, 1}}));
    EXPECT_EQ(tor.LineVoltage(), "231 V");
    EXPECT_EQ(tor.LampCurrent(), "4.2 A");
    EXPECT_EQ(tor.CircuitTemp(), "-10.0 \u00B0C");
    EXPECT_EQ(tor.ExtTemperature(), "FAULT");
    EXPECT_EQ(tor.AirTemperature(false), "18.5 \u00B0C");
    EXPECT_EQ(tor.AirTemperature(true), " - -");  // auxiliary sensor absent
    EXPECT_EQ(tor.RelHumidity(false), "55 %");
    EXPECT_EQ(tor.RelHumidity(true), "FAULT");
    EXPECT_EQ(tor.FanSpeed(1), "1200");
    EXPECT_EQ(tor.FanSpeed(2), "0");
    // Fans 1 to 4 have numbers; fan 3 has no record here, and 0, 5 and -1 lie outside the fans,
    // all showing the absent text.
    EXPECT_EQ(tor.FanSpeed(3), " - -");
    for (const std::int32_t outside : {0, 5, -1}) {
        EXPECT_EQ(tor.FanSpeed(outside), " - -");
    }
    // A drive of 128 shows as 50%.
    EXPECT_EQ(tor.FanOutput(), "50%");
    EXPECT_TRUE(tor.RelayEnabled());
    EXPECT_TRUE(tor.RelayClosed());
    EXPECT_TRUE(tor.LoadRunning());
    // One Update sends exactly one status request; the readings then come from the parsed block
    // with no further traffic.
    EXPECT_EQ(link->requests, (std::vector<Bytes>{{0x58, 0x01}}));
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_controller_TorTemp, FaultTextsDifferBySensor) {
    // With scale 0x80 the voltage, current and circuit temperature show #ERROR#, while a fan speed
    // and the fan output show FAULT.
    Status(Block(
        {{0x90, 0x80, 0}, {0x91, 0x80, 0}, {0x92, 0x80, 0}, {0x9B, 0x80, 0}, {0x9C, 0x80, 0}}));
    EXPECT_EQ(tor.LineVoltage(), "#ERROR#");
    EXPECT_EQ(tor.LampCurrent(), "#ERROR#");
    EXPECT_EQ(tor.CircuitTemp(), "#ERROR#");
    EXPECT_EQ(tor.FanSpeed(4), "FAULT");
    EXPECT_EQ(tor.FanOutput(), "FAULT");
}

TEST_F(app_controller_TorTemp, TenthsUseTheDecimalSeparator) {
    // A separator set before Update is used for the tenths digit.
    tor.SetDecimalSeparator(",");
    Status(Block({{0x91, 0xFF, 42}}));
    EXPECT_EQ(tor.LampCurrent(), "4,2 A");
}

TEST_F(app_controller_TorTemp, NothingBeforeTheFirstBlock) {
    // Before any Update the readings show the absent text and no request has gone out.
    EXPECT_EQ(tor.LineVoltage(), " - -");
    EXPECT_EQ(tor.FanOutput(), " - -");
    EXPECT_FALSE(tor.RelayEnabled());
    EXPECT_TRUE(link->requests.empty());
}

TEST_F(app_controller_TorTemp, ShorterBlockEmptiesAReadingOnceThenShowsItAbsent) {
    Status(Block({{0x90, 0, 230}, {0x91, 0, 3}}));
    // A bare 0x01 is a valid block that holds no records.
    Status({0x01});
    // The first read of a reading whose record vanished gives an empty string, later reads the
    // absent text, and no warning is shown.
    EXPECT_EQ(tor.LampCurrent(), "");
    EXPECT_EQ(tor.LampCurrent(), " - -");
    EXPECT_EQ(tor.LineVoltage(), "");
    EXPECT_EQ(tor.LineVoltage(), " - -");
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_controller_TorTemp, MissingRecordNeverShowsAnotherRecordsValue) {
    Status(Block({{0x90, 0, 230}, {0x80, 0, 2}, {0x9B, 0, 900}}));
    EXPECT_EQ(tor.FanSpeed(4), "900");
    // The new block has no voltage or relay record: their old places hold the humidity and a
    // fan record, which must not show under the voltage's unit or as the relay state.
    Status(Block({{0x96, 0, 60}, {0x98, 0, 2}}));
    EXPECT_EQ(tor.FanSpeed(4), " - -");
    EXPECT_EQ(tor.LineVoltage(), " - -");
    // The relay flags read false while their record is missing.
    EXPECT_FALSE(tor.RelayEnabled());
    EXPECT_EQ(tor.RelHumidity(false), "60 %");
    // The kept place is read again once the record is back there.
    Status(Block({{0x90, 0, 231}, {0x80, 0, 1}}));
    EXPECT_EQ(tor.LineVoltage(), "231 V");
    EXPECT_TRUE(tor.RelayClosed());
}

TEST_F(app_controller_TorTemp, MalformedBlockWarnsAndKeepsTheOldOne) {
    // A good block first, so each rejection can be shown to keep 230 V.
    Status(Block({{0x90, 0, 230}}));
    // Three rejected replies: a tail of two bytes that is not a whole record, a leading byte other
    // than 0x01, and an empty reply.
    for (const Bytes& bad :
         {Bytes{0x01, 0x90, 0, 0, 0xE6, 0}, Bytes{0x02, 0x90, 0, 0, 1}, Bytes{}}) {
        Status(bad);
        EXPECT_EQ(tor.LineVoltage(), "230 V");
    }
    // One warning while the rejections last, not one per refresh; a good block ends them, and
    // the next rejection after the user has acted is told again.
    const std::string warning = "Status Data: Invalid response received from device";
    EXPECT_EQ(Warnings(), std::vector<std::string>(1, warning));
    Status(Block({{0x90, 0, 231}}));
    UserActs();
    // The empty reply after the user acted warns again and still keeps the 231 V block.
    Status(Bytes{});
    EXPECT_EQ(tor.LineVoltage(), "231 V");
    EXPECT_EQ(Warnings(), std::vector<std::string>(2, warning));
}

TEST_F(app_controller_TorTemp, RepeatedTagKeepsTheLaterRecord) {
    // With the same tag twice, the later record wins: 2 V rather than 1 V.
    Status(Block({{0x90, 0, 1}, {0x90, 0, 2}}));
    EXPECT_EQ(tor.LineVoltage(), "2 V");
}

TEST_F(app_controller_TorTemp, RelayStateFromThePlainRecordOnly) {
    struct Row {
        Rec record;
        bool enabled, closed, running;
    };
    // Value 1 means enabled and closed, 2 also running, 3 enabled but open, while 0 and 4 mean
    // none of them; a non-zero scale clears all three.
    for (const Row& row :
         {Row{{0x80, 0, 0}, false, false, false}, Row{{0x80, 0, 1}, true, true, false},
          Row{{0x80, 0, 2}, true, true, true}, Row{{0x80, 0, 3}, true, false, false},
          Row{{0x80, 0, 4}, false, false, false}, Row{{0x80, 0xFF, 2}, false, false, false},
          Row{{0x80, 0x80, 2}, false, false, false}}) {
        SCOPED_TRACE(row.record.value);
        Status(Block({row.record}));
        EXPECT_EQ(tor.RelayEnabled(), row.enabled);
        EXPECT_EQ(tor.RelayClosed(), row.closed);
        EXPECT_EQ(tor.LoadRunning(), row.running);
    }
}

TEST(app_controller_Format, ReadingsByScale) {
    struct Row {
        std::int16_t value;
        std::int8_t scale;
        const char* text;
    };
    // A negative scale gives as many decimals as its size (-1 one, -2 two, -3 three), and scale 0
    // gives the whole value, -32768 included.
    for (const Row& row : {Row{230, 0, "230"}, Row{-32768, 0, "-32768"}, Row{-100, -1, "-10.0"},
                           Row{5, -1, "0.5"}, Row{-3, -1, "-0.3"}, Row{1234, -2, "61.70"},
                           Row{3, -3, "0.100"}, Row{7, 1, "140"}, Row{-2, 2, "-60"}}) {
        EXPECT_EQ(TOR_Temp::FormatReading(row.value, row.scale, "."), row.text)
            << row.value << " scale " << int{row.scale};
    }
}

TEST(app_controller_Format, FanDriveTexts) {
    struct Row {
        std::uint16_t value;
        const char* text;
    };
    // 0 and 1 read Off, 255 and 256 read Full, and the rest are percentages, so 300 shows as 117%.
    for (const Row& row : {Row{0, "Off"}, Row{1, "Off"}, Row{2, "1%"}, Row{26, "10%"},
                           Row{128, "50%"}, Row{60, "24%"}, Row{160, "62%"}, Row{253, "99%"},
                           Row{255, "Full"}, Row{256, "Full"}, Row{300, "117%"}}) {
        EXPECT_EQ(TOR_Temp::DriveText(row.value), row.text) << row.value;
    }
}

TEST_F(app_controller_TorTemp, CommandFailuresAreRaisedNeverFatal) {
    struct Row {
        std::int32_t result;
        std::int32_t number;
    };
    // Negative link results map to 0x1100 plus their size (-3 gives 0x1103, -14 gives 0x110E),
    // other results to 0x1000 plus the value (0x18 gives 0x1018).
    for (const Row row : {Row{-3, 0x1103}, Row{-14, 0x110E}, Row{3, 0x1003}, Row{0x10, 0x1010},
                          Row{0x18, 0x1018}}) {
        Reply({0x58, 0x01}, {}, row.result);
        // A read (Update) and a write (RelayEnabled) both raise the number rather than show a box.
        EXPECT_EQ(Raised([&] { tor.Update(); }).number(), row.number);
        Reply({0x59, 0x04, 0x01}, {}, row.result);
        EXPECT_EQ(Raised([&] { tor.RelayEnabled(true); }).number(), row.number);
    }
    // None of these failures shows a message box.
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_controller_TorTemp, WritesSendTheirItems) {
    // Every write is answered with result 0 and no data.
    link->on_command = [](const Bytes&) { return FakeLink::Reply{0, {}}; };
    tor.RelayEnabled(true);
    tor.RelayEnabled(false);
    tor.Testing(3);
    tor.Control(255, 16, 0);
    tor.Label("N\u00B0 5");
    tor.Label("");
    // Each write is 0x59, an item byte and its data: relay item 0x04 with 1 or 0, item 0x0F with
    // 3, item 0x20 with Control's three bytes, and label item 0x02 with the text as Latin-1 bytes
    // (the degree sign as 0xB0) or with nothing for an empty label.
    EXPECT_EQ(link->requests, (std::vector<Bytes>{{0x59, 0x04, 0x01},
                                                  {0x59, 0x04, 0x00},
                                                  {0x59, 0x0F, 0x03},
                                                  {0x59, 0x20, 0xFF, 0x10, 0x00},
                                                  {0x59, 0x02, 'N', 0xB0, ' ', '5'},
                                                  {0x59, 0x02}}));
}

TEST_F(app_controller_TorTemp, LabelReplies) {
    struct Row {
        Bytes reply;
        const char* label;
        bool warned;
    };
    // A label reply starts with item 0x02; a zero inside becomes a space, trailing zeros and
    // spaces are trimmed ('A', 0, 'B', ' ' gives "A B") and 0xB0 reads as the degree sign; a wrong
    // item or an empty reply gives -ERROR- and a warning.
    for (const Row& row :
         {Row{{0x02, 'G', 'H', ' ', '1', 0, 0}, "GH 1", false},
          Row{{0x02, 'A', 0, 'B', ' '}, "A B", false}, Row{{0x02, 'N', 0xB0}, "N\u00B0", false},
          Row{{0x02}, "", false}, Row{{0x03, 'A'}, "-ERROR-", true}, Row{{}, "-ERROR-", true}}) {
        UserActs();  // each row is a read of its own
        // Boxes are cleared so each row's warning count stands alone.
        platform.boxes->shown.clear();
        Reply({0x58, 0x02}, row.reply);
        EXPECT_EQ(tor.Label(), row.label);
        EXPECT_EQ(Warnings().size(), row.warned ? 1u : 0u);
        if (row.warned) {
            EXPECT_EQ(Warnings()[0], "Device Label: Invalid data returned from device");
        }
    }
}

TEST_F(app_controller_TorTemp, ClockReplies) {
    struct Row {
        const char* what;
        Bytes reply;
        std::optional<local_seconds> time;
        const char* warning;  // nullptr: none
    };
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
        return local_days{year(y) / mo / d} + hours(h) + minutes(mi) + seconds(s);
    };
    // A clock reply is item 0x03, the year high byte first (0x07, 0xE0 is 2016), then month, day,
    // hour, minute and second, one byte each.
    const std::vector<Row> rows = {
        {"set", {0x03, 0x07, 0xE0, 9, 15, 12, 34, 56}, at(2016, 9, 15, 12, 34, 56), nullptr},
        {"never set", {0x03, 0x07, 0xE0, 0, 0, 0, 0, 0}, std::nullopt, nullptr},
        {"day 0", {0x03, 0x07, 0xE0, 4, 0, 1, 2, 3}, std::nullopt, nullptr},
        {"31 April", {0x03, 0x07, 0xE0, 4, 31, 0, 0, 0}, at(2016, 5, 1, 0, 0, 0), nullptr},
        {"hour 24", {0x03, 0x07, 0xE0, 12, 31, 24, 0, 5}, at(2017, 1, 1, 0, 0, 5), nullptr},
        {"1999",
         {0x03, 0x07, 0xCF, 1, 1, 0, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0307CF0101000000"},
        {"short",
         {0x03, 0x07, 0xE0, 1, 1, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0307E001010000"},
        {"wrong item",
         {0x02, 0x07, 0xE0, 1, 1, 0, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0207E00101000000"},
        {"month 13",
         {0x03, 0x07, 0xE0, 13, 1, 0, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0307E00D01000000"},
        {"day 32",
         {0x03, 0x07, 0xE0, 1, 32, 0, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0307E00120000000"},
        {"year 10000",
         {0x03, 0x27, 0x10, 1, 1, 0, 0, 0},
         std::nullopt,
         "Invalid Data received from Equipment\nHex Data: 0327100101000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UserActs();  // each row is a read of its own
        platform.boxes->shown.clear();
        Reply({0x58, 0x03}, row.reply);
        // All zeros or a day of 0 give no time and no warning; 31 April and hour 24 roll over into
        // the next day; a bad year, month or day, a short reply or a wrong item give no time and a
        // warning with the raw reply in hex.
        EXPECT_EQ(tor.Clock(), row.time);
        if (row.warning == nullptr) {
            EXPECT_TRUE(platform.boxes->shown.empty());
        } else {
            ASSERT_EQ(platform.boxes->shown.size(), 1u);
            EXPECT_EQ(platform.boxes->shown[0].caption, "Real Time Clock");
            EXPECT_EQ(platform.boxes->shown[0].text, row.warning);
        }
    }
}

TEST_F(app_controller_TorTemp, ClockWriteSendsYearHighByteFirst) {
    link->on_command = [](const Bytes&) { return FakeLink::Reply{0, {}}; };
    // 2016 goes out as 0x07, 0xE0, then 9, 15, 12, 34 and 56 as single bytes (0x09 0x0F 0x0C 0x22
    // 0x38).
    tor.Clock(local_days{year(2016) / 9 / 15} + hours(12) + minutes(34) + seconds(56));
    EXPECT_EQ(link->requests,
              (std::vector<Bytes>{{0x59, 0x03, 0x07, 0xE0, 0x09, 0x0F, 0x0C, 0x22, 0x38}}));
}

}  // namespace
}  // namespace kelt
