// Reply_Assembler: assembles one reply frame from received bytes, one byte at a time.
#include "reply_assembler.h"

#include "frame.h"

namespace linkcore {

Reply_Assembler::Reply_Assembler(Variant variant) noexcept
    : variant_(variant),
      state_(variant == Variant::Network ? Assembly_State::Skipping : Assembly_State::Hunting) {}

Assembly_State Reply_Assembler::Feed(std::uint8_t b) noexcept {
    if (state_ == Assembly_State::Finished) {
        return state_;
    }
    if (state_ == Assembly_State::Skipping) {
        if (++skipped_ == Datagram_Prefix_Size) {
            state_ = Assembly_State::Hunting;
        }
        return state_;
    }
    if (variant_ == Variant::Network) {
        static constexpr char Digits[] = "0123456789ABCDEF";
        past_prefix_ = true;
        trace_.push_back(Digits[b >> 4]);
        trace_.push_back(Digits[b & 0x0F]);
    }
    switch (state_) {
        case Assembly_State::Hunting:
            if (b == Start_Marker) {
                state_ = Assembly_State::Address;
            }
            break;
        case Assembly_State::Address:
            count_ = 1;
            buffer_[0] = b;
            state_ = Assembly_State::Length_Low;
            break;
        case Assembly_State::Length_Low:
            remaining_ = b;
            state_ = Assembly_State::Length_High;
            break;
        case Assembly_State::Length_High:
            remaining_ += static_cast<std::size_t>(b) * 256;
            too_long_ = remaining_ > Assembly_Buffer_Size - 1;
            state_ = remaining_ > 0 ? Assembly_State::Payload : Assembly_State::End_Byte;
            break;
        case Assembly_State::Payload:
            // A payload too long for the buffer is still consumed, so the stream stays in step.
            if (count_ < buffer_.size()) {
                buffer_[count_++] = b;
            }
            if (--remaining_ == 0) {
                state_ = Assembly_State::End_Byte;
            }
            break;
        case Assembly_State::End_Byte:
            if (b != End_Marker) {
                outcome_ = Assembly_Outcome::Format_Error;
            } else if (too_long_) {
                outcome_ = Assembly_Outcome::Too_Long;
            } else {
                outcome_ = Assembly_Outcome::Complete;
            }
            state_ = Assembly_State::Finished;
            break;
        case Assembly_State::Skipping:
        case Assembly_State::Finished:
            break;
    }
    return state_;
}

void Reply_Assembler::Expire() noexcept {
    if (state_ == Assembly_State::Finished) {
        return;
    }
    // The USB library times out while hunting; the network library only while the prefix is
    // incomplete or nothing followed it, and treats later silence as a cut-short reply.
    const bool started =
        variant_ == Variant::Network ? past_prefix_ : state_ != Assembly_State::Hunting;
    outcome_ = started ? Assembly_Outcome::Length_Error : Assembly_Outcome::Nothing;
    state_ = Assembly_State::Finished;
}

}  // namespace linkcore
