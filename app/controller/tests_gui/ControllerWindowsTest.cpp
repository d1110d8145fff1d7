// GUI tests of the lamp controller's windows over the real core, VORNDI32 and a simulated node.
#include <QAccessible>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "ControllerWindows.h"
#include "Look.h"
#include "MimicWidgets.h"
#include "PanelWindows.h"
#include "Rig.h"
#include "TOR4_Manage.h"
#include "nodes/COM_Node.h"
#include "nodes/LinkApi.h"

namespace kelt::gui {
namespace {

using namespace std::chrono_literals;
using Bytes = nodesim::Bytes;

// Both the management window's and the panel window's Label_Caption are expected to show exactly
// this text.
constexpr const char* kController = "TOR4 Environmental Lamp Controller";
// Lamp colours are compared exactly with MimicLamp::Colour, so any change of shade in the windows
// fails these tests; kGrey is used for unlit panel lamps and kNormal for unlit mimics, though both
// hold the same value.
const QColor kGreen(0, 255, 0);
const QColor kRed(255, 0, 0);
const QColor kYellow(255, 255, 0);
const QColor kGrey(200, 200, 200);
const QColor kNormal(200, 200, 200);

// Forwards to the real link library and may replace the reply data of one request, so that a
// test shows the windows replies the simulator does not give (malformed, short, scripted).
class ReplacingLink final : public LinkApi {
public:
    // The wrapper shares ownership of the world's link, so the real link outlives any window still
    // talking through the wrapper.
    explicit ReplacingLink(std::shared_ptr<LinkApi> real) : real_(std::move(real)) {}
    std::int32_t Version(char* b, std::int32_t s) override { return real_->Version(b, s); }
    std::int32_t LastError(char* b, std::int32_t s) override { return real_->LastError(b, s); }
    std::int32_t PortCount() override { return real_->PortCount(); }
    std::int32_t PortName(std::int32_t p, char* b, std::int32_t s) override {
        return real_->PortName(p, b, s);
    }
    std::int32_t OpenPort(std::int32_t p) override { return real_->OpenPort(p); }
    std::int32_t FreePort() override { return real_->FreePort(); }
    // The request is copied before forwarding because Command uses the buffer both ways: on return
    // it holds the reply and length holds the reply size. The real call always goes through, so
    // the simulator records the exchange even when the reply is swapped.
    std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) override {
        const Bytes request(buffer, buffer + *length);
        const std::int32_t result = real_->Command(buffer, length);
        // Replacement happens only on success and only on an exact byte match; for example, with
        // replace set to {0x58,0x01} → {0x01,0x90,0x00}, every status poll reaches the simulator
        // but the window receives those three bytes.
        if (result == 0 && replace && request == replace->first) {
            std::copy(replace->second.begin(), replace->second.end(), buffer);
            *length = static_cast<std::int32_t>(replace->second.size());
        }
        return result;
    }
    std::int32_t Reprogram(const char* path) override { return real_->Reprogram(path); }
    std::int32_t ProgState() override { return real_->ProgState(); }

