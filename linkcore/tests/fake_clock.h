// Fake_Clock: a Wait_Clock for tests whose time moves only when the code under test sleeps.
#pragma once

#include <atomic>
#include <chrono>

#include "wait_clock.h"

namespace linkcore::testing {

class Fake_Clock final : public Wait_Clock {
public:
    [[nodiscard]] Time Now() const override { return Time(Duration(now_.load())); }
    void Sleep(Duration duration) override { now_ += duration.count(); }
    void Yield() override {}

    // Moves time on by hand.
    void Advance(Duration duration) { now_ += duration.count(); }
    // Time since the clock was made.
    [[nodiscard]] Duration Elapsed() const { return Duration(now_.load()); }

private:
    std::atomic<Duration::rep> now_{0};
};

}  // namespace linkcore::testing
