// Watching ports on Linux: the members of a combined monitor woken through one epoll
// descriptor, and the platform's monitor (udev for chips, socket files for virtual devices).
#include <sys/epoll.h>
#include <unistd.h>

#include "DeviceMonitor.h"

namespace kelt {

CombinedDeviceMonitor::CombinedDeviceMonitor(std::vector<std::unique_ptr<DeviceMonitor>> members)
    : members_(std::move(members)) {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd_ >= 0) {
        for (const auto& member : members_) {
            if (member->NotifyFd() >= 0) {
                epoll_event event{};
                event.events = EPOLLIN;
                (void)::epoll_ctl(fd_, EPOLL_CTL_ADD, member->NotifyFd(), &event);
            }
        }
    }
    Gather();
}

CombinedDeviceMonitor::~CombinedDeviceMonitor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::unique_ptr<DeviceMonitor> MakePortMonitor(std::string* why) {
    if (why != nullptr) {
        why->clear();
    }
    std::vector<std::unique_ptr<DeviceMonitor>> members;
    auto chips = std::make_unique<UdevDeviceMonitor>();
    if (chips->Watching()) {
        members.push_back(std::move(chips));
    }
    members.push_back(MakeVirtualDeviceMonitor());
    return std::make_unique<CombinedDeviceMonitor>(std::move(members));
}

}  // namespace kelt
