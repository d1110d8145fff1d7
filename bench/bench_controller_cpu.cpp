// bench_controller_cpu: the program's CPU while TOR4_Manage and TOR4_Control poll a simulated
// node (500 ms status refresh, 250 ms panel and fader ticks), measured over a wall-clock span.
//
//   build/bin/bench_controller_cpu [seconds, default 60]
//
// The windows run offscreen over the built VORNDI32; vorn-nodesim runs as a child process, so
// its own work is not counted. Prints the process's user and system time over the span as a
// percentage of one core.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ProcessCpu.h"
#include "core/testing/FakePlatform.h"
#include "kelt/Startup.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/tests/SimProcess.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "shell/WindowSettings.h"
#include "windows/controller/TOR4_Manage.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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
    kelt::RegisterWindows();
    kelt::CreateSharedObjects();
    kelt::UseWorld(kelt::Shared().world.get());
    kelt::Shared().selector->FindLast("");
    kelt::Shared().root = std::make_unique<kelt::HCF_Form>();
    kelt::GlobalHelper()->Seize();
    if (!kelt::GlobalHelper()->InUse()) {
        std::fprintf(stderr, "the simulator's port did not open\n");
        return 1;
    }
    const auto node = kelt::GlobalWorld()->NodeItem(1);
    const kelt::DataObject data = kelt::DataObject::Of(node.get());
    kelt::Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false, data);
    auto* manage =
        dynamic_cast<kelt::TOR4_Manage*>(kelt::HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")));
    kelt::Shared().root->OpenForm(QStringLiteral("TOR4_Control"), false, data);
    int refreshes = 0;
    manage->Cycle()->AddListener([&refreshes](const kelt::ManageReadings&) { ++refreshes; });

    const auto wall_start = std::chrono::steady_clock::now();
    const kelt::bench::CpuUse cpu_start = kelt::bench::ProcessCpu();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = (kelt::bench::ProcessCpu() - cpu_start).Seconds();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    const bool polling = manage->TimerUpdate()->isActive() && platform.boxes->shown.empty();
    std::printf("span %.1f s, status refreshes %d, CPU %.3f s = %.2f %% of one core%s\n", wall,
                refreshes, cpu, 100.0 * cpu / wall, polling ? "" : " (polling stopped!)");
    for (QWidget* window : QApplication::topLevelWidgets()) {
        window->close();
    }
    QApplication::processEvents();
    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    return polling ? 0 : 1;
}
