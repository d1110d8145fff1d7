// Node_Clock: the device clock window: the controller's real-time clock as an analog face and a
// date and time field, set from the PC or typed, and written back to the controller.
#pragma once

#include <QDateTime>
#include <QDateTimeEdit>
#include <QTimer>

#include <chrono>
#include <memory>

#include "ClockGauge.h"
#include "shell/HCF_Form.h"
#include "shell/ToolWindow.h"
#include "tools/ClockCounter.h"

namespace kelt {

class COM_Node;
class TOR_Temp;

class Node_Clock final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    // Timer_Tick (one second of the shown time per tick) runs at the shared clock tick.
    explicit Node_Clock(QWidget* parent = nullptr);
    ~Node_Clock() override;

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("Node_Clock"); }
    void SetControl(HCF_Form* host) override;

    // Timer_Tick's event, for tests that count ticks themselves.
    void Tick();

    [[nodiscard]] ClockGauge* Gauge() const { return gauge_; }
    [[nodiscard]] QDateTimeEdit* PickDate() const { return pick_; }
    [[nodiscard]] QTimer* TickTimer() const { return timer_; }
    [[nodiscard]] const ClockCounter& Counter() const { return counter_; }

    // The shown civil time as a date and time of the field (kept in UTC, so that no time
    // zone rule can shift or refuse a civil value) and back, to the nearest second.
    [[nodiscard]] static QDateTime ToField(std::chrono::local_seconds t);
    [[nodiscard]] static std::chrono::local_seconds FromField(const QDateTime& value);

protected:
    void OnButton(int index) override;

private:
    void FormLoad();
    void Initialise();
    void ButtonClick(int index);
    void PickDateChange(const QDateTime& value);
    void ShowTime(const ClockFace& face, bool with_field);

    HCF_Form* host_ = nullptr;
    std::unique_ptr<TOR_Temp> tor_;
    ClockCounter counter_;
    ClockGauge* gauge_;
    QDateTimeEdit* pick_;
    QTimer* timer_;
};

}  // namespace kelt
