// kelt_prog_screenshots: pictures of the firmware upload window idle, uploading, configuring,
// complete and failed over a simulated node (run under Xvfb:
// QT_FONT_DPI=96 xvfb-run -a build/tests/kelt_prog_screenshots docs/screenshots 96dpi).
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "core/SettingsFile.h"
#include "core/testing/FakePlatform.h"
#include "datafile_generator.h"
#include "faults.h"
#include "node_server.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Look.h"
#include "shell/Reception.h"
#include "shell/ShellWindows.h"
#include "shell/WindowSettings.h"
#include "shell/tests_gui/Shots.h"
#include "tools/FILE_Search.h"
#include "windows/tools/Node_Prog.h"
#include "windows/tools/ToolWindows.h"

namespace {

// Stands in for the file dialog: it ignores the request and always returns the folder given at
// construction with the one firmware file that main writes there.
class OneFile final : public kelt::FileDialogRunner {
public:
    explicit OneFile(std::string folder) : folder_(std::move(folder)) {}
    kelt::FileDialogResult Run(const kelt::FileDialogRequest&) override {
        // The file name here must match the one main writes into the folder, or the upload window
        // is handed a file that does not exist.
        return {true, folder_, {"TOR4-Controller-1.4.FUD"}};
    }

private:
    std::string folder_;
};

// Watches the open window and saves each stage once; `arm_failure` makes the next upload fail.
void Watch(std::function<void()> arm_failure) {
    // Stage counter, 0 to 4. It is shared so every rescheduled copy of the tick sees the same
    // value; a stage moves it forward once, so each picture is saved only once.
    auto saved = std::make_shared<int>(0);
    // The tick lives in a shared holder that the lambda also captures. That keeps the lambda alive
    // after Watch returns and lets it reschedule itself by copying *tick.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [saved, tick, arm_failure] {
        auto* window =
            dynamic_cast<kelt::Node_Prog*>(kelt::HCF_Form::FindOpen(QStringLiteral("Node_Prog")));
        // Until Node_Prog exists and is shown, the tick only polls again every 20 ms; this covers
        // the time before main's click opens the window.
        if (window == nullptr || !window->isVisible()) {
            QTimer::singleShot(20, *tick);
            return;
        }
        // Both the label and the upload state are read fresh on every tick. Stages 1 and 2
        // dereference the label without a null check, so the window must have a child named
        // LabelStatus.
        const auto* status = window->findChild<QLabel*>(QStringLiteral("LabelStatus"));
        const kelt::UploadState state = window->Cycle().State();
        // Stage 0 saves the idle window at once, then clicks Button(1); the OneFile runner answers
        // any dialog this brings up.
        if (*saved == 0) {
            kelt::shots::Save(window, "node-prog-idle");
            window->Button(1)->Clicked(1);
            *saved = 1;
        } else if (*saved == 1 && status->text().startsWith(QLatin1String("Loading")) &&
                   window->Cycle().View().bar_width > window->Cycle().FrameWidth() * 2 / 5) {
            // Saved only once the status reads "Loading" and the bar is past two fifths of the
            // frame. For a 500-pixel frame, 500 * 2 / 5 = 200, so bar_width must be at least 201.
            kelt::shots::Save(window, "node-prog-uploading");
            *saved = 2;
        } else if (*saved == 2 && state == kelt::UploadState::Configuring && status->isVisible()) {
            // The status label must also be visible, so the picture shows its text.
            kelt::shots::Save(window, "node-prog-configuring");
            *saved = 3;
        } else if (*saved == 3 && state == kelt::UploadState::Done) {
            kelt::shots::Save(window, "node-prog-complete");
            // The failure is armed only after the first upload is Done, so the first upload is
            // unaffected and only the second one, started by the next click, meets the fault.
            arm_failure();
            window->Button(1)->Clicked(1);
            *saved = 4;
        } else if (*saved == 4 && state == kelt::UploadState::Failed) {
            // Last stage: closing the window and returning without scheduling another tick ends
            // the polling.
            kelt::shots::Save(window, "node-prog-failed");
            window->close();
            return;
        }
        // Ticks that save nothing, and stages 0 to 3 after saving, all come back here and check
        // again 20 ms later.
        QTimer::singleShot(20, *tick);
    };
    QTimer::singleShot(20, *tick);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Needed because Watch closes Node_Prog; without it, closing the last window would end the
    // application.
    QApplication::setQuitOnLastWindowClosed(false);
    // Exit code 2 when the arguments are not accepted; exit code 1 below means the simulator's
    // socket did not open.
    if (!kelt::shots::TakeArguments(argc, argv, "kelt_prog_screenshots")) {
        return 2;
    }
    kelt::look::LoadFonts();
    kelt::testing::FakePlatform platform;  // every box answers by itself

    // One temporary folder holds the settings file, the node socket and the firmware tree. It is
    // removed when main returns.
    QTemporaryDir dir;
    const std::filesystem::path base(dir.path().toStdString());
    (void)kelt::InstallSettingsBackend(std::make_unique<kelt::SettingsFile>(base / "Kelt.reg"));
    const nodesim::ServerOptions options;
    nodesim::NodeServer sim(options);
    // OpenUsb returns an empty string on success; any text it returns is the reason for the
    // failure, which is printed.
    if (const std::string why = sim.OpenUsb((base / "node.sock").string()); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    // Slow enough records and confirmation for each stage to be seen at 250 ms polls.
    sim.AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=12", nullptr));
    sim.AddFault(*nodesim::ParseFault("delay,cmd=0x42,ms=2500", nullptr));
    // The faults above are added before Start. The closure passed to Watch adds another one later,
    // while the server is running.
    sim.Start();
    const std::filesystem::path folder = base / "Vorn Firmware" / "TOR4 Environmental" / "2026";
    // create_directories makes every missing level of the nested path, spaces included.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "TOR4-Controller-1.4.FUD", std::ios::binary)
        << linkcore::testing::Firmware_Text(300);
    (void)kelt::InstallFileDialogRunner(std::make_unique<OneFile>(folder.string()));

    // The device name given here must equal the NodeUsed setting written below, so that the
    // selected node resolves to the simulator's socket.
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
    kelt::Shared().root->OpenForm(QStringLiteral("Reception"), false);
    auto* main =
        dynamic_cast<kelt::Reception*>(kelt::HCF_Form::FindOpen(QStringLiteral("Reception")));
    main->Button(5)->Clicked(5);
    // The second upload loses the node half-way; its Retry box is answered after two seconds.
    Watch([&sim, &platform] {
        sim.AddFault(*nodesim::ParseFault("close,cmd=0x41,record=60,times=1", nullptr));
        platform.boxes->answers = {kelt::Answer::Retry};
        // The Retry answer arrives two seconds after the box appears, which leaves time for the
        // failed stage to be captured.
        platform.boxes->answer_after = std::chrono::seconds(2);
    });
    main->Button(3)->Clicked(3);

    // Teardown runs in reverse of setup. Removing the dialog runner last means no later dialog
    // request reaches OneFile.
    kelt::GlobalHelper()->Release();
    kelt::DropSharedObjects();
    (void)kelt::InstallFileDialogRunner(nullptr);
    return 0;
}
