// The link libraries' time unit: ticks of 1/16384 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace linkcore {

using Ticks = std::int64_t;
inline constexpr Ticks Ticks_Per_Second = 16384;

// A wait in ticks, rounded to the nearest whole millisecond as the system is asked to wait.
[[nodiscard]] constexpr std::chrono::milliseconds To_Milliseconds(Ticks ticks) noexcept {
    return std::chrono::milliseconds((ticks * 1000 + Ticks_Per_Second / 2) / Ticks_Per_Second);
}

}  // namespace linkcore
