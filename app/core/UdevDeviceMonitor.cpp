// FTDI chips followed through udev (Linux): the chips present at the start, then udev's
// add and remove events for USB devices, read when the monitor's socket wakes the loop.
#include <libudev.h>

#include <algorithm>

#include "DeviceMonitor.h"

namespace kelt {

namespace {

std::string Attribute(udev_device* device, const char* name) {
    const char* value = ::udev_device_get_sysattr_value(device, name);
    return value == nullptr ? std::string() : std::string(value);
}

UdevDeviceMonitor::UsbDevice Describe(udev_device* device) {
    UdevDeviceMonitor::UsbDevice usb;
    const char* action = ::udev_device_get_action(device);
    usb.action = action == nullptr ? std::string() : std::string(action);
    const char* syspath = ::udev_device_get_syspath(device);
    usb.syspath = syspath == nullptr ? std::string() : std::string(syspath);
    if (usb.action != "remove") {  // a removed device's attributes can no longer be read
        usb.vendor = Attribute(device, "idVendor");
        usb.product = Attribute(device, "idProduct");
        usb.name = Attribute(device, "product");
        usb.serial = Attribute(device, "serial");
    }
    return usb;
}

}  // namespace

struct UdevDeviceMonitor::Udev {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    ~Udev() {
        if (monitor != nullptr) {
            ::udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            ::udev_unref(context);
        }
    }
};

UdevDeviceMonitor::UdevDeviceMonitor() : udev_(std::make_unique<Udev>()) {
    udev_->context = ::udev_new();
    if (udev_->context == nullptr) {
        return;
    }
    // Listening first, so that a chip plugged in while the present ones are listed is not lost.
    udev_->monitor = ::udev_monitor_new_from_netlink(udev_->context, "udev");
    if (udev_->monitor != nullptr && (::udev_monitor_filter_add_match_subsystem_devtype(
                                          udev_->monitor, "usb", "usb_device") < 0 ||
                                      ::udev_monitor_enable_receiving(udev_->monitor) < 0)) {
        ::udev_monitor_unref(udev_->monitor);
        udev_->monitor = nullptr;
    }
    if (udev_->monitor == nullptr) {
        return;
    }
    udev_enumerate* listing = ::udev_enumerate_new(udev_->context);
    if (listing != nullptr) {
        (void)::udev_enumerate_add_match_subsystem(listing, "usb");
        (void)::udev_enumerate_add_match_property(listing, "DEVTYPE", "usb_device");
        (void)::udev_enumerate_add_match_sysattr(listing, "idVendor", "0403");
        if (::udev_enumerate_scan_devices(listing) >= 0) {
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(listing)) {
                udev_device* device = ::udev_device_new_from_syspath(
                    udev_->context, ::udev_list_entry_get_name(entry));
                if (device != nullptr) {
                    UsbDevice usb = Describe(device);
                    usb.action.clear();
                    if (IsWatchedChip(usb.vendor, usb.product)) {
                        chips_.emplace_back(usb.syspath, usb);
                    }
                    ::udev_device_unref(device);
                }
            }
        }
        ::udev_enumerate_unref(listing);
    }
    Report();
}

UdevDeviceMonitor::~UdevDeviceMonitor() = default;

int UdevDeviceMonitor::NotifyFd() const {
    return udev_->monitor == nullptr ? -1 : ::udev_monitor_get_fd(udev_->monitor);
}

void UdevDeviceMonitor::Dispatch() {
    if (udev_->monitor == nullptr) {
        return;
    }
    // The monitor's socket does not block: every waiting event is taken, then it is quiet.
    while (udev_device* device = ::udev_monitor_receive_device(udev_->monitor)) {
        const UsbDevice usb = Describe(device);
        ::udev_device_unref(device);
        Take(usb);
    }
}

void UdevDeviceMonitor::Take(const UsbDevice& device) {
    const auto known = std::find_if(chips_.begin(), chips_.end(),
                                    [&](const auto& chip) { return chip.first == device.syspath; });
    if (device.action == "remove") {
        if (known != chips_.end()) {
            chips_.erase(known);
            Report();
        }
        return;
    }
    // "add", and the "change" or "bind" that may follow it: the device is there.
    if (known == chips_.end() && IsWatchedChip(device.vendor, device.product)) {
        chips_.emplace_back(device.syspath, device);
        Report();
    }
}

void UdevDeviceMonitor::Report() {
    std::vector<DeviceKey> devices;
    for (const auto& chip : chips_) {
        devices.push_back({chip.second.name, chip.second.serial});
    }
    Update(std::move(devices));
}

}  // namespace kelt
