// GUI tests: each action of the main window and of the device windows that meets a faulty node
// (silent, refusing, unplugged, answering short) shows the user exactly one box.
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/DevicePresence.h"
#include "faults.h"
#include "nodes/COM_Node.h"
#include "shell/DeviceWatch.h"
#include "shell/Look.h"
#include "shell/tests_gui/Rig.h"
#include "windows/controller/ControllerWindows.h"
#include "windows/controller/PanelWindows.h"
#include "windows/controller/TOR4_Manage.h"
#include "windows/tools/ToolWindows.h"

namespace kelt::gui {
namespace {

using namespace std::chrono_literals;

// What the user does, and when the fault starts.
enum class Action : std::uint8_t {
    Connect,     // the main window's plug button, faulty from the start
    Info,        // "Device Information"
    ManageOpen,  // "Device Management", faulty from the start
    ManagePoll,  // the management window open; the fault starts while it refreshes
    MimicPoll,   // the display mimic open on top of it; the fault starts while it refreshes
    ClockOpen,   // the clock button of the management window, faulty from then on
    ClockApply,  // the clock open; " Apply Time Setting " meets the fault
};

// The device windows, innermost first: what the test closes once the boxes have settled.
const char* const kDeviceWindows[] = {"Node_Clock", "Manage_TOR_UI", "TOR4_Manage", "Node_Info"};

QWidget* OpenWindow(const char* name) {
    FormWindow* window = HCF_Form::FindOpen(QString::fromLatin1(name));
    return window != nullptr && window->Widget()->isVisible() ? window->Widget() : nullptr;
}

ToolWindow* OpenTool(const char* name) {
    return dynamic_cast<ToolWindow*>(OpenWindow(name));
}

QString Boxes(const Rig& rig) {
    QStringList texts;
    for (const MessageRequest& request : rig.boxes->shown) {
        texts << QString::fromStdString(request.caption + ": " + request.text);
    }
    return texts.join(QStringLiteral(" | "));
}

// Clicks a tool window's button later, from the event loop: the click may open a modal window
// whose loop must not hold up the caller.
void ClickSoon(ToolWindow* window, int index) {
    QTimer::singleShot(
        0, window, [window, index] { QTest::mouseClick(window->Button(index), Qt::LeftButton); });
}

}  // namespace

class OneBoxTest : public QObject {
    Q_OBJECT
private slots:
    // The management window opens the device clock by name.
    void initTestCase() {
        RegisterToolWindows();
        RegisterControllerWindows();
    }
    void init() { Shared().timings = ShortTimings(); }

    void oneBoxPerFailure_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("fault");
        const struct {
            const char* name;
            Action action;
        } actions[] = {{"connect", Action::Connect},         {"information", Action::Info},
                       {"management", Action::ManageOpen},   {"refresh", Action::ManagePoll},
                       {"display mimic", Action::MimicPoll}, {"clock", Action::ClockOpen},
                       {"clock apply", Action::ClockApply}};
        const struct {
            const char* name;
            const char* spec;
        } faults[] = {{"silent", "silence"},
                      {"refusal", "refuse"},
                      {"unplug", "close,ms=5000,times=1"},
                      {"short reply", "short-data,count=0"}};
        for (const auto& action : actions) {
            for (const auto& fault : faults) {
                if (action.action == Action::ClockApply && fault.spec[0] == 's' &&
                    fault.spec[1] == 'h') {
                    continue;  // setting the clock reads no reply data: a short one is no fault
                }
                QTest::addRow("%s, %s", action.name, fault.name)
                    << int(action.action) << QString::fromLatin1(fault.spec);
            }
        }
    }

