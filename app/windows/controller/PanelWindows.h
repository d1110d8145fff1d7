// PanelWindows: the front-panel mimics Manage_TOR_UI (display, lamps and inert keys) and
// TOR4_Control (display, lamps and three faders driving fans, heater and stirrer).
#pragma once

#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <array>
#include <memory>

#include "controller/PanelCycle.h"
#include "shell/HCF_Form.h"
#include "shell/ToolWindow.h"

namespace kelt {

class COM_Node;
class DotMatrixLine;
class MimicLamp;

// Created by the factories in ControllerWindows. The form host then passes itself to SetControl,
// which builds the PanelCycle that the timer drives.
class PanelWindow final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    enum class Kind { Display, Control };
    explicit PanelWindow(Kind kind, QWidget* parent = nullptr);
    ~PanelWindow() override;

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return objectName(); }
    void SetControl(HCF_Form* host) override;

    [[nodiscard]] QTimer* TimerUpdate() const { return timer_; }
    // Null until SetControl has succeeded.
    [[nodiscard]] PanelCycle* Cycle() const { return cycle_.get(); }
    [[nodiscard]] DotMatrixLine* Line(int index) const {
        return lines_[static_cast<std::size_t>(index)];
    }
    // Takes the 1-based number of Shape_LED(i), 1 to 6, unlike Line and Fader, which count from 0.
    [[nodiscard]] MimicLamp* Lamp(int index) const {
        return leds_[static_cast<std::size_t>(index - 1)];
    }
    // Null in the Display kind, whose faders are never built.
    [[nodiscard]] QSlider* Fader(int index) const {
        return faders_[static_cast<std::size_t>(index)];
    }

protected:
    void OnButton(int index) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildPanel(int left, int top);
    void BuildFaders(int left, int top);
    void Tick();
    void Draw(const PanelView& view);
    void ButtonClick(int index);

    Kind kind_;
    HCF_Form* host_ = nullptr;
    COM_Node* node_ = nullptr;
    // Created by SetControl and owned here; Tick, Draw and the fader handlers use it only once it
    // is set.
    std::unique_ptr<PanelCycle> cycle_;
    QLabel* caption_ = nullptr;
    std::array<DotMatrixLine*, 2> lines_{};
    std::array<MimicLamp*, 6> leds_{};
    std::array<QSlider*, 3> faders_{};
    std::array<QLabel*, 3> percents_{};
    QTimer* timer_ = nullptr;
};

}  // namespace kelt
