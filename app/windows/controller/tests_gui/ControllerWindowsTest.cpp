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

#include "faults.h"
#include "nodes/COM_Node.h"
#include "nodes/LinkApi.h"
#include "readings/Alerts.h"
#include "shell/Look.h"
#include "shell/tests_gui/ModalBoxes.h"
#include "shell/tests_gui/Rig.h"
#include "windows/controller/ControllerWindows.h"
#include "windows/controller/MimicWidgets.h"
#include "windows/controller/PanelWindows.h"
#include "windows/controller/ReadingsHistory.h"
#include "windows/controller/TOR4_Manage.h"
#include "windows/tools/ToolWindows.h"

namespace kelt::gui {
namespace {

using namespace std::chrono_literals;
using Bytes = nodesim::Bytes;

// The model name the simulated node reports; the windows take it as their caption once the start
// has read it.
constexpr const char* kController = "TOR4 Environmental Lamp Controller";
// Colours as MimicLamp::Colour returns them: the panel's lamps show kGrey when off, and the
// management window's lamps show kNormal.
const QColor kGreen(0, 255, 0);
const QColor kRed(255, 0, 0);
const QColor kYellow(255, 255, 0);
const QColor kGrey(200, 200, 200);
const QColor kNormal(224, 224, 224);  // the management window's lamps when off

// Forwards to the real link library and may replace the reply data of one request, so that a
// test shows the windows replies the simulator does not give (malformed, short, scripted).
class ReplacingLink final : public LinkApi {
public:
    // Every call except Command goes straight to the real link.
    explicit ReplacingLink(std::shared_ptr<LinkApi> real) : real_(std::move(real)) {}
    std::int32_t Version(char* b, std::int32_t s) override { return real_->Version(b, s); }
    std::int32_t LastError(char* b, std::int32_t s) override { return real_->LastError(b, s); }
    std::int32_t PortCount() override { return real_->PortCount(); }
    std::int32_t PortName(std::int32_t p, char* b, std::int32_t s) override {
        return real_->PortName(p, b, s);
    }
    std::int32_t OpenPort(std::int32_t p) override { return real_->OpenPort(p); }
    std::int32_t FreePort() override { return real_->FreePort(); }
    // The request is copied first because the reply comes back in the same buffer. Only a
    // successful exchange whose request matches exactly has its reply overwritten, and `*length`
    // becomes the replacement's size. The replacement must fit in the caller's buffer.
    std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) override {
        const Bytes request(buffer, buffer + *length);
        const std::int32_t result = real_->Command(buffer, length);
        if (result == 0 && replace && request == replace->first) {
            std::copy(replace->second.begin(), replace->second.end(), buffer);
            *length = static_cast<std::int32_t>(replace->second.size());
        }
        return result;
    }
    std::int32_t Reprogram(const char* path) override { return real_->Reprogram(path); }
    std::int32_t ProgState() override { return real_->ProgState(); }

    // A test may set or reset this at any moment; while it is empty, every reply passes unchanged.
    std::optional<std::pair<Bytes, Bytes>> replace;

private:
    std::shared_ptr<LinkApi> real_;
};

// Names kPortName as the node to use. The world reads this setting when it is made, so Connect
// calls this before MakeWorld.
void Elect() {
    WriteTextSettingOf("NodeUsed", kPortName);
}

// A missing label yields a marker text instead of null, so the comparison fails with the control's
// name in its message.
QString Text(const QWidget* window, const QString& name) {
    const auto* label = window->findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

template <class W>
W* Child(const QWidget* window, const QString& name) {
    // The missing name is logged, so a later failure shows which control was absent.
    W* found = window->findChild<W*>(name);
    if (found == nullptr) {
        qWarning("missing %s", qPrintable(name));
    }
    return found;
}

// A click on an option's round mark (its middle may lie beyond its caption).
void ClickOption(QRadioButton* option) {
    QTest::mouseClick(option, Qt::LeftButton, {}, QPoint(8, option->height() / 2));
}

// A missing lamp yields an invalid QColor, which equals none of the expected colours.
QColor LampColour(const QWidget* window, const QString& name) {
    const auto* lamp = window->findChild<MimicLamp*>(name);
    return lamp != nullptr ? lamp->Colour() : QColor();
}

// The requests the simulated node received.
std::size_t Count(const Rig& rig, const Bytes& request) {
    // Counts whole-request matches only; a longer request that begins with the same bytes is not
    // counted, unlike AnySent.
    std::size_t n = 0;
    for (const nodesim::Exchange& e : rig.sim_->Exchanges()) {
        n += e.request == request ? 1 : 0;
    }
    return n;
}

// Matches only the first two bytes, command and item, so any write to that item counts, whatever
// data follows.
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
    // With `replacing`, `node` is a second COM_Node over the wrapped world link, not the world's
    // own node item; otherwise `link` stays null.
    std::shared_ptr<COM_Node> node;
    std::shared_ptr<ReplacingLink> link;
};

// Order matters: the port is named before the world is made, and the helper is seized before node
// 1 is taken. With `replacing`, the windows then talk through the ReplacingLink, so a test can
// swap replies.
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
    // Returns null when the form did not stay open or is not a W.
    Shared().root->OpenForm(name, false, DataObject::Of(node));
    return dynamic_cast<W*>(HCF_Form::FindOpen(name));
}

