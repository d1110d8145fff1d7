// Tests of NODE_Status: identity probe, recorded firmware versions, hush, retries.
#include <gtest/gtest.h>

#include <memory>

#include "FakeLink.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "core/SettingsStore.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Node.h"
#include "nodes/NODE_Status.h"

namespace kelt {
namespace {

using testing::FakeLink;
using testing::Raised;
using Bytes = FakeLink::Bytes;

// Parts are compared as numbers from the left. "1.10.0" is not older than "1.9.0", because 10 > 9.
// "1.2" is older than "1.2.1", and "1..3" is older than "1.0.4". An empty latest version never
// makes a node older.
TEST(app_nodes_VersionCompare, NodeIsOlderOnlyWhenAnEarlierPartIsSmaller) {
    struct Row {
        const char* node;
        const char* latest;
        bool older;
    };
    for (const Row& row :
         {Row{"2.0.9", "2.1", true}, Row{"2.1.0", "2.1.0", false}, Row{"9.9.9", "0.0.0", false},
          Row{"1.2", "1.2.1", true}, Row{"1..3", "1.0.4", true}, Row{"3.0.0", "2.9.9", false},
          Row{"1.10.0", "1.9.0", false}, Row{"0.0.0", "", false}}) {
        EXPECT_EQ(IsOlderVersion(row.node, row.latest), row.older)
            << row.node << " against " << row.latest;
    }
}

// Surrounding spaces and a minus sign are accepted. Empty text, trailing letters and the "Not
// Supported" text all raise a type mismatch, while an eleven-digit value raises overflow instead.
TEST(app_nodes_WholeNumbers, ReadSerialNumbersOrRefuse) {
    EXPECT_EQ(WholeNumber(" 400217 "), 400217);
    EXPECT_EQ(WholeNumber("-12"), -12);
    EXPECT_EQ(Raised([] { (void)WholeNumber("Not Supported"); }).number(), kErrTypeMismatch);
    EXPECT_EQ(Raised([] { (void)WholeNumber(""); }).number(), kErrTypeMismatch);
    EXPECT_EQ(Raised([] { (void)WholeNumber("12a"); }).number(), kErrTypeMismatch);
    EXPECT_EQ(Raised([] { (void)WholeNumber("99999999999"); }).number(), kErrOverflow);
}

// Each test starts with a node whose scripted link answers four requests: the identity read that
// yields maker 0x544C, serial number 400217, the reply read back as model 5, and firmware 2.0.9. A
// probe succeeds unless a test replaces one of these answers.
class app_nodes_Probe : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    testing::TemporarySettings settings;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    COM_Node node{link};
    // A reference into the node, so the probe talks over the same scripted link.
    NODE_Status& probe = node.Status();

    app_nodes_Probe() {
        Answer({0x04}, 0, {0x54, 0x4C, 0x00, 0x00, 0x00, 0x01});
        Answer({0x03, 0x01}, 0, {'4', '0', '0', '2', '1', '7', 0x00});
        Answer({0x00, 0x01}, 0, {0x05, 0x00});
        Answer({0x02, 0x01}, 0, {'2', '.', '0', '.', '9', 0x00});
    }
    void Answer(Bytes request, std::int32_t result, Bytes data = {}) {
        // Replies are looked up by the exact request bytes. Calling Answer again for a request
        // replaces the fixture's default, which is how later tests make a single read fail.
        link->replies[std::move(request)] = FakeLink::Reply{result, std::move(data)};
    }
    // 21580 is 0x544C in decimal. The -MV and -LV settings under this key hold the minimum and
    // latest known firmware versions that the probe compares with.
    static constexpr const char* kKey = "FW-21580-5";  // maker 0x544C, model 5
};

TEST_F(app_nodes_Probe, RecordsTheNodeAndComparesWithTheLatestKnownVersion) {
    struct Row {
        const char* what;
        std::optional<std::string> minimum;
        std::optional<std::string> latest;
        bool updates;
    };
    // With only a minimum recorded, it serves as the latest: 2.0.9 is older than 2.0.10 because 9
    // < 10 as numbers. An equal latest version means no update, even when an older minimum is also
    // recorded.
    for (const Row& row : {Row{"nothing recorded", std::nullopt, std::nullopt, false},
                           Row{"latest newer", std::nullopt, "2.1", true},
                           Row{"latest equal", "1.0.0", "2.0.9", false},
                           Row{"minimum stands for latest", "2.0.10", std::nullopt, true}}) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh settings file, so versions written by one row cannot reach the
        // next. Its destructor puts the fixture's settings back.
        testing::TemporarySettings fresh;
        if (row.minimum) {
            WriteSetting(std::string(kKey) + "-MV", *row.minimum);
        }
        if (row.latest) {
            WriteSetting(std::string(kKey) + "-LV", *row.latest);
        }
        probe.Probe(false);
        EXPECT_EQ(probe.Updates(), row.updates);
        // Each probe also writes the node's model and maker to the settings.
        EXPECT_EQ(SettingLong(ReadSetting("DeviceModel", 0)), 5);
        EXPECT_EQ(SettingLong(ReadSetting("DeviceMaker", 0)), 0x544C);
    }
    EXPECT_EQ(probe.SerialNumber(), 400217);
    EXPECT_FALSE(probe.Factory());
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Probe, HushLastsUntilAProbeWithReset) {
    WriteSetting(std::string(kKey) + "-LV", std::string("3.0.0"));
    probe.Probe(false);
    ASSERT_TRUE(probe.Updates());
    // Hush clears the flag and keeps it cleared through probes without reset. Only Probe(true)
    // lets the comparison set it again, and Bypass clears it as well.
    probe.Hush();
    EXPECT_FALSE(probe.Updates());
    probe.Probe(false);
    EXPECT_FALSE(probe.Updates());
    probe.Probe(true);
    EXPECT_TRUE(probe.Updates());
    probe.Bypass();
    EXPECT_FALSE(probe.Updates());
}

