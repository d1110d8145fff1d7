// Watching ports on Windows: not provided yet (device-change notifications would go here), so
// asking for it says that USB ports cannot be watched.
#include "DeviceMonitor.h"

namespace kelt {

CombinedDeviceMonitor::CombinedDeviceMonitor(std::vector<std::unique_ptr<DeviceMonitor>> members)
    : members_(std::move(members)) {
    Gather();
}

CombinedDeviceMonitor::~CombinedDeviceMonitor() = default;

std::unique_ptr<DeviceMonitor> MakePortMonitor(std::string* why) {
    if (why != nullptr) {
        *why = "USB ports cannot be watched on this system";
    }
    return nullptr;
}

}  // namespace kelt