QStringList Captions(const Rig& rig) {
    // Lists each box as "caption: text", in the order the boxes were shown; tests compare against
    // this form.
    QStringList texts;
    for (const MessageRequest& request : rig.boxes->shown) {
        texts << QString::fromStdString(request.caption + ": " + request.text);
    }
    return texts;
}

// Adds a fault to the simulated node, written as the simulator's command line takes it.
void AddFault(Rig& rig, const char* spec) {
    std::string why;
    const std::optional<nodesim::Fault> fault = nodesim::ParseFault(spec, &why);
    // On a bad spec, QVERIFY2 records the failure and returns from this helper only, so the
    // calling test carries on without the fault.
    QVERIFY2(fault.has_value(), why.c_str());
    rig.sim_->AddFault(*fault);
}

// Opens `name` modelessly with `data`; the number of the error the opening passed on (0: none).
std::int32_t OpenPassing(const QString& name, const DataObject& data) {
    // Only ProgramError is caught and turned into its number; any other exception propagates to
    // the test.
    try {
        Shared().root->OpenForm(name, false, data);
    } catch (const ProgramError& error) {
        return error.number();
    }
    return 0;
}

// The position of the first request `request` among the node's exchanges (their count: none).
std::size_t FirstOf(const Rig& rig, const Bytes& request, std::size_t from = 0) {
    const std::vector<nodesim::Exchange> exchanges = rig.sim_->Exchanges();
    for (std::size_t i = from; i < exchanges.size(); ++i) {
        if (exchanges[i].request == request) {
            return i;
        }
    }
    // Returning the size keeps comparisons simple: "not found" is greater than any found position.
    return exchanges.size();
}

// "Timer_Update" is the object name the windows give their refresh timer.
QTimer* WindowTimer(QWidget* window) {
    return window->findChild<QTimer*>(QStringLiteral("Timer_Update"));
}

