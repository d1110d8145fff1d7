// GUI tests of the kelt windows over the real core, the USB library and a simulated node.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "Rig.h"
#include "controls/HCF_Combo.h"
#include "core/ErrTrap.h"
#include "core/build_settings.h"
#include "core/platform.h"
#include "shell/Config_Port.h"
#include "shell/EventGuard.h"
#include "shell/InfoWindows.h"
#include "shell/Look.h"
#include "shell/Placement.h"
#include "shell/SingleInstance.h"
#include "shell/ToolWindow.h"
#include "shell/UpdateCheck.h"

namespace kelt::gui {
namespace {

// Title the simulated node reports with its default options. The connect test expects it in the
// status bar's second panel, and the device information test expects it as the controller row's
// window title.
constexpr const char* kController = "TOR4 Environmental Lamp Controller";

// Looks up a label by object name and returns its text. A missing label gives "<missing NAME>"
// instead of a null dereference, so a failing comparison names the label that was not found.
QString Text(const QWidget* window, const char* label) {
    const auto* found = window->findChild<QLabel*>(QString::fromLatin1(label));
    return found != nullptr ? found->text() : QStringLiteral("<missing %1>").arg(label);
}

// Null when no form called Config_Port is open, and also when the open form of that name is not a
// Config_Port, because of the dynamic_cast.
Config_Port* PortWindow() {
    return dynamic_cast<Config_Port*>(HCF_Form::FindOpen(QStringLiteral("Config_Port")));
}

// Sends a real left click through QTest, so the button's own mouse handling runs. Calling Clicked
// directly, as the screenshot program does, would skip it.
void ClickButton(Reception* main, int index) {
    QTest::mouseClick(main->Button(index), Qt::LeftButton);
}

// Stores the simulator's device name as NodeUsed, so button 5 connects at once instead of opening
// the settings window. Call it after the Rig is built: the Rig installs its own settings file, and
// an earlier write would land in the previous backend.
void Elect() {
    WriteTextSettingOf("NodeUsed", kPortName);
}

}  // namespace

// ---- Main window and connection settings ------------------------------------------------------

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Rows give the setting name, the menu caption and the fallback value. A fresh rig's settings
    // file stores none of these, so the menu shows the fallback.
    void optionsMenuShowsAndStoresEachOption_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("fallback");
        QTest::newRow("auto connect") << "Menu_Option_AutoConnect"
                                      << "Auto Connect" << false;
        QTest::newRow("auto load") << "Menu_Option_AutoLoad"
                                   << "Auto Load File" << true;
        QTest::newRow("keep history") << "Menu_Option_KeepHistory"
                                      << "Keep Readings History" << true;
    }
    // Nothing is stored yet, so the check state equals the fallback. One trigger must then store
    // the opposite, read back with the same fallback. For example, the "auto load" row starts
    // checked (true), and after the trigger ReadFlagSetting gives false.
    void optionsMenuShowsAndStoresEachOption() {
        QFETCH(QString, setting);
        QFETCH(QString, caption);
        QFETCH(bool, fallback);
        Rig rig;
        Reception* main = rig.OpenMain();
        QVERIFY(main != nullptr);
        QAction* option = main->Option(setting);
        QVERIFY(option != nullptr);
        QCOMPARE(option->text(), caption);
        QVERIFY(option->isCheckable());
        QCOMPARE(option->isChecked(), fallback);
        option->trigger();
        QCOMPARE(ReadFlagSetting(setting.toStdString(), fallback), !fallback);
    }
    // Walks the whole connected and offline cycle, first through button 5 and then through the
    // menu commands. It also checks that no message box appears on the way.
    void connectAndDisconnectFromMainWindow() {
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        QVERIFY(main != nullptr);
        // While offline, the information button (1) is disabled.
        QVERIFY(!main->Button(1)->isEnabled());

        // The device is elected, so button 5 connects directly. Buttons 1, 3 and 4 become enabled,
        // and the menu swaps Connect for Disconnect.
        ClickButton(main, 5);
        // The panel texts are compared exactly, including their padding spaces: two before
        // "Connected" and two after the node's title.
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QCOMPARE(main->Status()->Panel(2), QString::fromLatin1(kController) + "  ");
        QVERIFY(GlobalHelper()->InUse());
        QVERIFY(main->Button(1)->isEnabled() && main->Button(3)->isEnabled());
        QVERIFY(main->Button(4)->isEnabled());
        QVERIFY(!main->MenuConnect()->isVisible() && main->MenuDisconnect()->isVisible());

        // A second click on the same button disconnects. Panel 2 empties and the menu swaps back.
        ClickButton(main, 5);
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Off Line"));
        QCOMPARE(main->Status()->Panel(2), QString());
        QVERIFY(!GlobalHelper()->InUse());
        QVERIFY(!main->Button(1)->isEnabled() && !main->Button(4)->isEnabled());
        QVERIFY(main->MenuConnect()->isVisible() && !main->MenuDisconnect()->isVisible());

        // The menu's commands travel as broadcasts to the same actions.
        main->MenuConnect()->trigger();
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        main->MenuDisconnect()->trigger();
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Off Line"));
        // On failure, the texts of every box shown are printed, joined by " | ".
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // Elect is not called here, so NodeUsed is empty and button 5 opens the settings window
    // instead of connecting.
    void connectFromSettingsWindow() {
        Rig rig;
        Reception* main = rig.OpenMain();
        ClickButton(main, 5);  // nothing elected: the settings window opens
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr && port->isVisible());
        // The rig's KELT_VIRTUAL_FTDI names exactly one device, so the list holds a single entry
        // under the simulator's name.
        QCOMPARE(port->PortList()->count(), 1);
        QCOMPARE(port->PortList()->itemText(0), QString::fromLatin1(kPortName));
        QVERIFY(port->PortList()->isEnabled());
        QVERIFY(!port->PlugDisconnect()->isVisibleTo(port));
        // Connect is shown but disabled until an entry is chosen. Disconnect stays hidden while
        // offline.
        QVERIFY(port->PlugConnect()->isVisibleTo(port) && !port->PlugConnect()->isEnabled());

        port->PortList()->setFocus();
        // Key down on the one-entry list chooses index 0. This is the step that makes the helper
        // Ready and enables Connect.
        QTest::keyClick(port->PortList(), Qt::Key_Down);
        QCOMPARE(port->PortList()->currentIndex(), 0);
        QVERIFY(GlobalHelper()->Ready());
        QVERIFY(port->PlugConnect()->isEnabled());

        QTest::mouseClick(port->PlugConnect(), Qt::LeftButton);
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QVERIFY(!port->PortList()->isEnabled());
        QVERIFY(port->PlugDisconnect()->isVisibleTo(port));
        QVERIFY(!port->PlugConnect()->isVisibleTo(port));
        // Connecting from this window stores the chosen device name as NodeUsed.
        QCOMPARE(ReadTextSettingOf("NodeUsed", ""), std::string(kPortName));

        QTest::mouseClick(port->PlugDisconnect(), Qt::LeftButton);
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Off Line"));
        QVERIFY(port->PortList()->isEnabled());
        QVERIFY(port->PlugConnect()->isVisibleTo(port) && port->PlugConnect()->isEnabled());

        // The window closes through its exit icon. QTRY polls because the window may only vanish
        // from the host after further event processing.
        QTest::mouseClick(port->ExitIcon(), Qt::LeftButton);
        QTRY_VERIFY(PortWindow() == nullptr);
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // Opening the settings window while connected drops the connection with one warning box. The
    // main window is not told.
    void settingsWhileConnectedResetsTheConnection() {
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        ClickButton(main, 5);
        QVERIFY(GlobalHelper()->InUse());

        main->MenuSettings()->trigger();
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr);
        // Exactly one box: the exclamation warning captioned "Connection Port".
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig.boxes->shown[0].text, std::string("Resetting Connection"));
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Connection Port"));
        QCOMPARE(rig.boxes->shown[0].icon, Icon::Exclamation);
        // After the reset the helper is free. The list is enabled again with the elected device
        // preselected, and Connect is ready.
        QVERIFY(!GlobalHelper()->InUse());
        QVERIFY(port->PortList()->isEnabled());
        QCOMPARE(port->PortList()->currentText(), QString::fromLatin1(kPortName));
        QVERIFY(port->PlugConnect()->isVisibleTo(port) && port->PlugConnect()->isEnabled());
        // The main window is not told and keeps its connected texts.
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QVERIFY(main->MenuDisconnect()->isVisible());
    }

    // Builds Node_Info on its own, without a rig or host, and checks the fixed pixel geometry of
    // its labels and frame.
    void deviceInformationLayout() {
        // The value labels at their places in the table, the firmware value's first line level
        // with its caption, and the identifier's row inside the frame.
        Node_Info info;
        const auto at = [&info](const char* name) {
            const auto* label = info.findChild<QLabel*>(QString::fromLatin1(name));
            return label != nullptr ? label->geometry() : QRect();
        };
        QCOMPARE(at("Label_Serial"), QRect(160, 50, 161, 27));
        QCOMPARE(at("Label_Hardware"), QRect(160, 80, 161, 27));
        QCOMPARE(at("Label_Firmware"), QRect(160, 110, 151, 47));
        QCOMPARE(info.findChild<QGroupBox*>(QStringLiteral("Frame_UID"))->geometry(),
                 QRect(20, 160, 291, 51));
        // These two rects are compared in the frame's coordinates. The test's own comment says the
        // identifier's row sits inside the frame.
        QCOMPARE(at("Label_Caption(3)"), QRect(10, 20, 111, 27));
        QCOMPARE(at("Label_UID"), QRect(130, 20, 151, 27));

        const auto* caption = info.findChild<QLabel*>(QStringLiteral("Label_Caption(2)"));
        const auto* firmware = info.findChild<QLabel*>(QStringLiteral("Label_Firmware"));
        QVERIFY((caption->alignment() & Qt::AlignVCenter) != 0);
        QVERIFY((firmware->alignment() & Qt::AlignTop) != 0);
        // The caption is centred vertically, while the firmware text is top-aligned. The test
        // compares the caption's middle with the middle of the firmware's first text line. For
        // example, firmware at y 110 with a contents top of 1 and a 25-pixel line gives 110 + 1 +
        // 12.5 = 123.5. A caption 27 high at y 110 has its middle at 123.5 too, so the check
        // passes within 1 pixel.
        const int line = firmware->fontMetrics().height();
        const double caption_middle = caption->y() + caption->height() / 2.0;
        const double first_middle = firmware->y() + firmware->contentsRect().top() + line / 2.0;
        QVERIFY2(std::abs(caption_middle - first_middle) <= 1.0,
                 qPrintable(QStringLiteral("%1 %2").arg(caption_middle).arg(first_middle)));
        // The 47-pixel label must hold two lines below its contents top, because the firmware
        // value is two lines: version, then build.
        QVERIFY2(firmware->contentsRect().top() + 2 * line <= firmware->height(), "two lines fit");
    }

    // Firmware is checked only by the start of its first line. The build text is checked as the
    // whole second line.
    void deviceInformation_data() {
        QTest::addColumn<bool>("older");
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("hardware");
        QTest::addColumn<QString>("firmware_prefix");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("uid");
        QTest::newRow("lamp controller")
            << false << int(nodesim::Model::Controller) << kController << "400217"
            << "C2"
            << "2.3."
            << "Build 20161"
            << "54 4C : 00 00 00 01";
        // The older dimmer answers "Not Supported" for serial and hardware, and shows "No Build
        // N°" as its build line.
        QTest::newRow("older node")
            << true << int(nodesim::Model::Dimmer) << "DIM6 Six Channel Dimmer"
            << "Not Supported"
            << "Not Supported"
            << "1.7." << QStringLiteral("No Build N\u00B0") << "54 4C : 00 00 01 01";
    }
    void deviceInformation() {
        QFETCH(bool, older);
        QFETCH(int, model);
        QFETCH(QString, title);
        QFETCH(QString, serial);
        QFETCH(QString, hardware);
        QFETCH(QString, firmware_prefix);
        QFETCH(QString, build);
        QFETCH(QString, uid);
        RigOptions options;
        options.node.older = older;
        options.node.model = static_cast<nodesim::Model>(model);
        Rig rig(options);
        Elect();
        Reception* main = rig.OpenMain();
        ClickButton(main, 5);
        QVERIFY(main->Button(1)->isEnabled());

        // WhenOpen must be scheduled before the click. The click does not return until the modal
        // window's loop ends, so the labels can only be read from a timer firing inside that loop.
        // WhenOpen closes the window after the inspection.
        QStringList seen;
        WhenOpen(QStringLiteral("Node_Info"), [&seen](FormWindow* window) {
            const QWidget* w = window->Widget();
            seen << Text(w, "Label_Title") << Text(w, "Label_Serial") << Text(w, "Label_Hardware")
                 << Text(w, "Label_Firmware") << Text(w, "Label_UID");
        });
        // Returns only once the modal window has been closed by WhenOpen.
        ClickButton(main, 1);
        // Five entries prove the inspection ran. If the window never showed within WhenOpen's 500
        // tries of 20 ms (about 10 s), seen stays empty and this fails.
        QCOMPARE(seen.size(), 5);
        QCOMPARE(seen[0], title);
        QCOMPARE(seen[1], serial);
        QCOMPARE(seen[2], hardware);
        // The firmware label holds two lines separated by '\n': the version and the build.
        const QStringList firmware = seen[3].split(QLatin1Char('\n'));
        QCOMPARE(firmware.size(), 2);
        QVERIFY2(firmware[0].startsWith(firmware_prefix), qPrintable(firmware[0]));
        QCOMPARE(firmware[1], build);
        QCOMPARE(seen[4], uid);
        // After the modal window closes, it is gone from the host and the main window is enabled
        // again.
        QVERIFY(HCF_Form::FindOpen(QStringLiteral("Node_Info")) == nullptr);
        QVERIFY(main->isEnabled());
    }

    void modelPlateOfAnotherModel_data() {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("older");
        // An empty message means the model shows no plate at all. Otherwise it is the exact text
        // of the OK-only box.
        QTest::addColumn<QString>("message");  // empty: none
        QTest::newRow("lamp controller") << int(nodesim::Model::Controller) << false << "";
        QTest::newRow("dimmer") << int(nodesim::Model::Dimmer) << false << "4C540003";
        QTest::newRow("older dimmer") << int(nodesim::Model::Dimmer) << true << "4C540001";
    }
    void modelPlateOfAnotherModel() {
        QFETCH(int, model);
        QFETCH(bool, older);
        QFETCH(QString, message);
        RigOptions options;
        options.node.model = static_cast<nodesim::Model>(model);
        options.node.older = older;
        Rig rig(options);
        Elect();
        Reception* main = rig.OpenMain();
        ClickButton(main, 5);
        QVERIFY(GlobalHelper()->InUse());
        // The button 4 state follows the model: enabled only in the row with no plate.
        QCOMPARE(main->Button(4)->isEnabled(), message.isEmpty());
        if (message.isEmpty()) {
            QVERIFY(rig.boxes->shown.empty());
            return;
        }
        QVERIFY(!rig.boxes->shown.empty());
        // back() is used because the plate is expected as the last box shown after connecting.
        const MessageRequest& plate = rig.boxes->shown.back();
        QCOMPARE(QString::fromStdString(plate.text), message);
        QCOMPARE(plate.caption, std::string("Kelt"));
        QCOMPARE(plate.icon, Icon::None);
        QCOMPARE(plate.buttons, Buttons::OK);
    }

    // With the library off, the rig points library_folder at a "none" path inside its own folder,
    // so the API line reads " Not Loaded ".
    void aboutWindow_data() {
        QTest::addColumn<bool>("with_library");
        QTest::addColumn<QString>("api");
        QTest::newRow("library loaded") << true << "API Version: 0.02.005";
        QTest::newRow("library missing") << false << "API Version:  Not Loaded ";
    }
    void aboutWindow() {
        QFETCH(bool, with_library);
        QFETCH(QString, api);
        RigOptions options;
        options.with_library = with_library;
        Rig rig(options);
        Reception* main = rig.OpenMain();
        QStringList seen;
        QString printed;  // what `kelt --about` prints
        bool stayed_open_after_link = false;
        // Captures the three labels and the printed version lines, then clicks the web link. It
        // records whether the window is still open after that click, and then clicks the name
        // label.
        WhenOpen(QStringLiteral("Help_About"), [&](FormWindow* window) {
            QWidget* w = window->Widget();
            seen << Text(w, "Label_Title") << Text(w, "Label_SWVersion")
                 << Text(w, "Label_APIVersion");
            printed = static_cast<Help_About*>(w)->VersionLines();
            QTest::mouseClick(w->findChild<QLabel*>(QStringLiteral("Label_WebLink")),
                              Qt::LeftButton);
            stayed_open_after_link = w->isVisible();
            QTest::mouseClick(w->findChild<QLabel*>(QStringLiteral("Label_Name")), Qt::LeftButton);
        });
        ClickButton(main, 7);
        // Labels in order: title, software version and API version. The printed lines are the last
        // two, joined by a newline.
        QCOMPARE(seen, (QStringList{"About Kelt", "SW Revision: 0.1.4", api}));
        QCOMPARE(printed, "SW Revision: 0.1.4\n" + api);
        QVERIFY(stayed_open_after_link);
        QCOMPARE(rig.web->opened, std::vector<std::string>{std::string(build::kWebAddress)});
        QVERIFY(HCF_Form::FindOpen(QStringLiteral("Help_About")) == nullptr);
    }

    void quitting_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Yes quits") << true;
        QTest::newRow("No stays") << false;
    }
    // Both rows also leave the settings window open, so the quit path is seen closing a non-modal
    // window as well.
    void quitting() {
        QFETCH(bool, yes);
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        ClickButton(main, 5);
        main->MenuSettings()->trigger();  // the non-modal window closes on the quit message
        QVERIFY(PortWindow() != nullptr);
        ClickButton(main, 5);  // the settings window freed the port: connect again
        QVERIFY(GlobalHelper()->InUse());
        // Clears the "Resetting Connection" box from the settings step, so the quit question is
        // the only box counted.
        rig.boxes->shown.clear();

        // The answer is queued before the click, because the question is asked during the click
        // itself.
        rig.boxes->answers.push_back(yes ? Answer::Yes : Answer::No);
        // Button 0 asks for confirmation with a Yes/No question box.
        ClickButton(main, 0);
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        const MessageRequest& asked = rig.boxes->shown[0];
        QCOMPARE(asked.text, std::string("Are you sure"));
        QCOMPARE(asked.caption, std::string("   Quiting Kelt"));
        QCOMPARE(asked.icon, Icon::Question);
        QCOMPARE(asked.buttons, Buttons::YesNo);
        QCOMPARE(asked.default_button, 1);
        if (yes) {
            // On Yes, the main window, the settings window and the connection are all gone. QTRY
            // allows the closing to finish in later events.
            QTRY_VERIFY(Rig::Main() == nullptr);
            QVERIFY(PortWindow() == nullptr);
            QVERIFY(!GlobalHelper()->InUse());
        } else {
            QVERIFY(Rig::Main() != nullptr && main->isVisible());
            QVERIFY(PortWindow() != nullptr);
            QVERIFY(GlobalHelper()->InUse());
            QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        }
    }

    // RunWindowEvent runs the first callable and, when it raises, shows the error in a box
    // captioned "Kelt" and then runs the second. Code 0x1103 appears as 4355, its decimal value.
    // The rfind(..., 0) == 0 test checks only the start of the box text.
    void errorAtTheTopOfAnEventKeepsTheProgramRunning() {
        Rig rig;
        bool recovered = false;
        RunWindowEvent([] { RaiseCode(0x1103, "test"); }, [&recovered] { recovered = true; });
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QVERIFY(rig.boxes->shown[0].text.rfind("Run-time error '4355':\n\nErrAPI_Response_Missing",
                                               0) == 0);
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Kelt"));
        QVERIFY(recovered);
    }
};

