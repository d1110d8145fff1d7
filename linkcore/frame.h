// FRAME: wraps a payload in a node frame, writes it and assembles the reply.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "errors.h"
#include "ticks.h"
#include "transport.h"
#include "variant.h"

namespace linkcore {

inline constexpr std::uint8_t Start_Marker = 0x7E;
inline constexpr std::uint8_t End_Marker = 0xE7;

class FRAME {
public:
    // errors is used for the network library's frame-length message box.
    FRAME(Variant variant, Transport& transport, ERRORS& errors);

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
};

}  // namespace linkcore
