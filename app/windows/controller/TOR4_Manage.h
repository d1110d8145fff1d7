// TOR4_Manage: the lamp controller's management window: live readings, label, relay, module
// test, reset, and the doors to the display mimic, the clock and the control panel.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/ManageCycle.h"
#include "readings/Alerts.h"
#include "readings/HistoryKeeper.h"
#include "readings/HistorySource.h"
#include "readings/ReadingsRecorder.h"
#include "shell/HCF_Form.h"
#include "shell/ToolWindow.h"

namespace kelt {

class COM_Node;
class MimicLamp;

class TOR4_Manage final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    explicit TOR4_Manage(QWidget* parent = nullptr);
    ~TOR4_Manage() override;

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("TOR4_Manage"); }
    void SetControl(HCF_Form* host) override;

    [[nodiscard]] QTimer* TimerUpdate() const { return timer_; }
    [[nodiscard]] ManageCycle* Cycle() const { return cycle_.get(); }
    [[nodiscard]] ReadingsRecorder* Recorder() const { return recorder_.get(); }
    // What the history window shows: the recorder, and the kept log when keeping is on.
    [[nodiscard]] HistorySource* History() const { return history_.get(); }
    // The alerts firing on the controller now (the built-in rules, as kelt-cli log has them).
    [[nodiscard]] std::vector<ActiveAlert> Alerts() const;
    // The rules of management windows opened from now on; nothing: the built-in rules (tests).
    static void SetAlertRules(std::optional<std::vector<AlertRule>> rules);

protected:
    void OnButton(int index) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* AddCaption(int index, const QString& text, const QRect& at, bool heading = false);
    QLabel* AddData(const QString& name, const QString& initial, const QRect& at,
                    const QString& caption);
    void Initialise();
    void Tick();
    void Draw(const ManageReadings& readings);
    void ButtonClick(int index);
    void EnterLabel();
    // Starts keeping this controller's readings in the program's log, when that is on.
    void StartKeeping(const std::string& label, bool refreshed);
    void Keep(const ReadingsSample& sample);
    void StopKeeping();
    // Starts the alert rules on this controller, once it is known.
    void StartAlerts(const std::string& label);
    // Marks, keeps and shows what changed.
    void TakeAlerts(const AlertEngine::Changes& changes);
    // The main window's status bar shows the alerts firing now.
    void ShowAlerts() const;

    HCF_Form* host_ = nullptr;
    COM_Node* node_ = nullptr;
    std::unique_ptr<ManageCycle> cycle_;
    // Every refresh's readings, kept for the readings history window (per port, for the run).
    std::shared_ptr<ReadingsRecorder> recorder_;
    // The program's log of readings, and this controller's id in it (null: not kept).
    std::shared_ptr<HistoryKeeper> keeper_;
    std::int64_t kept_node_ = 0;
    std::unique_ptr<HistorySource> history_;
    // The alert rules on this controller, and the alerts that fired (the history's marks).
    std::unique_ptr<AlertEngine> alerts_;
    std::string alert_key_;
    std::shared_ptr<std::vector<ActiveAlert>> fired_ = std::make_shared<std::vector<ActiveAlert>>();
    QLabel* caption_ = nullptr;
    QLineEdit* text_label_ = nullptr;
    QLabel* acv_ = nullptr;
    QLabel* acc_ = nullptr;
    QLabel* pct_ = nullptr;
    QLabel* ate_ = nullptr;
    QLabel* atm_ = nullptr;
    QLabel* ata_ = nullptr;
    QLabel* rhm_ = nullptr;
    QLabel* rha_ = nullptr;
    std::array<QLabel*, 4> rpm_{};
    QLabel* fdl_ = nullptr;
    std::array<MimicLamp*, 2> mimic_{};
    QColor lamp_normal_;
    std::array<QRadioButton*, 2> relay_{};
    std::array<QRadioButton*, 4> test_{};
    QPushButton* reset_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace kelt
