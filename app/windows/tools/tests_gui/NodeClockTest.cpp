// GUI tests of the device clock window over the real core, the USB library and a simulated
// controller: the face, the unset clock, typed values, applying and the failure paths.
#include <QAccessible>
#include <QDateTimeEdit>
#include <QLocale>
#include <QTest>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrTrap.h"
#include "node_model.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/WindowSettings.h"
#include "shell/tests_gui/ModalBoxes.h"
#include "shell/tests_gui/Rig.h"
#include "windows/tools/Node_Clock.h"
#include "windows/tools/ToolWindows.h"

namespace kelt::gui {
namespace {

using namespace std::chrono;
using nodesim::ClockTime;

// Ticks come only from the test unless it asks for a real interval.
constexpr milliseconds kNoTicks{3600 * 1000};

// Replaces the rig's node by one whose clock starts at `wall` (unset when nullopt) and whose
// time stands still, so that the clock reads the same however long a test takes.
void UseNode(Rig& rig, std::optional<ClockTime> wall) {
    // A node given no wall time starts with its clock unset.
    nodesim::ServerOptions options;
    options.node.clock_unset = !wall.has_value();
    // Captured once, so every node_time call returns the same instant and the node's clock never
    // advances on its own.
    const auto frozen = steady_clock::now();
    options.node_time = [frozen] { return frozen; };
    if (wall) {
        options.node_wall = [wall] { return *wall; };
    }
    // The old server is destroyed first, so it is gone before the new one opens node.sock.
    rig.sim_.reset();
    rig.sim_ = std::make_unique<nodesim::NodeServer>(options);
    // OpenUsb returns an error text, and an empty one means the socket opened.
    QCOMPARE(rig.sim_->OpenUsb(rig.Path("node.sock").string()), std::string());
    rig.sim_->Start();
}

// Opens the port to the simulated node, as connecting from the main window does.
std::shared_ptr<COM_Node> Connect(Rig& rig) {
    // The port setting must be written before MakeWorld, which connects as the main window would.
    WriteTextSettingOf("NodeUsed", kPortName);
    rig.MakeWorld();
    GlobalHelper()->Seize();
    return GlobalWorld()->NodeItem(1);
}

Node_Clock* OpenClock() {
    // Gives null when no Node_Clock is open; the failure tests rely on this after a read is given
    // up.
    return dynamic_cast<Node_Clock*>(HCF_Form::FindOpen(QStringLiteral("Node_Clock")));
}

std::optional<ClockTime> NodeClock(Rig& rig) {
    std::optional<ClockTime> clock;
    rig.sim_->WithNode([&clock](nodesim::NodeModel& node) { clock = node.Clock(); });
    return clock;
}

// The requests the node received with command byte 0x59 (item writes).
std::vector<nodesim::Bytes> Writes(Rig& rig) {
    std::vector<nodesim::Bytes> writes;
    for (const auto& exchange : rig.sim_->Exchanges()) {
        // The emptiness check comes first, so a request without a command byte is skipped rather
        // than indexed.
        if (!exchange.request.empty() && exchange.request[0] == 0x59) {
            writes.push_back(exchange.request);
        }
    }
    return writes;
}

// "caption: text" of every box shown so far.
QStringList Boxes(const Rig& rig) {
    QStringList boxes;
    for (const MessageRequest& box : rig.boxes->shown) {
        boxes << QString::fromStdString(box.caption + ": " + box.text);
    }
    return boxes;
}

// Builds field values in UTC, matching ToField, so a comparison never depends on the test
// machine's time zone.
QDateTime Field(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

}  // namespace

class NodeClockTest : public QObject {
    Q_OBJECT
private slots:
    // The main window opens these windows by name.
    void initTestCase() { RegisterToolWindows(); }

