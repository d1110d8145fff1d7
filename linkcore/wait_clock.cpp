// Wait_Clock: the steady system clock used by default.
#include "wait_clock.h"

#include <thread>

namespace linkcore {
namespace {

class Steady_Clock final : public Wait_Clock {
public:
    [[nodiscard]] Time Now() const override { return std::chrono::steady_clock::now(); }
    void Sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
    void Yield() override { std::this_thread::yield(); }
};

}  // namespace

Wait_Clock& System_Clock() noexcept {
    static Steady_Clock clock;
    return clock;
}

}  // namespace linkcore
