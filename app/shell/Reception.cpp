// Reception: the main window's buttons, options menu, status panels and quitting.
#include "Reception.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "DeviceWatch.h"
#include "EventGuard.h"
#include "Globals.h"
#include "Look.h"
#include "Pictures.h"
#include "QtText.h"
#include "WindowSettings.h"
#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/build_settings.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"

namespace kelt {
namespace {

// Codes sent through host_->Broadcast; Broadcast below reads bits 16 to 23 as the command, so
// 0x10000 gives 1 (ConnectAction) and 0x20000 gives 2 (DisconnectAction).
constexpr std::int32_t kMsgConnect = 0x10000;
constexpr std::int32_t kMsgDisconnect = 0x20000;
// Its command byte is 7, which this window's own Broadcast passes over; QueryUnload broadcasts it
// only after this window has released the port.
constexpr std::int32_t kMsgQuit = 0x70000;
// The model plate that UpdateView, ButtonClick and Recover compare the first node's plate against;
// only a node with this plate enables and opens Device Management.
constexpr std::int32_t kLampController = 0x4C540005;

// One checkable entry of the options menu: its caption, the setting key that is also the action's
// object name, and the default handed to ReadFlagSetting.
struct OptionItem {
    const char* caption;
    const char* setting;
    bool fallback;
};
// The menu shows these in this order; Option() finds each action by its setting string, so the
// strings must stay unique and match the literals used in Initialise, PortBack and ToggleOption,
// whose results are used without a null check.
constexpr OptionItem kOptions[] = {
    {"Auto Connect", "Menu_Option_AutoConnect", false},
    {"Auto Discover", "Menu_Option_AutoDiscover", false},
    {"Auto Retry", "Menu_Option_AutoRetry", true},
    {"Auto Load File", "Menu_Option_AutoLoad", true},
    // The management window reads it when it opens: its readings go into kelt's log on disk.
    {"Keep Readings History", "Menu_Option_KeepHistory", true},
};

// index is the number AddButton registers and OnButton later receives; at is the geometry in
// window pixels; picture is drawn only where has_picture is set.
struct ButtonSpec {
    int index;
    QRect at;
    const char* caption;
    const char* tooltip;
    pictures::Kind picture;
    bool has_picture;
};
// 5, 6, 7 and 0 form the left column of picture buttons, 1 to 4 the captioned right column;
// ButtonClick's switch dispatches on these same numbers, so changing an index changes what the
// button does.
const ButtonSpec kButtons[] = {
    {5, {20, 80, 71, 71}, "", " Connect ", pictures::Kind::Plug, true},
    {6, {20, 170, 71, 71}, "", " Settings ", pictures::Kind::Settings, true},
    {7, {20, 260, 71, 71}, "", " About Kelt ", pictures::Kind::Help, true},
    {0, {20, 350, 71, 71}, "", " Quit application ", pictures::Kind::Exit, true},
    {1,
     {110, 80, 271, 71},
     "Device Information",
     " Details of connected device  ",
     pictures::Kind::Logo,
     false},
    {2,
     {110, 170, 271, 71},
     "Check For Updates",
     " Check the database for recent updates  ",
     pictures::Kind::Logo,
     false},
    {3,
     {110, 260, 271, 71},
     "Upload Firmware",
     " Upload new firmware to your device ",
     pictures::Kind::Logo,
     false},
    {4,
     {110, 350, 271, 71},
     "Device Management",
     " Utility set for connected device  ",
     pictures::Kind::Logo,
     false},
};

// A function-local static, so it exists before first use and is shared by every Reception; the
// default runs QMenu::exec, which blocks in its own event loop until the menu closes.
std::function<void(QMenu*, const QPoint&)>& MenuPresenter() {
    static std::function<void(QMenu*, const QPoint&)> presenter =
        [](QMenu* menu, const QPoint& at) { menu->exec(at); };
    return presenter;
}

// The model plate as the plain message shows it: upper-case hexadecimal without leading zeros.
std::string PlateText(std::int32_t plate) {
    // Sixteen bytes hold the at most eight hex digits of a 32-bit value plus the terminator, e.g.
    // plate 0x00A1 prints as "A1".
    char text[16];
    // The cast makes %X well defined for a negative plate, which prints as its two's-complement
    // bits: -1 gives "FFFFFFFF".
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(plate));
    return text;
}

// Empty until SetRetryCountSink sets it; while empty, ToggleAutoRetry calls world_->RetryCount
// itself.
std::function<void(COM_World&, std::int32_t)>& RetryCountSink() {
    static std::function<void(COM_World&, std::int32_t)> sink;
    return sink;
}

}  // namespace