    // The hours needle is the hour past twelve plus minutes over sixty, without seconds; the
    // minutes needle is whole minutes. For example, 18:45:30 gives 6 + 45/60 = 6.75 and 45. The
    // caption is expected as AM at 12:00:30 and PM from 12:01:00.
    void display_data() {
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("second");
        QTest::addColumn<double>("hours_needle");
        QTest::addColumn<double>("minutes_needle");
        QTest::addColumn<double>("seconds_needle");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("field");
        QTest::newRow("midnight") << 0 << 0 << 0 << 0.0 << 0.0 << 0.0 << "AM"
                                  << " 00:00:00    15 Sep 2016";
        QTest::newRow("half a minute past noon") << 12 << 0 << 30 << 0.0 << 0.0 << 30.0 << "AM"
                                                 << " 12:00:30    15 Sep 2016";
        QTest::newRow("a minute past noon") << 12 << 1 << 0 << 1.0 / 60.0 << 1.0 << 0.0 << "PM"
                                            << " 12:01:00    15 Sep 2016";
        QTest::newRow("quarter to seven in the evening")
            << 18 << 45 << 30 << 6.75 << 45.0 << 30.0 << "PM"
            << " 18:45:30    15 Sep 2016";
    }
    void display() {
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(int, second);
        QFETCH(double, hours_needle);
        QFETCH(double, minutes_needle);
        QFETCH(double, seconds_needle);
        QFETCH(QString, caption);
        QFETCH(QString, field);
        Rig rig;
        // An hour-long interval means the running timer never fires during the test; only the
        // explicit Tick calls advance the clock.
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, hour, minute, second});
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            QCOMPARE(clock->Gauge()->Needle(0), hours_needle);
            QCOMPARE(clock->Gauge()->Needle(1), minutes_needle);
            QCOMPARE(clock->Gauge()->Needle(2), seconds_needle);
            QCOMPARE(clock->Gauge()->Caption(), caption);
            QCOMPARE(clock->PickDate()->text(), field);
            QCOMPARE(clock->PickDate()->displayFormat(),
                     QStringLiteral(" HH:mm:ss    dd MMM yyyy"));
            // The timer is running from the start, even though its interval keeps it from ever
            // firing here.
            QVERIFY(clock->TickTimer()->isActive());
            clock->Tick();  // one second on, and the field follows
            // The seconds needle wraps at sixty, so a needle at 59 would read 0 after the tick;
            // here 30 becomes 31.
            QCOMPARE(clock->Gauge()->Needle(2), std::fmod(seconds_needle + 1.0, 60.0));
            QCOMPARE(clock->PickDate()->dateTime(),
                     Field(2016, 9, 15, hour, minute, second).addSecs(1));
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Boxes(rig).join(" | ")));
        // Counts only the clock read requests, to show the window never reads the node again while
        // it counts on.
        int reads = 0;
        for (const auto& exchange : rig.sim_->Exchanges()) {
            reads += exchange.request == nodesim::Bytes{0x58, 0x03} ? 1 : 0;
        }
        QCOMPARE(reads, 1);  // read once; the window counts on by itself
    }

    void unsetClockShowsThePcTimeAndTheMessageOnce() {
        Rig rig;
        // The PC clock is faked and fixed, so the shown PC time is exact.
        testing::ScopedFake<testing::FakeClock> pc;
        // 09:15:07 UTC is 11:15:07 on this PC (TZ=KLT-2).
        pc->now = sys_days{year{2024} / 3 / 2} + hours(9) + minutes(15) + seconds(7);
        Shared().timings.clock_tick =
            milliseconds(40);  // the message comes "a second" after opening
        UseNode(rig, std::nullopt);
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            // Waits for real ticks at 40 ms, since the message comes only from the first tick
            // after opening.
            QTRY_COMPARE(rig.boxes->shown.size(), std::size_t{1});
            QCOMPARE(Boxes(rig).front(), QStringLiteral("Kelt: Device Clock is not set"));
            QCOMPARE(rig.boxes->shown.front().buttons, Buttons::OK);
            // Five or more counted ticks prove the message is not repeated on later ticks.
            QTRY_VERIFY(clock->Counter().Counter() >= 5);
            QCOMPARE(rig.boxes->shown.size(), std::size_t{1});  // once only
            // The timer is stopped before reading the counter, so the field and the count cannot
            // drift apart between the two reads.
            clock->TickTimer()->stop();
            const std::int64_t n = clock->Counter().Counter();
            // The unset clock shows the PC's local time plus the counted seconds, here 11:15:07
            // plus n.
            QCOMPARE(clock->PickDate()->dateTime(), Field(2024, 3, 2, 11, 15, 7).addSecs(n));
            QCOMPARE(clock->Gauge()->Caption(), QStringLiteral("AM"));
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
    }

    void unsetClockBeforeTheFirstTick() {
        Rig rig;
        testing::ScopedFake<testing::FakeClock> pc;
        pc->now = sys_days{year{2024} / 3 / 2} + hours(9) + minutes(15) + seconds(7);
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, std::nullopt);
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            QCOMPARE(clock->PickDate()->dateTime(), Field(2024, 3, 2, 11, 15, 7));
            // Checks the PC's local hour on the needle: 11 + 15/60 = 11.25.
            QCOMPARE(clock->Gauge()->Needle(0), 11.25);
            QVERIFY(rig.boxes->shown.empty());
            // The first tick shows the message but keeps the display; the second moves it two
            // seconds to 11:15:09, so the first tick's second was still counted.
            clock->Tick();  // the message; the display stays
            QCOMPARE(Boxes(rig), QStringList{"Kelt: Device Clock is not set"});
            QCOMPARE(clock->PickDate()->dateTime(), Field(2024, 3, 2, 11, 15, 7));
            clock->Tick();
            QCOMPARE(clock->PickDate()->dateTime(), Field(2024, 3, 2, 11, 15, 9));
            QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
    }

    // Checks that with the clock never initialised, neither a tick nor Apply sends anything to the
    // node.
    void applyBeforeInitialiseSendsNothing() {
        Rig rig;
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        (void)Connect(rig);
        // The traffic from connecting is cleared, so any later exchange would come from the
        // window.
        rig.sim_->ClearExchanges();
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            QVERIFY(!clock->Counter().Initialised());
            clock->Tick();
            // Button 2 is Apply.
            QTest::mouseClick(clock->Button(2), Qt::LeftButton);
            inspected = true;
        });
        // A data object the window does not handle: reported, and the window opens unset.
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(GlobalHelper()));
        QVERIFY(inspected);
        QCOMPARE(Boxes(rig), QStringList{"Node_Clock.Control (Set): Class object \"COM_Helper\" "
                                         "not handled"});
        QVERIFY(rig.sim_->Exchanges().empty());
    }

    // Trace: 18:45:30 plus two ticks is 18:45:32. Typing 09 into the hour gives 09:45:32 and
    // resets the counter to 0. Seven more ticks reach 09:45:39, which is the time written to the
    // node.
    void typedTimePlusTheSecondsSinceTypingReachesTheNode() {
        Rig rig;
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            clock->Tick();
            clock->Tick();
            QDateTimeEdit* pick = clock->PickDate();
            pick->setFocus();
            pick->setSelectedSection(QDateTimeEdit::HourSection);
            QTest::keyClicks(pick, QStringLiteral("09"));
            QCOMPARE(pick->dateTime(), Field(2016, 9, 15, 9, 45, 32));
            QCOMPARE(clock->Counter().Counter(), 0);
            // 9 + 45/60 = 9.75 on the hours needle as soon as the hour is typed.
            QCOMPARE(clock->Gauge()->Needle(0), 9.75);
            QCOMPARE(clock->Gauge()->Caption(), QStringLiteral("AM"));
            for (int i = 0; i < 7; ++i) {
                clock->Tick();
            }
            QTest::mouseClick(clock->Button(2), Qt::LeftButton);
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(Boxes(rig).join(" | ")));
        QCOMPARE(Writes(rig),
                 (std::vector<nodesim::Bytes>{{0x59, 0x03, 0x07, 0xE0, 9, 15, 9, 45, 39}}));
        QVERIFY(NodeClock(rig) == (ClockTime{2016, 9, 15, 9, 45, 39}));
    }

    void setFromThePcClock() {
        Rig rig;
        testing::ScopedFake<testing::FakeClock> pc;
        pc->now = sys_days{year{2024} / 3 / 2} + hours(9) + minutes(15) + seconds(7);
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            // Button 1 takes the PC time, but the field keeps the node's time until the next tick
            // shows it.
            QTest::mouseClick(clock->Button(1), Qt::LeftButton);
            QVERIFY(clock->TickTimer()->isActive());
            QCOMPARE(clock->PickDate()->dateTime(), Field(2016, 9, 15, 18, 45, 30));
            clock->Tick();  // the display follows on the next tick
            // The PC's 11:15:07 plus the one tick.
            QCOMPARE(clock->PickDate()->dateTime(), Field(2024, 3, 2, 11, 15, 8));
            QTest::mouseClick(clock->Button(2), Qt::LeftButton);
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
        // Apply writes the displayed PC time, not the node's earlier clock.
        QVERIFY(NodeClock(rig) == (ClockTime{2024, 3, 2, 11, 15, 8}));
    }

    // A Cancel makes OpenForm raise the failure's number and the window is not left open; a Retry
    // recovers and the window opens with the node's time.
    void readFailures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("answer");  // Answer
        QTest::addColumn<int>("raised");  // 0: the window opens
        QTest::addColumn<QString>("prompt");
        QTest::newRow("no reply, Cancel") << "silence,cmd=0x58,times=1" << int(Answer::Cancel)
                                          << kErrComms << "Controller is not responding";
        QTest::newRow("unplugged, Cancel")
            << "close,cmd=0x58,times=1" << int(Answer::Cancel) << kErrComms
            << "Problem with connection to controller\nIf problem persists then check controller "
               "connection";
        QTest::newRow("reply missing, Cancel")
            << "refuse,cmd=0x58,value=0x18,times=1" << int(Answer::Cancel) << kErrDevice
            << "Expected response from responder not received";
        QTest::newRow("no reply, Retry") << "silence,cmd=0x58,times=1" << int(Answer::Retry) << 0
                                         << "Controller is not responding";
        QTest::newRow("reply missing, Retry")
            << "refuse,cmd=0x58,value=0x18,times=1" << int(Answer::Retry) << 0
            << "Expected response from responder not received";
    }
    void readFailures() {
        QFETCH(QString, fault);
        QFETCH(int, answer);
        QFETCH(int, raised);
        QFETCH(QString, prompt);
        Rig rig;
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        std::string error;
        // Every fault text here parses, so the result is dereferenced without checking the error.
        rig.sim_->AddFault(*nodesim::ParseFault(fault.toStdString(), &error));
        // The answer is queued before opening, since the Retry box appears during the window's
        // initial read.
        rig.boxes->answers.push_back(static_cast<Answer>(answer));
        bool inspected = false;
        if (raised == 0) {  // a poll left waiting would catch the next test's window
            WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
                QCOMPARE(OpenClock()->Gauge()->Needle(1), 45.0);
                inspected = true;
            });
        }
        std::int32_t number = 0;
        // Only a Cancel row reaches the catch; a Retry row keeps number at 0.
        try {
            Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        } catch (const ProgramError& e) {
            number = e.number();
        }
        QCOMPARE(number, raised);
        QCOMPARE(inspected, raised == 0);
        // The read failure shows exactly one box, captioned "Real Time Clock", whether answered
        // Retry or Cancel.
        QCOMPARE(Boxes(rig), QStringList{"Real Time Clock: " + prompt});
        QCOMPARE(rig.boxes->shown.front().buttons, Buttons::RetryCancel);
        if (raised != 0) {
            QVERIFY(OpenClock() == nullptr);  // given up, not left open
        }
    }

    void ticksWaitForTheClockRead() {
        // The timer runs from the window's load and the read's Retry box stays open a while:
        // the ticks meanwhile neither count nor show the empty date of 1899.
        Rig rig;
        // A 10 ms interval lets several ticks fire while the read's box waits for its answer.
        Shared().timings.clock_tick = milliseconds(10);
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        testing::ScopedFake<ModalBoxes> boxes;
        boxes->answers.push_back(Answer::Retry);
        QDateTime during;
        std::int64_t counted = -1;
        // Runs while the box is shown and before it is answered, so it sees the window during the
        // read.
        boxes->before_answer = [&](const MessageRequest&, std::size_t) {
            Node_Clock* clock = OpenClock();
            QVERIFY(clock != nullptr && clock->TickTimer()->isActive());
            during = clock->PickDate()->dateTime();
            counted = clock->Counter().Counter();
        };
        std::string error;
        rig.sim_->AddFault(*nodesim::ParseFault("close,cmd=0x58,times=1", &error));
        QDateTime shown;
        WhenOpen(QStringLiteral("Node_Clock"),
                 [&](FormWindow*) { shown = OpenClock()->PickDate()->dateTime(); });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QCOMPARE(boxes->Captions().size(), std::size_t{1});
        QCOMPARE(boxes->shown[0].caption, std::string("Real Time Clock"));
        // No tick was counted before the read completed.
        QCOMPARE(counted, std::int64_t{0});
        QVERIFY2(during.date().year() != 1899, qPrintable(during.toString()));
        // After the Retry the clock read counts on from the controller's time.
        QVERIFY2(shown >= Field(2016, 9, 15, 18, 45, 30) && shown < Field(2016, 9, 15, 18, 47, 0),
                 qPrintable(shown.toString()));
    }

    // A Cancel reports the failure and leaves the node's clock unchanged; a Retry writes the clock
    // after one tick, 18:45:31.
    void applyFailures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("reported");  // empty: applied after a Retry
        QTest::addColumn<QString>("prompt");
        QTest::newRow("no reply, Cancel") << "silence,cmd=0x59,times=1" << int(Answer::Cancel)
                                          << "Communication error with controller"
                                          << "Controller is not responding";
        QTest::newRow("reply missing, Cancel") << "refuse,cmd=0x59,value=0x18,times=1"
                                               << int(Answer::Cancel) << "Responder Device Error"
                                               << "Expected response from responder not received";
        QTest::newRow("no reply, Retry") << "silence,cmd=0x59,times=1" << int(Answer::Retry)
                                         << QString() << "Controller is not responding";
    }
    void applyFailures() {
        QFETCH(QString, fault);
        QFETCH(int, answer);
        QFETCH(QString, reported);
        QFETCH(QString, prompt);
        Rig rig;
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            std::string error;
            // The fault is added only after the window opened, so the initial read succeeds and
            // only the write (command 0x59) fails.
            rig.sim_->AddFault(*nodesim::ParseFault(fault.toStdString(), &error));
            rig.boxes->answers.push_back(static_cast<Answer>(answer));
            clock->Tick();
            QTest::mouseClick(clock->Button(2), Qt::LeftButton);
            QVERIFY(clock->isVisible());  // the window stays open either way
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
        const QStringList boxes = Boxes(rig);
        QVERIFY2(!boxes.isEmpty(), "a Retry prompt");
        QCOMPARE(boxes.front(), "Set Time Clock: " + prompt);
        // Cancel raises the code for a failure the user has just answered: the button handler
        // and the top of the event pass it on without another box.
        QVERIFY2(boxes.size() == 1, qPrintable(boxes.join(" | ")));
        if (reported.isEmpty()) {
            // 18:45:30 plus the one tick before Apply.
            QVERIFY(NodeClock(rig) == (ClockTime{2016, 9, 15, 18, 45, 31}));
        } else {
            QVERIFY(NodeClock(rig) == (ClockTime{2016, 9, 15, 18, 45, 30}));
        }
    }

    void accessibleNamesAndKeyboard() {
        Rig rig;
        Shared().timings.clock_tick = kNoTicks;
        UseNode(rig, ClockTime{2016, 9, 15, 18, 45, 30});
        const auto node = Connect(rig);
        bool inspected = false;
        WhenOpen(QStringLiteral("Node_Clock"), [&](FormWindow*) {
            Node_Clock* clock = OpenClock();
            // These helpers read a widget's accessible name and role through Qt's accessibility
            // interface.
            const auto name = [](QWidget* w) {
                return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
            };
            const auto role = [](QWidget* w) {
                return QAccessible::queryAccessibleInterface(w)->role();
            };
            QCOMPARE(name(clock->Button(0)), QStringLiteral("Leave"));
            QCOMPARE(name(clock->Button(1)), QStringLiteral("Set Time from PC Clock"));
            QCOMPARE(name(clock->Button(2)), QStringLiteral("Apply Time Setting"));
            QCOMPARE(role(clock->Button(2)), QAccessible::Button);
            QCOMPARE(name(clock->Gauge()), QStringLiteral("Device Clock"));
            QCOMPARE(role(clock->Gauge()), QAccessible::Clock);
            QCOMPARE(QAccessible::queryAccessibleInterface(clock->Gauge())
                         ->text(QAccessible::Description),
                     QStringLiteral("6:45:30 PM"));
            QCOMPARE(name(clock->PickDate()), QStringLiteral("Date and time"));
            QCOMPARE(clock->Button(0)->toolTip(), QStringLiteral(" Leave "));

            // Tab from the field reaches the buttons; Space presses the one with the focus.
            clock->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(clock));
            clock->PickDate()->setFocus();
            clock->PickDate()->setCurrentSection(QDateTimeEdit::YearSection);
            QTest::keyClick(clock->PickDate(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), clock->Button(1));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), clock->Button(2));
            // Space on the focused Apply button sends exactly one write.
            QTest::keyClick(clock->Button(2), Qt::Key_Space);
            QCOMPARE(Writes(rig).size(), std::size_t{1});
            // Escape reaches Leave through the frame and closes the window.
            QTest::keyClick(clock, Qt::Key_Escape);  // Leave
            QVERIFY(OpenClock() == nullptr);
            inspected = true;
        });
        Shared().root->OpenForm(QStringLiteral("Node_Clock"), true, DataObject::Of(node.get()));
        QVERIFY(inspected);
    }
};

}  // namespace kelt::gui

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Closing each test's window must not end the application before the remaining tests run.
    QApplication::setQuitOnLastWindowClosed(false);
    // Fixes month names and AM/PM texts, so expected strings such as "15 Sep 2016" match on any
    // machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    kelt::look::LoadFonts();
    kelt::gui::NodeClockTest suite;
    return QTest::qExec(&suite, argc, argv);
}

#include "NodeClockTest.moc"
