// bench_idle_cpu: kelt's CPU while it sits connected and idle, with the port monitor running:
// the main window open on a simulated node, the program's DeviceWatch on the platform's
// monitor (udev and the virtual device's socket file), nothing clicked.
//
//   build/bin/bench_idle_cpu [seconds, default 20]
//
// vorn-nodesim runs as a child process, so its own work is not counted. Prints the process's
// CPU time over the span in clock ticks (times(2)); an idle program should show 0.
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/testing/FakePlatform.h"
#include "ProcessCpu.h"
#include "kelt/Startup.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "nodes/tests/SimProcess.h"
#include "shell/DeviceWatch.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "shell/Reception.h"
#include "shell/WindowSettings.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    kelt::testing::FakePlatform platform;  // settings in memory; boxes answer by themselves

    kelt::testing::SocketFolder folder;
    kelt::testing::SimProcess sim({"--no-udp", "--usb", folder.socket()});
    if (!sim.ok()) {
        std::fprintf(stderr, "the simulator did not start: %s\n", sim.output().c_str());
        return 1;
    }
    qputenv("KELT_VIRTUAL_FTDI", QByteArray("Bench Node=") + QByteArray(folder.socket().c_str()));
    kelt::Shared().library_folder = KELT_LINK_DIR;
    kelt::WriteTextSettingOf("NodeUsed", "Bench Node");
    kelt::WriteFlagSetting("Menu_Option_AutoConnect", true);
    kelt::RegisterWindows();
    kelt::CreateSharedObjects();
    kelt::UseWorld(kelt::Shared().world.get());
    kelt::Shared().selector->FindLast("");
    kelt::Shared().watch = std::make_unique<kelt::DeviceWatch>(kelt::MakePortMonitor());
    kelt::Shared().root = std::make_unique<kelt::HCF_Form>();
    kelt::Shared().root->OpenForm(QStringLiteral("Reception"), false);
    if (!kelt::GlobalHelper()->InUse()) {
        std::fprintf(stderr, "the main window did not connect\n");
        return 1;
    }
    // Settle first: the window's first paint and the fonts are not idling.
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();

    const auto wall_start = std::chrono::steady_clock::now();
    const kelt::bench::CpuUse start = kelt::bench::ProcessCpu();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const clock_t ticks = (kelt::bench::ProcessCpu() - start).ticks;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const bool connected = kelt::GlobalHelper()->InUse() && platform.boxes->shown.empty();
    std::printf("span %.1f s, connected and idle, monitor %s: %ld CPU ticks (%ld per second)%s\n",
                wall, kelt::Shared().watch->Monitor() != nullptr ? "running" : "missing",
                static_cast<long>(ticks), ::sysconf(_SC_CLK_TCK),
                connected ? "" : " (no longer connected!)");
    for (QWidget* window : QApplication::topLevelWidgets()) {
        window->hide();
    }
    QApplication::processEvents();
    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    return connected ? 0 : 1;
}