// ---- Form host -------------------------------------------------------------------------------

// A window for the host's tests: records broadcasts, may give up while being set up.
class ProbeWindow final : public QWidget, public FormWindow {
public:
    // A top-level 200 × 100 window whose object name and form name are the name given. The host's
    // placement and centring checks rely on that size.
    explicit ProbeWindow(QString name) : QWidget(nullptr, Qt::Window), name_(std::move(name)) {
        setObjectName(name_);
        resize(200, 100);
    }
    QWidget* Widget() override { return this; }
    QString FormName() const override { return name_; }
    // Keeps the host so tests can open children under this window. A nonzero give_up makes the
    // window abandon its own set-up through BugOut with that code.
    void SetControl(HCF_Form* host) override {
        host_ = host;
        if (give_up != 0) {
            host->BugOut(give_up);
        }
    }
    // Logs each message as "name:hex", so 0x10000 to Probe_A gives "Probe_A:10000". It always
    // reports the message as handled.
    bool Broadcast(std::int32_t message) override {
        Log().push_back(name_ + QStringLiteral(":%1").arg(message, 0, 16));
        return true;
    }
    HCF_Form* host_ = nullptr;
    // Shared by every ProbeWindow. init resets it so one test's code does not reach the next.
    static inline std::int32_t give_up = 0;
    // The log shared by all probes, in delivery order. It is cleared in init.
    static QStringList& Log() {
        static QStringList log;
        return log;
    }

private:
    QString name_;
};

class FormHostTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init before each test function. Each run registers the three probe forms again
    // and resets the shared probe state.
    void init() {
        for (const char* name : {"Probe_A", "Probe_B", "Probe_C"}) {
            const QString n = QString::fromLatin1(name);
            HCF_Form::RegisterForm(n, [n] {
                auto window = std::make_unique<ProbeWindow>(n);
                // Ownership passes to the host as a raw FormWindow pointer.
                return static_cast<FormWindow*>(window.release());
            });
        }
        ProbeWindow::give_up = 0;
        ProbeWindow::Log().clear();
    }

    void keepOnScreen_data() {
        // Placements are in twips at 15 per pixel. Expected results are in pixels: 1500 twips is
        // 100 px and 3000 is 200.
        QTest::addColumn<int>("left");  // twips, 15 per pixel
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("want_left");
        QTest::addColumn<int>("want_top");
        // Screen 800 x 600, window 200 x 100: room 600 x 500.
        QTest::newRow("inside") << 1500 << 3000 << 100 << 200;
        // Left 700 px is past the room of 800 - 200 = 600, so it is pulled to 600. The bottom row
        // likewise clamps 590 to 500 (600 - 100).
        QTest::newRow("beyond the right edge") << 15 * 700 << 3000 << 600 << 200;
        QTest::newRow("beyond the bottom edge") << 1500 << 15 * 590 << 100 << 500;
        // A small negative place, -50 and -20 px, is kept as it is. The row below shows that -650
        // comes out at 600.
        QTest::newRow("small negative stays") << -15 * 50 << -15 * 20 << -50 << -20;
        QTest::newRow("large negative pulled back") << -15 * 650 << 0 << 600 << 0;
    }
    void keepOnScreen() {
        QFETCH(int, left);
        QFETCH(int, top);
        QFETCH(int, want_left);
        QFETCH(int, want_top);
        // Arguments: the stored placement (left, top, 0), twips per pixel, screen width and
        // height, then window width and height.
        const PixelPlace place = KeepOnScreen(Placement{left, top, 0}, 15.0, 800, 600, 200, 100);
        QCOMPARE(place.left, want_left);
        QCOMPARE(place.top, want_top);
    }

    // A form with no stored place opens centred. On a 1024 × 768 screen that is (412, 334).
    void positionsRememberedAndPulledBack() {
        Rig rig;
        HCF_Form root;
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        root.OpenForm(QStringLiteral("Probe_A"), false);
        QWidget* a = HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget();
        QCOMPARE(a->pos(), QPoint((screen.width() - 200) / 2, (screen.height() - 100) / 2));

        a->move(100, 120);
        a->close();
        // Closing stores the position in twips: 100 px times the screen's twips per pixel.
        QCOMPARE(ReadNumberSetting("Probe_A_PosX", 0),
                 static_cast<std::int32_t>(100 * ScreenTwipsPerPixel()));
        root.OpenForm(QStringLiteral("Probe_A"), false);
        a = HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget();
        QCOMPARE(a->pos(), QPoint(100, 120));
        a->close();

        // A stored place far off the screen is pulled to the bottom-right corner on opening.
        // Closing then stores that clamped place.
        WriteNumber32Setting("Probe_A_PosX", 1000000);
        WriteNumber32Setting("Probe_A_PosY", 1000000);
        root.OpenForm(QStringLiteral("Probe_A"), false);
        a = HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget();
        QCOMPARE(a->pos(), QPoint(screen.width() - 200, screen.height() - 100));
        a->close();
        QCOMPARE(ReadNumberSetting("Probe_A_PosX", 0),
                 static_cast<std::int32_t>((screen.width() - 200) * ScreenTwipsPerPixel()));

        root.OpenForm(QStringLiteral("Probe_A"), false);
        a = HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget();
        a->move(5, 5);
        // A window closed while maximised leaves the stored place unchanged, so it still holds the
        // clamped corner.
        a->setWindowState(Qt::WindowMaximized);
        QVERIFY(a->windowState() & Qt::WindowMaximized);
        a->close();  // closed maximised: the stored place stays
        QCOMPARE(ReadNumberSetting("Probe_A_PosX", 0),
                 static_cast<std::int32_t>((screen.width() - 200) * ScreenTwipsPerPixel()));
    }

    // Opening a form that is already open, even hidden, shows the same instance again and adds no
    // second child to the host.
    void openingAnOpenWindowShowsItAgain() {
        Rig rig;
        HCF_Form root;
        root.OpenForm(QStringLiteral("Probe_A"), false);
        QWidget* first = HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget();
        first->hide();
        root.OpenForm(QStringLiteral("Probe_A"), false);
        QCOMPARE(HCF_Form::FindOpen(QStringLiteral("Probe_A"))->Widget(), first);
        QVERIFY(first->isVisible());
        QCOMPARE(root.Children().size(), std::size_t{1});
        first->close();
    }

    // A hosts B, and C sits beside A under the root. A broadcast sent from B's host is delivered
    // from the root, depth first: A, then A's child B, then C.
    void broadcastsGoDepthFirst() {
        Rig rig;
        HCF_Form root;
        root.OpenForm(QStringLiteral("Probe_A"), false);
        auto* a = dynamic_cast<ProbeWindow*>(HCF_Form::FindOpen(QStringLiteral("Probe_A")));
        a->host_->OpenForm(QStringLiteral("Probe_B"), false);
        root.OpenForm(QStringLiteral("Probe_C"), false);
        auto* b = dynamic_cast<ProbeWindow*>(HCF_Form::FindOpen(QStringLiteral("Probe_B")));
        QCOMPARE(b->host_->Ancestor(1), a->Widget());
        b->host_->Broadcast(0x10000);  // sent from the deepest window, delivered from the root
        QCOMPARE(ProbeWindow::Log(),
                 (QStringList{"Probe_A:10000", "Probe_B:10000", "Probe_C:10000"}));
        // Closing the windows, child first, empties the root's list of children.
        for (const char* name : {"Probe_B", "Probe_A", "Probe_C"}) {
            HCF_Form::FindOpen(QString::fromLatin1(name))->Widget()->close();
        }
        QVERIFY(root.Children().empty());
    }

    // give_up is set after A has opened, so only B gives up. A is disabled to check that its
    // enabled state comes back when the modal child fails.
    void windowGivingUpRaisesItsCode() {
        Rig rig;
        HCF_Form root;
        root.OpenForm(QStringLiteral("Probe_A"), false);
        auto* a = dynamic_cast<ProbeWindow*>(HCF_Form::FindOpen(QStringLiteral("Probe_A")));
        ProbeWindow::give_up = kErrComms;
        a->setEnabled(false);
        std::int32_t raised = 0;
        // The modal open throws ProgramError carrying the code BugOut was given. B is neither left
        // open nor kept as A's child.
        try {
            a->host_->OpenForm(QStringLiteral("Probe_B"), true);
        } catch (const ProgramError& error) {
            raised = error.number();
        }
        QCOMPARE(raised, kErrComms);
        QVERIFY(HCF_Form::FindOpen(QStringLiteral("Probe_B")) == nullptr);
        QVERIFY(a->isVisible() && a->isEnabled());
        QVERIFY(a->host_->Children().empty());
        a->close();
    }

    void centreNextWindow_data() {
        QTest::addColumn<bool>("on_screen");
        QTest::newRow("on the owner") << false;
        QTest::newRow("on the screen") << true;
    }
    // CentreNextWindow moves only the next window shown. It centres that window's frame on the
    // owner's frame, or on the primary screen when asked. A third window shown afterwards keeps
    // its own place.
    void centreNextWindow() {
        QFETCH(bool, on_screen);
        QWidget owner;
        owner.setGeometry(40, 60, 300, 200);
        owner.show();
        CentreNextWindow(&owner, on_screen);
        QWidget next;
        next.resize(100, 50);
        next.show();
        const QPoint want = on_screen ? QGuiApplication::primaryScreen()->geometry().center()
                                      : owner.frameGeometry().center();
        QCOMPARE(next.frameGeometry().center(), want);
        QWidget later;  // only the next window is moved
        later.setGeometry(5, 5, 100, 50);
        later.show();
        QCOMPARE(later.geometry().topLeft(), QPoint(5, 5));
    }

    // The rows fit (1440 / dpi) / 12. At 96 dpi that is 15 / 12 = 1.25, at 120 dpi 12 / 12 = 1.0,
    // and at 144 dpi 10 / 12.
    void scaleFactor_data() {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<double>("factor");
        QTest::newRow("96 dpi") << 96.0 << 1.25;
        QTest::newRow("120 dpi") << 120.0 << 1.0;
        QTest::newRow("144 dpi") << 144.0 << (1440.0 / 144.0) / 12.0;
    }
    void scaleFactor() {
        QFETCH(double, dpi);
        QFETCH(double, factor);
        QCOMPARE(ScaleFactor(dpi), factor);
    }

    // Scaling twice by 1.25 changes the fonts only once: 8 becomes 10, the label's own 12 becomes
    // 15, and the label without a font of its own follows the window to 10.
    void scalingChangesFontsOnce() {
        QWidget window;
        window.setFont(look::Plain(8));
        auto* own = new QLabel(&window);  // owned by the window
        own->setFont(look::Plain(12));
        auto* inherits = new QLabel(&window);  // owned by the window
        ScaleFormBy(&window, 1.25);
        ScaleFormBy(&window, 1.25);
        QCOMPARE(window.font().pointSizeF(), 10.0);
        QCOMPARE(own->font().pointSizeF(), 15.0);
        QCOMPARE(inherits->font().pointSizeF(), 10.0);
    }
};

