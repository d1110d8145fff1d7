// DevicePresence: the open port's device, its presence and the lost-node note.
#include "core/DevicePresence.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/DeviceMonitor.h"

namespace kelt {
namespace {

// Shared by every function below: the open port's device name and serial, the installed query, and
// the lost-node note.
struct PresenceState {
    std::string connected;
    std::string serial;
    PresenceQuery query;
    bool lost = false;
};

PresenceState& State() {
    static PresenceState state;
    return state;
}

// Several entries may match a name given without a serial: plugged while any of them is.
std::optional<bool> VirtualDevicePlugged(const std::string& name, const std::string& serial) {
    const char* text = std::getenv("KELT_VIRTUAL_FTDI");
    if (text == nullptr) {
        return std::nullopt;
    }
    // Stays empty while no entry matches, so an unmatched name answers nothing rather than false;
    // the error_code overload makes a failed check count as absent instead of throwing.
    std::optional<bool> plugged;
    for (const VirtualDeviceEntry& entry : ParseVirtualDevices(text)) {
        if (entry.name == name && (serial.empty() || entry.serial == serial)) {
            std::error_code error;
            plugged = plugged.value_or(false) || std::filesystem::exists(entry.path, error);
        }
    }
    return plugged;
}

}  // namespace

void SetConnectedDevice(std::string name, std::string serial) {
    State().connected = std::move(name);
    State().serial = std::move(serial);
}

const std::string& ConnectedDevice() {
    return State().connected;
}

const std::string& ConnectedSerial() {
    return State().serial;
}

void SetPresenceQuery(PresenceQuery query) {
    State().query = std::move(query);
}

std::optional<bool> DevicePlugged(const std::string& name, const std::string& serial) {
    if (State().query) {
        // A query that cannot tell falls through to the virtual devices; a definite false is
        // returned as is.
        if (std::optional<bool> answer = State().query(name, serial)) {
            return answer;
        }
    }
    return VirtualDevicePlugged(name, serial);
}

bool ConnectedDeviceGone() {
    const std::string& name = State().connected;
    // Only a definite false counts: when presence cannot be told, the device is not called gone.
    return !name.empty() && DevicePlugged(name, State().serial) == false;
}

void NoteNodeLost() {
    State().lost = true;
}

bool TakeNodeLost() {
    // Reads and clears the note in one step, so a second take gives false until NoteNodeLost runs
    // again.
    return std::exchange(State().lost, false);
}

}  // namespace kelt
