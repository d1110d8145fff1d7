// Watching devices come and go: one small interface over the platform's ways of seeing them.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelt {

enum class DeviceChange : std::uint8_t { Appeared, Gone };

struct DeviceEvent {
    DeviceChange change;
    std::string name;    // the device's name as the port list shows it
    std::string serial;  // a chip's serial number; empty where there is none (virtual devices)

    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// One device as the monitor tells devices apart: a chip by its name and serial number, so that
// identical chips (a rig of one model) stay apart; a device without a serial by its name.
struct DeviceKey {
    std::string name;
    std::string serial;  // empty where there is none

    friend auto operator<=>(const DeviceKey&, const DeviceKey&) = default;
    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

// Reports each device that appears or goes, by name and serial. A monitor does not poll: its owner
// waits for NotifyFd to become readable (a socket notifier on the event loop) and then calls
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
    // The devices present now, sorted by name and serial.
    [[nodiscard]] const std::vector<DeviceKey>& Devices() const { return present_; }
    // Their names in the same order (a name twice for two devices of one name).
    [[nodiscard]] std::vector<std::string> Present() const;
    // Whether a device is present: the one with this serial, or with an empty serial any
    // device of the name (a port whose serial cannot be told).
    [[nodiscard]] bool IsPresent(const std::string& name, const std::string& serial = {}) const;
    // Whether the monitor has ever seen such a device (matched as IsPresent matches). A port it
    // has never seen (a chip without a product string, a device another way of listing finds)
    // is taken as plugged in: see Plugged.
    [[nodiscard]] bool Knows(const std::string& name, const std::string& serial = {}) const;
    // Whether a port counts as plugged in: present, or unknown to the monitor.
    [[nodiscard]] bool Plugged(const std::string& name, const std::string& serial = {}) const {
        return IsPresent(name, serial) || !Knows(name, serial);
    }
    // Every device the monitor knows, sorted.
    [[nodiscard]] const std::vector<DeviceKey>& Known() const { return known_; }

protected:
    // Devices the monitor knows of without having seen them (the configured virtual devices).
    void Learn(const std::vector<DeviceKey>& devices);
    // Replaces the present devices with `now` and reports the difference: the gone ones
    // first, then the new ones, each in order of name and serial. A device listed twice counts
    // once; a chip swapped for another of the same name is one gone and another come.
    void Update(std::vector<DeviceKey> now);

private:
    Listener listener_;
    std::vector<DeviceKey> present_;  // sorted
    std::vector<DeviceKey> known_;    // sorted, every device ever seen or learnt
};

// Several monitors as one: its descriptor wakes when any member's does, and Dispatch asks
// each member. Present, Knows and the events are the union of the members'.
class CombinedDeviceMonitor final : public DeviceMonitor {
public:
    explicit CombinedDeviceMonitor(std::vector<std::unique_ptr<DeviceMonitor>> members);
    ~CombinedDeviceMonitor() override;

    [[nodiscard]] int NotifyFd() const override { return fd_; }
    void Dispatch() override;

private:
    void Gather();

    std::vector<std::unique_ptr<DeviceMonitor>> members_;
    int fd_ = -1;
};

// The platform's monitor of every port Kelt can open: FTDI chips and the virtual devices of
// KELT_VIRTUAL_FTDI. nullptr where ports cannot be watched; `why` then says so in the words
// the user sees ("USB ports cannot be watched on this system").
[[nodiscard]] std::unique_ptr<DeviceMonitor> MakePortMonitor(std::string* why = nullptr);

// One watched virtual device: its name, the socket file that stands for it, and its serial.
struct VirtualDeviceEntry {
    std::string name;
    std::string path;
    std::string serial = {};  // empty: none
};

// The entries of a KELT_VIRTUAL_FTDI text ("name=socket-path;...", "name#serial=socket-path"
// for a device with a serial); entries without '=' or without a path are skipped. As the
// driver layer reads it: before the first '=', the last '#' starts the serial when only
// letters and digits follow it; a trailing '#' gives none ("Node #2#=path" is "Node #2").
[[nodiscard]] std::vector<VirtualDeviceEntry> ParseVirtualDevices(const std::string& text);

// The USB product ids of FTDI chips (vendor 0x0403) that the driver layer opens.
inline constexpr std::uint16_t kFtdiVendorId = 0x0403;
inline constexpr std::uint16_t kFtdiProductIds[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};
// Whether a USB device of these ids (as udev gives them: four hexadecimal digits) is a chip
// the driver layer opens.
[[nodiscard]] bool IsWatchedChip(std::string_view vendor, std::string_view product);

#ifndef _WIN32
// Virtual devices: a device is plugged in while its socket file exists. Watches the folders
// of the files with inotify, so nothing runs while nothing changes. A folder that does not exist
// (yet, or any more) is watched through its nearest existing parent until it is made again.
class VirtualDeviceMonitor final : public DeviceMonitor {
public:
    explicit VirtualDeviceMonitor(std::vector<VirtualDeviceEntry> entries);
    ~VirtualDeviceMonitor() override;

    [[nodiscard]] int NotifyFd() const override { return fd_; }
    void Dispatch() override;

private:
    [[nodiscard]] std::vector<DeviceKey> PluggedNow() const;
    // Watches each device folder, or its nearest existing parent while it is missing.
    void WatchFolders();
    // Reads every pending event; true when one was a change (not the end of a watch).
    [[nodiscard]] bool Drain() const;

    std::vector<VirtualDeviceEntry> entries_;
    std::vector<std::string> folders_;  // the device files' folders, each once
    std::vector<int> watches_;          // the watch of each folder (or of its parent), -1: none
    int fd_ = -1;
};

// The monitor for the devices KELT_VIRTUAL_FTDI names now.
[[nodiscard]] std::unique_ptr<DeviceMonitor> MakeVirtualDeviceMonitor();

// FTDI chips on the USB bus, through udev: the chips present at creation, then udev's
// events for USB devices. A chip is named by its product string, as the port list names it.
class UdevDeviceMonitor final : public DeviceMonitor {
public:
    UdevDeviceMonitor();
    ~UdevDeviceMonitor() override;

    // False when udev could not be reached (no /run/udev, a container): nothing is watched.
    [[nodiscard]] bool Watching() const { return NotifyFd() >= 0; }
    [[nodiscard]] int NotifyFd() const override;
    void Dispatch() override;

    // What udev tells of one USB device (for tests of the event handling without a chip).
    struct UsbDevice {
        std::string action;  // "add", "remove", "bind" ...; empty while enumerating
        std::string syspath;
        std::string vendor, product;  // idVendor, idProduct
        std::string name, serial;     // the product and serial strings
    };
    // Takes in one device's event and reports what changed.
    void Take(const UsbDevice& device);

private:
    struct Udev;
    std::unique_ptr<Udev> udev_;
    std::vector<std::pair<std::string, UsbDevice>> chips_;  // by syspath
    void Report();
};
#endif

}  // namespace kelt
