// GUI tests of the windows' failure paths (simulator fault modes, scripted link results and
// scripted message boxes) and of the accessible names of every window's controls.
#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "Rig.h"
#include "core/ErrTrap.h"
#include "nodes/COM_Node.h"
#include "nodes/LinkBinding.h"
#include "shell/Config_Port.h"
#include "shell/Look.h"
#include "shell/Splash.h"
#include "shell/ToolWindow.h"

namespace kelt::gui {
namespace {

// The real USB library with scripted failures laid over some of its routines: for the link
// results the simulator cannot bring about (a failing port count or free).
class FaultyLink final : public LinkApi {
public:
    // Keeps the real link; each override forwards to it unless a scripted field below replaces the
    // result.
    explicit FaultyLink(std::shared_ptr<LinkApi> real) : real_(std::move(real)) {}
    std::int32_t Version(char* buffer, std::int32_t size) override {
        return real_->Version(buffer, size);
    }
    std::int32_t LastError(char* buffer, std::int32_t size) override {
        return real_->LastError(buffer, size);
    }
    // Zero means "not scripted", so a result of 0 cannot be scripted; the tests use -1 and -100.
    std::int32_t PortCount() override { return port_count != 0 ? port_count : real_->PortCount(); }
    std::int32_t PortName(std::int32_t port, char* buffer, std::int32_t size) override {
        return real_->PortName(port, buffer, size);
    }
    std::int32_t OpenPort(std::int32_t port) override {
        return open_port != 0 ? open_port : real_->OpenPort(port);
    }
    std::int32_t FreePort() override { return free_port != 0 ? free_port : real_->FreePort(); }
    std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) override {
        return real_->Command(buffer, length);
    }
    std::int32_t Reprogram(const char* path) override { return real_->Reprogram(path); }
    std::int32_t ProgState() override { return real_->ProgState(); }

    // Non-zero: returned instead of calling the library.
    std::int32_t port_count = 0;
    std::int32_t open_port = 0;
    std::int32_t free_port = 0;

private:
    std::shared_ptr<LinkApi> real_;
};

// Binds the world over a FaultyLink before start-up creates it.
std::shared_ptr<FaultyLink> InstallFaultyLink() {
    // A FaultyLink layered over a BoundLink on the library in KELT_TEST_LIBRARY_DIR.
    auto link = std::make_shared<FaultyLink>(std::make_shared<BoundLink>(
        "VORNDI32", "VDI_", std::filesystem::path(KELT_TEST_LIBRARY_DIR)));
    // The world is replaced before start-up creates one, so everything uses this link; the caller
    // keeps the pointer to script results afterwards.
    Shared().world = std::make_unique<COM_World>(link);
    return link;
}

// Stores kPortName as the NodeUsed setting. The ListFails row skips this call.
void Elect() {
    WriteTextSettingOf("NodeUsed", kPortName);
}

// Every box's caption, in the order shown, for comparing with a row's expected list.
QStringList Captions(const Rig& rig) {
    QStringList captions;
    for (const MessageRequest& request : rig.boxes->shown) {
        captions << QString::fromStdString(request.caption);
    }
    return captions;
}

// Null both when no Config_Port is open and when the open window of that name is not a
// Config_Port.
Config_Port* PortWindow() {
    return dynamic_cast<Config_Port*>(HCF_Form::FindOpen(QStringLiteral("Config_Port")));
}

// A window that answers every broadcast with an error (0x1200 as a local refusal).
class FaultProbe final : public QWidget, public FormWindow {
public:
    // The object name matches FormName, so accessibility faults and lookups name the probe the
    // same way.
    FaultProbe() : QWidget(nullptr, Qt::Window) {
        setObjectName(QStringLiteral("Fault_Probe"));
        resize(120, 60);
    }
    QWidget* Widget() override { return this; }
    QString FormName() const override { return QStringLiteral("Fault_Probe"); }
    void SetControl(HCF_Form* /*host*/) override {}
    // The counter is raised before anything is thrown, so received counts failing deliveries too.
    // kErrLocal goes through RaiseLocal, any other non-zero code through RaiseCode, and 0 returns
    // true.
    bool Broadcast(std::int32_t /*message*/) override {
        ++received;
        if (code == kErrLocal) {
            RaiseLocal("Probe refusal");
        }
        if (code != 0) {
            RaiseCode(code, "Fault_Probe.Broadcast");
        }
        return true;
    }
    // Static, so the test and any instance made by the registered factory share them; each test
    // resets both before use.
    static inline std::int32_t code = 0;
    static inline int received = 0;
};

// A window without a Broadcast operation.
class QuietProbe final : public QWidget, public FormWindow {
public:
    // Has no Broadcast override; it checks that a broadcast passes such a window by.
    QuietProbe() : QWidget(nullptr, Qt::Window) { resize(120, 60); }
    QWidget* Widget() override { return this; }
    QString FormName() const override { return QStringLiteral("Quiet_Probe"); }
    void SetControl(HCF_Form* /*host*/) override {}
};

// Runs from each suite's init, before every test function; the factories hand the new window out
// as a raw pointer.
void RegisterProbes() {
    HCF_Form::RegisterForm(QStringLiteral("Fault_Probe"), [] {
        return static_cast<FormWindow*>(std::make_unique<FaultProbe>().release());
    });
    HCF_Form::RegisterForm(QStringLiteral("Quiet_Probe"), [] {
        return static_cast<FormWindow*>(std::make_unique<QuietProbe>().release());
    });
}

}  // namespace