// ---- Status bar ------------------------------------------------------------------------------

StatusPanels::StatusPanels(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("StatusBar"));
    // Without autofill the palette's Window colour would not be painted behind the labels.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(236, 233, 216));
    setPalette(palette);
    auto* layout = new QHBoxLayout(this);  // owned by this widget
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    // Shown alone until the first SetPanel; the two panels are created hidden below.
    simple_ = new QLabel(QStringLiteral("Status"), this);
    layout->addWidget(simple_);
    for (int i = 0; i < 2; ++i) {
        panels_[i] = new QLabel(this);  // owned by this widget
        panels_[i]->setObjectName(QStringLiteral("Panel%1").arg(i + 1));
        panels_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panels_[i]->hide();
        // The second argument is the stretch: 0 for panel one and 1 for panel two, so panel two
        // takes any spare width.
        layout->addWidget(panels_[i], i);
    }
    // Refit subtracts this fixed width from the bar; the Ignored policy lets panel two shrink
    // below its text's width, so Refit elides long text rather than the text widening the bar.
    panels_[0]->setFixedWidth(112);
    panels_[1]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Added last, so it sits at the right; it stays hidden until SetAlerts gets non-empty text.
    alerts_ = new QLabel(this);  // owned by this widget
    alerts_->setObjectName(QStringLiteral("PanelAlerts"));
    alerts_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    alerts_->setAutoFillBackground(true);
    QPalette alert_palette = alerts_->palette();
    alert_palette.setColor(QPalette::Window, QColor(200, 40, 30));
    alert_palette.setColor(QPalette::WindowText, QColor(255, 255, 255));
    alerts_->setPalette(alert_palette);
    alerts_->hide();
    layout->addWidget(alerts_);
    setFont(look::Plain(9));
}

void StatusPanels::SetAlerts(const QString& text) {
    // The full text is kept apart from the label, because Refit may show it cut.
    alerts_text_ = text;
    alerts_->setVisible(!text.isEmpty());
    // The accessible name carries the whole text even when the visible label is elided.
    alerts_->setAccessibleName(text);
    Refit();
}

void StatusPanels::SetPanel(int panel, const QString& text) {
    // Panels are numbered 1 and 2; any other number is ignored without effect.
    if (panel < 1 || panel > 2) {
        return;
    }
    // isVisible is false until the window itself is shown, so !isHidden also catches the label
    // before then; after the first switch both are false and nothing shows simple_ again.
    if (simple_->isVisible() || !simple_->isHidden()) {
        simple_->hide();
        panels_[0]->show();
        panels_[1]->show();
    }
    texts_[panel - 1] = text;
    Refit();
}

void StatusPanels::resizeEvent(QResizeEvent* event) {
    // Each new width needs a fresh elision of every panel's text.
    QWidget::resizeEvent(event);
    Refit();
}

