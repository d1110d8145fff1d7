// The node's side of the frame format: a tolerant frame reader and the frame writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nodesim {

using Bytes = std::vector<std::uint8_t>;

// The bytes as hexadecimal pairs separated by blanks ("54 4C 00"), for listings and traces.
[[nodiscard]] std::string HexText(const Bytes& bytes);

inline constexpr std::uint8_t kStartMarker = 0x7E;
inline constexpr std::uint8_t kEndMarker = 0xE7;
inline constexpr std::uint8_t kNodeAddress = 0x58;
// Longest request payload the node takes in; a frame announcing more is dropped unread.
inline constexpr std::size_t kMaxRequestPayload = 1024;

// One complete frame as received.
struct Frame {
    std::uint8_t address = 0;
    Bytes payload;
};

// Builds 0x7E, address, length low, length high, payload, 0xE7.
[[nodiscard]] Bytes BuildFrame(std::uint8_t address, std::span<const std::uint8_t> payload);

// Assembles frames from a byte stream. Bytes before a start marker are skipped; a frame whose
// end byte is wrong, or whose length is over kMaxRequestPayload, is dropped and the hunt for the
// next start marker begins again.
class FrameReader {
public:
    enum class State { Hunting, Address, LengthLow, LengthHigh, Payload, End };

    // Hands one byte to the reader; returns a frame when this byte completed one.
    [[nodiscard]] std::optional<Frame> Feed(std::uint8_t byte);
    // Forgets a partly read frame.
    void Reset();
    [[nodiscard]] State state() const { return state_; }
    // Frames dropped because of a wrong end byte or an oversized length.
    [[nodiscard]] std::size_t dropped() const { return dropped_; }

private:
    State state_ = State::Hunting;
    Frame frame_;
    std::size_t remaining_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace nodesim
