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
    explicit FakeDeviceMonitor(const std::vector<std::string>& plugged = {}) {
        for (const std::string& name : plugged) {
            plugged_.push_back({name, {}});
        }
        Update(plugged_);
    }

    // A chip also has a serial number; a virtual device may have none.
    void Plug(const std::string& name, const std::string& serial = {}) {
        plugged_.push_back({name, serial});
    }
    // The device with this serial; with none, every device of the name.
    void Unplug(const std::string& name, const std::string& serial = {}) {
        plugged_.erase(std::remove_if(plugged_.begin(), plugged_.end(),
                                      [&](const DeviceKey& device) {
                                          return device.name == name &&
                                                 (serial.empty() || device.serial == serial);
                                      }),
                       plugged_.end());
    }

    [[nodiscard]] int NotifyFd() const override { return -1; }
    void Dispatch() override { Update(plugged_); }

private:
    std::vector<DeviceKey> plugged_;
};

}  // namespace kelt::testing