void StatusPanels::Refit() {
    // The first panel has a fixed width; the second takes the rest of the bar, or half of it
    // while the alerts' panel shows.
    const int margins = layout()->contentsMargins().left() + layout()->contentsMargins().right();
    // Example: bar 405 wide, margins 3 + 3, spacing 3, panel one 112 gives rest = 405 - 6 - 3 -
    // 112 = 284 for panel two.
    const int rest = width() - margins - layout()->spacing() - panels_[0]->width();
    int widths[3] = {panels_[0]->width(), rest, 0};
    if (!alerts_text_.isEmpty()) {
        // With alerts, 284 splits into (284 - 3) / 2 = 140 for the alerts and 284 - 3 - 140 = 141
        // for panel two; max keeps the alerts' width from going negative on a very narrow bar.
        widths[2] = std::max(0, (rest - layout()->spacing()) / 2);
        widths[1] = rest - layout()->spacing() - widths[2];
        alerts_->setFixedWidth(widths[2]);
    }
    QLabel* const labels[3] = {panels_[0], panels_[1], alerts_};
    const QString texts[3] = {texts_[0], texts_[1], alerts_text_};
    for (int i = 0; i < 3; ++i) {
        QLabel* label = labels[i];
        // Room for text after the frame on both sides, the margin and 4 spare pixels: a 112-pixel
        // panel with a 1-pixel frame and no margin leaves 106.
        const int room = widths[i] - 2 * label->frameWidth() - 2 * label->margin() - 4;
        const QString shown =
            room > 0 ? label->fontMetrics().elidedText(texts[i], Qt::ElideRight, room) : texts[i];
        label->setText(shown);
        // A tooltip appears only when the text was cut; otherwise any old tooltip is cleared.
        label->setToolTip(shown == texts[i] ? QString() : texts[i]);
    }
}

QString StatusPanels::Panel(int panel) const {
    // An out-of-range panel reads as empty, the same as a panel never set.
    return panel >= 1 && panel <= 2 ? texts_[panel - 1] : QString();
}

QString StatusPanels::SimpleText() const {
    // Empty once SetPanel has switched the bar to its panels.
    return simple_->isHidden() ? QString() : simple_->text();
}

// ---- The window ------------------------------------------------------------------------------

void Reception::SetMenuPresenter(std::function<void(QMenu*, const QPoint&)> presenter) {
    // Static: the presenter is shared by every Reception, present and later.
    MenuPresenter() = std::move(presenter);
}

void Reception::SetRetryCountSink(std::function<void(COM_World&, std::int32_t)> sink) {
    // An empty function restores the direct call in ToggleAutoRetry.
    RetryCountSink() = std::move(sink);
}

Reception::Reception(QWidget* parent) : ToolWindow(parent) {
    setObjectName(QStringLiteral("Reception"));
    setWindowTitle(QStringLiteral("Kelt"));
    // The status bar's position below, 472 - 32, depends on this fixed height.
    setFixedSize(405, 472);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);

    auto* logo = new QLabel(this);  // owned by this window
    logo->setObjectName(QStringLiteral("Image_Logo"));
    logo->setGeometry(33, 18, 50, 50);
    logo->setPixmap(pictures::Draw(pictures::Kind::Logo, 50, devicePixelRatioF()));
    // Clicks pass through the logo to whatever lies beneath it.
    logo->setAttribute(Qt::WA_TransparentForMouseEvents);
    look::NamePicture(logo, QString::fromUtf8(build::kCompanyName.data(),
                                              static_cast<qsizetype>(build::kCompanyName.size())) +
                                QStringLiteral(" logo"));

    auto* brand = new QLabel(QStringLiteral("Vorn Utilities"), this);  // owned by this window
    brand->setObjectName(QStringLiteral("Label_Brand"));
    brand->setGeometry(110, 21, 271, 41);
    brand->setAlignment(Qt::AlignCenter);
    brand->setFont(look::Rounded(19.8));
    brand->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* cover = new QWidget(this);  // owned by this window
    // Its rectangle, x 100 to 391 and y 4 to 71, takes in the brand label's.
    cover->setGeometry(100, 4, 291, 67);
    SetCover(cover);

    // Each button is registered under its spec's index; the picture buttons have empty captions.
    for (const ButtonSpec& spec : kButtons) {
        ToolButton* button = AddButton(spec.index, spec.at, QString::fromLatin1(spec.tooltip));
        button->SetCaption(QString::fromLatin1(spec.caption));
        if (spec.has_picture) {
            button->SetPicture(pictures::Draw(spec.picture, 48, devicePixelRatioF()));
        }
    }

    status_ = new StatusPanels(this);  // owned by this window
    status_->setGeometry(0, 472 - 32, 405, 32);

    menu_ = new QMenu(this);  // owned by this window
    menu_->setObjectName(QStringLiteral("Menu_Options"));
    for (const OptionItem& item : kOptions) {
        QAction* action = menu_->addAction(QString::fromLatin1(item.caption));
        action->setCheckable(true);
        action->setObjectName(QString::fromLatin1(item.setting));
        // triggered fires after Qt has flipped the check state, so ToggleOption reads the new
        // state; errors that escape end in Recover.
        connect(action, &QAction::triggered, this, [this, action] {
            RunWindowEvent([this, action] { ToggleOption(action); }, [this] { Recover(); });
        });
    }
    QMenu* connection = menu_->addMenu(QStringLiteral("Connection"));
    settings_ = connection->addAction(QStringLiteral("&Settings"));
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    addAction(settings_);  // the shortcut works while the menu is closed
    connection->addSeparator();
    connect_ = connection->addAction(QStringLiteral("&Connect"));
    disconnect_ = connection->addAction(QStringLiteral("&Disconnect"));
    // Only one of Connect and Disconnect shows at a time; ConnectAction, DisconnectAction and
    // Recover swap them to match the port.
    disconnect_->setVisible(false);
    connect(settings_, &QAction::triggered, this,
            [this] { RunWindowEvent([this] { MenuSettingsClick(); }, [this] { Recover(); }); });
    connect(connect_, &QAction::triggered, this, [this] {
        // Connecting goes through the host, so every window hears it, this one through Broadcast,
        // which calls ConnectAction.
        RunWindowEvent([this] { host_->Broadcast(kMsgConnect); }, [this] { Recover(); });
    });
    connect(disconnect_, &QAction::triggered, this, [this] {
        RunWindowEvent([this] { host_->Broadcast(kMsgDisconnect); }, [this] { Recover(); });
    });

    // This runs inside the constructor, before SetControl has set host_, so FormLoad must not use
    // host_.
    RunWindowEvent([this] { FormLoad(); });
}

