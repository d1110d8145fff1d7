// The simulator's sample firmware files: their text, and what a node does when they are uploaded.
#include <gtest/gtest.h>

#include <sstream>

#include "firmware_file.h"
#include "node_model.h"

namespace nodesim {
namespace {

// The file's lines decoded to bytes, one vector per line.
std::vector<Bytes> Lines(const std::string& text) {
    std::vector<Bytes> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Bytes b;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            b.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        out.push_back(b);
    }
    return out;
}

// Sends every line as a record in file order, then the confirmation, as the link library does;
// stops at the first refusal. Returns the status of each command sent.
std::vector<int> Upload(NodeModel& node, const std::vector<Bytes>& records) {
    std::vector<int> statuses;
    for (const Bytes& r : records) {
        Bytes request{0x41};
        request.insert(request.end(), r.begin(), r.end());
        statuses.push_back((*node.Respond(request))[1]);
        if (statuses.back() != 0) {
            return statuses;
        }
    }
    statuses.push_back((*node.Respond(Bytes{0x42}))[1]);
    return statuses;
}

std::string Revision(NodeModel& node) {
    const Bytes r = *node.Respond(Bytes{0x02, 0x01});
    return std::string(r.begin() + 2, r.end() - 1);
}

std::uint32_t Build(NodeModel& node) {
    const Bytes r = *node.Respond(Bytes{0x4F});
    return r[2] | r[3] << 8 | r[4] << 16 | static_cast<std::uint32_t>(r[5]) << 24;
}

TEST(nodesim_SampleFirmware, TextIsAHeaderAndNumberedRecordsOf68Bytes) {
    SampleFirmware sample;
    sample.records = 5;
    const std::string text = SampleFirmwareText(sample);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        ASSERT_EQ(lines[n].size(), kRecordSize) << n;
        EXPECT_EQ(lines[n][0] | lines[n][1] << 8, static_cast<int>(n));
        EXPECT_TRUE(RecordSumOk(lines[n])) << n;
    }
    // What the link libraries read of the header: revision 3, the highest record at 12 (USB)
    // and at 8 (network, whatever the revision).
    EXPECT_EQ(lines[0][18] | lines[0][19] << 8, 3);
    EXPECT_EQ(lines[0][12] | lines[0][13] << 8, 5);
    EXPECT_EQ(lines[0][8] | lines[0][9] << 8, 5);
    EXPECT_EQ(text.find('\n'), 2 * kRecordSize + 1);  // CR LF after 136 digits
    EXPECT_EQ(StampOf(lines[0]), (FirmwareVersion{2, 4, 0, 20400}));
    EXPECT_EQ(StampOf(lines[1]), std::nullopt);
}

TEST(nodesim_SampleFirmware, NodesOfEitherModelTakeOnItsVersion) {
    struct Case {
        const char* name;
        Model model;
        bool older;
        int records;
    };
    const std::vector<Case> cases{
        {"controller", Model::Controller, false, 64},
        {"dimmer", Model::Dimmer, false, 3},
        {"older controller", Model::Controller, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleFirmware sample;
        sample.records = c.records;
        sample.version = FirmwareVersion{3, 12, 250, 31450};
        NodeConfig config;
        config.model = c.model;
        config.older = c.older;
        NodeModel node(config);
        const auto statuses = Upload(node, Lines(SampleFirmwareText(sample)));
        EXPECT_EQ(statuses, std::vector<int>(static_cast<std::size_t>(c.records) + 2, 0));
        EXPECT_EQ(Revision(node), "3.12.250");
        EXPECT_EQ(node.firmware(), sample.version);
        // A second sample file brings its own version in turn.
        const auto again = Upload(node, Lines(SampleFirmwareText(SampleFirmware{})));
        EXPECT_EQ(again.back(), 0);
        EXPECT_EQ(Revision(node), "2.4.0");
    }
}

TEST(nodesim_SampleFirmware, RefusedFileStopsHalfWayAndKeepsTheOldVersion) {
    struct Case {
        const char* name;
        int records;
        std::size_t refused_at;  // the record number answered with status 10
    };
    const std::vector<Case> cases{{"64 records", 64, 33}, {"one record", 1, 1}, {"two", 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleFirmware sample;
        sample.records = c.records;
        sample.refused = true;
        NodeModel node(NodeConfig{});
        const auto statuses = Upload(node, Lines(SampleFirmwareText(sample)));
        ASSERT_EQ(statuses.size(), c.refused_at + 1);
        EXPECT_EQ(statuses.back(), status::kDataChecksum);
        EXPECT_EQ(Revision(node), "2.3.7");
        EXPECT_EQ(Build(node), 20161u);
        EXPECT_EQ(*node.Respond(Bytes{0x42}), (Bytes{0x42, status::kSystemMode}));
        EXPECT_EQ(node.uploads(), 0);
    }
}

TEST(nodesim_SampleFirmware, StampedHeaderWithABadSumIsRefused) {
    auto lines = Lines(SampleFirmwareText(SampleFirmware{}));
    lines[0][40] ^= 1;
    NodeModel node(NodeConfig{});
    EXPECT_EQ(Upload(node, lines), std::vector<int>{status::kDataChecksum});
    // Records of an unstamped upload are not checked: only the simulator's files carry sums.
    lines[0][kStampAt] = 'X';
    EXPECT_EQ(Upload(node, lines).back(), 0);
    EXPECT_EQ(Revision(node), "2.3.8");
    EXPECT_EQ(Build(node), 20162u);
}

TEST(nodesim_SampleFirmware, VersionTexts) {
    struct Case {
        const char* text;
        std::optional<FirmwareVersion> version;
    };
    const std::vector<Case> cases{
        {"2.4.0", FirmwareVersion{2, 4, 0, 0}},
        {"0.0.255", FirmwareVersion{0, 0, 255, 0}},
        {"2.4", std::nullopt},
        {"2.4.0.1", std::nullopt},
        {"2.256.0", std::nullopt},
        {"2.-1.0", std::nullopt},
        {"a.b.c", std::nullopt},
        {"2..0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseVersion(c.text), c.version) << c.text;
        if (c.version) {
            EXPECT_EQ(VersionText(*c.version), c.text);
        }
    }
}

}  // namespace
}  // namespace nodesim
