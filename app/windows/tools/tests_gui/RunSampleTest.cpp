// GUI test of the upload window as `make run` leaves it: the run script prepares its folder and
// settings, the dialog opens in that folder, and the sample files upload or are refused.
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/SettingsFile.h"
#include "shell/tests_gui/Rig.h"
#include "tools/FILE_Search.h"
#include "windows/tools/Node_Prog.h"
#include "windows/tools/ToolWindows.h"

namespace kelt::gui {
namespace {

using namespace std::chrono_literals;

// Answers the dialog with `pick` from the folder it was asked to open in, as a user choosing a
// file there would; records each request.
class PickFromFolder final : public FileDialogRunner {
public:
    PickFromFolder(std::string pick, std::vector<FileDialogRequest>* seen)
        : pick_(std::move(pick)), seen_(seen) {}
    FileDialogResult Run(const FileDialogRequest& request) override {
        seen_->push_back(request);
        if (!std::filesystem::exists(std::filesystem::path(request.folder) / pick_)) {
            return {};
        }
        return FileDialogResult{true, request.folder, {pick_}};
    }

private:
    std::string pick_;
    std::vector<FileDialogRequest>* seen_;
};

Node_Prog* ProgWindow() {
    return dynamic_cast<Node_Prog*>(HCF_Form::FindOpen(QStringLiteral("Node_Prog")));
}

// Once the upload window is open: presses "File", waits until its timer stops (or the window
// closes itself), notes the status text and leaves the window. Returns at once.
void DriveUpload(bool* opened, QString* status) {
    // The pending timer holds the tick; the tick itself only a weak reference (no cycle, no leak).
    auto tick = std::make_shared<std::function<void(int)>>();
    *tick = [opened, status, self = std::weak_ptr(tick)](int left) {
        Node_Prog* window = ProgWindow();
        if (!*opened) {
            if (window != nullptr && window->isVisible()) {
                *opened = true;
                QTest::keyClick(window, Qt::Key_F);
            }
        } else if (window == nullptr) {
            return;
        } else if (!window->TimerUpdate()->isActive() || left == 0) {
            window->TimerUpdate()->stop();
            const auto* label = window->findChild<QLabel*>(QStringLiteral("LabelStatus"));
            *status = label != nullptr ? label->text() : QString();
            QTest::keyClick(window, Qt::Key_Escape);
            return;
        }
        if (auto again = self.lock(); again != nullptr) {
            QTimer::singleShot(5, [again, left] { (*again)(left - 1); });
        }
    };
    QTimer::singleShot(5, [tick] { (*tick)(6000); });
}

}  // namespace

class RunSampleTest : public QObject {
    Q_OBJECT
private slots:
    // The main window opens these windows by name.
    void initTestCase() { RegisterToolWindows(); }

    void init() { Shared().timings = ShortTimings(); }
    void cleanup() { (void)InstallFileDialogRunner(nullptr); }

    void samplesFromTheRunFolder_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("status");   // the window's last status; empty: it closed
        QTest::addColumn<QString>("box");      // the message shown, if any
        QTest::addColumn<QString>("version");  // what the node reports afterwards
        QTest::newRow("sample") << "sample-2.4.0.FUD"
                                << "Upload Complete\nFirmware: 2.4.0  (Build 20400)"
                                << ""
                                << "2.4.0";
        QTest::newRow("refused") << "sample-refused.FUD"
                                 << ""
                                 << "Binary File failed Integrity Check"
                                 << "2.3.7";
    }

    void samplesFromTheRunFolder() {
        QFETCH(QString, file);
        QFETCH(QString, status);
        QFETCH(QString, box);
        QFETCH(QString, version);
        QTemporaryDir run_dir;
        QVERIFY(run_dir.isValid());
        const std::filesystem::path base(run_dir.path().toStdString());

        // The run script's own preparation, into a folder of this test.
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELT_BUILD"), QStringLiteral(KELT_BUILD_DIR));
        env.insert(QStringLiteral("KELT_RUN_DIR"), QString::fromStdString((base / "run").string()));
        env.insert(QStringLiteral("KELT_RUN_CONFIG"),
                   QString::fromStdString((base / "config").string()));
        script.setProcessEnvironment(env);
        script.start(QStringLiteral("bash"), {QStringLiteral(KELT_SOURCE_DIR "/scripts/run.sh"),
                                              QStringLiteral("--prepare")});
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
        const std::string run = (base / "run").string();
        QCOMPARE(QString::fromLocal8Bit(script.readAllStandardOutput()).trimmed(),
                 QString::fromStdString(run));

        Rig rig;
        // The run's settings, and the rig's first node under the name they give.
        (void)InstallSettingsBackend(
            std::make_unique<SettingsFile>(base / "config" / "Vorn Ltd" / "Kelt.reg"));
        qputenv("KELT_VIRTUAL_FTDI",
                "Vorn Node Simulator 1=" + QByteArray(rig.Path("node.sock").c_str()));
        // "Auto Connect" of the run's settings: the main window opens connected.
        Reception* main = rig.OpenMain();
        QTRY_COMPARE_WITH_TIMEOUT(main->Status()->Panel(1), QStringLiteral("  Connected"), 10000);

        std::vector<FileDialogRequest> requests;
        (void)InstallFileDialogRunner(
            std::make_unique<PickFromFolder>(file.toStdString(), &requests));
        bool opened = false;
        QString shown;
        DriveUpload(&opened, &shown);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(opened);

        QCOMPARE(requests.size(), std::size_t{1});
        QCOMPARE(requests[0].folder, run);
        QCOMPARE(shown, status);
        QCOMPARE(rig.Shown(), box.isEmpty() ? QStringList() : QStringList{box});
        std::string reported;
        rig.sim_->WithNode([&](nodesim::NodeModel& node) { reported = node.FirmwareRevision(); });
        QCOMPARE(QString::fromStdString(reported), version);
    }
};

}  // namespace kelt::gui

QTEST_MAIN(kelt::gui::RunSampleTest)
#include "RunSampleTest.moc"
