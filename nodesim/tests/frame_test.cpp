// Tests of the node's frame reader and writer.
#include <gtest/gtest.h>

#include "node_frame.h"

namespace nodesim {
namespace {

// One stream, fed byte by byte, with the frames it should yield and how many partial frames the
// reader should count as dropped.
struct ReadCase {
    const char* name;
    Bytes stream;
    std::vector<Frame> frames;  // frames expected, in order
    std::size_t dropped;
};

// Feed returns a frame only on the byte that completes it; the frames are collected in arrival
// order.
std::vector<Frame> FeedAll(FrameReader& reader, const Bytes& stream) {
    std::vector<Frame> out;
    for (auto b : stream) {
        if (auto f = reader.Feed(b)) {
            out.push_back(*f);
        }
    }
    return out;
}

// Bytes before a 0x7E are skipped without counting as dropped. The length is two little-endian
// bytes after the address, and payload bytes are taken by that count, so 0x7E and 0xE7 inside it
// are data. A bad end byte or a too-large length (0x0401, 1025) drops the frame, and a 0x7E in the
// end position starts the next frame.
TEST(nodesim_FrameReader, ReadsFramesFromAByteStream) {
    const std::vector<ReadCase> cases{
        {"plain", {0x7E, 0x58, 0x02, 0x00, 0x03, 0x01, 0xE7}, {{0x58, {0x03, 0x01}}}, 0},
        {"junk before the start marker",
         {0x00, 0xE7, 0x58, 0x02, 0x7E, 0x58, 0x01, 0x00, 0x04, 0xE7},
         {{0x58, {0x04}}},
         0},
        {"empty payload", {0x7E, 0x58, 0x00, 0x00, 0xE7}, {{0x58, {}}}, 0},
        {"markers inside the payload are data",
         {0x7E, 0x58, 0x03, 0x00, 0x7E, 0xE7, 0x7E, 0xE7},
         {{0x58, {0x7E, 0xE7, 0x7E}}},
         0},
        {"any address is read", {0x7E, 0x22, 0x01, 0x00, 0x02, 0xE7}, {{0x22, {0x02}}}, 0},
        {"two frames back to back",
         {0x7E, 0x58, 0x01, 0x00, 0x01, 0xE7, 0x7E, 0x58, 0x01, 0x00, 0x4F, 0xE7},
         {{0x58, {0x01}}, {0x58, {0x4F}}},
         0},
        {"a wrong end byte drops the frame",
         {0x7E, 0x58, 0x01, 0x00, 0x01, 0x00, 0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7},
         {{0x58, {0x02}}},
         1},
        {"a start marker in place of the end byte opens the next frame",
         {0x7E, 0x58, 0x01, 0x00, 0x01, 0x7E, 0x58, 0x01, 0x00, 0x02, 0xE7},
         {{0x58, {0x02}}},
         1},
        {"an oversized length is dropped",
         {0x7E, 0x58, 0x01, 0x04, 0x7E, 0x58, 0x01, 0x00, 0x03, 0xE7},
         {{0x58, {0x03}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        const auto frames = FeedAll(reader, c.stream);
        ASSERT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].address, c.frames[i].address);
            EXPECT_EQ(frames[i].payload, c.frames[i].payload);
        }
        EXPECT_EQ(reader.dropped(), c.dropped);
        // Every stream ends between frames, so the reader must be back at Hunting.
        EXPECT_EQ(reader.state(), FrameReader::State::Hunting);
    }
}

// A payload of exactly kMaxRequestPayload is accepted. 0x7E 0x58 then leaves the reader waiting
// for the low length byte. Reset returns it to hunting, so 0x05 0x00 are skipped rather than read
// as a length of 5.
TEST(nodesim_FrameReader, LongestRequestIsReadAndResetForgetsAPartFrame) {
    FrameReader reader;
    Bytes payload(kMaxRequestPayload, 0x41);
    Bytes stream = BuildFrame(0x58, payload);
    const auto frames = FeedAll(reader, stream);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].payload.size(), kMaxRequestPayload);

    EXPECT_FALSE(reader.Feed(0x7E));
    EXPECT_FALSE(reader.Feed(0x58));
    EXPECT_EQ(reader.state(), FrameReader::State::LengthLow);
    reader.Reset();
    EXPECT_EQ(FeedAll(reader, {0x05, 0x00, 0x7E, 0x58, 0x00, 0x00, 0xE7}).size(), 1U);
}

// The length is written little-endian: 300 is 0x012C, so bytes 2 and 3 are 0x2C and 0x01. The
// frame is 300 payload bytes plus start, address, two length bytes and end.
TEST(nodesim_BuildFrame, WritesMarkersAddressAndLittleEndianLength) {
    EXPECT_EQ(BuildFrame(0x58, Bytes{0x02, 0x00}),
              (Bytes{0x7E, 0x58, 0x02, 0x00, 0x02, 0x00, 0xE7}));
    EXPECT_EQ(BuildFrame(0x58, Bytes{}), (Bytes{0x7E, 0x58, 0x00, 0x00, 0xE7}));
    const Bytes big = BuildFrame(0x58, Bytes(300, 0xAA));
    ASSERT_EQ(big.size(), 305U);
    EXPECT_EQ(big[2], 0x2C);
    EXPECT_EQ(big[3], 0x01);
    EXPECT_EQ(big.back(), 0xE7);
}

}  // namespace
}  // namespace nodesim
