// kelt_controller_screenshots: the lamp controller's windows over a simulated node with live
// readings, saved as pictures for review. Run under Xvfb, once per resolution:
//   QT_FONT_DPI=96 xvfb-run -a -s "-dpi 96" build/tests/kelt_controller_screenshots
//   docs/screenshots 96dpi
#include <QApplication>
#include <QDir>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <iostream>

#include "core/SettingsFile.h"
#include "core/testing/FakePlatform.h"
#include "node_server.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "shell/ShellWindows.h"
#include "shell/WindowSettings.h"
#include "shell/tests_gui/Shots.h"
#include "windows/controller/ControllerWindows.h"
#include "windows/controller/PanelWindows.h"
#include "windows/controller/TOR4_Manage.h"

namespace {

// Lets the windows poll for `ms` with the event loop running.
void Run(int ms) {
    // A local event loop, quit by a single-shot timer, lets timers and repaints of the open
    // windows run for `ms`, then returns control to main.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The mimic and the control panel close before the management window, and that must not end
    // the application while shots remain.
    QApplication::setQuitOnLastWindowClosed(false);
    // Exit code 2 means the command line was not accepted; code 1 below means the simulator's
    // socket could not be opened.
    if (!kelt::shots::TakeArguments(argc, argv, "kelt_controller_screenshots")) {
        return 2;
    }
    kelt::look::LoadFonts();
    kelt::testing::FakePlatform platform;  // every box answers by itself

    // Settings and the simulator's socket live in a temporary folder that is removed when `dir`
    // goes out of scope at the end of main.
    QTemporaryDir dir;
    const std::filesystem::path base(dir.path().toStdString());
    (void)kelt::InstallSettingsBackend(std::make_unique<kelt::SettingsFile>(base / "Kelt.reg"));
    nodesim::ServerOptions options;
    options.node.fan4_fitted = true;
    options.record_exchanges = false;
    nodesim::NodeServer sim(options);
    // OpenUsb returns an empty string on success and the reason otherwise.
    if (const std::string why = sim.OpenUsb((base / "node.sock").string()); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    sim.Start();
    // Points the link at the simulator's socket under the same name written as NodeUsed, so the
    // world made below finds the node there.
    qputenv("KELT_VIRTUAL_FTDI",
            QByteArray("Vorn Node Simulator=") + QByteArray((base / "node.sock").c_str()));
    kelt::Shared().library_folder = KELT_TEST_LIBRARY_DIR;
    kelt::WriteTextSettingOf("NodeUsed", "Vorn Node Simulator");
    kelt::RegisterShellWindows();
    kelt::RegisterControllerWindows();

    kelt::CreateSharedObjects();
    kelt::UseWorld(kelt::Shared().world.get());
    kelt::Shared().selector->FindLast("");
    kelt::Shared().root = std::make_unique<kelt::HCF_Form>();
    // The helper is seized before node 1 is taken, and released only after every window has
    // closed.
    kelt::GlobalHelper()->Seize();
    const auto node = kelt::GlobalWorld()->NodeItem(1);
    const kelt::DataObject data = kelt::DataObject::Of(node.get());

    kelt::Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false, data);
    QWidget* manage = kelt::HCF_Form::FindOpen(QStringLiteral("TOR4_Manage"))->Widget();
    // The wait lets the window poll the node and draw live readings before the picture is taken.
    Run(1200);
    kelt::shots::Save(manage, "tor4-manage");

    kelt::Shared().root->OpenForm(QStringLiteral("Manage_TOR_UI"), false, data);
    QWidget* display = kelt::HCF_Form::FindOpen(QStringLiteral("Manage_TOR_UI"))->Widget();
    Run(800);
    kelt::shots::Save(display, "manage-tor-ui");
    display->close();

    kelt::Shared().root->OpenForm(QStringLiteral("TOR4_Control"), false, data);
    auto* control =
        dynamic_cast<kelt::PanelWindow*>(kelt::HCF_Form::FindOpen(QStringLiteral("TOR4_Control")));
    // The faders are set before the wait, so the picture shows the drives sent to the node.
    control->Fader(0)->setValue(80);
    control->Fader(1)->setValue(35);
    control->Fader(2)->setValue(60);
    Run(1200);
    kelt::shots::Save(control, "tor4-control");
    control->close();
    manage->close();
    // Processing events lets the closes finish before the helper is released and the shared
    // objects are dropped.
    QApplication::processEvents();

    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    return 0;
}