// ---- Reception -------------------------------------------------------------------------------

enum class Fault { OpenFails, ListFails, DeviceGone, NodeSilent, FreeFails };

class ReceptionFaultTest : public QObject {
    Q_OBJECT
private slots:
    // One row per failure; result is the scripted link value, or 0 where the fault comes from the
    // simulator instead.
    void connectAndDisconnectFaults_data() {
        QTest::addColumn<bool>("disconnect");  // connect first, then fail to disconnect
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("result");      // the scripted link result, where one is scripted
        QTest::addColumn<QString>("panel1");  // empty: the bar still reads "Status"
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<bool>("in_use");
        QTest::newRow("connect, port gone (0x1101): Disconnected, no message")
            << false << int(Fault::OpenFails) << -1 << "Disconnected" << QStringList{} << false;
        QTest::newRow("connect, settings window gives up (0x1201): Disconnected")
            << false << int(Fault::ListFails) << -1 << "Disconnected"
            << QStringList{"Connection Port"} << false;
        QTest::newRow("connect, device gone (0x110E): shown once")
            << false << int(Fault::DeviceGone) << 0 << "" << QStringList{"COM_Helper.Seize"}
            << false;
        QTest::newRow("connect, node silent (0x1103): shown once")
            << false << int(Fault::NodeSilent) << 0 << "  Connected"
            << QStringList{"Reception.Image_Plug_Click"} << true;
        QTest::newRow("disconnect, 0x1101: Disconnected, shown once")
            << true << int(Fault::FreeFails) << -1 << "Disconnected"
            << QStringList{"Local Device Connection"} << true;
        QTest::newRow("disconnect, other (0x1164): shown once")
            << true << int(Fault::FreeFails) << -100 << "  Off Line"
            << QStringList{"COM_Helper.Release"} << true;
    }
    // Data-driven: connects (and for disconnect rows, first connects cleanly), injects one fault,
    // clicks the plug button, then checks the boxes, the status bar and the helper's state.
    void connectAndDisconnectFaults() {
        QFETCH(bool, disconnect);
        QFETCH(int, fault);
        QFETCH(int, result);
        QFETCH(QString, panel1);
        QFETCH(QStringList, captions);
        QFETCH(bool, in_use);
        Rig rig;
        // Installed before OpenMain so the main window's world uses the faulty link.
        const std::shared_ptr<FaultyLink> link = InstallFaultyLink();
        if (static_cast<Fault>(fault) != Fault::ListFails) {
            Elect();
        }
        Reception* main = rig.OpenMain();
        // Disconnect rows connect with a first click, so the clicked button below disconnects
        // instead.
        if (disconnect) {
            QTest::mouseClick(main->Button(5), Qt::LeftButton);
            QVERIFY(GlobalHelper()->InUse());
        }
        // Only one fault is injected per row: a scripted OpenPort, port count or FreePort result,
        // a destroyed simulator, or a one-time silence.
        switch (static_cast<Fault>(fault)) {
            case Fault::OpenFails:
                link->open_port = result;
                break;
            case Fault::ListFails:
                link->port_count = result;
                break;
            case Fault::DeviceGone:
                // Destroying the simulator takes the device away under the link.
                rig.sim_.reset();
                break;
            case Fault::NodeSilent: {
                nodesim::Fault silence = nodesim::MakeFault(nodesim::FaultKind::Silence);
                silence.command = 0x00;
                // The silence covers one matching command only.
                silence.times = 1;
                rig.sim_->AddFault(silence);
                break;
            }
            case Fault::FreeFails:
                link->free_port = result;
                break;
        }
        // The click under test: a connect, or a disconnect for the disconnect rows.
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        // Scripted results are cleared at once, so the checks and the rig's teardown use the real
        // library.
        link->port_count = link->open_port = link->free_port = 0;

        // On failure, the message shows the captions actually seen and the status panel.
        QVERIFY2(Captions(rig) == captions,
                 qPrintable(Captions(rig).join(" | ") + " / " + main->Status()->Panel(1)));
        // An empty expected panel means the bar shows its simple text "Status" instead of panels.
        if (panel1.isEmpty()) {
            QCOMPARE(main->Status()->SimpleText(), QStringLiteral("Status"));
        } else {
            QCOMPARE(main->Status()->Panel(1), panel1);
        }
        QCOMPARE(GlobalHelper()->InUse(), in_use);
        QVERIFY(main->isVisible());
        QVERIFY(PortWindow() == nullptr);
        // Without a connection, buttons 1 and 4 must be disabled and the connect menu shown.
        if (!in_use) {
            QVERIFY(!main->Button(1)->isEnabled() && !main->Button(4)->isEnabled());
            QVERIFY(main->MenuConnect()->isVisible());
        }
    }

