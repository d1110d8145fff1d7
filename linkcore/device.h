// DEVICE: one node command as one frame exchange with address 0x58, echo checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame.h"
#include "ticks.h"

namespace linkcore {

inline constexpr std::uint8_t Device_Address = 0x58;

class DEVICE {
public:
    explicit DEVICE(FRAME& frame);

    // Returns the reply after the echoed command byte: the status byte, then the reply data.
    [[nodiscard]] std::vector<std::uint8_t> Exchange(std::span<const std::uint8_t> command,
                                                     Ticks base_timeout);
};

}  // namespace linkcore