TEST_F(app_nodes_Probe, MissingReplyOffersRetryForTheFailedReadOnly) {
    int uid_calls = 0;
    // Only the first identity request fails with -3. Every other request, including the retried
    // one, gets its scripted reply.
    link->on_command = [&](const Bytes& request) {
        if (request == Bytes{0x04} && ++uid_calls == 1) {
            return FakeLink::Reply{-3, {}};
        }
        return link->replies.at(request);
    };
    // Answers queued for message boxes are consumed in order as boxes are shown.
    platform.boxes->answers.push_back(kelt::Answer::Retry);
    probe.Probe(false);
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    EXPECT_EQ(platform.boxes->shown[0].caption, "Checking Status");
    EXPECT_EQ(platform.boxes->shown[0].buttons, Buttons::RetryCancel);
    EXPECT_EQ(probe.MakerCode(), 0x544C);
    // Two identity requests but only one serial-number request show that the retry repeats just
    // the read that failed, not the whole probe.
    EXPECT_EQ(std::count(link->requests.begin(), link->requests.end(), Bytes{0x04}), 2);
    EXPECT_EQ(std::count(link->requests.begin(), link->requests.end(), Bytes{0x03, 0x01}), 1);
}

TEST_F(app_nodes_Probe, CancelRaisesCommunicationError) {
    Answer({0x00, 0x01}, -3);  // the node does not answer
    platform.boxes->answers.push_back(kelt::Answer::Cancel);
    // Cancelling the retry box ends the probe by raising rather than returning.
    EXPECT_EQ(Raised([&] { probe.Probe(false); }).number(), 0x1201);
}

TEST_F(app_nodes_Probe, SerialNumberThatIsNoNumberIsShownAndRaised) {
    // The probe raises the same type mismatch WholeNumber gives for that text. It also shows the
    // error in a box captioned with the class and method.
    Answer({0x03, 0x01}, 2);  // "Not Supported"
    EXPECT_EQ(Raised([&] { probe.Probe(false); }).number(), kErrTypeMismatch);
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    EXPECT_EQ(platform.boxes->shown[0].caption, "NODE_Status.ProbeStatus");
}

TEST_F(app_nodes_Probe, NodeWithoutFirmwareRevisionEndsTheUpdateCheckQuietly) {
    WriteSetting(std::string(kKey) + "-LV", std::string("3.0.0"));
    probe.Probe(false);
    ASSERT_TRUE(probe.Updates());
    // A firmware read answered with 2 skips the comparison, so no box appears.
    Answer({0x02, 0x01}, 2);
    probe.Probe(false);
    EXPECT_TRUE(probe.Updates());  // the flag keeps its value
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST(app_nodes_ProbeUnbound, RaisesWithoutANode) {
    testing::FakePlatform platform;
    // Default-constructed with no node behind it, so probing raises instead of sending anything.
    NODE_Status probe;
    EXPECT_EQ(Raised([&] { probe.Probe(false); }).number(), 91);
    EXPECT_EQ(NODE_Status::DataClass(), "NODE_Status");
}

}  // namespace
}  // namespace kelt
