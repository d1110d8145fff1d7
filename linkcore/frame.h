// FRAME: wraps a payload in a node frame, writes it and assembles the reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "errors.h"
#include "ticks.h"
#include "transport.h"
#include "variant.h"
#include "wait_clock.h"

namespace linkcore {

inline constexpr std::uint8_t Start_Marker = 0x7E;
inline constexpr std::uint8_t End_Marker = 0xE7;

// The network library sends "Tandem" and five 0x00 bytes in front of every frame.
inline constexpr std::uint8_t Datagram_Prefix[] = {'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};

// The caption of the network library's message box on a cut-short reply.
inline constexpr std::string_view Frame_Length_Caption = "(API DB) Frame Length Error: - ";

// The wait for a reply to a payload of n bytes: base plus 5 ms per byte, truncated to ticks.
[[nodiscard]] constexpr Ticks Reply_Wait(Ticks base_timeout, std::size_t n) noexcept {
    return base_timeout + static_cast<Ticks>(n) * Ticks_Per_Second / 200;
}

class FRAME {
public:
    // errors is used for the network library's frame-length message box.
    // clock is what the wait for a reply measures time and pauses with.
    FRAME(Variant variant, Transport& transport, ERRORS& errors,
          Wait_Clock& clock = System_Clock());

    // Sends payload to address and returns the reply's payload (without its address byte).
    // Wait = base_timeout + floor(N * 16384 / 200) ticks.
    [[nodiscard]] std::vector<std::uint8_t> Transact(std::uint8_t address,
                                                     std::span<const std::uint8_t> payload,
                                                     Ticks base_timeout);

    void Put(std::uint8_t address, std::span<const std::uint8_t> payload);
    // The assembled bytes (address byte first), or empty when nothing framed arrived.
    [[nodiscard]] std::vector<std::uint8_t> Get(Ticks wait);

    [[nodiscard]] bool Resync() const noexcept;
    void Set_Resync() noexcept;

private:
    // One pause while no byte waits: a yield for the first empty polls, then the transport's
    // own wait or a short sleep that doubles up to 1 ms. left is what remains of the wait.
    void Pause(int idle_rounds, Wait_Clock::Duration left, Wait_Clock::Duration& backoff);

    Variant variant_;
    Transport& transport_;
    ERRORS& errors_;
    Wait_Clock& clock_;
    // Set at load and after a time-out or an address mismatch: the next Put purges first.
    // Atomic because the reprogramming job's thread exchanges frames too.
    std::atomic<bool> resync_{true};
};

}  // namespace linkcore
