// The node's frame reader and writer.
#include "node_frame.h"

#include <cstdio>

namespace nodesim {

// Each byte becomes two uppercase hex digits, and every byte after the first gets a leading blank:
// {0x0A, 0xFF} gives "0A FF", and an empty vector gives an empty string.
std::string HexText(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Four chars hold the longest piece: a blank, two digits and the terminating NUL.
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buf;
    }
    return out;
}

Bytes BuildFrame(std::uint8_t address, std::span<const std::uint8_t> payload) {
    Bytes frame;
    // The extra five bytes are the start marker, the address, the two length bytes and the end
    // marker.
    frame.reserve(payload.size() + 5);
    frame.push_back(kStartMarker);
    frame.push_back(address);
    // The length goes low byte first, so a 300-byte payload is sent as 2C 01.
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(kEndMarker);
    return frame;
}

// dropped_ is not cleared here, so the count survives every reset and every completed frame.
void FrameReader::Reset() {
    state_ = State::Hunting;
    frame_ = Frame{};
    remaining_ = 0;
}

std::optional<Frame> FrameReader::Feed(std::uint8_t byte) {
    switch (state_) {
        case State::Hunting:
            if (byte == kStartMarker) {
                frame_ = Frame{};
                state_ = State::Address;
            }
            return std::nullopt;
        case State::Address:
            frame_.address = byte;
            state_ = State::LengthLow;
            return std::nullopt;
        case State::LengthLow:
            remaining_ = byte;
            state_ = State::LengthHigh;
            return std::nullopt;
        case State::LengthHigh:
            // The high byte completes the little-endian length. Low 0x00 with high 0x04 gives
            // 1024, the largest length accepted; 0x01 0x04 gives 1025, and that frame is dropped.
            remaining_ |= static_cast<std::size_t>(byte) << 8;
            if (remaining_ > kMaxRequestPayload) {
                ++dropped_;
                Reset();
            } else {
                frame_.payload.reserve(remaining_);
                // A zero length goes straight to waiting for the end marker.
                state_ = remaining_ > 0 ? State::Payload : State::End;
            }
            return std::nullopt;
        case State::Payload:
            frame_.payload.push_back(byte);
            if (--remaining_ == 0) {
                state_ = State::End;
            }
            return std::nullopt;
        case State::End: {
            if (byte != kEndMarker) {
                ++dropped_;
                Reset();
                // The wrong end byte may itself open the next frame.
                if (byte == kStartMarker) {
                    state_ = State::Address;
                }
                return std::nullopt;
            }
            // frame_ is moved out before Reset, so the returned frame keeps its payload.
            Frame done = std::move(frame_);
            Reset();
            return done;
        }
    }
    return std::nullopt;
}

}  // namespace nodesim
