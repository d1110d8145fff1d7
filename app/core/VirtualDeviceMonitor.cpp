// The virtual device monitor: socket files watched with inotify (Linux).
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "DeviceMonitor.h"

namespace kelt {

VirtualDeviceMonitor::VirtualDeviceMonitor(std::vector<VirtualDeviceEntry> entries)
    : entries_(std::move(entries)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
        std::set<std::string> folders;
        for (const VirtualDeviceEntry& entry : entries_) {
            std::string folder = std::filesystem::path(entry.path).parent_path().string();
            folders.insert(folder.empty() ? "." : folder);
        }
        // A socket file shows by its creation (bind) or by a rename into place.
        constexpr std::uint32_t mask =
            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const std::string& folder : folders) {
            (void)::inotify_add_watch(fd_, folder.c_str(), mask);
        }
    }
    // Every configured device is known: one whose socket file is missing is unplugged.
    std::vector<std::string> names;
    for (const VirtualDeviceEntry& entry : entries_) {
        names.push_back(entry.name);
    }
    Learn(names);
    Update(PluggedNow());
}

VirtualDeviceMonitor::~VirtualDeviceMonitor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::vector<std::string> VirtualDeviceMonitor::PluggedNow() const {
    std::vector<std::string> names;
    for (const VirtualDeviceEntry& entry : entries_) {
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            names.push_back(entry.name);
        }
    }
    return names;
}

void VirtualDeviceMonitor::Dispatch() {
    if (fd_ >= 0) {
        // The events only wake us; presence is read from the files themselves, so an event
        // queue that overflowed loses nothing.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    Update(PluggedNow());
}

std::unique_ptr<DeviceMonitor> MakeVirtualDeviceMonitor() {
    const char* text = std::getenv("KELT_VIRTUAL_FTDI");
    return std::make_unique<VirtualDeviceMonitor>(
        ParseVirtualDevices(text == nullptr ? std::string() : std::string(text)));
}

}  // namespace kelt