// Every control that shows a caption or a picture has an accessible name.
void CheckAccessibleNames(QWidget* window) {
    // Labels with empty text are skipped. A DotMatrixLine must have its role but may have an empty
    // name; a MimicLamp must report the Indicator role.
    const QList<QWidget*> controls = window->findChildren<QWidget*>();
    for (QWidget* w : controls) {
        const bool shows =
            qobject_cast<QLabel*>(w) != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr ||
            qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QSlider*>(w) != nullptr ||
            qobject_cast<ToolButton*>(w) != nullptr || qobject_cast<MimicLamp*>(w) != nullptr ||
            qobject_cast<DotMatrixLine*>(w) != nullptr;
        if (!shows ||
            (qobject_cast<QLabel*>(w) != nullptr && static_cast<QLabel*>(w)->text().isEmpty())) {
            continue;
        }
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        QVERIFY2(a != nullptr, qPrintable(w->objectName()));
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
    // The management window opens the device clock by name.
    void initTestCase() {
        // Both registries are filled once for the suite; each test then builds its own Rig.
        RegisterToolWindows();
        RegisterControllerWindows();
    }
    // Each test starts from the short timings, so a test that lengthens manage_refresh affects
    // only itself.
    void init() { Shared().timings = ShortTimings(); }

    // Button 5 on the main window must enable button 4, which opens the management window. The
    // checks run in the WhenOpen callback while the window is open; the click on button 4 returns
    // only after the callback has run.
    void openedFromTheMainWindow() {
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(main->Button(4)->isEnabled());
        QStringList seen;
        bool relay_auto = false;
        bool timer = false;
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
        // Matches a voltage of three digits starting with 2 and one decimal, with either decimal
        // mark, so the locale does not matter.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^ 2\\d\\d[.,]\\d V$")).match(seen[2]).hasMatch(),
            qPrintable(seen[2]));
        QCOMPARE(seen[3], QStringLiteral("25%"));  // the simulator's fan drive 64
        QVERIFY(relay_auto && timer);
        // 0x59 0x04 is the relay write: opening only shows the node's state.
        QVERIFY2(!AnySent(rig, 0x59, 0x04), "opening selects the relay option without sending");
        // Any box that was shown is listed in the failure message.
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
    }

    // An alert that fires while the management window is open shows in the main window's status
    // bar and as a mark on the readings history; closing the window takes it away.
    void anAlertShowsInTheStatusBarAndOnTheHistory() {
        // The simulated controller's circuit is about 31 °C.
        TOR4_Manage::SetAlertRules(ParseAlertRules(R"({"rules": [{"id": "warm",
            "text": "Circuit warm", "kind": "above", "channel": "circuit_temperature",
            "limit": 20, "hold": 1}]})"));
        // The rule holds a limit of 20 against a circuit at about 31 °C, so it must fire while the
        // window refreshes.
        Rig rig;
        Elect();
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        QVERIFY(main->Status()->Alerts().isEmpty());
        QString shown;
        QString panel_text;
        bool panel_visible = false;
        std::size_t marks = 0;
        std::vector<ActiveAlert> active;
        WhenOpen(QStringLiteral("TOR4_Manage"), [&](FormWindow* window) {
            auto* manage = dynamic_cast<TOR4_Manage*>(window);
            // The wait runs inside the callback while the window keeps refreshing; 30 seconds
            // allows for the rule's hold on a slow machine.
            QTRY_VERIFY_WITH_TIMEOUT(!main->Status()->Alerts().isEmpty(), 30000);
            shown = main->Status()->Alerts();
            const auto* panel = main->Status()->findChild<QLabel*>(QStringLiteral("PanelAlerts"));
            panel_visible = panel != nullptr && panel->isVisible();
            panel_text = panel != nullptr ? panel->text() : QString();
            active = manage->Alerts();
            // Registered before the click on the management window's button 4, so the history's
            // marks are counted while it is open over this window.
            WhenOpen(QStringLiteral("Readings_History"), [&marks](FormWindow* history) {
                marks = static_cast<Readings_History*>(history)->AlertsMarked();
            });
            QTest::mouseClick(manage->Button(4), Qt::LeftButton);
        });
        QTest::mouseClick(main->Button(4), Qt::LeftButton);
        // The built-in rules are restored before any check, so a failing check cannot leave the
        // test rule on windows opened later.
        TOR4_Manage::SetAlertRules(std::nullopt);
        QVERIFY2(shown.startsWith(QStringLiteral("Alert: Circuit warm (")), qPrintable(shown));
        QVERIFY(shown.endsWith(QStringLiteral(" °C)")));
        QVERIFY(panel_visible);
        QVERIFY(!panel_text.isEmpty());
        QCOMPARE(active.size(), std::size_t{1});
        QCOMPARE(active[0].rule, std::string("warm"));
        // The alert carries the simulated controller's serial.
        QCOMPARE(active[0].serial, std::string("400217"));
        QCOMPARE(marks, std::size_t{1});
        // Once the window has closed, the status bar shows no alerts again.
        QVERIFY(main->Status()->Alerts().isEmpty());
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
    }

    void readingTexts_data() {
        // Each row sets the auxiliary sensor's state. Data_ATA and Data_RHA follow it: a reading
        // when present, "  - -" when absent, " FAULT" when faulty. Data_ATM must read as a
        // temperature in every row.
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
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(1)"), kNormal);
        QCOMPARE(LampColour(w, "Shape_Mimic(0)"), kGreen);
        // Relay off: both grey.
        ClickOption(Child<QRadioButton>(w, "Option_Relay(1)"));
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(0)"), kNormal);
        QCOMPARE(LampColour(w, "Shape_Mimic(1)"), kNormal);
        w->close();
    }

    // Each option click reaches the simulator before ClickOption returns, so the node's state is
    // read straight after it without waiting.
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
        // Exactly one 0xFD request: the reset button sends it once, and nothing else sends it.
        QCOMPARE(Count(rig, Bytes{0xFD}), std::size_t{1});
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { slot = n.module_test(); });
        QCOMPARE(slot, std::uint8_t{0});  // the reset ends the module test
        QVERIFY(rig.boxes->shown.empty());
        w->close();
    }

    // Without label support, the edit shows a centred, disabled notice. The status polls must
    // still go on, at least three beyond the count taken after opening.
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
        const std::size_t polls = Count(rig, Bytes{0x58, 0x01});
        QTRY_VERIFY(Count(rig, Bytes{0x58, 0x01}) > polls + 2);
        QVERIFY(w->TimerUpdate()->isActive());
        QVERIFY(rig.boxes->shown.empty());
        w->close();
    }

    // Enter with the node's current label, alone or with spaces around it, sends no label write
    // (0x59 0x02).
    void enterSendsOnlyANewLabel() {
        Rig rig;
        Connected c = Connect(rig);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        box->setFocus();
        for (const QString& text :
             {QStringLiteral("Greenhouse 1"), QStringLiteral("  Greenhouse 1 ")}) {
            box->setText(text);
            QTest::keyClick(box, Qt::Key_Return);
        }
        QVERIFY(!AnySent(rig, 0x59, 0x02));
        box->setText(QStringLiteral("Bay 7\u00B0"));
        QTest::keyClick(box, Qt::Key_Return);
        // After a label is sent, the cursor goes back to the start of the edit.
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
        Shared().timings.manage_refresh = std::chrono::hours(1);  // ticks only when asked
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        box->setText(QStringLiteral("typed, not sent"));
        const QString voltage = Text(w, "Data_ACV");
        nodesim::Fault unplug = nodesim::MakeFault(nodesim::FaultKind::Close);
        unplug.command = 0x58;
        unplug.times = 1;
        rig.sim_->AddFault(unplug);
        // A 5 ms interval brings the next tick at once. The fault closes the link on the first
        // status request, which stops the timer and shows a single box.
        w->TimerUpdate()->setInterval(5);
        QTRY_VERIFY(!w->TimerUpdate()->isActive());
        QCOMPARE(Captions(rig), (QStringList{"TOR4_Manage Status Update: Problem with connection "
                                             "to controller\nIf problem persists then check "
                                             "controller connection"}));
        // The readings of the last good refresh stay on screen, and the typed label is not
        // overwritten.
        QCOMPARE(Text(w, "Data_ACV"), voltage);
        QCOMPARE(box->text(), QStringLiteral("typed, not sent"));  // a refresh leaves the edit
        QVERIFY(w->isVisible());
        w->close();
    }

    // A node that keeps sending a rejected block is warned about once; the refresh goes on.
    void rejectedStatusWarnsOnceAndGoesOn() {
        Rig rig;
        Connected c = Connect(rig, true);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        const QString voltage = Text(w, "Data_ACV");
        // This three-byte reply to the status request is rejected on every tick, and only the
        // first rejection brings a box.
        c.link->replace = std::make_pair(Bytes{0x58, 0x01}, Bytes{0x01, 0x90, 0x00});
        QTRY_VERIFY(!rig.boxes->shown.empty());
        QTest::qWait(200);  // many ticks
        // Exactly one box after many rejected ticks, with the timer still running.
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QVERIFY(w->TimerUpdate()->isActive());
        for (const QString& box : Captions(rig)) {
            QCOMPARE(box, QStringLiteral("Status Data: Invalid response received from device"));
        }
        QCOMPARE(Text(w, "Data_ACV"), voltage);
        w->close();
    }

    // A node that sends rejected blocks again after good ones starts a new failure: each
    // stretch is warned about once, and the readings follow the good blocks between.
    void eachStretchOfRejectedBlocksIsWarnedAboutOnce() {
        Rig rig;
        Connected c = Connect(rig, true);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        const std::pair<Bytes, Bytes> rejected{Bytes{0x58, 0x01}, Bytes{0x01, 0x90, 0x00}};
        // First 123, then 124: the box count must reach volts - 122, first 1 and then 2, so each
        // stretch adds exactly one box. The longer reply's last byte then shows as " 123 V" or "
        // 124 V", so the good blocks between stretches are drawn.
        for (const int volts : {123, 124}) {
            c.link->replace = rejected;
            QTRY_COMPARE(rig.boxes->shown.size(), std::size_t(volts - 122));
            QTest::qWait(100);  // many ticks
            QCOMPARE(rig.boxes->shown.size(), std::size_t(volts - 122));
            c.link->replace = std::make_pair(
                Bytes{0x58, 0x01}, Bytes{0x01, 0x90, 0x00, 0x00, static_cast<std::uint8_t>(volts)});
            QTRY_COMPARE(Text(w, "Data_ACV"), QStringLiteral(" %1 V").arg(volts));
        }
        QVERIFY(w->TimerUpdate()->isActive());
        QCOMPARE(Captions(rig),
                 QStringList(2, "Status Data: Invalid response received from device"));
        w->close();
    }

    // A box of any kind, the node answering normally again, then a new failure during a
    // refresh of the management window, the display mimic or behind the history: the failure
    // is shown once, and the window that met it stops.
    void newFailureAfterAnEarlierBoxIsShownOnce_data() {
        // Twelve rows: three pollers, each after four kinds of earlier box.
        QTest::addColumn<QString>("window");   // what polls the node when it fails
        QTest::addColumn<QString>("earlier");  // the box before
        for (const char* window : {"management", "mimic", "history"}) {
            for (const char* earlier : {"rejected block", "refused label",
                                        "label Retry box, Cancel", "label Retry box, Retry"}) {
                QTest::addRow("%s after %s", window, earlier)
                    << QString::fromLatin1(window) << QString::fromLatin1(earlier);
            }
        }
    }
    void newFailureAfterAnEarlierBoxIsShownOnce() {
        QFETCH(QString, window);
        QFETCH(QString, earlier);
        Rig rig;
        Connected c = Connect(rig, true);
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        PanelWindow* mimic = nullptr;
        if (window == "mimic") {
            mimic = Open<PanelWindow>(QStringLiteral("Manage_TOR_UI"), c.node.get());
        } else if (window == "history") {
            Shared().root->OpenForm(QStringLiteral("Readings_History"), false,
                                    DataObject::Of(w->History()));
            QVERIFY(HCF_Form::FindOpen(QStringLiteral("Readings_History")) != nullptr);
        }
        // The node is polled: the mimic reads the panel, the management window the status
        // block, and each of its refreshes is recorded for the history.
        const auto polls = [&]() -> std::size_t {
            if (mimic != nullptr) {
                return Count(rig, Bytes{0x51, 0x00});
            }
            // With the history open, its growth is measured by the recorder's size, which gains
            // one sample for each management refresh.
            return window == "history" ? w->Recorder()->Size() : Count(rig, Bytes{0x58, 0x01});
        };

        if (earlier == "rejected block") {
            c.link->replace = std::make_pair(Bytes{0x58, 0x01}, Bytes{0x01, 0x90, 0x00});
            QTRY_COMPARE(rig.boxes->shown.size(), std::size_t{1});
            // Replies pass unchanged again once the warning has been shown.
            c.link->replace.reset();
        } else {
            // The label's write is refused once: "not available" has an OK box, "response
            // missing" a Retry box.
            const bool retry_box = earlier.startsWith(QStringLiteral("label Retry"));
            AddFault(rig,
                     retry_box ? "refuse,cmd=0x59,times=1,value=0x18" : "refuse,cmd=0x59,times=1");
            // Only the rows ending in "Retry" queue an answer; the others leave the box to the
            // fake's default.
            if (earlier.endsWith(QStringLiteral("Retry"))) {
                rig.boxes->answers.push_back(Answer::Retry);
            }
            auto* label = Child<QLineEdit>(w, "Text_Label");
            label->setFocus();
            label->setText(QStringLiteral("Bay 3"));
            QTest::keyClick(label, Qt::Key_Return);
            // The label write brings exactly one box, whatever the answer.
            QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        }
        const std::size_t before = polls();
        // More than three polls after that box show that the earlier failure did not stop the
        // refresh.
        QTRY_VERIFY2(polls() > before + 3, "polling goes on after the earlier box");

        // This fault has no times limit, so the poller keeps failing and stops. The second box
        // must come from this new failure, and no more boxes may follow in the next 100 ms.
        AddFault(rig, mimic != nullptr ? "refuse,cmd=0x51" : "refuse,cmd=0x58");
        QTimer* stopping = mimic != nullptr ? mimic->TimerUpdate() : w->TimerUpdate();
        QTRY_VERIFY(!stopping->isActive());
        QTest::qWait(100);
        const QStringList shown = Captions(rig);
        QCOMPARE(shown.size(), 2);
        // The caption names the window that met the failure: the display mimic in its rows, the
        // management window otherwise, the history rows included.
        QCOMPARE(shown[1],
                 (mimic != nullptr ? QStringLiteral("Display Update")
                                   : QStringLiteral("TOR4_Manage Status Update")) +
                     QStringLiteral(": The Command sent to the controller is not available"));
        // Whatever is still open is closed, the history first, so the next row starts with no
        // windows.
        for (const char* name : {"Readings_History", "Manage_TOR_UI", "TOR4_Manage"}) {
            if (FormWindow* open = HCF_Form::FindOpen(QString::fromLatin1(name)); open != nullptr) {
                open->Widget()->close();
            }
        }
    }

    void clockButtonOpensTheClockWithTheNode() {
        Rig rig;
        Connected c = Connect(rig);
        QVERIFY(HCF_Form::IsRegistered(QStringLiteral("Node_Clock")));
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        // Exchanges are cleared, so only the reads made by the clock window are counted.
        rig.sim_->ClearExchanges();
        bool modal = false;
        QString caption;
        std::size_t clock_reads = 0;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow* window) {
            modal = window->Widget()->isModal();
            caption = window->Widget()->windowTitle();
            clock_reads = Count(rig, Bytes{0x58, 0x03});  // read through the node passed on
        });
        QTest::mouseClick(w->Button(2), Qt::LeftButton);
        QVERIFY(modal);
        QCOMPARE(caption, QStringLiteral("Device Clock"));
        QCOMPARE(clock_reads, std::size_t{1});
        // The clock is modal: by the time the click on button 2 returns, it has closed and the
        // management window is still polling.
        QVERIFY(HCF_Form::FindOpen(QStringLiteral("Node_Clock")) == nullptr);
        QCOMPARE(w->Button(2)->toolTip(), QStringLiteral(" Manage System Clock"));
        QVERIFY(w->isVisible() && w->TimerUpdate()->isActive());
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
        w->close();
    }

    void labelEditSurvivesARefreshFailureInItsRetryBox() {
        Rig rig;
        Connected c = Connect(rig);
        // A local fake of the boxes serves this test, so its answer and while_open hooks apply.
        testing::ScopedFake<ModalBoxes> boxes;
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), c.node.get());
        auto* box = Child<QLineEdit>(w, "Text_Label");
        // The label's write finds the link down; while its Retry box is open the refresh
        // fails too and stops without a box of its own: the user is looking at the failure.
        boxes->answer = [](const MessageRequest& r) {
            return r.caption == "Label Edit" ? Answer::Retry : Answer::OK;
        };
        // while_open runs while the Retry box is up. It adds the refresh fault then, so the
        // refresh fails during the box and shows no box of its own.
        boxes->while_open = [&rig](const MessageRequest& r, std::size_t) {
            if (r.caption == "Label Edit") {
                AddFault(rig, "close,cmd=0x58,times=1");
            }
        };
        AddFault(rig, "close,cmd=0x59,times=1");
        box->setFocus();
        box->setText(QStringLiteral("Bay 9"));
        QTest::keyClick(box, Qt::Key_Return);
        const std::vector<std::string> shown = boxes->Captions();
        QCOMPARE(shown.size(), std::size_t{1});
        QCOMPARE(boxes->shown[0].caption, std::string("Label Edit"));
        // The refresh has stopped, and no second box appeared.
        QVERIFY(!w->TimerUpdate()->isActive());
        std::string label;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { label = n.label(); });
        QCOMPARE(label, std::string("Bay 9"));  // written by the Retry
        QCOMPARE(box->text(), QStringLiteral("Bay 9"));
        // Enter again: the box holds the label written, so nothing is sent.
        const std::size_t writes = Count(rig, Bytes{0x59, 0x02, 'B', 'a', 'y', ' ', '9'});
        QTest::keyClick(box, Qt::Key_Return);
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { label = n.label(); });
        QCOMPARE(label, std::string("Bay 9"));
        QCOMPARE(Count(rig, Bytes{0x59, 0x02, 'B', 'a', 'y', ' ', '9'}), writes);
        QCOMPARE(boxes->shown.size(), std::size_t{1});
        w->close();
    }

    void controlSetFailures_data() {
        // Each row gives the fault added before opening, the answer queued for the first box, the
        // error the opening passes on, and the captions of the boxes expected.
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("fault");  // 0x00: the model name, the start's first read
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("passed");  // the error passed on to the opener (0: none)
        QTest::addColumn<QStringList>("captions");
        const int retry = int(Answer::Retry);
        const int cancel = int(Answer::Cancel);
        for (const char* name : {"TOR4_Manage", "Manage_TOR_UI", "TOR4_Control"}) {
            const QString n = QString::fromLatin1(name);
            const auto row = [&n](const char* what) -> QTestData& {
                return QTest::addRow("%s, %s", qPrintable(n), what);
            };
            row("link down, Retry")
                << n << "close,cmd=0x00,times=1" << retry << 0 << QStringList{"Label Edit"};
            // Cancel raises 0x1201 for a failure the user has just seen: not shown again.
            row("link down, Cancel")
                << n << "close,cmd=0x00,times=1" << cancel << 0x1201 << QStringList{"Label Edit"};
            row("parameter not supported")
                << n << "refuse,cmd=0x00,value=0x20,times=1" << cancel << 0x1204 << QStringList{};
            // An empty fault marks this row: the window is opened on the helper instead of a node,
            // and shows one box named after the window.
            row("not a node") << n << QString() << cancel << 0 << QStringList{n + ".Control (Set)"};
        }
        // The label is read through the controller's own command group, whose missing or
        // damaged replies offer a Retry (the node's own commands end the program on them).
        QTest::addRow("TOR4_Manage, label reply missing, Retry")
            << "TOR4_Manage"
            << "refuse,cmd=0x58,value=0x18,times=1" << retry << 0 << QStringList{"Label Edit"};
        QTest::addRow("TOR4_Manage, label checksum, Cancel")
            << "TOR4_Manage"
            << "refuse,cmd=0x58,value=0x16,times=1" << cancel << 0x1204
            << QStringList{"Label Edit"};
        // The model name read, refused as an option not available, leaves the window open with the
        // caption "Attached Device" and no box.
        QTest::addRow("TOR4_Manage, option not available")
            << "TOR4_Manage"
            << "refuse,cmd=0x00,value=0x03,times=1" << cancel << 0 << QStringList{};
    }
    void controlSetFailures() {
        QFETCH(QString, window);
        QFETCH(QString, fault);
        QFETCH(int, answer);
        QFETCH(int, passed);
        QFETCH(QStringList, captions);
        Rig rig;
        Connected c = Connect(rig);
        rig.sim_->ClearExchanges();
        if (!fault.isEmpty()) {
            AddFault(rig, fault.toLatin1().constData());
        }
        // One answer is queued for every row, even where no box is expected.
        rig.boxes->answers.push_back(static_cast<Answer>(answer));
        const DataObject data =
            fault.isEmpty() ? DataObject::Of(GlobalHelper()) : DataObject::Of(c.node.get());
        QCOMPARE(OpenPassing(window, data), passed);
        QStringList shown;
        for (const MessageRequest& r : rig.boxes->shown) {
            shown << QString::fromStdString(r.caption);
        }
        QCOMPARE(shown, captions);
        // A "Label Edit" box must offer Retry and Cancel.
        if (!rig.boxes->shown.empty() && rig.boxes->shown[0].caption == "Label Edit") {
            QCOMPARE(rig.boxes->shown[0].buttons, Buttons::RetryCancel);
        }
        FormWindow* open = HCF_Form::FindOpen(window);
        // When an error is passed on, the window has given up and must be closed.
        if (passed != 0) {
            QVERIFY2(open == nullptr, "given up, not left open");
            return;
        }
        QVERIFY(open != nullptr && open->Widget()->isVisible());
        QWidget* w = open->Widget();
        const bool started = !fault.isEmpty();
        // Only the option-not-available row starts without the model name, so its caption stays
        // generic.
        const bool named = started && !fault.contains(QLatin1String("value=0x03"));
        QCOMPARE(Text(w, "Label_Caption"),
                 named ? QString::fromLatin1(kController) : QStringLiteral("Attached Device"));
        // Started windows poll; a window without its node sends nothing.
        const std::size_t sent = rig.sim_->Exchanges().size();
        // A started window sends more than two more requests and keeps its timer running; one
        // opened without a node sends nothing in 60 ms.
        if (started) {
            QTRY_VERIFY(rig.sim_->Exchanges().size() > sent + 2);
            QVERIFY(WindowTimer(w)->isActive());
        } else {
            QTest::qWait(60);
            QCOMPARE(rig.sim_->Exchanges().size(), sent);
        }
        // No box appears after the opening.
        QCOMPARE(rig.boxes->shown.size(), std::size_t(captions.size()));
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
        // Space on a focused option sends the relay change at once.
        QTest::keyClick(off, Qt::Key_Space);
        bool enabled = true;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) { enabled = n.relay_enabled(); });
        QVERIFY(!enabled);
        // Enter on a focused button runs it; Escape leaves.
        QVERIFY(w->Button(0)->focusPolicy() & Qt::TabFocus);
        // Escape closes the window; the waiting check allows the close to be processed.
        QTest::keyClick(w, Qt::Key_Escape);
        QTRY_VERIFY(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")) == nullptr);
    }
};

