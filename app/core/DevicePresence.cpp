// DevicePresence: the open port's device, its presence and the lost-node note.
#include "core/DevicePresence.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/DeviceMonitor.h"

namespace kelt {
namespace {

struct PresenceState {
    std::string connected;
    PresenceQuery query;
    bool lost = false;
};

PresenceState& State() {
    static PresenceState state;
    return state;
}

std::optional<bool> VirtualDevicePlugged(const std::string& name) {
    const char* text = std::getenv("KELT_VIRTUAL_FTDI");
    if (text == nullptr) {
        return std::nullopt;
    }
    for (const VirtualDeviceEntry& entry : ParseVirtualDevices(text)) {
        if (entry.name == name) {
            std::error_code error;
            return std::filesystem::exists(entry.path, error);
        }
    }
    return std::nullopt;
}

}  // namespace

void SetConnectedDevice(std::string name) {
    State().connected = std::move(name);
}

const std::string& ConnectedDevice() {
    return State().connected;
}

void SetPresenceQuery(PresenceQuery query) {
    State().query = std::move(query);
}

std::optional<bool> DevicePlugged(const std::string& name) {
    if (State().query) {
        if (std::optional<bool> answer = State().query(name)) {
            return answer;
        }
    }
    return VirtualDevicePlugged(name);
}

bool ConnectedDeviceGone() {
    const std::string& name = State().connected;
    return !name.empty() && DevicePlugged(name) == false;
}

void NoteNodeLost() {
    State().lost = true;
}

bool TakeNodeLost() {
    return std::exchange(State().lost, false);
}

}  // namespace kelt
