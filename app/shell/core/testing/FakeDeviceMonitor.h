// A device monitor for tests: devices are plugged in and out by the test, changes are reported
// at the next Dispatch, as a real monitor reports them when its descriptor wakes the loop.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "shell/core/DeviceMonitor.h"

namespace kelt::testing {

class FakeDeviceMonitor final : public DeviceMonitor {
public:
    explicit FakeDeviceMonitor(std::vector<std::string> plugged = {})
        : plugged_(std::move(plugged)) {
        Update(plugged_);
    }

    void Plug(const std::string& name) { plugged_.push_back(name); }
    void Unplug(const std::string& name) {
        plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), name), plugged_.end());
    }

    [[nodiscard]] int NotifyFd() const override { return -1; }
    void Dispatch() override { Update(plugged_); }

private:
    std::vector<std::string> plugged_;
};

}  // namespace kelt::testing
