// Device monitors: reporting presence changes, and the list of virtual devices.
#include "DeviceMonitor.h"

#include <algorithm>
#include <iterator>

namespace kelt {

namespace {

std::string Lookup(const std::vector<std::pair<std::string, std::string>>& pairs,
                   const std::string& name) {
    const auto it = std::find_if(pairs.begin(), pairs.end(),
                                 [&](const auto& pair) { return pair.first == name; });
    return it == pairs.end() ? std::string() : it->second;
}

}  // namespace

bool DeviceMonitor::IsPresent(const std::string& name) const {
    return std::binary_search(present_.begin(), present_.end(), name);
}

bool DeviceMonitor::Knows(const std::string& name) const {
    return std::binary_search(known_.begin(), known_.end(), name);
}

std::string DeviceMonitor::SerialOf(const std::string& name) const {
    return Lookup(serials_, name);
}

void DeviceMonitor::Learn(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const auto at = std::lower_bound(known_.begin(), known_.end(), name);
        if (at == known_.end() || *at != name) {
            known_.insert(at, name);
        }
    }
}

void DeviceMonitor::Update(std::vector<std::string> now,
                           const std::vector<std::pair<std::string, std::string>>& serials) {
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    std::vector<DeviceEvent> events;
    for (const std::string& name : present_) {
        if (!std::binary_search(now.begin(), now.end(), name)) {
            events.push_back({DeviceChange::Gone, name, SerialOf(name)});
        }
    }
    for (const std::string& name : now) {
        const std::string serial = Lookup(serials, name);
        // A chip swapped for another of the same name within one round: gone, then appeared.
        const bool was = std::binary_search(present_.begin(), present_.end(), name);
        if (was && SerialOf(name) != serial) {
            events.push_back({DeviceChange::Gone, name, SerialOf(name)});
        }
        if (!was || SerialOf(name) != serial) {
            events.push_back({DeviceChange::Appeared, name, serial});
        }
    }
    Learn(now);
    for (const std::string& name : now) {
        const std::string serial = Lookup(serials, name);
        const auto it = std::find_if(serials_.begin(), serials_.end(),
                                     [&](const auto& pair) { return pair.first == name; });
        if (it == serials_.end()) {
            serials_.emplace_back(name, serial);
        } else {
            it->second = serial;
        }
    }
    present_ = std::move(now);
    if (listener_) {
        for (const DeviceEvent& event : events) {
            listener_(event);
        }
    }
}

bool IsWatchedChip(std::string_view vendor, std::string_view product) {
    const auto hex = [](std::string_view text) -> long {
        if (text.empty() || text.size() > 4) {
            return -1;
        }
        long value = 0;
        for (const char c : text) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    };
    if (hex(vendor) != kFtdiVendorId) {
        return false;
    }
    const long id = hex(product);
    return std::any_of(std::begin(kFtdiProductIds), std::end(kFtdiProductIds),
                       [id](std::uint16_t known) { return known == id; });
}

std::vector<VirtualDeviceEntry> ParseVirtualDevices(const std::string& text) {
    std::vector<VirtualDeviceEntry> entries;
    std::size_t start = 0;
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

void CombinedDeviceMonitor::Dispatch() {
    // Each member reads its own descriptor dry; a descriptor that woke for them then turns quiet.
    for (const auto& member : members_) {
        member->Dispatch();
    }
    Gather();
}

void CombinedDeviceMonitor::Gather() {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> serials;
    for (const auto& member : members_) {
        Learn(member->Known());
        for (const std::string& name : member->Present()) {
            names.push_back(name);
            if (std::string serial = member->SerialOf(name); !serial.empty()) {
                serials.emplace_back(name, std::move(serial));
            }
        }
    }
    Update(std::move(names), serials);
}

}  // namespace kelt
