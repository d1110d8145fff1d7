// The virtual device monitor: socket files watched with inotify (Linux).
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "DeviceMonitor.h"

namespace kelt {

VirtualDeviceMonitor::VirtualDeviceMonitor(std::vector<VirtualDeviceEntry> entries)
    : entries_(std::move(entries)) {
    std::set<std::string> folders;
    for (const VirtualDeviceEntry& entry : entries_) {
        std::string folder = std::filesystem::path(entry.path).parent_path().string();
        folders.insert(folder.empty() ? "." : folder);
    }
    folders_.assign(folders.begin(), folders.end());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    WatchFolders();
    // Every configured device is known: one whose socket file is missing is unplugged.
    std::vector<DeviceKey> devices;
    for (const VirtualDeviceEntry& entry : entries_) {
        devices.push_back({entry.name, entry.serial});
    }
    Learn(devices);
    Update(PluggedNow());
}

VirtualDeviceMonitor::~VirtualDeviceMonitor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void VirtualDeviceMonitor::WatchFolders() {
    if (fd_ < 0) {
        return;
    }
    // A socket file shows by its creation (bind) or by a rename into place; a missing folder by
    // its making (or a rename into place) in its parent. Adding a watch that exists gives the
    // same descriptor; a folder removed and made again is a new folder with a new one.
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    std::vector<int> now(folders_.size(), -1);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        // The folder, else its nearest parent that exists ("." ends a relative path).
        std::filesystem::path at(folders_[i]);
        while ((now[i] = ::inotify_add_watch(fd_, at.c_str(), mask)) < 0 &&
               (errno == ENOENT || errno == ENOTDIR) && at.has_relative_path() && at != ".") {
            at = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
        }
    }
    // A parent watched while a folder was missing is dropped once the folder is back, so that
    // nothing wakes for the parent's other files.
    for (const int old : watches_) {
        if (old >= 0 && std::find(now.begin(), now.end(), old) == now.end()) {
            (void)::inotify_rm_watch(fd_, old);  // gone already if its folder was removed
        }
    }
    watches_ = std::move(now);
}

std::vector<DeviceKey> VirtualDeviceMonitor::PluggedNow() const {
    std::vector<DeviceKey> devices;
    for (const VirtualDeviceEntry& entry : entries_) {
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            devices.push_back({entry.name, entry.serial});
        }
    }
    return devices;
}

bool VirtualDeviceMonitor::Drain() const {
    // The events only wake us; presence is read from the files themselves, so an event queue
    // that overflowed loses nothing. The end of a watch we removed ourselves is no change.
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return changed;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            changed = changed || (event.mask & IN_IGNORED) == 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

void VirtualDeviceMonitor::Dispatch() {
    if (fd_ >= 0) {
        (void)Drain();
        // Folders may have come or gone: watch them again until nothing more has changed
        // meanwhile, then read what is there; a socket bound later wakes the next dispatch.
        // Under a stream of changes the last watches stand and its events stay queued.
        constexpr int kRounds = 8;
        for (int round = 0; round < kRounds; ++round) {
            WatchFolders();
            if (round + 1 < kRounds && !Drain()) {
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