// ---- Tool-window frame -----------------------------------------------------------------------

class FrameTest : public QObject {
    Q_OBJECT
private slots:
    // The hover fill is (224, 224, 224) and the normal fill is (192, 192, 192). Moving over point
    // (398, 200), the window's empty margin, clears any highlight.
    void hoverHighlightAndRestore() {
        Rig rig;
        Reception* main = rig.OpenMain();
        ToolButton* about = main->Button(7);
        QCOMPARE(about->Fill(), QColor(192, 192, 192));
        const auto move_over = [](QWidget* widget, QPoint at) {
            QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(widget->mapToGlobal(at)),
                             Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(widget, &move);
        };
        move_over(main, QPoint(398, 200));  // the pointer may have entered a button on show
        const auto enter = [](QWidget* widget) {
            QEnterEvent event(QPointF(30, 30), QPointF(30, 30),
                              QPointF(widget->mapToGlobal(QPoint(30, 30))));
            QApplication::sendEvent(widget, &event);
        };
        enter(about);
        QCOMPARE(about->Fill(), QColor(224, 224, 224));
        QCOMPARE(main->Highlighted(), about);
        // The test expects button 0 to keep its normal fill when entered while another button is
        // highlighted.
        enter(main->Button(0));  // one highlight at a time
        QCOMPARE(main->Button(0)->Fill(), QColor(192, 192, 192));
        move_over(main, QPoint(398, 200));  // the empty margin
        QCOMPARE(about->Fill(), QColor(192, 192, 192));
        QVERIFY(main->Highlighted() == nullptr);
        QVERIFY(!about->toolTip().isEmpty());
    }

