// A device monitor for tests: devices are plugged in and out by the test, changes are reported
// at the next Dispatch, as a real monitor reports them when its descriptor wakes the loop.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/DeviceMonitor.h"

namespace kelt::testing {

class FakeDeviceMonitor final : public DeviceMonitor {
public:
    explicit FakeDeviceMonitor(std::vector<std::string> plugged = {})
        : plugged_(std::move(plugged)) {
        Update(plugged_);
    }

    // A chip also has a serial number; a virtual device has none.
    void Plug(const std::string& name, const std::string& serial = {}) {
        plugged_.push_back(name);
        if (!serial.empty()) {
            serials_.emplace_back(name, serial);
        }
    }
    void Unplug(const std::string& name) {
        plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), name), plugged_.end());
        serials_.erase(std::remove_if(serials_.begin(), serials_.end(),
                                      [&](const auto& pair) { return pair.first == name; }),
                       serials_.end());
    }

    [[nodiscard]] int NotifyFd() const override { return -1; }
    void Dispatch() override { Update(plugged_, serials_); }

private:
    std::vector<std::string> plugged_;
    std::vector<std::pair<std::string, std::string>> serials_;
};

}  // namespace kelt::testing