    // Each row is one code raised while the auto-retry option sets the retry count.
    void autoRetryFaults_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<bool>("disconnected");  // the disconnect message was broadcast
        QTest::addColumn<bool>("closed");        // the main window quit (the question answered Yes)
        QTest::newRow("0x1102: shown, then disconnect")
            << 0x1102 << QStringList{" Device Manger"} << true << false;
        QTest::newRow("0x1201: shown, then disconnect")
            << kErrComms << QStringList{" Device Manger"} << true << false;
        QTest::newRow("local refusal: shown")
            << kErrLocal << QStringList{"Reception - Auto Retry"} << false << false;
        QTest::newRow("0x1203: ignored") << kErrSubDev << QStringList{} << false << false;
        QTest::newRow("0x1204: ignored") << kErrDevice << QStringList{} << false << false;
        QTest::newRow("other: shown, then the main window quits")
            << 0x1103 << QStringList{"Reception - Auto Retry", "   Quiting Kelt"} << true << true;
    }
    void autoRetryFaults() {
        QFETCH(int, code);
        QFETCH(QStringList, captions);
        QFETCH(bool, disconnected);
        QFETCH(bool, closed);
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(GlobalHelper()->InUse());
        // The sink replaces the retry-count call so triggering the option raises this row's code;
        // it is cleared right after the trigger.
        Reception::SetRetryCountSink([code](COM_World&, std::int32_t) {
            if (code == kErrLocal) {
                RaiseLocal("Retry refused");
            }
            RaiseCode(code, "COM_World.RetryCount");
        });
        // Only the quitting row scripts answers; other boxes get the cautious answer.
        if (closed) {
            rig.boxes->answers = {Answer::OK, Answer::Yes};  // the error, then "Are you sure"
        }
        main->Option(QStringLiteral("Menu_Option_AutoRetry"))->trigger();
        Reception::SetRetryCountSink({});
        // Leftover answers are dropped so they cannot answer a later box.
        rig.boxes->answers.clear();

        QCOMPARE(Captions(rig), captions);
        QCOMPARE(!GlobalHelper()->InUse(), disconnected);
        // QTRY_COMPARE keeps processing events, since the main window may close only after the
        // trigger returns.
        QTRY_COMPARE(Rig::Main() == nullptr, closed);
        // main is read only when the row expects it to be still open.
        if (!closed) {
            QCOMPARE(main->Status()->Panel(1),
                     disconnected ? QStringLiteral("  Off Line") : QStringLiteral("  Connected"));
        }
    }
};

