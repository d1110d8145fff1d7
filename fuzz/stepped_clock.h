// Stepped_Clock: the frame layer's clock for the reply fuzz targets; time moves only when it sleeps.
#pragma once

#include <algorithm>
#include <chrono>

#include "wait_clock.h"

namespace kelt::fuzz {

class Stepped_Clock final : public linkcore::Wait_Clock {
public:
    [[nodiscard]] Time Now() const override { return now_; }
    // A pause lasts at least 20 ms, so a whole wait takes a few dozen rounds instead of a
    // thousand; the silences of the input are far enough from the waits for this not to matter.
    void Sleep(Duration duration) override {
        now_ += std::max<Duration>(duration, std::chrono::milliseconds(20));
    }
    void Yield() override {}

private:
    Time now_{};
};

}  // namespace kelt::fuzz