    // Empty means pass-through; tests may set it after a window is open, and it takes effect from
    // the next matching request.
    std::optional<std::pair<Bytes, Bytes>> replace;

private:
    std::shared_ptr<LinkApi> real_;
};

void Elect() {
    // Stores kPortName as the NodeUsed text setting; callers do this before the world or the main
    // window is made.
    WriteTextSettingOf("NodeUsed", kPortName);
}

QString Text(const QWidget* window, const QString& name) {
    const auto* label = window->findChild<QLabel*>(name);
    // A missing label yields a marker naming it rather than an empty string, so a failed
    // comparison shows which child was absent.
    return label != nullptr ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

template <class W>
W* Child(const QWidget* window, const QString& name) {
    // The warning names the child in the test log; the caller still receives null.
    W* found = window->findChild<W*>(name);
    if (found == nullptr) {
        qWarning("missing %s", qPrintable(name));
    }
    return found;
}

// A click on an option's round mark (its middle may lie beyond its caption).
void ClickOption(QRadioButton* option) {
    // x=8 with y at half the height lands on the indicator, whereas a centre click could miss a
    // short caption.
    QTest::mouseClick(option, Qt::LeftButton, {}, QPoint(8, option->height() / 2));
}

QColor LampColour(const QWidget* window, const QString& name) {
    const auto* lamp = window->findChild<MimicLamp*>(name);
    // A missing lamp gives an invalid QColor, which equals none of the colours above.
    return lamp != nullptr ? lamp->Colour() : QColor();
}

// The requests the simulated node received.
std::size_t Count(const Rig& rig, const Bytes& request) {
    // Only whole-request matches count, so {0x58,0x01} does not count a longer request that starts
    // with those bytes.
    std::size_t n = 0;
    for (const nodesim::Exchange& e : rig.sim_->Exchanges()) {
        n += e.request == request ? 1 : 0;
    }
    return n;
}

// Unlike Count, this matches only the first two bytes, whatever payload follows; requests shorter
// than two bytes are skipped.
bool AnySent(const Rig& rig, std::uint8_t command, std::uint8_t item) {
    for (const nodesim::Exchange& e : rig.sim_->Exchanges()) {
        if (e.request.size() >= 2 && e.request[0] == command && e.request[1] == item) {
            return true;
        }
    }
    return false;
}

// The port open on the simulator; the node, or a node over a replacing link.
struct Connected {
    // Without replacing, this is the world's own node 1; with replacing, it is a fresh node over
    // the wrapper.
    std::shared_ptr<COM_Node> node;
    std::shared_ptr<ReplacingLink> link;
};

// Order matters: the setting is written, then the world is made, then the helper seized, and only
// then is node 1 taken from the world. With replacing, the windows talk to a new COM_Node built
// over a ReplacingLink that wraps the world's link, so only traffic through that node can be
// rewritten.
Connected Connect(Rig& rig, bool replacing = false) {
    Elect();
    rig.MakeWorld();
    GlobalHelper()->Seize();
    Connected c;
    c.node = GlobalWorld()->NodeItem(1);
    if (replacing) {
        c.link = std::make_shared<ReplacingLink>(GlobalWorld()->Link());
        c.node = std::make_shared<COM_Node>(c.link);
    }
    return c;
}

template <class W>
W* Open(const QString& name, COM_Node* node) {
    // The node reaches the form wrapped in a DataObject; the dynamic_cast gives null if no form of
    // that name is open or it has another type.
    Shared().root->OpenForm(name, false, DataObject::Of(node));
    return dynamic_cast<W*>(HCF_Form::FindOpen(name));
}

QStringList Captions(const Rig& rig) {
    QStringList texts;
    for (const MessageRequest& request : rig.boxes->shown) {
        // One "caption: text" entry per message box, in the order shown.
        texts << QString::fromStdString(request.caption + ": " + request.text);
    }
    return texts;
}

// Every control that shows a caption or a picture has an accessible name.
void CheckAccessibleNames(QWidget* window) {
    // Every child at any depth is checked, including the children of composite controls.
    const QList<QWidget*> controls = window->findChildren<QWidget*>();
    for (QWidget* w : controls) {
        const bool shows =
            qobject_cast<QLabel*>(w) != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr ||
            qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QSlider*>(w) != nullptr ||
            qobject_cast<ToolButton*>(w) != nullptr || qobject_cast<MimicLamp*>(w) != nullptr ||
            qobject_cast<DotMatrixLine*>(w) != nullptr;
        // Labels with empty text show nothing and are skipped.
        if (!shows ||
            (qobject_cast<QLabel*>(w) != nullptr && static_cast<QLabel*>(w)->text().isEmpty())) {
            continue;
        }
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        QVERIFY2(a != nullptr, qPrintable(w->objectName()));
        // DotMatrixLine needs no name, but it must still report the StaticText role; lamps must
        // report Indicator.
        QVERIFY2(!a->text(QAccessible::Name).trimmed().isEmpty() ||
                     qobject_cast<DotMatrixLine*>(w) != nullptr,
                 qPrintable(w->objectName()));
        if (qobject_cast<MimicLamp*>(w) != nullptr) {
            QCOMPARE(a->role(), QAccessible::Indicator);
        }
        if (qobject_cast<DotMatrixLine*>(w) != nullptr) {
            QCOMPARE(a->role(), QAccessible::StaticText);
        }
    }
}

}  // namespace

// ---- TOR4_Manage -----------------------------------------------------------------------------

class ManageTest : public QObject {
    Q_OBJECT
private slots:
    // Windows are registered once per suite, before any test opens them.
    void initTestCase() { RegisterControllerWindows(); }
    void init() {
        // Both timers are shortened before each test so that several polls fall well within the
        // default wait of QTRY_ macros.
        TOR4_Manage::SetTimerInterval(10ms);
        PanelWindow::SetTimerInterval(10ms);
    }