// ---- The mimics ------------------------------------------------------------------------------

class MimicTest : public QObject {
    Q_OBJECT
private slots:
    // The management window opens the device clock by name.
    void initTestCase() {
        RegisterToolWindows();
        RegisterControllerWindows();
    }
    void init() { Shared().timings = ShortTimings(); }

    void panelReplies_data() {
        // A panel reply is two lamp bytes and then up to sixteen characters, shown as two lines of
        // eight. A short reply is padded with spaces, down to two blank lines for a reply of only
        // the lamp bytes.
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
        // The reply is swapped before the window opens, so even its first panel read gets the test
        // bytes.
        c.link->replace = std::make_pair(Bytes{0x51, 0x00}, Bytes(reply.begin(), reply.end()));
        auto* w = Open<PanelWindow>(QStringLiteral("Manage_TOR_UI"), c.node.get());
        QVERIFY(w != nullptr);
        QTRY_COMPARE(w->Line(0)->ShownText(), line1);
        QCOMPARE(w->Line(1)->ShownText(), line2);
        // The lamps are numbered 1 to 6, hence lamps[i - 1].
        for (int i = 1; i <= 6; ++i) {
            QCOMPARE(w->Lamp(i)->Colour(), lamps[i - 1]);
        }
        QCOMPARE(Text(w, "Label_Caption"), QString::fromLatin1(kController));
        QVERIFY(w->TimerUpdate()->isActive());
        QVERIFY(rig.boxes->shown.empty());
        CheckAccessibleNames(w);
        w->close();
    }

