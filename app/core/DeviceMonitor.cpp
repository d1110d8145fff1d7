// Device monitors: reporting presence changes, and the list of virtual devices.
#include "DeviceMonitor.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "virtual_list.h"

namespace kelt {

namespace {

// The devices of `sorted` that a query of name and serial matches, as a range.
std::pair<std::vector<DeviceKey>::const_iterator, std::vector<DeviceKey>::const_iterator> Matching(
    const std::vector<DeviceKey>& sorted, const std::string& name, const std::string& serial) {
    // With a serial the exact key is searched. Without one only names are compared, so the range
    // holds every device of that name whatever its serial. Both rely on `sorted` being ordered by
    // name then serial.
    if (!serial.empty()) {
        return std::equal_range(sorted.begin(), sorted.end(), DeviceKey{name, serial});
    }
    const auto by_name = [](const DeviceKey& a, const DeviceKey& b) { return a.name < b.name; };
    return std::equal_range(sorted.begin(), sorted.end(), DeviceKey{name, {}}, by_name);
}

bool Matches(const std::vector<DeviceKey>& sorted, const std::string& name,
             const std::string& serial) {
    const auto [from, to] = Matching(sorted, name, serial);
    return from != to;
}

}  // namespace

// Same order as present_, with a name kept twice when two devices share it.
std::vector<std::string> DeviceMonitor::Present() const {
    std::vector<std::string> names;
    names.reserve(present_.size());
    for (const DeviceKey& device : present_) {
        names.push_back(device.name);
    }
    return names;
}

bool DeviceMonitor::IsPresent(const std::string& name, const std::string& serial) const {
    return Matches(present_, name, serial);
}

bool DeviceMonitor::Knows(const std::string& name, const std::string& serial) const {
    return Matches(known_, name, serial);
}

// Each new key is inserted at its lower_bound, so known_ stays sorted and holds no duplicates. A
// key already known is skipped.
void DeviceMonitor::Learn(const std::vector<DeviceKey>& devices) {
    for (const DeviceKey& device : devices) {
        const auto at = std::lower_bound(known_.begin(), known_.end(), device);
        if (at == known_.end() || *at != device) {
            known_.insert(at, device);
        }
    }
}

void DeviceMonitor::Update(std::vector<DeviceKey> now) {
    // Sorted and deduplicated first, because both loops below binary-search and present_ must stay
    // sorted.
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    std::vector<DeviceEvent> events;
    // Gone devices are collected before new ones. Present {A/1} and now {A/2} report A/1 gone,
    // then A/2 appeared.
    for (const DeviceKey& device : present_) {
        if (!std::binary_search(now.begin(), now.end(), device)) {
            events.push_back({DeviceChange::Gone, device.name, device.serial});
        }
    }
    for (const DeviceKey& device : now) {
        if (!std::binary_search(present_.begin(), present_.end(), device)) {
            events.push_back({DeviceChange::Appeared, device.name, device.serial});
        }
    }
    // Both lists are updated before any listener call, so a listener that asks IsPresent or Knows
    // sees the new state.
    Learn(now);
    present_ = std::move(now);
    if (listener_) {
        for (const DeviceEvent& event : events) {
            listener_(event);
        }
    }
}

bool IsWatchedChip(std::string_view vendor, std::string_view product) {
    // Accepts one to four hexadecimal digits of either case; anything else gives -1, which matches
    // neither the vendor id nor any product id. "0403" and "6001" match, "0x0403" does not.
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
    // The driver layer does the parsing; its entries are moved into this layer's struct.
    for (d2xx::Virtual_Entry& entry : d2xx::Parse_Virtual_List(text)) {
        entries.push_back(
            {std::move(entry.description), std::move(entry.path), std::move(entry.serial)});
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

// Each member's known devices are learnt so Knows covers them, and their present devices are
// concatenated. Update then sorts and deduplicates, so a device reported by two members counts
// once.
void CombinedDeviceMonitor::Gather() {
    std::vector<DeviceKey> devices;
    for (const auto& member : members_) {
        Learn(member->Known());
        devices.insert(devices.end(), member->Devices().begin(), member->Devices().end());
    }
    Update(std::move(devices));
}

}  // namespace kelt
