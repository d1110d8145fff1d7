// kelt_screenshots: opens every window of kelt over a simulated node and saves a picture of
// each (run under Xvfb: xvfb-run -a build/tests/kelt_screenshots docs/screenshots 96).
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "Shots.h"
#include "core/SettingsFile.h"
#include "core/testing/FakePlatform.h"
#include "node_server.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "shell/Config_Port.h"
#include "shell/DeviceWatch.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "shell/QtPlatform.h"
#include "shell/Reception.h"
#include "shell/ShellWindows.h"
#include "shell/Splash.h"
#include "shell/WindowSettings.h"

namespace {

// Lets the program run until `done` or the time is up.
template <class Done>
void WaitFor(Done done, int ms = 3000) {
    for (int waited = 0; !done() && waited < ms; waited += 20) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!kelt::shots::TakeArguments(argc, argv, "kelt_screenshots")) {
        return 2;
    }
    kelt::look::LoadFonts();
    kelt::testing::FakePlatform platform;  // every box answers by itself

    QTemporaryDir dir;
    const std::filesystem::path base(dir.path().toStdString());
    (void)kelt::InstallSettingsBackend(std::make_unique<kelt::SettingsFile>(base / "Kelt.reg"));
    // A named options object: g++ 12 -O3 wrongly warns of an uninitialised string in the
    // destruction of a temporary one (-Wmaybe-uninitialized).
    const nodesim::ServerOptions options;
    nodesim::NodeServer sim(options);
    if (const std::string why = sim.OpenUsb((base / "node.sock").string()); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    // The node also answers on UDP, for the network pictures, when its address is free.
    const bool udp = sim.OpenUdp(nodesim::Endpoint{}).empty();
    sim.Start();
    qputenv("KELT_VIRTUAL_FTDI",
            QByteArray("Vorn Node Simulator=") + QByteArray((base / "node.sock").c_str()));
    kelt::Shared().library_folder = KELT_TEST_LIBRARY_DIR;
    kelt::WriteTextSettingOf("NodeUsed", "Vorn Node Simulator");
    kelt::RegisterShellWindows();

    {
        kelt::Splash splash;
        splash.show();
        kelt::shots::Save(&splash, "splash");
    }

    kelt::CreateSharedObjects();
    kelt::UseWorld(kelt::Shared().world.get());
    kelt::Shared().selector->FindLast("");
    kelt::Shared().watch = std::make_unique<kelt::DeviceWatch>(kelt::MakeVirtualDeviceMonitor());
    kelt::Shared().root = std::make_unique<kelt::HCF_Form>();
    kelt::Shared().root->OpenForm(QStringLiteral("Reception"), false);
    auto* main =
        dynamic_cast<kelt::Reception*>(kelt::HCF_Form::FindOpen(QStringLiteral("Reception")));
    kelt::shots::Save(main, "reception-offline");
    main->Button(5)->Clicked(5);
    kelt::shots::Save(main, "reception");

    kelt::shots::SaveWhenOpen(QStringLiteral("Node_Info"), "node-info");
    main->Button(1)->Clicked(1);
    kelt::shots::SaveWhenOpen(QStringLiteral("Help_About"), "help-about");
    main->Button(7)->Clicked(7);

    main->Button(5)->Clicked(5);  // disconnect, then the settings window with the port elected
    main->MenuSettings()->trigger();
    if (kelt::FormWindow* port = kelt::HCF_Form::FindOpen(QStringLiteral("Config_Port"))) {
        kelt::shots::Save(port->Widget(), "config-port");
        port->Widget()->close();
    }

    // The node unplugged while connected: the main window, then the settings window with the
    // elected port absent; then it is back and connected again by itself (Auto Retry).
    main->Button(5)->Clicked(5);
    sim.Unplug(std::chrono::milliseconds(2500));
    WaitFor([] { return !kelt::GlobalHelper()->InUse(); });
    kelt::shots::Save(main, "reception-unplugged");
    main->MenuSettings()->trigger();
    if (kelt::FormWindow* port = kelt::HCF_Form::FindOpen(QStringLiteral("Config_Port"))) {
        kelt::shots::Save(port->Widget(), "config-port-unplugged");
        port->Widget()->close();
    }
    WaitFor([] { return kelt::GlobalHelper()->InUse(); }, 10000);
    if (kelt::GlobalHelper()->InUse()) {
        main->Button(5)->Clicked(5);
    }
    if (udp) {
        // A network node: connected (the status bar names its address), then elected again in
        // the settings window, which offers the address used before.
        kelt::GlobalHelper()->Address("127.0.0.2");
        main->Button(5)->Clicked(5);
        kelt::shots::Save(main, "reception-network");
        main->Button(5)->Clicked(5);
        main->MenuSettings()->trigger();
        if (kelt::FormWindow* port = kelt::HCF_Form::FindOpen(QStringLiteral("Config_Port"))) {
            kelt::shots::Save(port->Widget(), "config-port-network");
            port->Widget()->close();
        }
    } else {
        std::cerr << "UDP 127.0.0.2:17236 is busy: no pictures of a network node\n";
    }
    // A rig of identical nodes: two devices of one name, told apart in the list by their serials.
    nodesim::NodeServer twin(options);
    if (twin.OpenUsb((base / "twin.sock").string()).empty()) {
        twin.Start();
        qputenv("KELT_VIRTUAL_FTDI",
                QByteArray("Vorn Node Simulator#VS000001=") +
                    QByteArray((base / "node.sock").c_str()) +
                    ";Vorn Node Simulator#VS000002=" + QByteArray((base / "twin.sock").c_str()));
        main->MenuSettings()->trigger();
        if (kelt::FormWindow* port = kelt::HCF_Form::FindOpen(QStringLiteral("Config_Port"))) {
            if (auto* list = port->Widget()->findChild<QComboBox*>(QStringLiteral("Combo_Port"))) {
                list->showPopup();
                kelt::shots::Save(list->view()->window(), "config-port-identical");
                list->hidePopup();
            }
            port->Widget()->close();
        }
    }
    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    return 0;
}