    void oneBoxPerFailure() {
        QFETCH(int, action);
        QFETCH(QString, fault);
        const auto what = static_cast<Action>(action);
        Rig rig;
        WriteTextSettingOf("NodeUsed", kPortName);
        WriteFlagSetting("Menu_Option_AutoRetry", true);
        const bool unplug = fault.startsWith(QStringLiteral("close"));
        Shared().watch = std::make_unique<DeviceWatch>(MakeVirtualDeviceMonitor());
        Reception* main = rig.OpenMain();
        std::string why;
        const std::optional<nodesim::Fault> parsed = nodesim::ParseFault(fault.toStdString(), &why);
        QVERIFY2(parsed.has_value(), why.c_str());
        bool faulty = false;
        const auto start_fault = [&] {
            if (!faulty) {
                faulty = true;
                rig.sim_->AddFault(*parsed);
            }
        };
        if (what != Action::Connect) {
            QTest::mouseClick(main->Button(5), Qt::LeftButton);
            QVERIFY(main->Button(4)->isEnabled());
        }
        if (what == Action::Connect || what == Action::Info || what == Action::ManageOpen) {
            start_fault();
        }
        rig.boxes->shown.clear();

        // Drives the device windows while they are open, and closes them once a box has been
        // shown and a while has passed in which a repeated box would have come.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + 60s;
        std::optional<Clock::time_point> first_box;
        bool stepped = false;
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [&, self = std::weak_ptr(poll)] {
            if (!faulty) {
                ToolWindow* manage = OpenTool("TOR4_Manage");
                if (what == Action::ManagePoll && manage != nullptr) {
                    start_fault();
                } else if (what == Action::MimicPoll && manage != nullptr && !stepped) {
                    stepped = true;
                    ClickSoon(manage, 1);
                } else if (what == Action::MimicPoll && OpenWindow("Manage_TOR_UI") != nullptr) {
                    start_fault();
                } else if (what == Action::ClockOpen && manage != nullptr) {
                    // Only the clock meets the fault: the refresh behind it would show it first.
                    dynamic_cast<TOR4_Manage*>(manage)->TimerUpdate()->stop();
                    start_fault();
                    ClickSoon(manage, 2);
                } else if (what == Action::ClockApply && manage != nullptr && !stepped) {
                    stepped = true;
                    dynamic_cast<TOR4_Manage*>(manage)->TimerUpdate()->stop();
                    ClickSoon(manage, 2);
                } else if (ToolWindow* clock = OpenTool("Node_Clock");
                           what == Action::ClockApply && clock != nullptr) {
                    start_fault();
                    ClickSoon(clock, 2);
                }
            }
            if (!first_box && !rig.boxes->shown.empty()) {
                first_box = Clock::now();
            }
            if ((first_box && Clock::now() - *first_box > 1500ms) || Clock::now() > deadline) {
                for (const char* name : kDeviceWindows) {
                    if (QWidget* window = OpenWindow(name); window != nullptr) {
                        window->close();
                        break;  // the next one on a later turn, once this one has ended
                    }
                }
            }
            const bool open = std::any_of(std::begin(kDeviceWindows), std::end(kDeviceWindows),
                                          [](const char* name) { return OpenWindow(name); });
            if (auto again = self.lock(); again != nullptr && (open || !first_box)) {
                if (Clock::now() < deadline + 5s) {
                    QTimer::singleShot(20, [again] { (*again)(); });
                }
            }
        };
        QTimer::singleShot(20, [poll] { (*poll)(); });

        const int button = what == Action::Connect ? 5 : what == Action::Info ? 1 : 4;
        QTest::mouseClick(main->Button(button), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(first_box.has_value(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(std::begin(kDeviceWindows), std::end(kDeviceWindows),
                                              [](const char* name) { return OpenWindow(name); }),
                                 20000);
        QTest::qWait(300);
        QVERIFY2(rig.boxes->shown.size() == 1, qPrintable(Boxes(rig)));
        if (unplug) {
            QCOMPARE(main->Status()->Panel(1), QStringLiteral("Disconnected"));
            QVERIFY(!main->Button(1)->isEnabled());
        }
        if (unplug && what != Action::Connect) {
            // Back after its time away: "Auto Retry" connects it again with no click, and the
            // next command works first time.
            QVERIFY(QTest::qWaitFor([&] { return std::filesystem::exists(rig.Path("node.sock")); },
                                    15000));
            QVERIFY2(QTest::qWaitFor([] { return GlobalHelper()->InUse(); }, 2000),
                     "not connected again within 2 s of the replug");
            QVERIFY(main->Status()->Panel(2).endsWith(QStringLiteral("(connected again)")));
            QVERIFY(!GlobalWorld()->NodeItem(1)->SerialNo().empty());
            QVERIFY2(rig.boxes->shown.size() == 1, qPrintable(Boxes(rig)));
        }
        poll.reset();
    }
};

}  // namespace kelt::gui

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    return kelt::gui::RunSuite<kelt::gui::OneBoxTest>("OneBoxTest", argc, argv);
}

#include "OneBoxTest.moc"