    void openedFromTheMainWindow() {
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        // Button 5 is clicked first; the test then expects Button 4 to be enabled before it opens
        // the management window.
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(main->Button(4)->isEnabled());
        QStringList seen;
        bool relay_auto = false;
        bool timer = false;
        // The callback reads the window while it is open; the checks after the click rely on it
        // having run during that click, and seen.size() of 4 shows it did.
        WhenOpen(QStringLiteral("TOR4_Manage"), [&](FormWindow* window) {
            QWidget* w = window->Widget();
            seen << Text(w, "Label_Caption") << Child<QLineEdit>(w, "Text_Label")->text()
                 << Text(w, "Data_ACV") << Text(w, "Data_FDL");
            relay_auto = Child<QRadioButton>(w, "Option_Relay(0)")->isChecked();
            timer = dynamic_cast<TOR4_Manage*>(window)->TimerUpdate()->isActive();
            CheckAccessibleNames(w);
        });
        QTest::mouseClick(main->Button(4), Qt::LeftButton);
        QCOMPARE(seen.size(), 4);
        QCOMPARE(seen[0], QString::fromLatin1(kController));
        QCOMPARE(seen[1], QStringLiteral("Greenhouse 1"));
        // The decimal separator may be either a point or a comma, depending on locale.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^ 2\\d\\d[.,]\\d V$")).match(seen[2]).hasMatch(),
            qPrintable(seen[2]));
        QCOMPARE(seen[3], QStringLiteral("25%"));  // the simulator's fan drive 64
        QVERIFY(relay_auto && timer);
        // AnySent matches any 0x59 0x04 request, whatever its payload.
        QVERIFY2(!AnySent(rig, 0x59, 0x04), "opening selects the relay option without sending");
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
    }

    // The auxiliary sensor's state decides the ATA and RHA texts; ATM is expected as a reading in
    // every row.
    void readingTexts_data() {
        QTest::addColumn<int>("aux");
        QTest::addColumn<QString>("ata");
        QTest::addColumn<QString>("rha");
        QTest::newRow("present") << int(nodesim::SensorState::Present) << "^ \\d+[.,]\\d \u00B0C$"
                                 << "^ \\d+[.,]\\d %$";
        QTest::newRow("absent") << int(nodesim::SensorState::Absent) << "^  - -$"
                                << "^  - -$";
        QTest::newRow("faulty") << int(nodesim::SensorState::Faulty) << "^ FAULT$"
                                << "^ FAULT$";
    }
    void readingTexts() {
        QFETCH(int, aux);
        QFETCH(QString, ata);
        QFETCH(QString, rha);
        RigOptions options;
        options.node.aux_sensor = static_cast<nodesim::SensorState>(aux);
        Rig rig(options);
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        QVERIFY(w != nullptr);
        // All reading texts begin with a space, and absent readings show "  - -".
        QVERIFY(QRegularExpression(ata).match(Text(w, "Data_ATA")).hasMatch());
        QVERIFY(QRegularExpression(rha).match(Text(w, "Data_RHA")).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^ \\d+[.,]\\d \u00B0C$"))
                    .match(Text(w, "Data_ATM"))
                    .hasMatch());
        QCOMPARE(Text(w, "Data_RPM(4)"), QStringLiteral("  - -"));  // fan 4 not fitted
        QVERIFY(
            QRegularExpression(QStringLiteral("^ \\d+$")).match(Text(w, "Data_RPM(1)")).hasMatch());
        w->close();
    }

