// kelt_tools_screenshots: opens the device tool windows over a simulated node and saves a picture
// of each (run under Xvfb: xvfb-run -a build/tests/kelt_tools_screenshots docs/screenshots 96dpi).
#include <QApplication>
#include <QDir>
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
#include "windows/tools/ToolWindows.h"

namespace {}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Screenshot windows are opened and closed without ending the application.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!kelt::shots::TakeArguments(argc, argv, "kelt_tools_screenshots")) {
        return 2;
    }
    kelt::look::LoadFonts();
    kelt::testing::FakePlatform platform;  // every box answers by itself

    QTemporaryDir dir;
    const std::filesystem::path base(dir.path().toStdString());
    (void)kelt::InstallSettingsBackend(std::make_unique<kelt::SettingsFile>(base / "Kelt.reg"));
    const nodesim::ServerOptions options;  // the node's clock runs from the PC's time
    nodesim::NodeServer sim(options);
    // An empty string means the socket opened; any text it returns is printed and the program
    // exits with 1.
    if (const std::string why = sim.OpenUsb((base / "node.sock").string()); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    sim.Start();
    // The name before "=" must equal the NodeUsed setting on the next lines, or the program would
    // not select the simulator's socket.
    qputenv("KELT_VIRTUAL_FTDI",
            QByteArray("Vorn Node Simulator=") + QByteArray((base / "node.sock").c_str()));
    kelt::Shared().library_folder = KELT_TEST_LIBRARY_DIR;
    kelt::WriteTextSettingOf("NodeUsed", "Vorn Node Simulator");
    kelt::RegisterShellWindows();
    kelt::RegisterToolWindows();

    kelt::CreateSharedObjects();
    kelt::UseWorld(kelt::Shared().world.get());
    kelt::Shared().selector->FindLast("");
    kelt::Shared().root = std::make_unique<kelt::HCF_Form>();
    // Seize is paired with the Release at the end; node 1 is taken from the world only after it.
    kelt::GlobalHelper()->Seize();
    const auto node = kelt::GlobalWorld()->NodeItem(1);

    // The save is armed before OpenForm, so it is already waiting when Node_Clock appears; 2500 is
    // passed as its third argument.
    kelt::shots::SaveWhenOpen(QStringLiteral("Node_Clock"), "node-clock", 2500);
    // The clock window receives node 1 as its data object.
    kelt::Shared().root->OpenForm(QStringLiteral("Node_Clock"), true,
                                  kelt::DataObject::Of(node.get()));

    // Release and DropSharedObjects run after OpenForm returns.
    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    return 0;
}
