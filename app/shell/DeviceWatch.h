// DeviceWatch: the platform's device monitor on the event loop, telling the windows which
// ports come and go.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <string>

#include "core/DeviceMonitor.h"

namespace kelt {

// Reads the monitor when its descriptor wakes the loop (no timer, so an idle program stays
// idle) and passes each change on as a signal.
class DeviceWatch final : public QObject {
    Q_OBJECT
public:
    // `monitor` may be nullptr (ports cannot be watched here): then nothing is ever reported
    // and every port counts as plugged in.
    explicit DeviceWatch(std::unique_ptr<DeviceMonitor> monitor, QObject* parent = nullptr);
    ~DeviceWatch() override;

    [[nodiscard]] DeviceMonitor* Monitor() const { return monitor_.get(); }
    // Whether a port counts as plugged in (present, or never seen): the chip with this serial,
    // or with an empty serial any device of the name.
    [[nodiscard]] bool Plugged(const std::string& name, const std::string& serial = {}) const;
    // Takes in what changed now (tests whose monitor has no descriptor call it).
    void DispatchNow();

signals:
    void deviceAppeared(const QString& name, const QString& serial);
    void deviceGone(const QString& name, const QString& serial);
    // After the changes of one round have been reported one by one.
    void portsChanged();

private:
    std::unique_ptr<DeviceMonitor> monitor_;
    QSocketNotifier* notifier_ = nullptr;  // owned by this object
    bool changed_ = false;
};

// The program's watch (created at start-up, or by a test), or nullptr.
[[nodiscard]] DeviceWatch* GlobalWatch();

}  // namespace kelt