    void draggingMovesTheWindow_data() {
        QTest::addColumn<bool>("on_cover");
        QTest::newRow("background") << false;
        QTest::newRow("cover label") << true;
    }
    // A press on the background or on the cover label starts a drag with the size-all override
    // cursor. The move carries a global offset of (30, 40), and the window moves by the same
    // amount. Release ends the drag and removes the override cursor.
    void draggingMovesTheWindow() {
        QFETCH(bool, on_cover);
        Rig rig;
        Reception* main = rig.OpenMain();
        QWidget* target =
            on_cover ? main->findChild<QWidget*>(QStringLiteral("Label_Cover")) : main;
        QVERIFY(target != nullptr);
        const QPoint grip = on_cover ? QPoint(20, 20) : QPoint(398, 200);
        const QPoint before = main->pos();
        QTest::mousePress(target, Qt::LeftButton, {}, grip);
        QVERIFY(main->Dragging());
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::SizeAllCursor);
        QMouseEvent move(QEvent::MouseMove, QPointF(grip),
                         QPointF(target->mapToGlobal(grip) + QPoint(30, 40)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QTest::mouseRelease(target, Qt::LeftButton, {}, grip);
        QCOMPARE(main->pos(), before + QPoint(30, 40));
        QVERIFY(!main->Dragging());
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // The click lands at (3, 3), and the opened window sends the pointer to (5, 5). After the
    // action, the pointer is put back at point (35, 35) of the button.
    void pointerBackOnTheButtonAfterItsAction() {
        Rig rig;
        Reception* main = rig.OpenMain();
        WhenOpen(QStringLiteral("Help_About"), [](FormWindow*) { QCursor::setPos(5, 5); });
        QTest::mouseClick(main->Button(7), Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(QCursor::pos(), main->Button(7)->mapToGlobal(QPoint(35, 35)));
    }

    void keys_data() {
        // Each row builds its own frame. A key is sent to the window or to button 1, and the row
        // gives the buttons whose action must run and whether the frame accepted the key.
        QTest::addColumn<int>("escape_button");  // -1: the window names none
        QTest::addColumn<bool>("leave_enabled");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("on_button");  // sent to button 1 (else to the window)
        QTest::addColumn<QList<int>>("pressed");
        QTest::addColumn<bool>("taken");  // the frame accepted the key
        QTest::newRow("escape leaves")
            << 0 << true << int(Qt::Key_Escape) << false << QList<int>{0} << true;
        // With the leave button disabled, Escape is still accepted but runs nothing.
        QTest::newRow("escape swallowed while leave is disabled")
            << 0 << false << int(Qt::Key_Escape) << false << QList<int>{} << true;
        QTest::newRow("escape passed on without a leave button")
            << -1 << true << int(Qt::Key_Escape) << false << QList<int>{} << false;
        QTest::newRow("another key passed on")
            << 0 << true << int(Qt::Key_X) << false << QList<int>{} << false;
        QTest::newRow("space presses the focused button")
            << 0 << true << int(Qt::Key_Space) << true << QList<int>{1} << true;
        QTest::newRow("return presses the focused button")
            << 0 << true << int(Qt::Key_Return) << true << QList<int>{1} << true;
        QTest::newRow("enter presses the focused button")
            << 0 << true << int(Qt::Key_Enter) << true << QList<int>{1} << true;
    }
    void keys() {
        QFETCH(int, escape_button);
        QFETCH(bool, leave_enabled);
        QFETCH(int, key);
        QFETCH(bool, on_button);
        QFETCH(QList<int>, pressed);
        QFETCH(bool, taken);
        KeyFrame frame(escape_button, false);
        frame.Button(0)->setEnabled(leave_enabled);
        QWidget* target = on_button ? static_cast<QWidget*>(frame.Button(1)) : &frame;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QCOMPARE(frame.pressed, pressed);
        // isAccepted tells a taken key from one passed on to the parent.
        QCOMPARE(press.isAccepted(), taken);
    }

    void keyboardFocusShowsAsTheHighlightWhereAsked_data() {
        QTest::addColumn<bool>("focus_highlight");
        QTest::newRow("asked") << true;
        QTest::newRow("not asked") << false;
    }
    // When asked, tab focus gives a button the hover fill, and losing focus restores the plain
    // fill. When not asked, focus leaves the fill alone.
    void keyboardFocusShowsAsTheHighlightWhereAsked() {
        QFETCH(bool, focus_highlight);
        KeyFrame frame(0, focus_highlight);
        ToolButton* button = frame.Button(1);
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(button, &in);
        QCOMPARE(button->Fill(), focus_highlight ? look::kButtonHover : look::kButtonFill);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(button, &out);
        QCOMPARE(button->Fill(), look::kButtonFill);
    }

private:
    // A bare frame with a leave button 0 and a button 1 that records what was pressed.
    class KeyFrame final : public ToolWindow {
    public:
        // Buttons 0 and 1 are 40 × 40 squares, 10 pixels apart. The escape button index comes from
        // the row, where -1 names none.
        KeyFrame(int escape_button, bool focus_highlight) {
            AddButton(0, QRect(0, 0, 40, 40), QStringLiteral(" Leave "));
            AddButton(1, QRect(50, 0, 40, 40), QStringLiteral(" Other "));
            SetEscapeButton(escape_button);
            SetFocusHighlight(focus_highlight);
        }
        QList<int> pressed;

    protected:
        // Records each button whose action ran, in order.
        void OnButton(int index) override { pressed.push_back(index); }
    };
};

// ---- HCF_Combo -------------------------------------------------------------------------------

class ComboTest : public QObject {
    Q_OBJECT
private slots:
    void keys_data() {
        QTest::addColumn<int>("key");
        // Starts on index 1 (twenty). Letters and digits leave it there. Up and left move to 0,
        // down and right move to 2. Escape returns to index 0, the value set before the last
        // SetValue.
        QTest::addColumn<int>("position");  // after the key, starting on the middle entry
        QTest::newRow("letter swallowed") << int(Qt::Key_A) << 1;
        QTest::newRow("digit swallowed") << int(Qt::Key_3) << 1;
        QTest::newRow("up") << int(Qt::Key_Up) << 0;
        QTest::newRow("left acts as up") << int(Qt::Key_Left) << 0;
        QTest::newRow("down") << int(Qt::Key_Down) << 2;
        QTest::newRow("right acts as down") << int(Qt::Key_Right) << 2;
        QTest::newRow("escape goes back") << int(Qt::Key_Escape) << 0;
    }
    void keys() {
        QFETCH(int, key);
        QFETCH(int, position);
        // The fake platform scripts any message box, so no real box can block the test.
        testing::FakePlatform platform;
        QWidget window;
        auto* box = new QComboBox(&window);  // owned by the window
        HCF_Combo combo;
        combo.Initialise(box);
        combo.AddItem(10, QStringLiteral("ten"));
        combo.AddItem(20, QStringLiteral("twenty"));
        combo.AddItem(30, QStringLiteral("thirty"));
        // The spy exists before both SetValue calls. The count taken before the key separates the
        // key's own Change signals from those of the set-up.
        QSignalSpy changes(&combo, &HCF_Combo::Change);
        combo.SetValue(10);
        combo.SetValue(20);
        QCOMPARE(box->currentIndex(), 1);
        const qsizetype before = changes.count();
        QTest::keyClick(box, static_cast<Qt::Key>(key));
        QCOMPARE(box->currentIndex(), position);
        // A Change is emitted exactly when the key moved the selection.
        QCOMPARE(changes.count() > before, position != 1);
        if (position != 1) {
            // Change carries the entry's value, not its index. Down gives 30, not 2.
            QCOMPARE(changes.last().at(0).toInt(), box->itemData(position).toInt());
        }
    }

    void focusKeysLeaveTheList_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focus");
        QTest::newRow("tab: the next control") << int(Qt::Key_Tab) << "after";
        QTest::newRow("shift+tab: the previous control") << int(Qt::Key_Backtab) << "before";
        QTest::newRow("enter: the next control") << int(Qt::Key_Return) << "after";
    }
    // Tab and Return move focus to the next control and Shift+Tab to the previous one, while the
    // selection stays at index 0.
    void focusKeysLeaveTheList() {
        QFETCH(int, key);
        QFETCH(QString, focus);
        testing::FakePlatform platform;
        QWidget window;
        auto* before = new QLineEdit(&window);  // owned by the window
        before->setObjectName(QStringLiteral("before"));
        auto* box = new QComboBox(&window);    // owned by the window
        auto* after = new QLineEdit(&window);  // owned by the window
        after->setObjectName(QStringLiteral("after"));
        before->setGeometry(0, 0, 80, 20);
        box->setGeometry(0, 30, 80, 20);
        after->setGeometry(0, 60, 80, 20);
        HCF_Combo combo;
        combo.Initialise(box);
        combo.AddItem(1, QStringLiteral("one"));
        combo.SetValue(1);
        window.show();
        // The window must be active before the combo box can take focus, and the QTRY waits for
        // that.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QTest::keyClick(box, static_cast<Qt::Key>(key),
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), focus);
        QCOMPARE(box->currentIndex(), 0);
    }

