// Reception: the main window, from which the user connects and opens every other window.
#pragma once

#include <optional>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include <cstdint>
#include <string>

#include "HCF_Form.h"
#include "ToolWindow.h"

namespace kelt {

class COM_World;
class COM_Helper;

// The two-panel status bar at the bottom of the main window; it reads "Status" until the first
// panel text is set. Alerts firing on the node show in a third, red panel while there are any.
class StatusPanels final : public QWidget {
    Q_OBJECT
public:
    explicit StatusPanels(QWidget* parent);
    void SetPanel(int panel, const QString& text);
    [[nodiscard]] QString Panel(int panel) const;
    // The alerts' text; empty hides their panel.
    void SetAlerts(const QString& text);
    [[nodiscard]] QString Alerts() const { return alerts_text_; }
    // The text the bar shows in its simple mode ("Status"), or empty once the panels show.
    [[nodiscard]] QString SimpleText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shows each panel's text, cut with an ellipsis where it is wider than its panel; the whole
    // text stays readable as the panel's tooltip.
    void Refit();

    QLabel* simple_;
    QLabel* panels_[2];
    QString texts_[2];
    QLabel* alerts_;
    QString alerts_text_;
};

class Reception final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    explicit Reception(QWidget* parent = nullptr);

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("Reception"); }
    void SetControl(HCF_Form* host) override;
    bool Broadcast(std::int32_t message) override;
    bool QueryUnload() override;

    // Refreshes the buttons from the connection state.
    void UpdateView();

    [[nodiscard]] StatusPanels* Status() const { return status_; }
    [[nodiscard]] QMenu* OptionsMenu() const { return menu_; }
    [[nodiscard]] QAction* Option(const QString& setting_name) const;
    [[nodiscard]] QAction* MenuSettings() const { return settings_; }
    [[nodiscard]] QAction* MenuConnect() const { return connect_; }
    [[nodiscard]] QAction* MenuDisconnect() const { return disconnect_; }
    [[nodiscard]] bool Loaded() const { return loaded_; }

    // True while a window that works on the node (information, upload, management and the
    // windows it opens) is open from here: an unplugged node is then that window's to report,
    // and this window goes "Disconnected" once it has closed.
    [[nodiscard]] bool NodeBusy() const { return busy_ > 0; }

    // Where the options menu pops up (the mouse pointer); tests replace the pop-up.
    static void SetMenuPresenter(std::function<void(QMenu*, const QPoint&)> presenter);
    // What toggling "Auto Retry" does with the world's retry count (tests make it fail; an
    // empty function restores the world's own).
    static void SetRetryCountSink(std::function<void(COM_World&, std::int32_t)> sink);

signals:
    // The connected node was unplugged while a window works on it (NodeBusy): that window
    // ends its work with its own message; this window goes "Disconnected" when it has closed.
    void nodeUnplugged(const QString& name);

protected:
    void OnButton(int index) override;

private:
    void FormLoad();
    void Initialise();
    void ConnectAction();
    void DisconnectAction();
    void ButtonClick(int index);
    void ToggleOption(QAction* action);
    void ToggleAutoRetry(bool checked);
    void MenuSettingsClick();
    void OpenConnectionSettings();
    void Recover();
    // After a window ended because its node was unplugged: the port is freed without a box and
    // the window shows the node disconnected.
    void FollowLostNode();
    void FollowPorts();
    void PortGone(const QString& name, const QString& serial);
    void PortBack(const QString& name, const QString& serial);
    // The node's port is gone: free it quietly and show "Disconnected".
    void Unplugged();
    // Before opening the elected USB port: finds it again by name (its number may have changed
    // while it was away); false, with the status bar saying so, when it is unplugged.
    [[nodiscard]] bool ElectedPortHere();

    HCF_Form* host_ = nullptr;
    COM_World* world_ = nullptr;
    COM_Helper* selector_ = nullptr;
    StatusPanels* status_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* connect_ = nullptr;
    QAction* disconnect_ = nullptr;
    bool loaded_ = false;
    int busy_ = 0;
    std::optional<QString> back_while_pending_;  // serial of the lost device, back meanwhile
    bool unplug_pending_ = false;
    bool unplugging_ = false;
    std::string lost_name_;    // the connected port that was unplugged, until it is back
    std::string lost_serial_;  // its chip's serial number (none for a virtual device)
};

}  // namespace kelt