QAction* Reception::Option(const QString& setting_name) const {
    // findChild searches recursively by object name and returns null for an unknown name; the
    // option actions are children of menu_.
    return menu_->findChild<QAction*>(setting_name);
}

void Reception::FormLoad() {
    Handle("Reception.Form_Load", [this] {
        ScaleForm(this);
        // Only buttons with a caption, 1 to 4 as kButtons stands, get the trailing newline.
        for (int i = 0; i <= 7; ++i) {
            if (ToolButton* button = Button(i); button != nullptr && !button->Caption().isEmpty()) {
                button->SetCaption(button->Caption() + QLatin1Char('\n'));
            }
        }
        selector_ = GlobalObject("COM_Helper").As<COM_Helper>("COM_Helper");
        world_ = GlobalObject("COM_World").As<COM_World>("COM_World");
        for (const OptionItem& item : kOptions) {
            // setChecked emits no triggered signal, so loading the stored flags writes nothing
            // back through ToggleOption.
            Option(QString::fromLatin1(item.setting))
                ->setChecked(ReadFlagSetting(item.setting, item.fallback));
        }
        // Runs after selector_ is set, because PortGone and PortBack read it.
        FollowPorts();
        // Set last, after every step above has run.
        loaded_ = true;
    });
}

void Reception::FollowPorts() {
    DeviceWatch* watch = GlobalWatch();
    // Without a watch no unplug or replug is followed here; ElectedPortHere and FollowLostNode
    // still cover the open and the busy paths.
    if (watch == nullptr) {
        return;
    }
    // With this window as context the connections end when it is destroyed; each event runs as a
    // monitor event with Recover after an escaped error.
    connect(watch, &DeviceWatch::deviceGone, this,
            [this](const QString& name, const QString& serial) {
                RunMonitorEvent([this, name, serial] { PortGone(name, serial); },
                                [this] { Recover(); });
            });
    connect(watch, &DeviceWatch::deviceAppeared, this,
            [this](const QString& name, const QString& serial) {
                RunMonitorEvent([this, name, serial] { PortBack(name, serial); },
                                [this] { Recover(); });
            });
}

