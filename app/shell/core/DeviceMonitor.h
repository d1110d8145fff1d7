// Watching devices come and go: one small interface over the platform's ways of seeing them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelt {

enum class DeviceChange : std::uint8_t { Appeared, Gone };

struct DeviceEvent {
    DeviceChange change;
    std::string name;  // the device's name as the port list shows it

    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// Reports each device that appears or goes, by name. A monitor does not poll: its owner waits
// for NotifyFd to become readable (a socket notifier on the event loop) and then calls
// Dispatch, which reports the changes to the listener on the caller's thread.
class DeviceMonitor {
public:
    using Listener = std::function<void(const DeviceEvent&)>;

    virtual ~DeviceMonitor() = default;
    DeviceMonitor() = default;
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // A descriptor that turns readable when a change may be waiting; -1 when there is none.
    [[nodiscard]] virtual int NotifyFd() const = 0;
    // Takes in what changed since the last call and reports it.
    virtual void Dispatch() = 0;

    void SetListener(Listener listener) { listener_ = std::move(listener); }
    // The devices present now, sorted by name.
    [[nodiscard]] const std::vector<std::string>& Present() const { return present_; }

protected:
    // Replaces the present devices with `now` and reports the difference: the gone ones
    // first, then the new ones, each in name order. A name seen twice counts once.
    void Update(std::vector<std::string> now);

private:
    Listener listener_;
    std::vector<std::string> present_;
};

// One watched virtual device: its name and the socket file that stands for it.
struct VirtualDeviceEntry {
    std::string name;
    std::string path;
};

// The entries of a KELT_VIRTUAL_FTDI text ("name=socket-path;..."); entries without '=' or
// without a path are skipped.
[[nodiscard]] std::vector<VirtualDeviceEntry> ParseVirtualDevices(const std::string& text);

#ifndef _WIN32
// Virtual devices: a device is plugged in while its socket file exists. Watches the folders
// of the files with inotify, so nothing runs while nothing changes. Devices whose folder does
// not exist are seen as absent and are not watched.
class VirtualDeviceMonitor final : public DeviceMonitor {
public:
    explicit VirtualDeviceMonitor(std::vector<VirtualDeviceEntry> entries);
    ~VirtualDeviceMonitor() override;

    [[nodiscard]] int NotifyFd() const override { return fd_; }
    void Dispatch() override;

private:
    [[nodiscard]] std::vector<std::string> Plugged() const;

    std::vector<VirtualDeviceEntry> entries_;
    int fd_ = -1;
};

// The monitor for the devices KELT_VIRTUAL_FTDI names now.
[[nodiscard]] std::unique_ptr<DeviceMonitor> MakeVirtualDeviceMonitor();
#endif

}  // namespace kelt
