// Reply_Assembler: assembles one reply frame from received bytes, one byte at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "variant.h"

namespace linkcore {

// Bytes in front of every frame in a datagram of the network library.
inline constexpr std::size_t Datagram_Prefix_Size = 11;
// The assembly buffer: the address byte and at most 599 payload bytes.
inline constexpr std::size_t Assembly_Buffer_Size = 600;

enum class Assembly_State : std::uint8_t {
    Skipping,  // network library: passing over the datagram prefix
    Hunting,   // waiting for the start marker
    Address,
    Length_Low,
    Length_High,
    Payload,
    End_Byte,
    Finished,  // accepts no more bytes
};

enum class Assembly_Outcome : std::uint8_t {
    Pending,       // not finished yet
    Nothing,       // silence before anything framed: a time-out
    Complete,      // a whole frame with its end marker
    Format_Error,  // the byte after the payload was not the end marker
    Length_Error,  // silence after the reply had started
    Too_Long,      // a whole frame whose payload does not fit the assembly buffer
};

// A pure state machine with no clock and no I/O: the frame layer feeds it the received bytes
// and tells it when a whole wait has passed in silence.
class Reply_Assembler {
public:
    explicit Reply_Assembler(Variant variant) noexcept;

    // Takes one byte and returns the state after it. A finished assembler ignores bytes.
    Assembly_State Feed(std::uint8_t b) noexcept;
    // A whole wait passed without a byte: the assembly ends.
    void Expire() noexcept;

    [[nodiscard]] bool Done() const noexcept { return state_ == Assembly_State::Finished; }
    [[nodiscard]] Assembly_State State() const noexcept { return state_; }
    [[nodiscard]] Assembly_Outcome Outcome() const noexcept { return outcome_; }
    // The stored bytes: the address byte, then the payload (empty while nothing was framed).
    [[nodiscard]] std::span<const std::uint8_t> Bytes() const noexcept {
        return std::span<const std::uint8_t>(buffer_.data(), count_);
    }
    // Network library: every byte from the 12th received on, as two upper-case hex digits.
    [[nodiscard]] const std::string& Trace() const noexcept { return trace_; }

private:
    Variant variant_;
    Assembly_State state_;
    Assembly_Outcome outcome_ = Assembly_Outcome::Pending;
    std::array<std::uint8_t, Assembly_Buffer_Size> buffer_{};
    std::size_t count_ = 0;
    std::size_t remaining_ = 0;
    std::size_t skipped_ = 0;
    bool past_prefix_ = false;  // a byte after the prefix has arrived
    bool too_long_ = false;
    std::string trace_;
};

}  // namespace linkcore