void Reception::PortGone(const QString& name, const QString& serial) {
    // Another chip of the same name going is not ours (where our chip's serial is known).
    if (selector_ == nullptr || !selector_->InUse() || selector_->Network() ||
        selector_->Name() != name.toStdString() ||
        (!selector_->Serial().empty() && selector_->Serial() != serial.toStdString())) {
        return;
    }
    // Kept so PortBack can recognise the same device; an empty serial makes PortBack match by name
    // alone.
    lost_name_ = name.toStdString();
    lost_serial_ = serial.toStdString();
    // A new loss drops any return kept from an earlier one.
    back_while_pending_.reset();
    // While a node window is open, the loss is only marked and signalled; ButtonClick's Busy guard
    // calls Unplugged once the last such window has ended.
    if (NodeBusy()) {
        unplug_pending_ = true;
        emit nodeUnplugged(name);
        return;
    }
    Unplugged();
}

void Reception::Unplugged() {
    // Cleared first, so a PortBack during the broadcast goes on instead of being kept again.
    unplug_pending_ = false;
    if (host_ == nullptr) {
        return;
    }
    // Every window follows the disconnect; ours frees the port, which reports nothing for a
    // device that has gone.
    unplugging_ = true;
    host_->Broadcast(kMsgDisconnect);
    unplugging_ = false;
    status_->SetPanel(1, QStringLiteral("Disconnected"));
    status_->SetPanel(2, QStringLiteral("  Unplugged: ") + Q(lost_name_));
    // The device may have come back while a window still dealt with its loss: its return was
    // kept for now.
    if (std::optional<QString> serial = std::exchange(back_while_pending_, std::nullopt)) {
        PortBack(Q(lost_name_), *serial);
    }
}

void Reception::PortBack(const QString& name, const QString& serial) {
    // The name must match; the serial is compared only when one was recorded.
    if (lost_name_.empty() || name.toStdString() != lost_name_ ||
        (!lost_serial_.empty() && serial.toStdString() != lost_serial_)) {
        return;  // not the device that went
    }
    if (unplug_pending_) {
        // Kept, not acted on: Unplugged replays it after its disconnect.
        back_while_pending_ = serial;  // taken once the window has dealt with the loss
        return;
    }
    // Reconnects only a closed USB port still elected under the lost name, and only with a host to
    // broadcast through.
    if (selector_ == nullptr || selector_->InUse() || selector_->Network() ||
        selector_->Name() != lost_name_ || host_ == nullptr) {
        return;
    }
    // Either option turns on the automatic reconnect.
    const bool automatic = Option(QStringLiteral("Menu_Option_AutoConnect"))->isChecked() ||
                           Option(QStringLiteral("Menu_Option_AutoRetry"))->isChecked();
    if (!automatic) {
        status_->SetPanel(2, QStringLiteral("  Plugged in again: ") + name);
        return;
    }
    // The settings window's listing may have found no port at all meanwhile, which leaves the
    // selector not elected: elect the port again by its name first.
    if (!selector_->Relocate()) {
        status_->SetPanel(2, QStringLiteral("  Plugged in again: ") + name);
        return;
    }
    // No one asked for this connect: a failure shows no box, the device stays the one to follow,
    // and the next "appeared" (or a click) tries again.
    const std::string name_lost = lost_name_;
    const std::string serial_lost = lost_serial_;
    bool failed = false;
    {
        const QuietScope quiet;
        host_->Broadcast(kMsgConnect);
        // The port opened but something failed: it is closed again, also quietly.
        if (quiet.Failed() && selector_->InUse()) {
            host_->Broadcast(kMsgDisconnect);  // open, but its node did not answer
        }
        // Read while the scope lives, so a failure of the disconnect above also counts.
        failed = quiet.Failed() || !selector_->InUse();
    }
    if (failed) {
        lost_name_ = name_lost;
        lost_serial_ = serial_lost;
        status_->SetPanel(1, QStringLiteral("Disconnected"));
        status_->SetPanel(2, QStringLiteral("  Plugged in again: ") + name +
                                 QStringLiteral("  (connecting failed)"));
        return;
    }
    lost_name_.clear();
    lost_serial_.clear();
    // Appends to panel two's text, which ConnectAction has just set to the node's model name.
    status_->SetPanel(2, status_->Panel(2) + QStringLiteral("(connected again)"));
}

