// Unplugging and plugging in again over the simulator: the main window, the connection settings
// list and the windows open on the node, with the boxes counted.
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>

#include "ModalBoxes.h"
#include "Rig.h"
#include "controls/HCF_Combo.h"
#include "core/testing/FakeDeviceMonitor.h"
#include "nodes/COM_Node.h"
#include "shell/Config_Port.h"
#include "shell/DeviceWatch.h"
#include "shell/Look.h"

namespace kelt::gui {

using namespace std::chrono_literals;

namespace {

Config_Port* PortWindow() {
    return dynamic_cast<Config_Port*>(HCF_Form::FindOpen(QStringLiteral("Config_Port")));
}

QStringList Entries(const QComboBox* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i) {
        texts << list->itemText(i);
    }
    return texts;
}

// A rig whose node was connected last, watched through the real virtual-device monitor.
struct Watched {
    explicit Watched(bool auto_connect = true, bool auto_retry = true) {
        WriteTextSettingOf("NodeUsed", kPortName);
        WriteFlagSetting("Menu_Option_AutoConnect", auto_connect);
        WriteFlagSetting("Menu_Option_AutoRetry", auto_retry);
        Shared().watch = std::make_unique<DeviceWatch>(MakeVirtualDeviceMonitor());
    }
    [[nodiscard]] bool Away() const { return !std::filesystem::exists(rig.Path("node.sock")); }
    // Waits for the device to be back; true when it came within the time.
    [[nodiscard]] bool WaitBack() const {
        return QTest::qWaitFor([this] { return !Away(); }, 10000);
    }

    Rig rig;
};

// Two nodes of the rig's name, told apart by their chips' serials S1 (the rig's own node, node
// serial 400217) and S2 (a second simulator, node serial 400299); `in_use` is the one used last.
struct Twins {
    explicit Twins(const std::string& in_use, bool auto_connect = true)
        : w(auto_connect, auto_connect), used(in_use) {
        nodesim::ServerOptions options;
        options.node.serial = "400299";
        twin = std::make_unique<nodesim::NodeServer>(options);
        const std::string path = w.rig.Path("twin.sock").string();
        QCOMPARE(twin->OpenUsb(path), std::string());
        twin->Start();
        qputenv("KELT_VIRTUAL_FTDI", QByteArray(kPortName) +
                                         "#S1=" + w.rig.Path("node.sock").string().c_str() + ";" +
                                         kPortName + "#S2=" + path.c_str());
        WriteTextSettingOf("NodeUsedSerial", std::string(kPortName) + "#" + in_use);
        Shared().watch = std::make_unique<DeviceWatch>(MakeVirtualDeviceMonitor());
    }
    [[nodiscard]] nodesim::NodeServer& Sim(const std::string& serial) const {
        return serial == "S1" ? *w.rig.sim_ : *twin;
    }
    [[nodiscard]] std::string Other() const { return used == "S1" ? "S2" : "S1"; }
    [[nodiscard]] static std::string NodeSerial(const std::string& serial) {
        return serial == "S1" ? "400217" : "400299";
    }
    [[nodiscard]] static bool WaitPlugged(const std::string& serial, bool plugged) {
        return QTest::qWaitFor(
            [&] { return Shared().watch->Plugged(kPortName, serial) == plugged; }, 5000);
    }

    Watched w;
    std::string used;
    std::unique_ptr<nodesim::NodeServer> twin;
};

}  // namespace