// ---- Config_Port -----------------------------------------------------------------------------

class PortWindowFaultTest : public QObject {
    Q_OBJECT
private slots:
    // Re-registers the probes before every test function in this suite.
    void init() { RegisterProbes(); }

    void plugIconFaults_data() {
        // code is what the probe raises when it receives the plug icon's broadcast; answers feed
        // the boxes in order.
        QTest::addColumn<int>("code");  // raised by a window receiving the broadcast
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<int>("broadcasts");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("handed_back");  // the code the window closed with
        QTest::newRow("local refusal: shown, the window stays")
            << kErrLocal << QList<int>{} << QStringList{"Config_Port - Action Connect Click"} << 1
            << false << 0;
        QTest::newRow("0x1201: the window closes with it, no message")
            << kErrComms << QList<int>{} << QStringList{} << 1 << true << kErrComms;
        // Retry sends the broadcast again, so the probe is reached twice and two boxes show before
        // Cancel closes the window.
        QTest::newRow("0x1101, Retry: the broadcast again; Cancel: closes with 0x1201")
            << 0x1101 << QList<int>{int(Answer::Retry), int(Answer::Cancel)}
            << QStringList{"Local connection", "Local connection"} << 2 << true << kErrComms;
        QTest::newRow("other: shown, the window closes with its code")
            << 0x1103 << QList<int>{} << QStringList{"Local connection"} << 1 << true << 0x1103;
    }
    void plugIconFaults() {
        QFETCH(int, code);
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, captions);
        QFETCH(int, broadcasts);
        QFETCH(bool, closed);
        QFETCH(int, handed_back);
        Rig rig;
        Elect();
        // Only the world is made; the windows are opened straight on the root, without the main
        // window.
        rig.MakeWorld();
        HCF_Form& root = *Shared().root;
        root.OpenForm(QStringLiteral("Config_Port"), false, DataObject::Of(GlobalHelper()));
        root.OpenForm(QStringLiteral("Fault_Probe"), false);
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr && port->PlugConnect()->isEnabled());
        // Set only after both windows are open and reset right after the click, so only the
        // click's broadcasts raise.
        FaultProbe::code = code;
        FaultProbe::received = 0;
        for (const int answer : answers) {
            rig.boxes->answers.push_back(static_cast<Answer>(answer));
        }
        QTest::mouseClick(port->PlugConnect(), Qt::LeftButton);
        FaultProbe::code = 0;

        QCOMPARE(Captions(rig), captions);
        // The 0x1101 box must offer Retry and Cancel, the answers this row scripts.
        if (code == 0x1101) {
            QCOMPARE(rig.boxes->shown[0].buttons, Buttons::RetryCancel);
        }
        QCOMPARE(FaultProbe::received, broadcasts);
        QCOMPARE(PortWindow() == nullptr, closed);
        QCOMPARE(root.StoredErrorCode(), handed_back);
        // The probe is closed so no open probe carries over into the next row.
        HCF_Form::FindOpen(QStringLiteral("Fault_Probe"))->Widget()->close();
    }

    void listingFaultAtSetUpReachesTheOpenerAs0x1201() {
        Rig rig;
        const std::shared_ptr<FaultyLink> link = InstallFaultyLink();
        rig.MakeWorld();
        // Scripted after MakeWorld, so only the port window's listing fails.
        link->port_count = -1;
        std::int32_t raised = 0;
        // The failure leaves OpenForm as a ProgramError, caught here to read its number.
        try {
            Shared().root->OpenForm(QStringLiteral("Config_Port"), false,
                                    DataObject::Of(GlobalHelper()));
        } catch (const ProgramError& error) {
            raised = error.number();
        }
        link->port_count = 0;
        QCOMPARE(raised, kErrComms);
        QCOMPARE(Captions(rig), QStringList{"Connection Port"});
        // rfind with position 0 checks that the box text starts with the 0x1101 message.
        QCOMPARE(rig.boxes->shown[0].text.rfind(ErrorMessage(0x1101), 0), std::size_t{0});
        QVERIFY(PortWindow() == nullptr);
    }
};