bool Reception::ElectedPortHere() {
    // A network port, or no world, is taken as present with no check.
    if (selector_->Network() || world_ == nullptr) {
        return true;
    }
    const std::string name = selector_->Name();
    if (DeviceWatch* watch = GlobalWatch();
        watch != nullptr && !watch->Plugged(name, selector_->Serial())) {
        status_->SetPanel(1, QStringLiteral("Disconnected"));
        status_->SetPanel(2, QStringLiteral("  Unplugged: ") + Q(name));
        return false;
    }
    // Chips are listed in the order they were plugged in: the elected one may have another
    // number now. Where its name is no longer listed, the opening reports it as usual.
    (void)selector_->Relocate();
    return true;
}

void Reception::SetControl(HCF_Form* host) {
    Handle("Reception.Control (Set)", [this, host] {
        host_ = host;
        if (host->DataIsSet()) {
            // A host carrying data has it refused before the window starts.
            host->RefuseData(HCF_Form::Refusal::CapitalObject);
        }
        Initialise();
    });
}

void Reception::Initialise() {
    Handle("Reception.Initialise", [this] {
        // Only an enabled option sets the count here; with the option off the world's count is
        // left as it is.
        if (Option(QStringLiteral("Menu_Option_AutoRetry"))->isChecked() && world_ != nullptr) {
            world_->RetryCount(3);
        }
        if (Option(QStringLiteral("Menu_Option_AutoConnect"))->isChecked()) {
            // Reaches this window's own Broadcast, which runs ConnectAction.
            host_->Broadcast(kMsgConnect);
        }
        UpdateView();
    });
}

bool Reception::Broadcast(std::int32_t message) {
    // Only bits 16 to 23 count: 0x20000 gives 2; every message returns true whether or not this
    // window acts on it.
    switch ((message >> 16) & 0xFF) {
        case 1:
            ConnectAction();
            break;
        case 2:
            DisconnectAction();
            break;
        default:
            break;
    }
    return true;
}

void Reception::UpdateView() {
    // Button 2 (Check For Updates) is always disabled; buttons 1 and 3 follow the port.
    const bool open = selector_ != nullptr && selector_->InUse();
    Button(1)->setEnabled(open);
    Button(3)->setEnabled(open);
    Button(2)->setEnabled(false);
    bool management = false;
    if (open && world_ != nullptr && world_->NodeCount() >= 1) {
        // Only the first node decides.
        const std::int32_t plate = world_->NodeItem(1)->ModelPlate();
        management = plate == kLampController;
        if (!management) {
            // Once for a user's action, however often the buttons are updated in it.
            ShowNodeWarning(PlateText(plate), Icon::None, {});
        }
    }
    Button(4)->setEnabled(management);
    RestoreHighlight();
}

void Reception::ConnectAction() {
    // Ends the error with the status showing "Disconnected" and no box.
    const auto fault_to_status = [this](const Caught&) {
        status_->SetPanel(1, QStringLiteral("Disconnected"));
        return Reaction::Absorb;
    };
    // The selector has shown any failure of Seize other than 0x1101 and 0x1201 itself: one
    // failure, one message.
    bool seizing = false;
    Handle("Reception.Image_Plug_Click",
           [this, &seizing] {
               if (selector_->Ready()) {
                   // The elected chip is unplugged: the menu and buttons show the closed state and
                   // nothing is seized.
                   if (!selector_->InUse() && !ElectedPortHere()) {
                       connect_->setVisible(true);
                       disconnect_->setVisible(false);
                       UpdateView();
                       return;
                   }
                   // A connect run here ends the following of any lost device.
                   lost_name_.clear();
                   lost_serial_.clear();
                   seizing = true;
                   selector_->Seize();
                   seizing = false;
                   QApplication::restoreOverrideCursor();
               } else {
                   // Without an elected port the settings window opens; the state below is shown
                   // either way.
                   OpenConnectionSettings();
               }
               const bool open = selector_->InUse();
               connect_->setVisible(!open);
               disconnect_->setVisible(open);
               if (open) {
                   status_->SetPanel(1, QStringLiteral("  Connected"));
                   // A network node is told by its address, a USB port by its node's model.
                   status_->SetPanel(2,
                                     Q((selector_->Network() ? selector_->Name()
                                                             : world_->NodeItem(1)->ModelName()) +
                                       "  "));
               } else {
                   status_->SetPanel(1, QStringLiteral("  Off Line"));
                   status_->SetPanel(2, QStringLiteral("    - - - "));
               }
               UpdateView();
           },
           {Case{{0x1101, kErrComms}, fault_to_status}, Case{{}, [&seizing](const Caught& caught) {
                                                                 if (!seizing) {
                                                                     ShowError(caught.title, false);
                                                                 }
                                                                 return Reaction::Absorb;
                                                             }}});
}

