// GUI tests of network nodes: electing a node by its IPv4 address in the connection settings
// window and working with it over the real core, both link libraries and a simulated node on UDP.
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/platform.h"
#include "kelt/Startup.h"
#include "nodes/NetworkNode.h"
#include "shell/Config_Port.h"
#include "shell/LinkMessages.h"
#include "shell/Look.h"
#include "shell/SingleInstance.h"
#include "shell/UpdateCheck.h"
#include "shell/tests_gui/Rig.h"

// The link libraries look this up, so that their own messages reach the scripted boxes.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    kelt::ShowLinkMessage(text, caption);
}

namespace kelt::gui {
namespace {

// The model name the simulated node reports: the status bar's second panel shows it, followed by
// two blanks, while the USB port is connected, and the Node_Info window shows it as its title.
constexpr const char* kController = "TOR4 Environmental Lamp Controller";
constexpr const char* kNode = "127.0.0.2";
// The value the NodeUsed setting holds once kNode has been connected, as the first test checks;
// tests that write it before OpenMain start with that network node already elected.
const std::string kNodeUsed = NetworkNodeUsed(0x7F000002);

// Rig options that make the simulated node answer on UDP as well; tests that build a plain Rig
// leave UDP silent or let another socket hold the port.
RigOptions WithUdp() {
    RigOptions options;
    options.udp = true;
    return options;
}

// Null when no window of that name is open, or when the open one is not a Config_Port; callers
// check for null before using it.
Config_Port* PortWindow() {
    return dynamic_cast<Config_Port*>(HCF_Form::FindOpen(QStringLiteral("Config_Port")));
}

// A missing label gives "<missing NAME>" instead of an empty text, so a failed comparison shows
// which label was not found.
QString Text(const QWidget* window, const char* label) {
    const auto* found = window->findChild<QLabel*>(QString::fromLatin1(label));
    return found != nullptr ? found->text() : QStringLiteral("<missing %1>").arg(label);
}

// Types `text` into the address field and presses Enter, as a user would (the field passes the
// keys on to its line edit).
void TypeAddress(Config_Port* port, const QString& text) {
    // Selecting everything and deleting it first makes the typed text replace any earlier entry
    // instead of adding to it; the Return key is what makes the field check the text and elect an
    // address.
    QComboBox* field = port->AddressField();
    field->lineEdit()->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// Opens the connection settings window from the main window's menu.
Config_Port* OpenSettings(Reception* main) {
    // Null when the window did not open or is hidden, so a caller's QVERIFY stops the test there
    // rather than at a later, less clear step.
    main->MenuSettings()->trigger();
    Config_Port* port = PortWindow();
    return port != nullptr && port->isVisible() ? port : nullptr;
}

// True when the simulator saw exchanges and every one came over `channel`.
bool AllOver(const Rig& rig, nodesim::Channel channel) {
    // An empty list counts as false: with no exchanges, nothing shows which channel was used.
    const std::vector<nodesim::Exchange> exchanges = rig.sim_->Exchanges();
    return !exchanges.empty() && std::all_of(exchanges.begin(), exchanges.end(),
                                             [&](const auto& e) { return e.channel == channel; });
}

// Holds UDP port 17236 on every local address, as another program would.
class PortHolder {
public:
    // bound_ is true only when the socket was made and the bind worked; when another socket
    // already holds the port, bind fails and bound_ stays false, but fd_ stays open until the
    // destructor.
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(17236);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    // Closing the socket frees the port, which is how the port test lets the link library have it
    // again.
    ~PortHolder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted so that no two holders share one descriptor and close it twice.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    [[nodiscard]] bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

class NetworkTest : public QObject {
    Q_OBJECT
private slots:
    // Typing an address and pressing Return elects the node without sending it anything;
    // connecting then records the node and its address in the settings, and disconnecting offers
    // the address again as the field's single item.
    void electByAddressAndConnect() {
        Rig rig(WithUdp());
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);  // nothing elected: settings open
        Config_Port* port = PortWindow();
        QVERIFY(port != nullptr && port->isVisible());
        QVERIFY(port->AddressField()->isEnabled());
        QCOMPARE(port->AddressField()->count(), 0);
        QCOMPARE(port->AddressField()->accessibleName(),
                 QStringLiteral("Network node (IPv4 address)"));

        // Typing alone must not elect anything: the next check runs before Return is pressed.
        QTest::keyClicks(port->AddressField(), QString::fromLatin1(kNode));
        QVERIFY(!GlobalHelper()->Ready() && !port->PlugConnect()->isEnabled());  // not yet elected
        QTest::keyClick(port->AddressField(), Qt::Key_Return);
        QVERIFY(GlobalHelper()->Ready() && GlobalHelper()->Network());
        QCOMPARE(GlobalHelper()->Name(), std::string(kNode));
        // Electing a network node clears the USB port list's selection, so only one kind of node
        // is chosen at a time.
        QCOMPARE(port->PortList()->currentIndex(), -1);
        QVERIFY(port->PlugConnect()->isEnabled());
        // Electing alone has made no exchange with the node; traffic starts only with the connect
        // click.
        QVERIFY(rig.sim_->Exchanges().empty());

        QTest::mouseClick(port->PlugConnect(), Qt::LeftButton);
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QCOMPARE(main->Status()->Panel(2), QString::fromLatin1(kNode) + "  ");
        QVERIFY(main->Button(1)->isEnabled() && main->Button(3)->isEnabled());
        QVERIFY(main->Button(4)->isEnabled());  // the model plate came over the network
        QVERIFY(!port->AddressField()->isEnabled() && !port->PortList()->isEnabled());
        QVERIFY(port->PlugDisconnect()->isVisibleTo(port));
        // A successful connect writes both settings: the node in NodeUsed and the typed address in
        // Network_Addresses.
        QCOMPARE(ReadTextSettingOf("NodeUsed", ""), kNodeUsed);
        QCOMPARE(ReadTextSettingOf("Network_Addresses", ""), std::string(kNode));
        QVERIFY(AllOver(rig, nodesim::Channel::Udp));

        QTest::mouseClick(port->PlugDisconnect(), Qt::LeftButton);
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Off Line"));
        QVERIFY(port->AddressField()->isEnabled());
        QCOMPARE(port->AddressField()->currentText(), QString::fromLatin1(kNode));
        QCOMPARE(port->AddressField()->count(), 1);  // offered again
        QCOMPARE(port->AddressField()->itemText(0), QString::fromLatin1(kNode));
        QVERIFY(port->PlugConnect()->isVisibleTo(port) && port->PlugConnect()->isEnabled());
        // On failure the message lists every box that was shown, joined by " | ".
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // NodeUsed is written before OpenMain, so the main window starts with the network node
    // elected; Button(5) connects it and Button(1) opens the node's information window.
    void deviceInformationOverTheNetwork() {
        Rig rig(WithUdp());
        WriteTextSettingOf("NodeUsed", kNodeUsed);
        Reception* main = rig.OpenMain();
        QVERIFY(GlobalHelper()->Ready() && GlobalHelper()->Network());
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(main->Button(1)->isEnabled());

        QStringList seen;
        // The handler reads the four labels when the Node_Info window opens; `seen` is compared
        // only after the click has returned.
        WhenOpen(QStringLiteral("Node_Info"), [&seen](FormWindow* window) {
            const QWidget* w = window->Widget();
            seen << Text(w, "Label_Title") << Text(w, "Label_Serial") << Text(w, "Label_Hardware")
                 << Text(w, "Label_UID");
        });
        QTest::mouseClick(main->Button(1), Qt::LeftButton);
        QCOMPARE(seen, (QStringList{QString::fromLatin1(kController), "400217", "C2",
                                    "54 4C : 00 00 00 01"}));
        QVERIFY(AllOver(rig, nodesim::Channel::Udp));
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // Runs the program's own StartUp with the auto-connect option on: the remembered network node
    // must be connected without the settings window, and no message box may be shown.
    void startUpFindsTheRememberedNetworkNode() {
        Rig rig(WithUdp());
        WriteTextSettingOf("NodeUsed", kNodeUsed);
        WriteFlagSetting("Menu_Option_AutoConnect", true);
        // Today's day number goes into Update_Checked before StartUp runs; the test expects no
        // message box at all, so start-up must not ask the newer-release question.
        WriteTextSettingOf("Update_Checked", std::to_string(DayNumber(Now())));
        StartOptions options;
        // The process id makes the single-instance key unique to this test run, so it claims
        // nothing that a running program or another test holds.
        options.instance_key =
            QStringLiteral("kelt-test-net-start-%1").arg(QCoreApplication::applicationPid());
        // With zero, StartUp's `left` is zero or less, so `left - 250 ms` is at most -250 ms and
        // the clamp raises the fetch budget to 200 ms; WaitUntil's loop does not run at all.
        options.splash_time = std::chrono::milliseconds(0);
        Started started = StartUp(options);
        QVERIFY(started.run);

        Reception* main = Rig::Main();
        QVERIFY(main != nullptr && main->isVisible());
        QVERIFY(GlobalHelper()->InUse() && GlobalHelper()->Network());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QCOMPARE(main->Status()->Panel(2), QString::fromLatin1(kNode) + "  ");
        QVERIFY(main->Button(4)->isEnabled());
        // The remembered node was connected directly, so the connection settings window was never
        // opened.
        QVERIFY(PortWindow() == nullptr);
        QVERIFY(AllOver(rig, nodesim::Channel::Udp));
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    void switchesFromUsbToNetworkAndBack() {
        Rig rig(WithUdp());
        // NodeUsed names the USB port, so the first connect uses USB.
        WriteTextSettingOf("NodeUsed", kPortName);
        Reception* main = rig.OpenMain();
        // Clearing the exchanges first makes AllOver judge only this connect; Button(5) connects,
        // and the second click disconnects again.
        const auto connect_and_check = [&](nodesim::Channel channel, const QString& panel2) {
            rig.sim_->ClearExchanges();
            QTest::mouseClick(main->Button(5), Qt::LeftButton);
            QVERIFY(GlobalHelper()->InUse());
            QCOMPARE(main->Status()->Panel(2), panel2);
            QVERIFY(AllOver(rig, channel));
            QTest::mouseClick(main->Button(5), Qt::LeftButton);
            QVERIFY(!GlobalHelper()->InUse());
        };

        connect_and_check(nodesim::Channel::Usb, QString::fromLatin1(kController) + "  ");

        Config_Port* port = OpenSettings(main);
        QVERIFY(port != nullptr);
        QCOMPARE(port->PortList()->currentText(), QString::fromLatin1(kPortName));
        // Typing an address replaces the elected USB port with the network node without connecting
        // it.
        TypeAddress(port, QString::fromLatin1(kNode));
        QVERIFY(GlobalHelper()->Network());
        QCOMPARE(port->PortList()->currentIndex(), -1);
        connect_and_check(nodesim::Channel::Udp, QString::fromLatin1(kNode) + "  ");
        QCOMPARE(ReadTextSettingOf("NodeUsed", ""), kNodeUsed);

        port->PortList()->setFocus();
        // Key_Down on the port list picks the USB port again: the network node is dropped, and the
        // address field is emptied but keeps the address as an item.
        QTest::keyClick(port->PortList(), Qt::Key_Down);  // the USB port again
        QVERIFY(!GlobalHelper()->Network());
        QCOMPARE(GlobalHelper()->Index(), 1);
        QCOMPARE(port->AddressField()->currentText(), QString());
        QCOMPARE(port->AddressField()->count(), 1);
        connect_and_check(nodesim::Channel::Usb, QString::fromLatin1(kController) + "  ");
        QCOMPARE(ReadTextSettingOf("NodeUsed", ""), std::string(kPortName));

        // The address used before is offered again: picking it elects the network node.
        port->AddressField()->setFocus();
        // With the field empty, Key_Down moves to its only item, the earlier address, which elects
        // the network node at once.
        QTest::keyClick(port->AddressField(), Qt::Key_Down);
        QVERIFY(GlobalHelper()->Network());
        QCOMPARE(GlobalHelper()->Name(), std::string(kNode));
        connect_and_check(nodesim::Channel::Udp, QString::fromLatin1(kNode) + "  ");
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // Each row is text that must be refused when Return is pressed.
    void badAddressesAreRefused_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << "";
        QTest::newRow("three parts") << "127.0.2";
        QTest::newRow("five parts") << "1.2.3.4.5";
        QTest::newRow("empty part") << "127..0.2";
        QTest::newRow("part above 255") << "127.0.0.256";
        QTest::newRow("four digits") << "1270.0.0.2";
        QTest::newRow("no node") << "0.0.0.0";
        // Characters that belong in no address are kept and refused, never dropped: dropped,
        // they would leave another node's address.
        QTest::newRow("minus sign") << "10.-1.0.1";
        QTest::newRow("letter") << "127.0.0.2x";
        QTest::newRow("blank inside") << "127.0. 0.2";
        // One character more than the fifteen of the longest address, such as 255.255.255.255.
        QTest::newRow("sixteen characters") << "192.168.100.2000";
    }
    // Every refusal shows exactly one box, captioned "COM_Helper.Address (Let)", whose text is
    // CheckAddress's refusal for that entry; the USB port stays elected and the field keeps the
    // text.
    void badAddressesAreRefused() {
        QFETCH(QString, typed);
        Rig rig(WithUdp());
        WriteTextSettingOf("NodeUsed", kPortName);
        Reception* main = rig.OpenMain();
        Config_Port* port = OpenSettings(main);
        QVERIFY(port != nullptr);

        TypeAddress(port, typed);
        QVERIFY2(rig.boxes->shown.size() == 1, qPrintable(rig.Shown().join(" | ")));
        const MessageRequest& refusal = rig.boxes->shown[0];
        QCOMPARE(refusal.caption, std::string("COM_Helper.Address (Let)"));
        QCOMPARE(refusal.text, CheckAddress(typed.toStdString()).refusal);
        QCOMPARE(port->AddressField()->currentText(), typed);  // kept, to be mended
        QVERIFY(!GlobalHelper()->Network());
        QCOMPARE(GlobalHelper()->Index(), 1);
        QCOMPARE(port->PortList()->currentText(), QString::fromLatin1(kPortName));

        // A refused entry is not what is elected: the connect icon waits until it is mended or
        // cleared (an empty field claims nothing).
        QCOMPARE(port->PlugConnect()->isEnabled(), typed.isEmpty());
        // Clearing the field enables the connect icon again, and it then connects the USB port
        // that stayed elected.
        port->AddressField()->lineEdit()->selectAll();
        QTest::keyClick(port->AddressField(), Qt::Key_Delete);
        QVERIFY(port->PlugConnect()->isEnabled());
        rig.boxes->shown.clear();
        QTest::mouseClick(port->PlugConnect(), Qt::LeftButton);  // connects the USB port
        QVERIFY(AllOver(rig, nodesim::Channel::Usb));
        QCOMPARE(ReadTextSettingOf("NodeUsed", ""), std::string(kPortName));
        // Reading with "none" as the default shows that no refused entry was ever written to
        // Network_Addresses.
        QCOMPARE(ReadTextSettingOf("Network_Addresses", "none"), std::string("none"));
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // Bad text, typed or pasted, must appear exactly as entered and be shown in red; pressing
    // Return on it gives one refusal and leaves the USB side elected.
    void whatIsTypedOrPastedIsKeptAsItIs() {
        Rig rig(WithUdp());
        Reception* main = rig.OpenMain();
        Config_Port* port = OpenSettings(main);
        QVERIFY(port != nullptr);
        QLineEdit* edit = port->AddressField()->lineEdit();
        QTest::keyClicks(edit, "1x2-7.0a.0;.2/");
        QCOMPARE(edit->text(), QStringLiteral("1x2-7.0a.0;.2/"));
        // The field shows any text that is not an address in red.
        QCOMPARE(port->AddressField()->palette().color(QPalette::Text), QColor(Qt::red));
        // A paste is taken whole, never filtered into an address.
        edit->clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("10.-1.0.1"));
        edit->paste();
        QCOMPARE(edit->text(), QStringLiteral("10.-1.0.1"));
        QCOMPARE(port->AddressField()->palette().color(QPalette::Text), QColor(Qt::red));
        QTest::keyClick(port->AddressField(), Qt::Key_Return);
        QVERIFY2(rig.boxes->shown.size() == 1, qPrintable(rig.Shown().join(" | ")));
        QCOMPARE(rig.boxes->shown[0].text, CheckAddress("10.-1.0.1").refusal);
        QVERIFY(!GlobalHelper()->Network());
        // An incomplete entry shows in red until it is an address.
        edit->setText(QStringLiteral("127.0."));
        QCOMPARE(port->AddressField()->palette().color(QPalette::Text), QColor(Qt::red));
        edit->setText(QStringLiteral("127.0.0.2"));
        // Once the text is a complete address, it is no longer red.
        QVERIFY(port->AddressField()->palette().color(QPalette::Text) != QColor(Qt::red));
    }

    // The socket bound here takes the local UDP port before the program tries to, so the connect
    // attempt must fail cleanly.
    void localPortTakenByAnotherProgram() {
        Rig rig;  // the node answers on USB only for now
        // The port is shared by the machine's network tests: wait while another holds it.
        auto holder = std::make_unique<PortHolder>();
        // Tries at most 60 times, one second apart, so another test that holds the port has about
        // a minute to free it.
        for (int attempt = 0; attempt < 60 && !holder->bound(); ++attempt) {
            QTest::qWait(1000);
            holder = std::make_unique<PortHolder>();
        }
        QVERIFY2(holder->bound(), "UDP port 17236 could not be taken for the test");
        WriteTextSettingOf("NodeUsed", kNodeUsed);
        Reception* main = rig.OpenMain();

        // The failed connect must give exactly two boxes: "Cannot comply" captioned "Network
        // Error", then the selector's report of the failed call.
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(!rig.boxes->shown.empty());
        QCOMPARE(rig.boxes->shown[0].text, std::string("Cannot comply"));
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Network Error"));
        // Then the selector reports the failed call with the library's text, once: the main
        // window does not show it again.
        QCOMPARE(rig.boxes->shown.size(), std::size_t{2});
        QCOMPARE(rig.boxes->shown[1].caption, std::string("COM_Helper.Seize"));
        // Only the start of the text is compared, since the library's report may continue after
        // the error name.
        QVERIFY(rig.boxes->shown[1].text.starts_with(
            "Unexpected Error returned from Application interface\nNETWORK.ERROR_PORTUNDEF"));
        QVERIFY(!GlobalHelper()->InUse());
        QVERIFY(main->Status()->Panel(1) != QLatin1String("  Connected"));
        QVERIFY(!main->Button(1)->isEnabled() && !main->Button(4)->isEnabled());
        QVERIFY(main->MenuConnect()->isVisible());
        // A failed connect records no address.
        QCOMPARE(ReadTextSettingOf("Network_Addresses", "none"), std::string("none"));

        // The program stays usable: once the port is free the node is reached.
        holder.reset();
        // A node with default options on the default UDP endpoint; an empty string from OpenUdp
        // means it opened. It is started before the click and stopped after the disconnect.
        nodesim::NodeServer udp_node(nodesim::ServerOptions{});
        QCOMPARE(udp_node.OpenUdp(nodesim::Endpoint{}), std::string());
        udp_node.Start();
        rig.boxes->shown.clear();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        udp_node.Stop();
    }

    // With nothing answering on UDP, connecting must report "Controller is not responding";
    // disconnecting and then connecting the USB port must still work.
    void silentNodeIsReportedAndTheProgramStaysUsable() {
        Rig rig;  // nothing answers on UDP
        WriteTextSettingOf("NodeUsed", kNodeUsed);
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(!rig.boxes->shown.empty());
        QCOMPARE(rig.boxes->shown.front().text, std::string("Controller is not responding"));
        QVERIFY(!main->Button(4)->isEnabled());

        // Disconnecting works, and so does the USB port afterwards.
        rig.boxes->shown.clear();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(!GlobalHelper()->InUse());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Off Line"));
        Config_Port* port = OpenSettings(main);
        QVERIFY(port != nullptr);
        port->PortList()->setFocus();
        // Key_Down picks the USB port in place of the network node, so the next click connects
        // over USB.
        QTest::keyClick(port->PortList(), Qt::Key_Down);
        QTest::mouseClick(port->PlugConnect(), Qt::LeftButton);
        QCOMPARE(main->Status()->Panel(2), QString::fromLatin1(kController) + "  ");
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }
};

}  // namespace kelt::gui

// Builds the application once for every test; Rig objects are made and dropped inside each test.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Windows close between tests; without this, Qt would quit the application when the last one
    // closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // Loads the fonts, as the program's own main does, before any window is built.
    kelt::look::LoadFonts();
    kelt::gui::NetworkTest suite;
    // Runs each private slot in order; badAddressesAreRefused runs once for each row of its _data
    // function.
    return QTest::qExec(&suite, argc, argv);
}

#include "NetworkTest.moc"
