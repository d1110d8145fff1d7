// DevicePresence: whether the device of the open USB port is still plugged in, and the note a
// window leaves for the main window when its node went away.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelt {

// The device the open USB port belongs to (empty: no port open, or a network node).
void SetConnectedDevice(std::string name);
[[nodiscard]] const std::string& ConnectedDevice();

// Whether a device, by the name the port list shows, is plugged in: true, false, or nothing
// when it cannot be told. An installed query (the program's device monitor) is asked first;
// where it cannot tell, a virtual device of KELT_VIRTUAL_FTDI is plugged in while its socket
// file exists.
using PresenceQuery = std::function<std::optional<bool>(const std::string& name)>;
void SetPresenceQuery(PresenceQuery query);  // an empty query restores the default
[[nodiscard]] std::optional<bool> DevicePlugged(const std::string& name);

// True when the open port's device is known to be gone (unplugged).
[[nodiscard]] bool ConnectedDeviceGone();

// A command failed because the node was unplugged. The main window takes the note once the
// window that met the failure has ended, and then shows the port as disconnected.
void NoteNodeLost();
[[nodiscard]] bool TakeNodeLost();

}  // namespace kelt
