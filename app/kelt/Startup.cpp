// Startup: Main's steps, the window registry and the end of the program.
#include "kelt/Startup.h"

#include <optional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "core/WebLink.h"
#include "core/build_settings.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "shell/Config_Port.h"
#include "shell/DeviceWatch.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/InfoWindows.h"
#include "shell/Reception.h"
#include "shell/ShellWindows.h"
#include "shell/SingleInstance.h"
#include "shell/Splash.h"
#include "windows/controller/ControllerWindows.h"
#include "windows/tools/ToolWindows.h"

namespace kelt {
namespace {

// Waits with the user interface running until `timer` has seen `total` pass.
void WaitUntil(const QElapsedTimer& timer, std::chrono::milliseconds total) {
    // A nested loop can be left early (another loop's quit); wait again until the time is up.
    for (qint64 left = total.count() - timer.elapsed(); left > 0;
         left = total.count() - timer.elapsed()) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(left), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace

void RegisterWindows() {
    RegisterShellWindows();
    RegisterToolWindows();
    RegisterControllerWindows();
}

std::string UpdateCheckAddress() {
#ifdef KELT_UPDATE_URL
    return KELT_UPDATE_URL;
#else
    return std::string(build::kUpdateCheckAddress);
#endif
}

Started StartUp(const StartOptions& options) {
    Started started;
    QElapsedTimer since_start;
    since_start.start();

    const QString key =
        options.instance_key.isEmpty() ? SingleInstance::DefaultKey() : options.instance_key;
    started.guard = std::make_unique<SingleInstance>(key);
    if (!started.guard->Claim()) {
        ShowMessage("Application is allready running...", Icon::Information, Buttons::OK,
                    build::kTitle);
        (void)started.guard->ActivateRunning();
        started.guard.reset();
        return started;
    }
    started.guard->OnActivate([] {
        if (FormWindow* main = HCF_Form::FindOpen(QStringLiteral("Reception")); main != nullptr) {
            BringForward(main->Widget());
        }
    });

    RegisterWindows();
    Splash splash;
    splash.show();
    QApplication::processEvents();

    RunWindowEvent([] {
        CreateSharedObjects();
        UseWorld(Shared().world.get());
        Shared().selector->FindLast("");
    });
    // Ports are followed from here on; where they cannot be, every port counts as plugged in.
    if (!Shared().watch) {
        Shared().watch = std::make_unique<DeviceWatch>(MakePortMonitor());
    }
    // A command that fails on a port whose device the monitor has seen go reports the node as
    // disconnected. Only "gone" is taken from it: a chip's arrival may not be dispatched yet.
    SetPresenceQuery([](const std::string& name, const std::string& serial) -> std::optional<bool> {
        const DeviceWatch* watch = GlobalWatch();
        if (watch != nullptr && !watch->Plugged(name, serial)) {
            return false;
        }
        return std::nullopt;
    });
    Shared().root = std::make_unique<HCF_Form>();

    // The check must not keep the start-up window beyond its time: its fetch gets what is left
    // of it, and at most two and a half seconds.
    const auto left = options.splash_time - std::chrono::milliseconds(since_start.elapsed());
    const auto budget = std::clamp(left - std::chrono::milliseconds(250),
                                   std::chrono::milliseconds(200), std::chrono::milliseconds(2500));
    const LatestVersionFetcher fetch =
        options.fetch ? options.fetch : LatestVersionFetcher([budget] {
            return FetchLatestVersion(UpdateCheckAddress(), budget);
        });
    RunWindowEvent([&fetch] { Shared().newer_release = WeeklyUpdateCheck(fetch); });

    WaitUntil(since_start, options.splash_time);

    RunWindowEvent([] { Shared().root->OpenForm(QStringLiteral("Reception"), false); });
    splash.close();
    started.run = HCF_Form::FindOpen(QStringLiteral("Reception")) != nullptr;

    if (started.run && Shared().newer_release) {
        const Answer answer = ShowMessage(
            "A newer version is available for Download\nWould you like to go to the web site now ?",
            Icon::Question, Buttons::YesNo, "Software Updates");
        if (answer == Answer::Yes) {
            (void)OpenWebAddress(build::kSupportAddress);
        }
    }
    return started;
}

}  // namespace kelt