    // Typing "th" in the dropped list does not jump to an entry starting with those letters.
    // Return then closes the list still on "ten".
    void typingInTheDroppedListChangesNothing() {
        testing::FakePlatform platform;
        QWidget window;
        window.resize(200, 100);
        auto* box = new QComboBox(&window);  // owned by the window
        box->setGeometry(10, 10, 120, 22);
        HCF_Combo combo;
        combo.Initialise(box);
        combo.AddItem(10, QStringLiteral("ten"));
        combo.AddItem(20, QStringLiteral("twenty"));
        combo.AddItem(30, QStringLiteral("thirty"));
        combo.SetValue(10);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy changes(&combo, &HCF_Combo::Change);
        box->showPopup();
        QTRY_VERIFY(box->view()->isVisible());
        QTest::keyClicks(box->view(), QStringLiteral("th"));
        QCOMPARE(box->view()->currentIndex().row(), 0);
        QTest::keyClick(box->view(), Qt::Key_Return);
        QTRY_VERIFY(!box->view()->isVisible());
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(combo.Current(), 10);
        // Any Change seen may only repeat the value 10.
        for (const QList<QVariant>& change : changes) {
            QCOMPARE(change.at(0).toInt(), 10);  // choosing the same entry again at most
        }
    }

    // With only one SetValue there is no earlier value, so Escape emits no Change and the
    // selection stays.
    void escapeWithoutEarlierKeyChangesNothing() {
        testing::FakePlatform platform;
        QWidget window;
        auto* box = new QComboBox(&window);  // owned by the window
        HCF_Combo combo;
        combo.Initialise(box);
        combo.AddItem(5, QStringLiteral("five"));
        QSignalSpy changes(&combo, &HCF_Combo::Change);
        combo.SetValue(5);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).toInt(), 5);
        QTest::keyClick(box, Qt::Key_Escape);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(box->currentIndex(), 0);
    }

    // Setting a value missing from the list throws ProgramError with the subscript code. It also
    // shows one critical box with the same text, and the current value and selection stay at 5.
    void valueNotInTheList() {
        testing::FakePlatform platform;
        QWidget window;
        auto* box = new QComboBox(&window);  // owned by the window
        HCF_Combo combo;
        combo.Initialise(box);
        combo.AddItem(5, QStringLiteral("five"));
        combo.SetValue(5);
        std::int32_t raised = 0;
        std::string source;
        try {
            combo.SetValue(7);
        } catch (const ProgramError& error) {
            raised = error.number();
            source = error.source();
        }
        QCOMPARE(raised, kErrSubscript);
        QCOMPARE(source, std::string("Index value 7 not found in list"));
        QCOMPARE(platform.boxes->shown.size(), std::size_t{1});
        QCOMPARE(platform.boxes->shown[0].text, std::string("Index value 7 not found in list"));
        QCOMPARE(platform.boxes->shown[0].caption, std::string("HCF_Combo.Value (Let)"));
        QCOMPARE(platform.boxes->shown[0].icon, Icon::Critical);
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(combo.Current(), 5);
    }
};

}  // namespace kelt::gui

namespace {}  // namespace

// One QApplication serves all four suites. Quitting on the last closed window is switched off, so
// a test that closes its windows does not end the program.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    int failures = 0;
    // RunSuite returns 0 without running when KELT_GUI_SUITE names another suite. Otherwise it
    // returns qExec's failure count.
    failures += kelt::gui::RunSuite<kelt::gui::MainWindowTest>("MainWindowTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::FormHostTest>("FormHostTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::FrameTest>("FrameTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::ComboTest>("ComboTest", argc, argv);
    // The summed failure counts are reduced to an exit status of 0 or 1.
    return failures == 0 ? 0 : 1;
}

#include "WindowsTest.moc"