    void panelTicksWaitForTheStart_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("fault");
        QTest::newRow("display, link down") << "Manage_TOR_UI"
                                            << "close,cmd=0x00,times=1";
        QTest::newRow("control, link down") << "TOR4_Control"
                                            << "close,cmd=0x00,times=1";
    }
    void panelTicksWaitForTheStart() {
        // The timer runs from the window's load; the start's Retry box stays open while it
        // ticks. Nothing is sent before the start has finished, and the mimic then runs.
        QFETCH(QString, window);
        QFETCH(QString, fault);
        Rig rig;
        Connected c = Connect(rig);
        testing::ScopedFake<ModalBoxes> boxes;
        boxes->answers.push_back(Answer::Retry);
        rig.sim_->ClearExchanges();
        AddFault(rig, fault.toLatin1().constData());
        auto* w = Open<PanelWindow>(window, c.node.get());
        QVERIFY(w != nullptr);
        QCOMPARE(boxes->Captions().size(), std::size_t{1});
        QCOMPARE(boxes->shown[0].caption, std::string("Label Edit"));
        // The model name is read twice (the failed read and its Retry); no panel read or
        // fader send comes before the second.
        const std::size_t retry =
            FirstOf(rig, Bytes{0x00, 0x00}, FirstOf(rig, Bytes{0x00, 0x00}) + 1);
        QVERIFY(retry < rig.sim_->Exchanges().size());
        QVERIFY(FirstOf(rig, Bytes{0x51, 0x00}) > retry);
        // The control window starts with 127 on each fader. The display window never sends this,
        // and FirstOf then returns the exchange count, which also passes the check.
        QVERIFY(FirstOf(rig, Bytes{0x59, 0x20, 127, 127, 127}) > retry);
        QTRY_VERIFY(w->Line(1)->ShownText() != QStringLiteral("Fault   "));
        QVERIFY(w->TimerUpdate()->isActive());
        QCOMPARE(boxes->shown.size(), std::size_t{1});
        w->close();
    }

    void shortReplyStopsTheTimer() {
        Rig rig;
        Connected c = Connect(rig, true);
        auto* w = Open<PanelWindow>(QStringLiteral("Manage_TOR_UI"), c.node.get());
        QTRY_VERIFY(w->Line(1)->ShownText() != QStringLiteral("Fault   "));
        const QString shown = w->Line(0)->ShownText();
        // A one-byte reply is shorter than the two lamp bytes. The window stops its timer with one
        // "Subscript out of range" box and keeps the text it last drew.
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
        // The start sends 127 on each drive, which the percentage label shows as 50%.
        QTRY_VERIFY(drive() == (std::array<std::uint8_t, 3>{127, 127, 127}));
        QCOMPARE(Text(w, "Label_Percent(0)"), QStringLiteral("50%"));
        w->Fader(0)->setValue(100);
        w->Fader(2)->setValue(1);
        QCOMPARE(Text(w, "Label_Percent(0)"), QStringLiteral("100%"));
        // The expected drives fit value × 255 / 100 with the fraction dropped: 100 gives 255, 1
        // gives 2, and the start's 50% gives 127.
        QTRY_VERIFY(drive() == (std::array<std::uint8_t, 3>{255, 127, 2}));
        // The panel is read between the sends.
        QVERIFY(Count(rig, Bytes{0x51, 0x00}) > 0);
        CheckAccessibleNames(w);

        // Leaving sends nothing more.
        QTest::mouseClick(w->Button(0), Qt::LeftButton);
        QTRY_VERIFY(HCF_Form::FindOpen(QStringLiteral("TOR4_Control")) == nullptr);
        const std::size_t sent = rig.sim_->Exchanges().size();
        QTest::qWait(100);
        QCOMPARE(rig.sim_->Exchanges().size(), sent);
        QCOMPARE(drive(), (std::array<std::uint8_t, 3>{255, 127, 2}));
    }

    // Buttons 1 and 3 of the management window open the display mimic and the control panel.
    void managePollsBehindItsChildren_data() {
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
        QVERIFY(w->isVisible() && w->TimerUpdate()->isActive());
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
        w->close();
    }

    void glyphsOfTheDisplay() {
        // The degree sign and a letter have dots; a blank has none.
        const auto lit = [](unsigned char code) {
            int n = 0;
            for (std::uint8_t row : DotMatrixLine::Glyph(code)) {
                // __builtin_popcount counts the set bits of a row, that is, its lit dots.
                n += __builtin_popcount(row);
            }
            return n;
        };
        QVERIFY(lit(0xB0) > 0);
        QVERIFY(lit('A') > 0);
        QCOMPARE(lit(' '), 0);
        // Two different letters must not share a glyph.
        QVERIFY(DotMatrixLine::Glyph('A') != DotMatrixLine::Glyph('B'));
    }
};