class HotplugTest : public QObject {
    Q_OBJECT
private slots:
    // Unplugged, then back: no box at all, the status bar says what happened, and with "Auto
    // Connect" or "Auto Retry" the node is connected again with no click and answers at once.
    // A window open on the node lets it deal with the loss; the main window follows it.
    void unplugThenReplug_data() {
        QTest::addColumn<bool>("auto_connect");
        QTest::addColumn<bool>("auto_retry");
        QTest::addColumn<QString>("window");  // open on the node while it goes
        QTest::addColumn<bool>("reconnects");
        QTest::addColumn<bool>("back_before_close");  // the device is back while the window is open
        QTest::newRow("idle, Auto Connect") << true << false << QString() << true << false;
        QTest::newRow("idle, Auto Retry") << false << true << QString() << true << false;
        QTest::newRow("idle, neither: one click connects")
            << false << false << QString() << false << false;
        QTest::newRow("information window open") << true << true << "Node_Info" << true << false;
        QTest::newRow("back before the information window closes")
            << true << true << "Node_Info" << true << true;
    }
    void unplugThenReplug() {
        QFETCH(bool, auto_connect);
        QFETCH(bool, auto_retry);
        QFETCH(QString, window);
        QFETCH(bool, reconnects);
        QFETCH(bool, back_before_close);
        Watched w(auto_connect, auto_retry);
        Reception* main = w.rig.OpenMain();
        QVERIFY(main != nullptr);
        COM_Helper* selector = GlobalHelper();
        if (!auto_connect) {
            main->Button(5)->Press();
        }
        QVERIFY(selector->InUse());
        QSignalSpy told(main, &Reception::nodeUnplugged);

        if (window.isEmpty()) {
            w.rig.sim_->Unplug(1500ms);
        } else {
            bool busy_while_open = false;
            bool connected_while_open = false;
            WhenOpen(window, [&](FormWindow*) {
                busy_while_open = main->NodeBusy();
                w.rig.sim_->Unplug(1500ms);
                // The window deals with the loss first: the main window only hears of it.
                QVERIFY(QTest::qWaitFor([&] { return told.count() == 1; }, 2000));
                connected_while_open = selector->InUse();
                if (back_before_close) {
                    QVERIFY(w.WaitBack());
                    QTest::qWait(300);  // the return reaches the main window meanwhile
                }
            });
            main->Button(window == "Node_Info" ? 1 : 3)->Press();
            QVERIFY(busy_while_open);
            QVERIFY(connected_while_open);
        }
        QCOMPARE(told.count(), window.isEmpty() ? 0 : 1);
        if (!back_before_close) {
            QVERIFY(QTest::qWaitFor([&] { return !selector->InUse(); }, 1000));
            QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
            QCOMPARE(main->Status()->Panel(2), QStringLiteral("  Unplugged: ") + kPortName);
            QVERIFY(main->MenuConnect()->isVisible());
            QVERIFY(!main->MenuDisconnect()->isVisible());
            QVERIFY(!main->Button(1)->isEnabled());
        }

        QVERIFY(w.WaitBack());
        if (reconnects) {
            QVERIFY2(QTest::qWaitFor([&] { return selector->InUse(); }, 2000),
                     "not connected again within 2 s of the replug");
            QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
            QVERIFY(main->Status()->Panel(2).endsWith(QStringLiteral("(connected again)")));
        } else {
            QVERIFY(QTest::qWaitFor(
                [&] { return main->Status()->Panel(2).startsWith("  Plugged in again"); }, 2000));
            QVERIFY(!selector->InUse());
            main->Button(5)->Press();
            QVERIFY(selector->InUse());
        }
        QVERIFY(main->MenuDisconnect()->isVisible());
        QVERIFY(main->Button(1)->isEnabled());
        // The next command works first time.
        QCOMPARE(GlobalWorld()->NodeItem(1)->SerialNo().empty(), false);
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // An automatic reconnect whose first open fails shows no box, since no one asked for it:
    // the status bar says so, and the next replug connects.
    void failedReconnectWaitsForTheNextReplug_data() {
        QTest::addColumn<bool>("file_missing");
        QTest::addColumn<bool>("by_click");  // connected again by the plug icon, not a replug
        QTest::newRow("the device's file is not there yet") << true << false;
        QTest::newRow("the node does not answer at first") << false << false;
        QTest::newRow("the node does not answer at first, then a click") << false << true;
    }
    void failedReconnectWaitsForTheNextReplug() {
        QFETCH(bool, file_missing);
        QFETCH(bool, by_click);
        Watched w(true, false);
        auto fake = std::make_unique<testing::FakeDeviceMonitor>();
        testing::FakeDeviceMonitor* monitor = fake.get();
        monitor->Plug(kPortName);
        monitor->Dispatch();
        Shared().watch = std::make_unique<DeviceWatch>(std::move(fake));
        Reception* main = w.rig.OpenMain();
        QVERIFY(GlobalHelper()->InUse());
        const auto replug = [&] {
            monitor->Unplug(kPortName);
            Shared().watch->DispatchNow();
            QVERIFY(!GlobalHelper()->InUse());
            monitor->Plug(kPortName);
            Shared().watch->DispatchNow();
        };

        if (file_missing) {
            w.rig.sim_->Unplug(1000ms);
            QVERIFY(QTest::qWaitFor([&] { return w.Away(); }, 1000));
        } else {
            w.rig.sim_->AddFault(nodesim::MakeFault(nodesim::FaultKind::Silence));
        }
        replug();
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(w.rig.Shown(), QStringList{});
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
        QCOMPARE(main->Status()->Panel(2), QStringLiteral("  Plugged in again: ") + kPortName +
                                               QStringLiteral("  (connecting failed)"));

        if (file_missing) {
            QVERIFY(w.WaitBack());
        } else {
            w.rig.sim_->ClearFaults();
        }
        if (by_click) {
            main->Button(5)->Press();
        } else {
            replug();
            QVERIFY(main->Status()->Panel(2).endsWith(QStringLiteral("(connected again)")));
        }
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // A device monitor's report is no action of the user's: coming while an action's box is
    // open, it leaves that action's one box the only one (here the box about a node the
    // program does not manage, which the connect would otherwise show again).
    void monitorReportsDuringABoxAreNoAction_data() {
        QTest::addColumn<bool>("appears");
        QTest::newRow("another port appears") << true;
        QTest::newRow("another port goes") << false;
    }
    void monitorReportsDuringABoxAreNoAction() {
        QFETCH(bool, appears);
        RigOptions options;
        options.node.model = nodesim::Model::Dimmer;
        Rig rig(options);
        WriteTextSettingOf("NodeUsed", kPortName);
        WriteFlagSetting("Menu_Option_AutoConnect", false);
        auto fake = std::make_unique<testing::FakeDeviceMonitor>();
        testing::FakeDeviceMonitor* monitor = fake.get();
        monitor->Plug(kPortName);
        monitor->Plug("Other Node");
        monitor->Dispatch();
        Shared().watch = std::make_unique<DeviceWatch>(std::move(fake));
        testing::ScopedFake<ModalBoxes> boxes;
        boxes->while_open = [&](const MessageRequest&, std::size_t) {
            if (appears) {
                monitor->Plug("Third Node");
            } else {
                monitor->Unplug("Other Node");
            }
            Shared().watch->DispatchNow();
        };
        Reception* main = rig.OpenMain();
        main->Button(5)->Press();
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(boxes->Captions().size(), std::size_t{1});
    }

    // A chip counts as the same device again only with the same serial number; a virtual
    // device (no serial) by its name alone. Driven through the test double.
    void sameDeviceByNameAndSerial_data() {
        QTest::addColumn<QString>("gone_serial");
        QTest::addColumn<QString>("back_serial");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("the same chip") << "FT01"
                                       << "FT01" << true;
        QTest::newRow("another chip of the same name") << "FT01"
                                                       << "FT02" << false;
        QTest::newRow("a virtual device, by name") << ""
                                                   << "" << true;
    }
    void sameDeviceByNameAndSerial() {
        QFETCH(QString, gone_serial);
        QFETCH(QString, back_serial);
        QFETCH(bool, reconnects);
        Watched w(true, false);
        auto fake = std::make_unique<testing::FakeDeviceMonitor>();
        testing::FakeDeviceMonitor* monitor = fake.get();
        monitor->Plug(kPortName, gone_serial.toStdString());
        monitor->Dispatch();
        Shared().watch = std::make_unique<DeviceWatch>(std::move(fake));
        Reception* main = w.rig.OpenMain();
        QVERIFY(GlobalHelper()->InUse());

        monitor->Unplug(kPortName);
        Shared().watch->DispatchNow();
        QVERIFY(!GlobalHelper()->InUse());
        monitor->Plug(kPortName, back_serial.toStdString());
        Shared().watch->DispatchNow();
        QCOMPARE(GlobalHelper()->InUse(), reconnects);
        if (!reconnects) {
            QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
        }
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // Two nodes of one name, each in use in turn: unplugging the other one leaves the one in use
    // connected and answering; unplugging the one in use disconnects it as ever, and it is
    // connected again as itself (the same serial, the same node behind it).
    void twoNodesOfOneName_data() {
        QTest::addColumn<QString>("in_use");
        QTest::newRow("the first in use") << "S1";
        QTest::newRow("the second in use") << "S2";
    }
    void twoNodesOfOneName() {
        QFETCH(QString, in_use);
        Twins t(in_use.toStdString());
        Reception* main = t.w.rig.OpenMain();
        COM_Helper* selector = GlobalHelper();
        QVERIFY(selector->InUse());
        QCOMPARE(selector->Serial(), t.used);
        QCOMPARE(selector->Index(), t.used == "S1" ? 1 : 2);
        QCOMPARE(GlobalWorld()->NodeItem(1)->SerialNo(), Twins::NodeSerial(t.used));

        t.Sim(t.Other()).Unplug(1500ms);
        QVERIFY(Twins::WaitPlugged(t.Other(), false));
        QTest::qWait(200);
        QVERIFY(selector->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QCOMPARE(GlobalWorld()->NodeItem(1)->SerialNo(), Twins::NodeSerial(t.used));
        QVERIFY(Twins::WaitPlugged(t.Other(), true));
        QTest::qWait(200);
        QVERIFY(selector->InUse());

        t.Sim(t.used).Unplug(1500ms);
        QVERIFY(QTest::qWaitFor([&] { return !selector->InUse(); }, 2000));
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
        QCOMPARE(main->Status()->Panel(2), QStringLiteral("  Unplugged: ") + kPortName);
        QVERIFY2(QTest::qWaitFor([&] { return selector->InUse(); }, 5000),
                 "not connected again after the replug");
        QVERIFY(main->Status()->Panel(2).endsWith(QStringLiteral("(connected again)")));
        QCOMPARE(selector->Serial(), t.used);
        QCOMPARE(GlobalWorld()->NodeItem(1)->SerialNo(), Twins::NodeSerial(t.used));
        QCOMPARE(t.w.rig.Shown(), QStringList{});
    }

    // The settings list shows nodes of one name apart by their serials, the elected one away as
    // "(unplugged) " and its label, and elected again once it is back.
    void portListTellsNodesOfOneNameApart() {
        Twins t("S2", false);
        t.w.rig.MakeWorld();
        Shared().root->OpenForm(QStringLiteral("Config_Port"), false,
                                DataObject::Of(GlobalHelper()));
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr);
        const QString one = QString(kPortName) + " (serial S1)";
        const QString two = QString(kPortName) + " (serial S2)";
        QCOMPARE(Entries(port->PortList()), (QStringList{one, two}));
        QCOMPARE(port->PortList()->currentText(), two);

        t.Sim("S2").Unplug(1500ms);
        QVERIFY(QTest::qWaitFor([&] { return port->PortList()->currentText() != two; }, 2000));
        QCOMPARE(Entries(port->PortList()), (QStringList{one, "(unplugged) " + two}));
        QCOMPARE(port->PortList()->currentText(), "(unplugged) " + two);
        QCOMPARE(GlobalHelper()->Serial(), std::string("S2"));

        QVERIFY(QTest::qWaitFor([&] { return port->PortList()->currentText() == two; }, 5000));
        QCOMPARE(Entries(port->PortList()), (QStringList{one, two}));
        QCOMPARE(GlobalHelper()->Index(), 2);
        QCOMPARE(t.w.rig.Shown(), QStringList{});
    }

    // A chip that was the only port: the settings window's listing then finds no port at all,
    // which leaves the selector not elected. It shows the port absent, and once the chip is
    // back it is elected again and connected by itself.
    void electedAgainAfterAListingOfNoPort() {
        Watched w(true, false);
        auto fake = std::make_unique<testing::FakeDeviceMonitor>();
        testing::FakeDeviceMonitor* monitor = fake.get();
        monitor->Plug(kPortName, "FT01");
        monitor->Dispatch();
        Shared().watch = std::make_unique<DeviceWatch>(std::move(fake));
        Reception* main = w.rig.OpenMain();
        QVERIFY(GlobalHelper()->InUse());
        const QByteArray ports = qgetenv("KELT_VIRTUAL_FTDI");

        qputenv("KELT_VIRTUAL_FTDI", "");  // the library lists no port now
        monitor->Unplug(kPortName);
        Shared().watch->DispatchNow();
        QVERIFY(!GlobalHelper()->InUse());
        main->MenuSettings()->trigger();
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr);
        QVERIFY(!GlobalHelper()->Ready());
        QCOMPARE(Entries(port->PortList()),
                 QStringList{QStringLiteral("(unplugged) ") + kPortName});
        QVERIFY(!port->PlugConnect()->isEnabled());

        qputenv("KELT_VIRTUAL_FTDI", ports);
        monitor->Plug(kPortName, "FT01");
        Shared().watch->DispatchNow();
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QVERIFY(port->PlugDisconnect()->isVisible());
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // A device that goes and comes back while not connected changes nothing but the list.
    void unplugWhileNotConnectedDoesNothing() {
        Watched w(false, true);
        Reception* main = w.rig.OpenMain();
        w.rig.sim_->Unplug(300ms);
        QVERIFY(QTest::qWaitFor([&] { return w.Away(); }, 1000));
        QVERIFY(w.WaitBack());
        QTest::qWait(300);
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(main->Status()->SimpleText(), QStringLiteral("Status"));
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // Connecting while the elected device is away tells so in the status bar, without a box.
    void connectingWhileAwaySaysUnplugged() {
        Watched w(false, false);
        Reception* main = w.rig.OpenMain();
        w.rig.sim_->Unplug(1500ms);
        QVERIFY(QTest::qWaitFor([&] { return !Shared().watch->Plugged(kPortName); }, 1000));
        main->Button(5)->Press();
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
        QCOMPARE(main->Status()->Panel(2), QStringLiteral("  Unplugged: ") + kPortName);
        QVERIFY(w.WaitBack());
        QVERIFY(QTest::qWaitFor([&] { return Shared().watch->Plugged(kPortName); }, 1000));
        main->Button(5)->Press();
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // The list of the connection settings window follows within a second: a port that appears
    // is added, one that goes is removed.
    void portListFollowsThePorts() {
        Watched w(false, false);
        const std::string extra = w.rig.Path("extra.sock").string();
        qputenv("KELT_VIRTUAL_FTDI", QByteArray(kPortName) + "=" +
                                         w.rig.Path("node.sock").string().c_str() +
                                         ";Second Node=" + extra.c_str());
        Shared().watch = std::make_unique<DeviceWatch>(MakeVirtualDeviceMonitor());
        w.rig.MakeWorld();
        Shared().root->OpenForm(QStringLiteral("Config_Port"), false,
                                DataObject::Of(GlobalHelper()));
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr);
        QCOMPARE(Entries(port->PortList()), QStringList{kPortName});

        auto second = std::make_unique<nodesim::NodeServer>(nodesim::ServerOptions{});
        QCOMPARE(second->OpenUsb(extra), std::string());
        second->Start();
        QVERIFY(QTest::qWaitFor([&] { return port->PortList()->count() == 2; }, 1000));
        QCOMPARE(Entries(port->PortList()), (QStringList{kPortName, "Second Node"}));
        QCOMPARE(port->PortList()->currentText(), QString(kPortName));  // still the elected one

        second.reset();  // its socket file goes with it
        QVERIFY(QTest::qWaitFor([&] { return port->PortList()->count() == 1; }, 1000));
        QCOMPARE(Entries(port->PortList()), QStringList{kPortName});
        QCOMPARE(w.rig.Shown(), QStringList{});
    }

    // Opened while the elected port is away, the window shows it as such, elected, and with the
    // device back the entry turns into the port again.
    void openedWhileTheElectedPortIsAway() {
        Watched w(false, false);
        w.rig.MakeWorld();
        QVERIFY(GlobalHelper()->Ready());
        w.rig.sim_->Unplug(1500ms);
        QVERIFY(QTest::qWaitFor([&] { return !Shared().watch->Plugged(kPortName); }, 1000));
        Shared().root->OpenForm(QStringLiteral("Config_Port"), false,
                                DataObject::Of(GlobalHelper()));
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr);
        QCOMPARE(w.rig.Shown(), QStringList{});
        QCOMPARE(Entries(port->PortList()),
                 QStringList{QStringLiteral("(unplugged) ") + kPortName});
        QCOMPARE(port->PortList()->currentIndex(), 0);
        QVERIFY(GlobalHelper()->Ready());
        QCOMPARE(GlobalHelper()->Index(), 1);

        QVERIFY(w.WaitBack());
        QVERIFY(QTest::qWaitFor(
            [&] { return port->PortList()->currentText() == QString(kPortName); }, 1000));
        QCOMPARE(Entries(port->PortList()), QStringList{kPortName});
        QCOMPARE(GlobalHelper()->Index(), 1);
        QCOMPARE(w.rig.Shown(), QStringList{});
    }
};

}  // namespace kelt::gui

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    return kelt::gui::RunSuite<kelt::gui::HotplugTest>("HotplugTest", argc, argv) == 0 ? 0 : 1;
}

#include "HotplugTest.moc"