    void lampsFollowRelayAndLoad() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        // Relay enabled and no module test: closed, load running.
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(0)"), kGreen);
        QCOMPARE(LampColour(w, "Shape_Mimic(1)"), kGreen);
        // A module test keeps the relay closed with the load off.
        ClickOption(Child<QRadioButton>(w, "Option_Test(1)"));
        // The option click sends the test, but the lamp changes only after a later poll, hence the
        // wait.
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(1)"), kNormal);
        QCOMPARE(LampColour(w, "Shape_Mimic(0)"), kGreen);
        // Relay off: both grey.
        ClickOption(Child<QRadioButton>(w, "Option_Relay(1)"));
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(0)"), kNormal);
        QCOMPARE(LampColour(w, "Shape_Mimic(1)"), kNormal);
        w->close();
    }

    // Node state is checked straight after each click without waiting, so the window must send
    // within the click itself.
    void relayTestAndResetReachTheNode() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        ClickOption(Child<QRadioButton>(w, "Option_Relay(1)"));
        bool enabled = true;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { enabled = n.relay_enabled(); });
        QVERIFY(!enabled);
        ClickOption(Child<QRadioButton>(w, "Option_Relay(0)"));
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { enabled = n.relay_enabled(); });
        QVERIFY(enabled);
        ClickOption(Child<QRadioButton>(w, "Option_Test(2)"));
        std::uint8_t slot = 0;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { slot = n.module_test(); });
        QCOMPARE(slot, std::uint8_t{2});
        QTest::mouseClick(Child<QPushButton>(w, "Button_Reset"), Qt::LeftButton);
        // Exactly one 0xFD request: the reset is sent once and never repeated by polling.
        QCOMPARE(Count(rig, Bytes{0xFD}), std::size_t{1});
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { slot = n.module_test(); });
        QCOMPARE(slot, std::uint8_t{0});  // the reset ends the module test
        QVERIFY(rig.boxes->shown.empty());
        w->close();
    }

    void nodeWithoutLabels() {
        RigOptions options;
        options.node.label_supported = false;
        Rig rig(options);
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        QCOMPARE(box->text(), QStringLiteral(" - NOT SUPPORTED -"));
        QVERIFY(!box->isEnabled());
        QCOMPARE(box->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        // Taking polls as the baseline and then waiting for more than two further status polls
        // shows that the timer keeps ticking after the label is found unsupported.
        const std::size_t polls = Count(rig, Bytes{0x58, 0x01});
        QTRY_VERIFY(Count(rig, Bytes{0x58, 0x01}) > polls + 2);
        QVERIFY(w->TimerUpdate()->isActive());
        QVERIFY(rig.boxes->shown.empty());
        w->close();
    }

    void enterSendsOnlyANewLabel() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        box->setFocus();
        // Re-entering the current label, even with added spaces, must send no label write, so the
        // comparison ignores surrounding blanks.
        for (const QString& text :
             {QStringLiteral("Greenhouse 1"), QStringLiteral("  Greenhouse 1 ")}) {
            box->setText(text);
            QTest::keyClick(box, Qt::Key_Return);
        }
        QVERIFY(!AnySent(rig, 0x59, 0x02));
        box->setText(QStringLiteral("Bay 7\u00B0"));
        QTest::keyClick(box, Qt::Key_Return);
        // After a send, the cursor is expected back at position 0.
        QCOMPARE(box->cursorPosition(), 0);
        std::string label;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { label = n.label(); });
        QCOMPARE(label, std::string("Bay 7\xB0"));  // Windows-1252 at the node
        w->close();
        // Read back by a window opened afresh.
        w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        QCOMPARE(Child<QLineEdit>(w, "Text_Label")->text(), QStringLiteral("Bay 7\u00B0"));
        w->close();
    }

    void refreshErrorStopsTheTimerAndKeepsTheReadings() {
        Rig rig;
        Connected c = Connect(rig);
        // An hour-long interval keeps the timer from firing until the test shortens it below, so
        // the fault meets the first tick.
        TOR4_Manage::SetTimerInterval(std::chrono::hours(1));  // ticks only when asked
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        box->setText(QStringLiteral("typed, not sent"));
        const QString voltage = Text(w, "Data_ACV");
        // The fault closes the connection on a single request with command 0x58, then stops.
        nodesim::Fault unplug = nodesim::MakeFault(nodesim::FaultKind::Close);
        unplug.command = 0x58;
        unplug.times = 1;
        rig.sim_->AddFault(unplug);
        w->TimerUpdate()->setInterval(5);
        QTRY_VERIFY(!w->TimerUpdate()->isActive());
        QCOMPARE(Captions(rig), (QStringList{"TOR4_Manage Status Update: Problem with connection "
                                             "to controller\nIf problem persists then check "
                                             "controller connection"}));
        QCOMPARE(Text(w, "Data_ACV"), voltage);
        // The typed text is not kept: the box is expected to show the node's label again after the
        // failed refresh.
        QCOMPARE(box->text(), QStringLiteral("Greenhouse 1"));
        QVERIFY(w->isVisible());
        w->close();
    }

    void rejectedStatusWarnsOnEveryTick() {
        Rig rig;
        // Replacing is needed here because the simulator itself never rejects a status request.
        Connected c = Connect(rig, true);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        const QString voltage = Text(w, "Data_ACV");
        c.link->replace = std::make_pair(Bytes{0x58, 0x01}, Bytes{0x01, 0x90, 0x00});
        // At least three boxes show that each tick warns anew instead of stopping the timer.
        QTRY_VERIFY(rig.boxes->shown.size() >= 3);
        QVERIFY(w->TimerUpdate()->isActive());
        for (const QString& box : Captions(rig)) {
            QCOMPARE(box, QStringLiteral("Status Data: Invalid response received from device"));
        }
        QCOMPARE(Text(w, "Data_ACV"), voltage);
        w->close();
    }

    void clockButton() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        // When Node_Clock is registered, the test only opens and closes the window.
        if (!HCF_Form::IsRegistered(QStringLiteral("Node_Clock"))) {
            QTest::mouseClick(w->Button(2), Qt::LeftButton);
            QCOMPARE(rig.Shown(), (QStringList{"Device Clock is not available in this build"}));
        }
        w->close();
    }

    void keyboard() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        w->activateWindow();
        // Tab reaches the relay options, Space chooses one.
        auto* off = Child<QRadioButton>(w, "Option_Relay(1)");
        off->setFocus();
        // Space on a focused option sends at once, so node state is read without waiting.
        QTest::keyClick(off, Qt::Key_Space);
        bool enabled = true;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { enabled = n.relay_enabled(); });
        QVERIFY(!enabled);
        // Enter on a focused button runs it; Escape leaves.
        QVERIFY(w->Button(0)->focusPolicy() & Qt::TabFocus);
        // Closing may finish after the key event, hence the wait for the form to disappear.
        QTest::keyClick(w, Qt::Key_Escape);
        QTRY_VERIFY(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")) == nullptr);
    }
};

