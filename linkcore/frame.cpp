// FRAME: wraps a payload in a node frame, writes it and assembles the reply.
#include "frame.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "bytes.h"
#include "reply_assembler.h"

namespace linkcore {
namespace {

using namespace std::chrono_literals;

// Empty polls that only yield before the wait starts to sleep.
constexpr int Yield_Rounds = 16;
// Backoff sleeps start at 50 us and double after each sleep up to 1 ms: 50, 100, 200, 400, 800,
// then 1000 us.
constexpr Wait_Clock::Duration First_Backoff = 50us;
constexpr Wait_Clock::Duration Longest_Backoff = 1ms;
// A transport wait that returns sooner than this did not block, so the frame layer sleeps.
constexpr Wait_Clock::Duration Blocked_At_Least = 100us;

// The length goes out as two bytes, low first, so 65535 is the largest payload a frame can
// announce.
constexpr std::size_t Largest_Payload = 0xFFFF;

static_assert(std::size(Datagram_Prefix) == Datagram_Prefix_Size,
              "the assembler skips exactly the prefix that Put sends");
static_assert(Frame_Length_Caption.size() == 31);

}  // namespace

FRAME::FRAME(Variant variant, Transport& transport, ERRORS& errors, Wait_Clock& clock)
    : variant_(variant), transport_(transport), errors_(errors), clock_(clock) {}

bool FRAME::Resync() const noexcept {
    return resync_.load();
}

void FRAME::Set_Resync() noexcept {
    resync_.store(true);
}

std::vector<std::uint8_t> FRAME::Transact(std::uint8_t address,
                                          std::span<const std::uint8_t> payload,
                                          Ticks base_timeout) {
    // The wait is worked out before sending; for a 3-byte payload it is base_timeout + 3 * 16384 /
    // 200 = base_timeout + 245 ticks, the fraction dropped.
    const Ticks wait = Reply_Wait(base_timeout, payload.size());
    Put(address, payload);
    std::vector<std::uint8_t> reply = Get(wait);
    // An empty reply means nothing framed arrived in time; the resync flag makes the next Put
    // purge any late bytes still queued.
    if (reply.empty()) {
        Set_Resync();
        Raise(Kind::FRAME_ERROR_TIMEOUT);
    }
    // The first assembled byte is the address the reply carries; another address means the reply
    // does not answer this request.
    if (reply.front() != address) {
        Set_Resync();
        Raise(Kind::FRAME_ERROR_MISMATCH);
    }
    reply.erase(reply.begin());
    return reply;
}

void FRAME::Put(std::uint8_t address, std::span<const std::uint8_t> payload) {
    // The length field cannot describe a longer payload.
    if (payload.size() > Largest_Payload) {
        Raise(Kind::CONSTRAINT_ERROR);
    }
    const std::size_t prefix = variant_ == Variant::Network ? std::size(Datagram_Prefix) : 0;
    std::vector<std::uint8_t> bytes;
    // Five framing bytes: start marker, address, two length bytes, end marker. Address 0x58 with
    // payload 03 01 gives 7E 58 02 00 03 01 E7 on USB.
    bytes.reserve(prefix + payload.size() + 5);
    bytes.insert(bytes.end(), Datagram_Prefix, Datagram_Prefix + prefix);
    bytes.push_back(Start_Marker);
    bytes.push_back(address);
    bytes.push_back(BYTES::Low_Byte(static_cast<std::int64_t>(payload.size())));
    bytes.push_back(BYTES::High_Byte(static_cast<std::int64_t>(payload.size())));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.push_back(End_Marker);

    // exchange reads and clears the flag in one step, so after a resync only one Put purges, even
    // with the reprogramming thread sending too.
    if (resync_.exchange(false)) {
        transport_.Purge();
    }
    transport_.Write(bytes);
}

std::vector<std::uint8_t> FRAME::Get(Ticks wait) {
    Reply_Assembler assembler(variant_);
    const Wait_Clock::Duration window = To_Milliseconds(wait);
    // The wait bounds the silence before the first byte and between two bytes.
    Wait_Clock::Time deadline = clock_.Now() + window;
    Wait_Clock::Duration backoff = First_Backoff;
    int idle_rounds = 0;

    while (!assembler.Done()) {
        std::int32_t waiting = transport_.Bytes_Available();
        if (waiting > 0) {
            // Bytes behind the end marker stay queued for the next exchange.
            for (; waiting > 0 && !assembler.Done(); --waiting) {
                assembler.Feed(transport_.Read_Byte(0));
            }
            // Each batch of bytes restarts the wait and the backoff, so a slow but steady reply is
            // not cut off.
            deadline = clock_.Now() + window;
            idle_rounds = 0;
            backoff = First_Backoff;
            continue;
        }
        const Wait_Clock::Time now = clock_.Now();
        if (now >= deadline) {
            assembler.Expire();
            break;
        }
        Pause(idle_rounds++, deadline - now, backoff);
    }

    // Raise never returns, so the cases need no break; Nothing leaves Bytes empty, which Transact
    // turns into FRAME_ERROR_TIMEOUT.
    switch (assembler.Outcome()) {
        case Assembly_Outcome::Format_Error:
            Raise(Kind::FRAME_ERROR_FRAMEFORMAT);
        case Assembly_Outcome::Length_Error:
            if (variant_ == Variant::Network) {
                // The network variant shows the received bytes as hex and goes on only once the
                // box is closed.
                errors_.Show(assembler.Trace(), Frame_Length_Caption);
            }
            Raise(Kind::FRAME_ERROR_REPLYLENGTH);
        case Assembly_Outcome::Too_Long:
            Raise(Kind::CONSTRAINT_ERROR);
        case Assembly_Outcome::Pending:
        case Assembly_Outcome::Nothing:
        case Assembly_Outcome::Complete:
            break;
    }
    const auto bytes = assembler.Bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void FRAME::Pause(int idle_rounds, Wait_Clock::Duration left, Wait_Clock::Duration& backoff) {
    if (idle_rounds < Yield_Rounds) {
        clock_.Yield();
        return;
    }
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    const Wait_Clock::Time before = clock_.Now();
    transport_.Await_Data(static_cast<std::int32_t>(std::min<std::int64_t>(left_ms.count(), 1)));
    // A wait that came back within 100 us did not block, so a sleep keeps the loop from spinning;
    // it never outlasts what is left of the wait.
    if (clock_.Now() - before < Blocked_At_Least) {
        clock_.Sleep(std::min(backoff, left));
        backoff = std::min(backoff * 2, Longest_Backoff);
    }
}

}  // namespace linkcore