// ---- Form host and the windows' data objects -------------------------------------------------

class FormHostFaultTest : public QObject {
    Q_OBJECT
private slots:
    void init() { RegisterProbes(); }

    void wrongDataObject_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("text");
        // Each row gives a window a data object it does not take; the expected texts differ in
        // case as written.
        QTest::newRow("Reception takes none") << "Reception"
                                              << "COM_Helper"
                                              << "Class Object \"COM_Helper\" not handled";
        QTest::newRow("Config_Port takes the selector") << "Config_Port"
                                                        << "COM_Node"
                                                        << "Class Object \"COM_Node\" not handled";
        QTest::newRow("Node_Info takes a node") << "Node_Info"
                                                << "COM_Helper"
                                                << "Class object \"COM_Helper\" not handled";
    }
    void wrongDataObject() {
        QFETCH(QString, window);
        QFETCH(QString, data);
        QFETCH(QString, text);
        Rig rig;
        Elect();
        rig.MakeWorld();
        // Seized before any window opens.
        GlobalHelper()->Seize();
        // The COM_Node row passes node 1; the other rows pass the helper.
        const DataObject object = data == QLatin1String("COM_Node")
                                      ? DataObject::Of(GlobalWorld()->NodeItem(1).get())
                                      : DataObject::Of(GlobalHelper());
        Shared().root->OpenForm(window, false, object);
        QVERIFY(!rig.boxes->shown.empty());
        QCOMPARE(QString::fromStdString(rig.boxes->shown[0].text), text);
        // The caption is the window name followed by ".Control (Set)".
        QCOMPARE(QString::fromStdString(rig.boxes->shown[0].caption),
                 window + QStringLiteral(".Control (Set)"));
    }

    void hideWithoutAWindowIsShown() {
        Rig rig;
        HCF_Form root;
        // A root not linked to any window; Hide must report it with a critical box.
        root.Hide();
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig.boxes->shown[0].text, std::string("Object not linked to a form"));
        QCOMPARE(rig.boxes->shown[0].caption, std::string("HCF_Form.Hide"));
        QCOMPARE(rig.boxes->shown[0].icon, Icon::Critical);
    }

    void broadcastPassesAWindowWithoutBroadcast() {
        Rig rig;
        HCF_Form root;
        // The quiet probe opens first, so the broadcast meets it before the fault probe.
        root.OpenForm(QStringLiteral("Quiet_Probe"), false);
        root.OpenForm(QStringLiteral("Fault_Probe"), false);
        FaultProbe::code = 0;
        FaultProbe::received = 0;
        // The fault probe hears the broadcast once, and no box is shown.
        root.Broadcast(0x10000);
        QCOMPARE(FaultProbe::received, 1);
        QVERIFY(rig.boxes->shown.empty());
        for (const char* name : {"Quiet_Probe", "Fault_Probe"}) {
            HCF_Form::FindOpen(QString::fromLatin1(name))->Widget()->close();
        }
    }
};

// ---- Accessible names ------------------------------------------------------------------------

class AccessibilityTest : public QObject {
    Q_OBJECT