void Reception::DisconnectAction() {
    // As for connecting: the selector has shown a failure of Release other than 0x1101.
    bool releasing = false;
    Handle("Reception - Action Port Release",
           [this, &releasing] {
               // The window shows off line before Release, so it does so even when Release throws.
               connect_->setVisible(true);
               disconnect_->setVisible(false);
               status_->SetPanel(1, QStringLiteral("  Off Line"));
               status_->SetPanel(2, QString());
               releasing = true;
               selector_->Release();
               releasing = false;
               UpdateView();
           },
           {Case{{0x1101},
                 [this](const Caught&) {
                     status_->SetPanel(1, QStringLiteral("Disconnected"));
                     if (!unplugging_) {
                         ShowError("Local Device Connection", false);
                     }
                     return Reaction::Absorb;
                 }},
            Case{{kErrComms},
                 [this](const Caught&) {
                     status_->SetPanel(1, QStringLiteral("Disconnected"));
                     return Reaction::Absorb;
                 }},
            Case{{}, [this, &releasing](const Caught& caught) {
                     if (!releasing && !unplugging_) {
                         ShowError(caught.title, false);
                     }
                     return Reaction::Absorb;
                 }}});
}

void Reception::OpenConnectionSettings() {
    host_->OpenForm(QStringLiteral("Config_Port"), false, DataObject::Of(selector_));
}

void Reception::OnButton(int index) {
    // FollowLostNode runs after the click's whole event, so a window that ended because its node
    // went is followed at once.
    RunWindowEvent([this, index] { ButtonClick(index); }, [this] { Recover(); });
    FollowLostNode();
}

void Reception::FollowLostNode() {
    // Proceeds only when TakeNodeLost returns true and the port is still open.
    if (!TakeNodeLost() || selector_ == nullptr || !selector_->InUse()) {
        return;  // nothing lost, or the device monitor has followed it already
    }
    // Where the device monitor recorded nothing, the open USB port becomes the device to follow.
    if (lost_name_.empty() && !selector_->Network()) {
        lost_name_ = selector_->Name();
        lost_serial_ = selector_->Serial();
    }
    Unplugged();
}