// ---- Over a network node ---------------------------------------------------------------------

class ManageNetTest : public QObject {
    Q_OBJECT
private slots:
    // The management window opens the device clock by name.
    void initTestCase() {
        RegisterToolWindows();
        RegisterControllerWindows();
    }
    void init() { Shared().timings = ShortTimings(); }

    void manageANetworkNode() {
        RigOptions options;
        options.udp = true;
        Rig rig(options);
        WriteTextSettingOf("NodeUsed", "IPv4\u2192127.0.0.2");
        rig.MakeWorld();
        GlobalHelper()->Seize();
        QVERIFY(GlobalHelper()->Ready() && GlobalHelper()->Network());
        const std::shared_ptr<COM_Node> node = GlobalWorld()->NodeItem(1);
        QVERIFY(node != nullptr);
        // Cleared before opening, so the channel check at the end covers only this window's
        // exchanges.
        rig.sim_->ClearExchanges();
        auto* w = Open<TOR4_Manage>(QStringLiteral("TOR4_Manage"), node.get());
        QVERIFY(w != nullptr);
        QCOMPARE(Text(w, "Label_Caption"), QString::fromLatin1(kController));
        auto* box = Child<QLineEdit>(w, "Text_Label");
        QCOMPARE(box->text(), QStringLiteral("Greenhouse 1"));
        QVERIFY(QRegularExpression(QStringLiteral("^ 2\\d\\d[.,]\\d V$"))
                    .match(Text(w, "Data_ACV"))
                    .hasMatch());
        const std::size_t polls = Count(rig, Bytes{0x58, 0x01});
        QTRY_VERIFY(Count(rig, Bytes{0x58, 0x01}) > polls + 2);

        box->setFocus();
        box->setText(QStringLiteral("Bay 4"));
        QTest::keyClick(box, Qt::Key_Return);
        ClickOption(Child<QRadioButton>(w, "Option_Relay(1)"));
        std::string label;
        bool enabled = true;
        rig.sim_->WithNode([&](nodesim::NodeModel& n) {
            label = n.label();
            enabled = n.relay_enabled();
        });
        QCOMPARE(label, std::string("Bay 4"));
        QVERIFY(!enabled);
        QTRY_COMPARE(LampColour(w, "Shape_Mimic(0)"), kNormal);

        const std::vector<nodesim::Exchange> exchanges = rig.sim_->Exchanges();
        QVERIFY(!exchanges.empty());
        for (const nodesim::Exchange& e : exchanges) {
            // Every exchange, the polls, label write and relay change included, must have come
            // over the UDP channel.
            QVERIFY(e.channel == nodesim::Channel::Udp);
        }
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Captions(rig).join(" | ")));
        w->close();
    }
};

}  // namespace kelt::gui

// Runs the three suites in turn with the same arguments; the exit code is 1 if any suite had a
// failure.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    int failures = 0;
    failures += kelt::gui::RunSuite<kelt::gui::ManageTest>("ManageTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::MimicTest>("MimicTest", argc, argv);
    failures += kelt::gui::RunSuite<kelt::gui::ManageNetTest>("ManageNetTest", argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "ControllerWindowsTest.moc"