    // The faults of one window: controls showing a caption or a picture without an accessible
    // name, icons named after their frame, and roles that do not fit.
    static QStringList Faults(QWidget* window) {
        // Walks every child of the window and collects one line per fault, prefixed with window
        // and control names.
        QStringList faults;
        for (QWidget* control : window->findChildren<QWidget*>()) {
            // Controls hidden within the window are skipped.
            if (!control->isVisibleTo(window)) {
                continue;
            }
            const QString caption = look::ShownCaption(control);
            const bool picture = look::ShowsPicture(control);
            // Controls showing neither a caption nor a picture need no name.
            if (caption.isEmpty() && !picture) {
                continue;
            }
            const QString where = window->objectName() + "/" + control->objectName();
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
            if (iface == nullptr) {
                faults << where + ": no accessible interface";
                continue;
            }
            const QString name = iface->text(QAccessible::Name).trimmed();
            if (name.isEmpty()) {
                faults << where + ": no accessible name";
            }
            // A picture-only control inside a group box must not carry the box's title as its
            // name.
            const auto* frame = qobject_cast<QGroupBox*>(control->parentWidget());
            if (caption.isEmpty() && frame != nullptr && name == frame->title().trimmed()) {
                faults << where + ": named after its frame";
            }
            const QAccessible::Role role = iface->role();
            // Both button kinds are checked; either must report the Button role.
            const bool button = qobject_cast<ToolButton*>(control) != nullptr ||
                                qobject_cast<QAbstractButton*>(control) != nullptr;
            if (button && role != QAccessible::Button) {
                faults << where + QStringLiteral(": role %1, not a button").arg(int(role));
            }
            // A label showing a picture must report itself as an image.
            if (qobject_cast<QLabel*>(control) != nullptr && picture &&
                role != QAccessible::Graphic) {
                faults << where + QStringLiteral(": role %1, not an image").arg(int(role));
            }
        }
        return faults;
    }

private slots:
    void everyWindowNamesWhatItShows() {
        Rig rig;
        Elect();
        rig.MakeWorld();
        QStringList faults;
        int walked = 0;
        // Every registered window is opened, with Reception moved last, since closing it quits.
        QStringList names = HCF_Form::RegisteredForms();
        names.removeAll(QStringLiteral("Reception"));
        names.append(QStringLiteral("Reception"));  // last: closing it quits
        for (const QString& name : names) {
            // Probes are skipped by the "_Probe" ending of their names.
            if (name.endsWith(QLatin1String("_Probe"))) {
                continue;
            }
            // The helper is seized again before any window that finds it not in use.
            if (!GlobalHelper()->InUse()) {
                GlobalHelper()->Seize();
            }
            // Config_Port takes the helper, Reception and Help_About take nothing, and the rest
            // take node 1, as the data-object tests expect.
            DataObject data;
            if (name == QLatin1String("Config_Port")) {
                data = DataObject::Of(GlobalHelper());
            } else if (name != QLatin1String("Reception") && name != QLatin1String("Help_About")) {
                data = DataObject::Of(GlobalWorld()->NodeItem(1).get());
            }
            Shared().root->OpenForm(name, false, data);
            FormWindow* window = HCF_Form::FindOpen(name);
            if (window == nullptr) {
                faults << name + ": did not open";
                continue;
            }
            faults << Faults(window->Widget());
            ++walked;
            // Reception stays open; every other window is closed before the next one opens.
            if (name != QLatin1String("Reception")) {
                window->Widget()->close();
            }
        }
        // The splash is not a registered window, so it is checked on its own.
        Splash splash;
        faults << Faults(&splash);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("\n")));
        // At least four windows must have been walked, so an empty list cannot pass.
        QVERIFY(walked >= 4);
    }

    void toolButtonsAreButtonsNamedByCaptionOrTooltip() {
        Rig rig;
        Reception* main = rig.OpenMain();
        QAccessibleInterface* connect = QAccessible::queryAccessibleInterface(main->Button(5));
        QCOMPARE(connect->role(), QAccessible::Button);
        QCOMPARE(connect->text(QAccessible::Name), QStringLiteral("Connect"));
        QAccessibleInterface* info = QAccessible::queryAccessibleInterface(main->Button(1));
        QCOMPARE(info->text(QAccessible::Name), QStringLiteral("Device Information"));
        // The press action runs the button's command: About opens (and is closed here).
        bool opened = false;
        // The hook notes that Help_About opened; the accessible press action below must cause it.
        WhenOpen(QStringLiteral("Help_About"), [&opened](FormWindow*) { opened = true; });
        QAccessibleInterface* about = QAccessible::queryAccessibleInterface(main->Button(7));
        QVERIFY(about->actionInterface() != nullptr);
        about->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(opened);
    }
};

}  // namespace kelt::gui

namespace {}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Closing the last window must not quit, since windows open and close between suites.
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    // Failures from all four suites are summed; any failure makes the exit code 1.
    int failures = 0;
    failures +=
        kelt::gui::RunSuite<kelt::gui::ReceptionFaultTest>("ReceptionFaultTest", argc, argv);
    failures +=
        kelt::gui::RunSuite<kelt::gui::PortWindowFaultTest>("PortWindowFaultTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::FormHostFaultTest>("FormHostFaultTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::AccessibilityTest>("AccessibilityTest", argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "ChecksTest.moc"