void Reception::ButtonClick(int index) {
    // A node unplugged while a window or an action worked on it (its boxes run event loops of
    // their own) is followed once that has ended, however it ended.
    struct Busy {
        Reception* window;
        bool counted;
        ~Busy() {
            // Quit (index 0) is not counted; when the last counted click ends with an unplug
            // pending, Unplugged runs as its own window event, whether Handle returned or unwound.
            if (counted && --window->busy_ == 0 && window->unplug_pending_) {
                RunWindowEvent([w = window] { w->Unplugged(); });
            }
        }
    } busy{this, index != 0};
    if (busy.counted) {
        ++busy_;
    }
    Handle("Reception.Button_Click", [this, index] {
        // Built only in the cases that open a window on the node.
        const auto node = [this] { return DataObject::Of(world_->NodeItem(1).get()); };
        switch (index) {
            case 0:
                // The return skips moving the cursor and UpdateView after close.
                close();
                return;
            case 1:
                host_->OpenForm(QStringLiteral("Node_Info"), true, node());
                break;
            case 2:
                break;
            case 3:
                if (HCF_Form::IsRegistered(QStringLiteral("Node_Prog"))) {
                    host_->OpenForm(QStringLiteral("Node_Prog"), true, node());
                } else {
                    ShowMessage("Upload Firmware is not available in this build",
                                Icon::Information);
                }
                break;
            case 4:
                // Checked again at click time, as the node may have changed since UpdateView.
                if (world_->NodeItem(1)->ModelPlate() == kLampController) {
                    if (HCF_Form::IsRegistered(QStringLiteral("TOR4_Manage"))) {
                        host_->OpenForm(QStringLiteral("TOR4_Manage"), true, node());
                    } else {
                        ShowMessage("Device Management is not available in this build",
                                    Icon::Information);
                    }
                } else {
                    ShowMessage("Device Utiliy", Icon::Exclamation, Buttons::OK,
                                "Handler not found");
                }
                break;
            case 5:
                // Without an elected port the connect action opens the settings window, and
                // answers that window giving up (0x1201, already shown by it) as a failed
                // connect: one failure, one message.
                if (selector_->InUse()) {
                    DisconnectAction();
                } else {
                    ConnectAction();
                }
                break;
            case 6:
                // Blocks until the menu closes; a chosen option runs through its own triggered
                // connection.
                MenuPresenter()(menu_, QCursor::pos());
                break;
            case 7:
                host_->OpenForm(QStringLiteral("Help_About"), true);
                break;
            default:
                // Any index outside 0 to 7 reaches this box.
                ShowMessage("Button Option " + std::to_string(index) + " Stub");
                break;
        }
        // The cursor goes back to the clicked button only while the window shows.
        if (ToolButton* button = Button(index); button != nullptr && isVisible()) {
            CursorToControl(button);
        }
        UpdateView();
    });
}

void Reception::ToggleOption(QAction* action) {
    const std::string setting = action->objectName().toStdString();
    // The setting is stored under the action's object name before any effect runs.
    WriteFlagSetting(setting, action->isChecked());
    if (setting == "Menu_Option_AutoRetry") {
        ToggleAutoRetry(action->isChecked());
    }
}

void Reception::ToggleAutoRetry(bool checked) {
    Handle("Reception - Auto Retry",
           [this, checked] {
               // On gives 3 retries, off gives 0.
               const std::int32_t count = checked ? 3 : 0;
               if (RetryCountSink()) {
                   RetryCountSink()(*world_, count);
               } else {
                   world_->RetryCount(count);
               }
           },
           {Case{{0x1102, kErrComms},
                 [this](const Caught&) {
                     ShowError(" Device Manger", false);
                     host_->Broadcast(kMsgDisconnect);
                     return Reaction::Absorb;
                 }},
            ShowAndEnd({kErrLocal}), Ignore({kErrSubDev, kErrDevice}),
            Case{{}, [this](const Caught& caught) {
                     ShowError(caught.title, false);
                     close();
                     return Reaction::Absorb;
                 }}});
}

void Reception::MenuSettingsClick() {
    Handle("Reception.Menu_Settings_Click", [this] { OpenConnectionSettings(); });
}

bool Reception::QueryUnload() {
    const Answer answer =
        ShowMessage("Are you sure", Icon::Question, Buttons::YesNo, "   Quiting Kelt", 1);
    // Anything but Yes keeps the program running.
    if (answer != Answer::Yes) {
        return false;
    }
    // The port is released before the quit message goes out; true accepts the close.
    RunWindowEvent([this] {
        DisconnectAction();
        host_->Broadcast(kMsgQuit);
    });
    return true;
}

void Reception::Recover() {
    // After an error that reached the top of an event: show the port's true state.
    const bool open = selector_ != nullptr && selector_->InUse();
    connect_->setVisible(!open);
    disconnect_->setVisible(open);
    Button(1)->setEnabled(open);
    Button(3)->setEnabled(open);
    // Off unless the port is open and the first node carries the lamp controller's plate.
    Button(4)->setEnabled(false);
    if (open && world_ != nullptr && world_->NodeCount() >= 1) {
        Button(4)->setEnabled(world_->NodeItem(1)->ModelPlate() == kLampController);
    }
}

}  // namespace kelt
