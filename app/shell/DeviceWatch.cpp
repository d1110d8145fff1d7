// DeviceWatch: the monitor's descriptor on a socket notifier, and its changes as signals.
#include "DeviceWatch.h"

#include "Globals.h"

namespace kelt {

// With no monitor the watch stays inert: no listener and no notifier, and Plugged answers true for
// every port.
DeviceWatch::DeviceWatch(std::unique_ptr<DeviceMonitor> monitor, QObject* parent)
    : QObject(parent), monitor_(std::move(monitor)) {
    if (!monitor_) {
        return;
    }
    // Each event sets changed_ and emits its own signal, so DispatchNow can emit one portsChanged
    // after a whole dispatch.
    monitor_->SetListener([this](const DeviceEvent& event) {
        changed_ = true;
        const QString name = QString::fromStdString(event.name);
        const QString serial = QString::fromStdString(event.serial);
        if (event.change == DeviceChange::Appeared) {
            emit deviceAppeared(name, serial);
        } else {
            emit deviceGone(name, serial);
        }
    });
    // A negative descriptor leaves no notifier, so no readiness ever triggers DispatchNow.
    if (monitor_->NotifyFd() >= 0) {
        notifier_ = new QSocketNotifier(monitor_->NotifyFd(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { DispatchNow(); });
    }
}

DeviceWatch::~DeviceWatch() {
    if (monitor_) {
        // Clears the listener so the monitor keeps no callback into this object.
        monitor_->SetListener({});
    }
}

bool DeviceWatch::Plugged(const std::string& name, const std::string& serial) const {
    return !monitor_ || monitor_->Plugged(name, serial);
}

void DeviceWatch::DispatchNow() {
    if (!monitor_) {
        return;
    }
    // Reset before dispatching, so only events from this call count.
    changed_ = false;
    monitor_->Dispatch();
    if (changed_) {
        emit portsChanged();
    }
}

DeviceWatch* GlobalWatch() {
    return Shared().watch.get();
}

}  // namespace kelt
