// Rig: what every GUI test of the windows runs on: a simulated node on a virtual FTDI device,
// the real USB library, a settings file of its own and scripted message boxes.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "core/SettingsFile.h"
#include "core/testing/FakePlatform.h"
#include "node_server.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"
#include "shell/Globals.h"
#include "shell/HCF_Form.h"
#include "shell/Reception.h"
#include "shell/ShellWindows.h"
#include "shell/WindowSettings.h"

namespace kelt::gui {

inline const char* const kPortName = "Vorn Node Simulator";

struct RigOptions {
    nodesim::NodeConfig node{};
    bool with_library = true;
    bool udp = false;  // the node also answers on UDP 127.0.0.2:17236
};

class Rig {
public:
    explicit Rig(const RigOptions& options = {}) {
        QVERIFY(dir_.isValid());
        previous_settings_ =
            InstallSettingsBackend(std::make_unique<SettingsFile>(Path("Kelt.reg")));
        // Data files (the kept readings history) stay in the rig's folder too.
        previous_data_ = qgetenv("XDG_DATA_HOME");
        had_data_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray(Path("data").string().c_str()));
        nodesim::ServerOptions server;
        server.node = options.node;
        sim_ = std::make_unique<nodesim::NodeServer>(server);
        const std::string socket = Path("node.sock").string();
        QCOMPARE(sim_->OpenUsb(socket), std::string());
        if (options.udp) {
            // The address is shared by the machine's network tests: wait while another holds it.
            std::string why = sim_->OpenUdp(nodesim::Endpoint{});
            for (int attempt = 0; attempt < 60 && !why.empty(); ++attempt) {
                QTest::qWait(1000);
                why = sim_->OpenUdp(nodesim::Endpoint{});
            }
            QCOMPARE(why, std::string());
        }
        sim_->Start();
        qputenv("KELT_VIRTUAL_FTDI", QByteArray(kPortName) + "=" + QByteArray(socket.c_str()));
        Shared().library_folder =
            options.with_library ? std::filesystem::path(KELT_TEST_LIBRARY_DIR) : Path("none");
        RegisterShellWindows();
    }

    ~Rig() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible()) {
                if (auto* main = qobject_cast<Reception*>(window); main != nullptr) {
                    boxes->answers.push_back(Answer::Yes);
                }
                window->close();
            }
        }
        QApplication::processEvents();
        if (COM_Helper* selector = GlobalHelper(); selector != nullptr && selector->InUse()) {
            selector->Release();
        }
        DropSharedObjects();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        qunsetenv("KELT_VIRTUAL_FTDI");
        sim_.reset();
        (void)InstallSettingsBackend(std::move(previous_settings_));
        had_data_ ? qputenv("XDG_DATA_HOME", previous_data_) : qunsetenv("XDG_DATA_HOME");
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    [[nodiscard]] std::filesystem::path Path(const char* name) const {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    // The shared objects and the root host as start-up leaves them, without its wait.
    void MakeWorld() {
        CreateSharedObjects();
        UseWorld(Shared().world.get());
        Shared().selector->FindLast("");
        Shared().root = std::make_unique<HCF_Form>();
    }

    // Opens the main window as start-up does.
    Reception* OpenMain() {
        if (!Shared().root) {
            MakeWorld();
        }
        Shared().root->OpenForm(QStringLiteral("Reception"), false);
        return Main();
    }

    [[nodiscard]] static Reception* Main() {
        return dynamic_cast<Reception*>(HCF_Form::FindOpen(QStringLiteral("Reception")));
    }

    // The texts of the boxes shown so far.
    [[nodiscard]] QStringList Shown() const {
        QStringList texts;
        for (const MessageRequest& request : boxes->shown) {
            texts << QString::fromStdString(request.text);
        }
        return texts;
    }

    testing::FakePlatform platform;
    testing::ScopedFake<testing::ScriptedMessageBoxes>& boxes = platform.boxes;
    testing::ScopedFake<testing::RecordingWebOpener> web;
    std::unique_ptr<nodesim::NodeServer> sim_;

private:
    QTemporaryDir dir_;
    std::unique_ptr<SettingsBackend> previous_settings_;
    QByteArray previous_data_;
    bool had_data_ = false;
};

// Window timings short enough that a test never waits for the program's real periods. The
// clock's tick is left as it is: the clock tests set the tick they count themselves. Dropping
// the shared objects (the rig's end) puts the defaults back.
inline WindowTimings ShortTimings() {
    using std::chrono::milliseconds;
    WindowTimings timings;
    timings.upload_poll = milliseconds(100);
    timings.panel_refresh = milliseconds(10);
    timings.manage_refresh = milliseconds(10);
    timings.history_refresh = milliseconds(20);
    return timings;
}

// Runs `inspect` once the modal window `name` is open (from inside its modal loop), then
// closes it. Returns at once; the caller then starts what opens the window.
template <class Inspect>
void WhenOpen(const QString& name, Inspect inspect) {
    // The pending timer holds the poll; the poll itself only a weak reference (no cycle, no leak).
    auto poll = std::make_shared<std::function<void(int)>>();
    *poll = [name, inspect, self = std::weak_ptr(poll)](int tries) {
        FormWindow* window = HCF_Form::FindOpen(name);
        if (window != nullptr && window->Widget()->isVisible()) {
            inspect(window);
            window->Widget()->close();
            return;
        }
        if (auto again = self.lock(); again != nullptr && tries > 0) {
            QTimer::singleShot(20, [again, tries] { (*again)(tries - 1); });
        }
    };
    QTimer::singleShot(20, [poll] { (*poll)(500); });
}

// Runs the Qt Test suite `Suite` when KELT_GUI_SUITE names it or names none; its failures.
template <class Suite>
int RunSuite(const char* name, int argc, char** argv) {
    const QByteArray wanted = qgetenv("KELT_GUI_SUITE");
    if (!wanted.isEmpty() && wanted != name) {
        return 0;
    }
    Suite suite;
    return QTest::qExec(&suite, argc, argv);
}

}  // namespace kelt::gui
