// GUI tests of kelt's start-up over the real core, the USB library and a simulated node: the
// start-up window, the last port and Auto Connect, the newer-release question, one copy only
// and the weekly update check.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "core/ErrTrap.h"
#include "core/build_settings.h"
#include "core/platform.h"
#include "kelt/Startup.h"
#include "shell/Config_Port.h"
#include "shell/Look.h"
#include "shell/SingleInstance.h"
#include "shell/UpdateCheck.h"
#include "shell/tests_gui/Rig.h"

namespace kelt::gui {
namespace {

// Expected text of status panel 2 after an Auto Connect, where it is followed by two spaces.
constexpr const char* kController = "TOR4 Environmental Lamp Controller";

// Gives the open form registered as "Config_Port", or null when none is open (dynamic_cast also
// gives null for another type); startUp uses it to tell whether the port settings window came up.
Config_Port* PortWindow() {
    return dynamic_cast<Config_Port*>(HCF_Form::FindOpen(QStringLiteral("Config_Port")));
}

// Stores kPortName under "NodeUsed", the setting the connection selector's FindLast reads, so that
// start-up has a last port to find.
void Elect() {
    WriteTextSettingOf("NodeUsed", kPortName);
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    // Sets short timings and a separately changed clock tick, then checks that DropSharedObjects
    // puts each of the five compared timings back to a default-constructed WindowTimings.
    void droppingTheSharedObjectsRestoresTheWindowTimings() {
        // What a test shortened never reaches the next one.
        Shared().timings = ShortTimings();
        Shared().timings.clock_tick = std::chrono::hours(1);
        DropSharedObjects();
        const WindowTimings defaults;
        const WindowTimings& now = Shared().timings;
        QCOMPARE(now.upload_poll, defaults.upload_poll);
        QCOMPARE(now.clock_tick, defaults.clock_tick);
        QCOMPARE(now.panel_refresh, defaults.panel_refresh);
        QCOMPARE(now.manage_refresh, defaults.manage_refresh);
        QCOMPARE(now.history_refresh, defaults.history_refresh);
    }

    // Four combinations of a stored last port and the Auto Connect flag; an empty panel1 means the
    // status bar shows its plain "Status" text, and settings_open is whether the port settings
    // window must be open afterwards, as it is when Auto Connect has no last port.
    void startUp_data() {
        QTest::addColumn<bool>("node_used");
        QTest::addColumn<bool>("auto_connect");
        QTest::addColumn<QString>("panel1");
        QTest::addColumn<bool>("settings_open");
        QTest::newRow("first start") << false << false << QString() << false;
        QTest::newRow("last port, no auto connect") << true << false << QString() << false;
        QTest::newRow("last port, auto connect") << true << true << "  Connected" << false;
        QTest::newRow("no last port, auto connect") << false << true << "  Off Line" << true;
    }
    // Starts the program under a fresh Rig and checks the start-up window's duration and closing,
    // the main window's readiness, status panels and buttons, the settings window and that no
    // message box appeared.
    void startUp() {
        QFETCH(bool, node_used);
        QFETCH(bool, auto_connect);
        QFETCH(QString, panel1);
        QFETCH(bool, settings_open);
        Rig rig;
        if (node_used) {
            Elect();
        }
        WriteFlagSetting("Menu_Option_AutoConnect", auto_connect);
        // Marks today's update check as done, so the weekly check does not fetch and cannot add a
        // box that would break the final empty-shown assertion.
        WriteTextSettingOf("Update_Checked", std::to_string(DayNumber(Now())));

        QElapsedTimer timer;
        timer.start();
        StartOptions options;
        // A key unique to this process, so the single-copy claim does not meet another run or
        // another test of this file.
        options.instance_key =
            QStringLiteral("kelt-test-start-%1").arg(QCoreApplication::applicationPid());
        Started started = StartUp(options);
        QVERIFY(started.run);
        // Checked against 2900 ms, leaving 100 ms of slack below the three seconds.
        QVERIFY2(timer.elapsed() >= 2900, "the start-up window stays for three seconds");
        QVERIFY(QApplication::topLevelWidgets().count() > 0);
        for (QWidget* window : QApplication::topLevelWidgets()) {
            QVERIFY2(window->objectName() != QLatin1String("Splash") || !window->isVisible(),
                     "the start-up window has closed");
        }

        Reception* main = Rig::Main();
        QVERIFY(main != nullptr && main->isVisible());
        // Readiness follows only whether a last port was stored: with one it is elected even when
        // Auto Connect is off.
        QCOMPARE(GlobalHelper()->Ready(), node_used);
        if (panel1.isEmpty()) {
            QCOMPARE(main->Status()->SimpleText(), QStringLiteral("Status"));
        } else {
            QCOMPARE(main->Status()->Panel(1), panel1);
        }
        // Button 1 must be enabled in the connected row and disabled in the three others.
        QCOMPARE(main->Button(1)->isEnabled(), panel1 == QLatin1String("  Connected"));
        if (panel1 == QLatin1String("  Connected")) {
            QCOMPARE(main->Status()->Panel(2), QString::fromLatin1(kController) + "  ");
            QVERIFY(main->Button(4)->isEnabled());
            QVERIFY(main->MenuDisconnect()->isVisible() && !main->MenuConnect()->isVisible());
        }
        // Button 2 stays disabled in every row, connected or not.
        QVERIFY(!main->Button(2)->isEnabled());
        QCOMPARE(PortWindow() != nullptr, settings_open);
        // On failure the message joins the texts of the boxes that were shown.
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    // With the last check three days ago StartUp does not fetch, yet the stored latest 0.1.5 still
    // leads to one question; the queued Yes then opens the support address.
    void newerReleaseQuestion() {
        Rig rig;
        WriteTextSettingOf("Update_Checked", std::to_string(DayNumber(Now()) - 3));
        WriteTextSettingOf("Update_Latest", "0.1.5");
        rig.boxes->answers.push_back(Answer::Yes);
        StartOptions options;
        options.instance_key =
            QStringLiteral("kelt-test-newer-%1").arg(QCoreApplication::applicationPid());
        options.fetch = [] { return std::string("9.9.9"); };  // not asked: checked 3 days ago
        Started started = StartUp(options);
        QVERIFY(started.run);
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        const MessageRequest& asked = rig.boxes->shown[0];
        QCOMPARE(asked.text, std::string("A newer version is available for Download\n"
                                         "Would you like to go to the web site now ?"));
        QCOMPARE(asked.caption, std::string("Software Updates"));
        QCOMPARE(asked.icon, Icon::Question);
        QCOMPARE(asked.buttons, Buttons::YesNo);
        QCOMPARE(rig.web->opened, std::vector<std::string>{std::string(build::kSupportAddress)});
    }

    // The test claims the key itself first, so StartUp meets a holder: it must not run, must show
    // one information box, must create no main window and must make the first holder's activation
    // callback run.
    void secondCopyRefused() {
        Rig rig;
        const QString key =
            QStringLiteral("kelt-test-copy-%1").arg(QCoreApplication::applicationPid());
        SingleInstance first(key);
        QVERIFY(first.Claim());
        bool activated = false;
        first.OnActivate([&activated] { activated = true; });

        StartOptions options;
        options.instance_key = key;
        Started second = StartUp(options);
        QVERIFY(!second.run);
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig.boxes->shown[0].text, std::string("Application is allready running..."));
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Kelt"));
        QCOMPARE(rig.boxes->shown[0].icon, Icon::Information);
        QVERIFY(Rig::Main() == nullptr);
        // QTRY polls while processing events for up to ten seconds, so an activation delivered
        // through the event loop is seen.
        QTRY_VERIFY_WITH_TIMEOUT(activated, 10000);
    }

    // Compared with 0.1.4: 0.2.0 counts as newer although its last part 0 is below 4, because the
    // minor part decides first; texts that are not three numeric parts count as not newer.
    void newerRelease_data() {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("newer");
        QTest::newRow("newer revision") << "0.1.5" << true;
        QTest::newRow("same") << "0.1.4" << false;
        QTest::newRow("older minor") << "0.0.9" << false;
        QTest::newRow("newer minor, lower revision") << "0.2.0" << true;
        QTest::newRow("two parts") << "1.0" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not a number") << "0.x.9" << false;
    }
    void newerRelease() {
        QFETCH(QString, latest);
        QFETCH(bool, newer);
        // 0, 1, 4 are the parts of the version compared against, 0.1.4.
        QCOMPARE(IsNewerRelease(latest.toStdString(), 0, 1, 4), newer);
    }

    // A fetch happens when the check is older than seven days or never made; at exactly seven it
    // does not. The result comes from the stored latest when not asked (seven days: 0.1.5 gives
    // true though 0.0.1 would be fetched), an empty fetch keeps the stored text, and a failed
    // fetch gives false.
    void weeklyCheck_data() {
        QTest::addColumn<int>("days_ago");  // -1: never checked
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("fetched");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("stored_after");
        QTest::addColumn<bool>("newer");
        QTest::newRow("never checked, answer") << -1 << ""
                                               << "0.1.5" << true << "0.1.5" << true;
        QTest::newRow("eight days, no answer keeps the text") << 8 << "0.1.5"
                                                              << "" << true << "0.1.5" << false;
        QTest::newRow("seven days: not asked") << 7 << "0.1.5"
                                               << "0.0.1" << false << "0.1.5" << true;
        QTest::newRow("today: not asked") << 0 << "0.1.4"
                                          << "0.2.0" << false << "0.1.4" << false;
    }
    // Records whether the fetch function was called and checks the result, the stored latest and,
    // after a fetch, that Update_Checked became today.
    void weeklyCheck() {
        QFETCH(int, days_ago);
        QFETCH(QString, stored);
        QFETCH(QString, fetched);
        QFETCH(bool, asked);
        QFETCH(QString, stored_after);
        QFETCH(bool, newer);
        Rig rig;
        const std::int32_t today = DayNumber(Now());
        if (days_ago >= 0) {
            WriteTextSettingOf("Update_Checked", std::to_string(today - days_ago));
        }
        WriteTextSettingOf("Update_Latest", stored.toStdString());
        bool was_asked = false;
        const bool result = WeeklyUpdateCheck([&] {
            was_asked = true;
            return fetched.toStdString();
        });
        QCOMPARE(was_asked, asked);
        QCOMPARE(result, newer);
        QCOMPARE(QString::fromStdString(ReadTextSettingOf("Update_Latest", "")), stored_after);
        if (asked) {
            QCOMPARE(ReadTextSettingOf("Update_Checked", ""), std::to_string(today));
        }
    }

    // Both an http and an ftp address must give an empty version text.
    void fetchRefusesPlainHttp() {
        QCOMPARE(FetchLatestVersion("http://127.0.0.1:9/v.txt", std::chrono::milliseconds(500)),
                 std::string());
        QCOMPARE(FetchLatestVersion("ftp://127.0.0.1/v.txt", std::chrono::milliseconds(500)),
                 std::string());
    }
};

}  // namespace kelt::gui

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Keeps the application running when a test's start-up or main windows close, so later tests
    // still have a live application.
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    return kelt::gui::RunSuite<kelt::gui::StartupTest>("StartupTest", argc, argv);
}

#include "StartupTest.moc"
