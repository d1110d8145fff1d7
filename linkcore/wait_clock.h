// Wait_Clock: the clock and pauses the frame layer waits with (a fake one in tests).
#pragma once

#include <chrono>

namespace linkcore {

class Wait_Clock {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Wait_Clock() = default;
    [[nodiscard]] virtual Time Now() const = 0;
    virtual void Sleep(Duration duration) = 0;
    virtual void Yield() = 0;
};

// The steady clock, std::this_thread::sleep_for and std::this_thread::yield.
[[nodiscard]] Wait_Clock& System_Clock() noexcept;

}  // namespace linkcore
