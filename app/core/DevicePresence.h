// DevicePresence: whether the device of the open USB port is still plugged in, and the note a
// window leaves for the main window when its node went away.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kelt {

// The device the open USB port belongs to (empty: no port open, or a network node), with its
// chip's serial where it has one.
void SetConnectedDevice(std::string name, std::string serial = {});
[[nodiscard]] const std::string& ConnectedDevice();
[[nodiscard]] const std::string& ConnectedSerial();

// Whether a device, by the name the port list shows and its serial (empty: any device of the
// name), is plugged in: true, false, or nothing when it cannot be told. An installed query
// (the program's device monitor) is asked first; where it cannot tell, a virtual device of
// KELT_VIRTUAL_FTDI is plugged in while its socket file exists.
using PresenceQuery =
    std::function<std::optional<bool>(const std::string& name, const std::string& serial)>;
void SetPresenceQuery(PresenceQuery query);  // an empty query restores the default
// Any callable: of name and serial, or of the name alone (it then answers for every serial).
template <class Query>
requires(!std::is_same_v<std::decay_t<Query>, PresenceQuery>) void SetPresenceQuery(Query query) {
    if constexpr (std::is_invocable_v<Query&, const std::string&, const std::string&>) {
        SetPresenceQuery(PresenceQuery(std::move(query)));
    } else {
        SetPresenceQuery(PresenceQuery(
            [query = std::move(query)](const std::string& name, const std::string& /*serial*/) {
                return query(name);
            }));
    }
}
[[nodiscard]] std::optional<bool> DevicePlugged(const std::string& name,
                                                const std::string& serial = {});

// True when the open port's device is known to be gone (unplugged).
[[nodiscard]] bool ConnectedDeviceGone();

// A command failed because the node was unplugged. The main window takes the note once the
// window that met the failure has ended, and then shows the port as disconnected.
void NoteNodeLost();
[[nodiscard]] bool TakeNodeLost();

}  // namespace kelt