// ---- The mimics ------------------------------------------------------------------------------

class MimicTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { RegisterControllerWindows(); }
    void init() {
        TOR4_Manage::SetTimerInterval(10ms);
        PanelWindow::SetTimerInterval(10ms);
    }

    // The expected lines treat a reply as two lamp bytes followed by text, eight characters per
    // line, padded with spaces when short; the expected lines show byte 0x01 as a degree sign and
    // 0x02 as F. Explicit lengths are needed because the data contains NUL bytes: 18 is 2+8+8 and
    // 15 is 2+7+1+5.
    void panelReplies_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("line1");
        QTest::addColumn<QString>("line2");
        QTest::addColumn<QList<QColor>>("lamps");
        const QList<QColor> grey(6, kGrey);
        QTest::newRow("lamps 0x05 0x06")
            << QByteArray(
                   "\x05\x06"
                   "Heat 50%"
                   "Lamp On ",
                   18)
            << "Heat 50%"
            << "Lamp On " << QList<QColor>{kRed, kGreen, kYellow, kGrey, kGrey, kGrey};
        QTest::newRow("codes 1 and 2") << QByteArray(
                                              "\x00\x00"
                                              "T 21.5\x01"
                                              "C"
                                              "68.7\x02",
                                              15)
                                       << QStringLiteral("T 21.5\u00B0C") << "68.7F   " << grey;
        QTest::newRow("five characters") << QByteArray("\x00\x00Hello", 7) << "Hello   "
                                         << "        " << grey;
        QTest::newRow("two bytes") << QByteArray("\x00\x00", 2) << "        "
                                   << "        " << grey;
    }
    void panelReplies() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, line1);
        QFETCH(QString, line2);
        QFETCH(QList<QColor>, lamps);
        Rig rig;
        Connected c = Connect(rig, true);
        // Every panel read is answered with the row's reply from the first tick onwards.
        c.link->replace = std::make_pair(Bytes{0x51, 0x00}, Bytes(reply.begin(), reply.end()));
        auto* w = Open<PanelWindow>(QStringLiteral("Manage_TOR_UI"), c.node.get());
        QVERIFY(w != nullptr);
        // The first line is waited for; the second line and the lamps come from the same reply, so
        // they are compared at once.
        QTRY_COMPARE(w->Line(0)->ShownText(), line1);
        QCOMPARE(w->Line(1)->ShownText(), line2);
        for (int i = 1; i <= 6; ++i) {
            QCOMPARE(w->Lamp(i)->Colour(), lamps[i - 1]);
        }
        QCOMPARE(Text(w, "Label_Caption"), QString::fromLatin1(kController));
        QVERIFY(w->TimerUpdate()->isActive());
        QVERIFY(rig.boxes->shown.empty());
        CheckAccessibleNames(w);
        w->close();
    }

    void shortReplyStopsTheTimer() {
        Rig rig;
        Connected c = Connect(rig, true);
        auto* w = Open<PanelWindow>(QStringLiteral("Manage_TOR_UI"), c.node.get());
        // Waits for a real reply to be shown before recording it, so the later comparison proves
        // the short reply left it untouched.
        QTRY_VERIFY(w->Line(1)->ShownText() != QStringLiteral("Fault   "));
        const QString shown = w->Line(0)->ShownText();
        // A single byte is shorter than the two lamp bytes, and the window reports it as a
        // subscript error and stops.
        c.link->replace = std::make_pair(Bytes{0x51, 0x00}, Bytes{0x05});
        QTRY_VERIFY(!w->TimerUpdate()->isActive());
        QCOMPARE(Captions(rig), (QStringList{"Display Update: Subscript out of range"}));
        QCOMPARE(w->Line(0)->ShownText(), shown);
        QVERIFY(w->isVisible());
        w->close();
    }

    void fadersDriveTheNode() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<PanelWindow>(QStringLiteral("TOR4_Control"), c.node.get());
        const auto drive = [&rig] {
            std::array<std::uint8_t, 3> d{};
            rig.sim_->WithNode([&](nodesim::NodeModel& n) { d = n.drive(); });
            return d;
        };
        // All three drives start at 127, which the window shows as 50%.
        QTRY_VERIFY(drive() == (std::array<std::uint8_t, 3>{127, 127, 127}));
        QCOMPARE(Text(w, "Label_Percent(0)"), QStringLiteral("50%"));
        w->Fader(0)->setValue(100);
        w->Fader(2)->setValue(1);
        QCOMPARE(Text(w, "Label_Percent(0)"), QStringLiteral("100%"));
        // The test expects fader 100 to drive 255 and fader 1 to drive 2, with the middle fader
        // left at 127.
        QTRY_VERIFY(drive() == (std::array<std::uint8_t, 3>{255, 127, 2}));
        // The panel is read between the sends.
        QVERIFY(Count(rig, Bytes{0x51, 0x00}) > 0);
        CheckAccessibleNames(w);

        // Leaving sends nothing more.
        QTest::mouseClick(w->Button(0), Qt::LeftButton);
        QTRY_VERIFY(HCF_Form::FindOpen(QStringLiteral("TOR4_Control")) == nullptr);
        const std::size_t sent = rig.sim_->Exchanges().size();
        // 100 ms spans about ten 10 ms ticks, so an unchanged exchange count shows that both
        // timers stopped when the window closed.
        QTest::qWait(100);
        QCOMPARE(rig.sim_->Exchanges().size(), sent);
        QCOMPARE(drive(), (std::array<std::uint8_t, 3>{255, 127, 2}));
    }

    void managePollsBehindItsChildren_data() {
        // Buttons 1 and 3 of the management window open these children.
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("child");
        QTest::newRow("display") << 1 << "Manage_TOR_UI";
        QTest::newRow("control") << 3 << "TOR4_Control";
    }
    void managePollsBehindItsChildren() {
        QFETCH(int, button);
        QFETCH(QString, child);
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        std::size_t status_before = 0;
        std::size_t status_after = 0;
        std::size_t panel_after = 0;
        // The callback runs while the child is open, so both counts are taken with parent and
        // child polling together.
        WhenOpen(child, [&](FormWindow*) {
            status_before = Count(rig, Bytes{0x58, 0x01});
            // A few polls of each, however loaded the machine (a sanitizer build runs slowly);
            // the checks below tell what was missing.
            (void)QTest::qWaitFor(
                [&] {
                    return Count(rig, Bytes{0x58, 0x01}) > status_before + 2 &&
                           Count(rig, Bytes{0x51, 0x00}) > 2;
                },
                5000);
            status_after = Count(rig, Bytes{0x58, 0x01});
            panel_after = Count(rig, Bytes{0x51, 0x00});
        });
        QTest::mouseClick(w->Button(button), Qt::LeftButton);
        QVERIFY2(status_after > status_before + 2, "the management window polls on");
        QVERIFY(panel_after > 2);
        // The management window must stay open with its timer running once the child closes.
        QVERIFY(w->isVisible() && w->TimerUpdate()->isActive());
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
        w->close();
    }

    void glyphsOfTheDisplay() {
        // The degree sign and a letter have dots; a blank has none.
        const auto lit = [](unsigned char code) {
            int n = 0;
            for (std::uint8_t row : DotMatrixLine::Glyph(code)) {
                // __builtin_popcount is a GCC and Clang builtin counting set bits, here the lit
                // dots in each glyph row.
                n += __builtin_popcount(row);
            }
            return n;
        };
        QVERIFY(lit(0xB0) > 0);
        QVERIFY(lit('A') > 0);
        QCOMPARE(lit(' '), 0);
        QVERIFY(DotMatrixLine::Glyph('A') != DotMatrixLine::Glyph('B'));
    }
};

}  // namespace kelt::gui

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Without this, closing a test window could quit the application between tests.
    QApplication::setQuitOnLastWindowClosed(false);
    // Fonts are loaded before any window is built.
    kelt::look::LoadFonts();
    int failures = 0;
    // Both suites always run, even if the first fails; any failure makes the exit code 1.
    failures += kelt::gui::RunSuite<kelt::gui::ManageTest>("ManageTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::MimicTest>("MimicTest", argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "ControllerWindowsTest.moc"
