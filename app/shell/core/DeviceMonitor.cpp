// Device monitors: reporting presence changes, and the list of virtual devices.
#include "DeviceMonitor.h"

#include <algorithm>

namespace kelt {

void DeviceMonitor::Update(std::vector<std::string> now) {
    // Sorting and dropping duplicates puts `now` in the same order as present_, which both
    // binary_search loops rely on; ["B","A","B"] becomes ["A","B"].
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    std::vector<DeviceEvent> events;
    // Gone events are gathered before appeared ones, and each loop walks a sorted list, so the
    // listener hears the gone names first, then the new ones, each in name order.
    for (const std::string& name : present_) {
        if (!std::binary_search(now.begin(), now.end(), name)) {
            events.push_back({DeviceChange::Gone, name});
        }
    }
    for (const std::string& name : now) {
        if (!std::binary_search(present_.begin(), present_.end(), name)) {
            events.push_back({DeviceChange::Appeared, name});
        }
    }
    // present_ is replaced before any listener runs, so a listener calling Present() already sees
    // the new set.
    present_ = std::move(now);
    if (listener_) {
        for (const DeviceEvent& event : events) {
            listener_(event);
        }
    }
}

std::vector<VirtualDeviceEntry> ParseVirtualDevices(const std::string& text) {
    std::vector<VirtualDeviceEntry> entries;
    std::size_t start = 0;
    // `<=` lets an empty text, or a trailing ';', yield one last empty item; it has no '=' and is
    // skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos && equals + 1 < item.size()) {
            entries.push_back({item.substr(0, equals), item.substr(equals + 1)});
        }
        start = end + 1;
    }
    return entries;
}

}  // namespace kelt
