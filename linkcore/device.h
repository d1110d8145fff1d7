// DEVICE: one node command as one frame exchange with address 0x58, echo checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame.h"
#include "ticks.h"

namespace linkcore {

inline constexpr std::uint8_t Device_Address = 0x58;

// The base time-out of a node command, and of the one command that the node answers slowly.
inline constexpr Ticks Command_Timeout = Ticks_Per_Second;  // 1.0 s
inline constexpr std::uint8_t Slow_Command_Code = 0x28;
inline constexpr Ticks Slow_Command_Timeout = 18022;  // 1.1 s

class DEVICE {
public:
    explicit DEVICE(FRAME& frame);

    // Returns the reply after the echoed command byte: the status byte, then the reply data.
    [[nodiscard]] std::vector<std::uint8_t> Exchange(std::span<const std::uint8_t> command,
                                                     Ticks base_timeout);

private:
    FRAME& frame_;
};

}  // namespace linkcore
