// GUI tests of the firmware upload window, opened from the main window, over the real core, the
// USB library and a simulated node, with a scripted file dialog and scripted message boxes.
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/ErrTrap.h"
#include "datafile_generator.h"
#include "faults.h"
#include "shell/InfoWindows.h"
#include "shell/Look.h"
#include "shell/tests_gui/ModalBoxes.h"
#include "shell/tests_gui/Rig.h"
#include "tools/FILE_Search.h"
#include "windows/tools/Node_Prog.h"
#include "windows/tools/ToolWindows.h"

namespace kelt::gui {
namespace {

using namespace std::chrono_literals;

// Records each request and answers with a scripted result.
class ScriptedDialog final : public FileDialogRunner {
public:
    ScriptedDialog(FileDialogResult answer, std::vector<FileDialogRequest>* seen)
        : answer_(std::move(answer)), seen_(seen) {}
    FileDialogResult Run(const FileDialogRequest& request) override {
        seen_->push_back(request);
        return answer_;
    }

private:
    FileDialogResult answer_;
    std::vector<FileDialogRequest>* seen_;
};

QString LabelText(const QWidget* window, const char* name) {
    const auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

Node_Prog* ProgWindow() {
    return dynamic_cast<Node_Prog*>(HCF_Form::FindOpen(QStringLiteral("Node_Prog")));
}

// What the test saw of the window while it ran.
struct Seen {
    bool opened = false;
    QStringList statuses;  // each distinct status text, in order
    QString final_status;
    QString file;
    QString path;
    bool success_visible = false;
    bool file_enabled = false;
    bool leave_enabled = false;
    UploadState state = UploadState::Idle;
    QStringList unspoken;  // labels whose accessible name is not their text at the end
};

// The labels whose text changes; assistive technology must read what they show.
constexpr const char* kTextLabels[] = {"Label_File", "Label_Path", "LabelStatus"};

QStringList Unspoken(const QWidget* window) {
    QStringList wrong;
    for (const char* name : kTextLabels) {
        auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
        if (label == nullptr || look::AccessibleName(label) != label->text()) {
            wrong << QString::fromLatin1(name);
        }
    }
    return wrong;
}

// What DriveUpload does beyond pressing "File" and leaving.
struct DriveHooks {
    // Runs at the first look at the window after "File" was pressed, with the upload running.
    std::function<void()> started;
    // Runs when an upload has ended with the window open; true presses "File" again (for one
    // more upload in the same window) instead of leaving.
    std::function<bool(const Seen&)> again;
};

// Once Node_Prog is open: presses "File", watches the upload until its timer stops (or the
// window closes by itself), notes what it shows and leaves the window. Returns at once.
void DriveUpload(Seen* seen, DriveHooks hooks = {}) {
    // The pending timer holds the tick; the tick itself only a weak reference (no cycle, no leak).
    auto tick = std::make_shared<std::function<void(int)>>();
    *tick = [seen, hooks = std::move(hooks), self = std::weak_ptr(tick),
             fresh = true](int left) mutable {
        Node_Prog* window = ProgWindow();
        if (!seen->opened) {
            if (window != nullptr && window->isVisible()) {
                seen->opened = true;
                QTest::keyClick(window, Qt::Key_F);  // the keyboard's way to "File"
            }
        } else if (window == nullptr) {
            return;  // it closed itself
        } else {
            if (std::exchange(fresh, false) && hooks.started) {
                hooks.started();
            }
            const QString status = LabelText(window, "LabelStatus");
            if (seen->statuses.isEmpty() || seen->statuses.back() != status) {
                seen->statuses << status;
            }
            if (!window->TimerUpdate()->isActive() || left == 0) {
                window->TimerUpdate()->stop();
                seen->final_status = status;
                seen->file = LabelText(window, "Label_File");
                seen->path = LabelText(window, "Label_Path");
                seen->success_visible =
                    !window->findChild<QLabel*>(QStringLiteral("ImageSuccess"))->isHidden();
                seen->file_enabled = window->Button(1)->isEnabled();
                seen->leave_enabled = window->Button(0)->isEnabled();
                seen->state = window->Cycle().State();
                seen->unspoken = Unspoken(window);
                if (hooks.again && left > 0 && hooks.again(*seen)) {
                    hooks.again = nullptr;
                    fresh = true;
                    QTest::keyClick(window, Qt::Key_F);
                } else {
                    QTest::keyClick(window, Qt::Key_Escape);  // "Leave"
                    return;
                }
            }
        }
        if (auto again = self.lock(); again != nullptr) {
            QTimer::singleShot(5, [again, left] { (*again)(left - 1); });
        }
    };
    QTimer::singleShot(5, [tick] { (*tick)(6000); });
}

}  // namespace

class Node_ProgTest : public QObject {
    Q_OBJECT
private slots:
    // The main window opens these windows by name.
    void initTestCase() { RegisterToolWindows(); }

private:
    // The main window, connected to the simulated node, with a firmware file of `last` + 1
    // records in the folder "fw" and the dialog answering with it.
    Reception* Connected(Rig& rig, std::uint16_t last) {
        WriteTextSettingOf("NodeUsed", kPortName);
        Reception* main = rig.OpenMain();
        QTest::mouseClick(main->Button(5), Qt::LeftButton);
        if (main->Status()->Panel(1) != QLatin1String("  Connected")) {
            return nullptr;
        }
        folder_ = rig.Path("fw");
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "node.FUD", std::ios::binary)
            << linkcore::testing::Firmware_Text(last);
        (void)InstallFileDialogRunner(std::make_unique<ScriptedDialog>(
            FileDialogResult{true, folder_.string(), {"node.FUD", "other.FUD"}}, &requests_));
        return main;
    }

    std::filesystem::path folder_;
    std::vector<FileDialogRequest> requests_;

private slots:
    void init() {
        Shared().timings = ShortTimings();
        requests_.clear();
    }
    void cleanup() { (void)InstallFileDialogRunner(nullptr); }

    void wholeUploadFromTheMainWindow() {
        Rig rig;
        Reception* main = Connected(rig, 200);
        QVERIFY(main != nullptr);
        QVERIFY(main->Button(3)->isEnabled());
        std::string revision_before;
        rig.sim_->WithNode(
            [&](nodesim::NodeModel& node) { revision_before = node.FirmwareRevision(); });
        // Records take a little time, so that the polls see the upload move.
        rig.sim_->AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=8", nullptr));

        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);

        std::string revision;
        std::uint32_t build = 0;
        rig.sim_->WithNode([&](nodesim::NodeModel& node) {
            revision = node.FirmwareRevision();
            build = node.FirmwareBuild();
        });
        QVERIFY(revision != revision_before);
        QCOMPARE(seen.final_status,
                 QString::fromStdString("Upload Complete\nFirmware: " + revision + "  (Build " +
                                        std::to_string(build) + ")"));
        QCOMPARE(seen.state, UploadState::Done);
        QVERIFY(seen.success_visible);
        QVERIFY(seen.file_enabled && seen.leave_enabled);
        QVERIFY2(seen.statuses.contains(QStringLiteral("Uploading File")),
                 qPrintable(seen.statuses.join(" | ")));
        QVERIFY2(seen.statuses.filter(QRegularExpression("^Loading \\d+ %$")).size() >= 2,
                 qPrintable(seen.statuses.join(" | ")));
        QVERIFY(seen.statuses.contains(QStringLiteral("Configuring, Please Wait")));
        QCOMPARE(seen.file, QStringLiteral("node.FUD"));
        QCOMPARE(seen.path, QString::fromStdString(WrapPath(folder_.string() + "/", 50)));
        QVERIFY2(seen.unspoken.isEmpty(), qPrintable(seen.unspoken.join(", ")));
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));

        // The dialog as it was asked for, and the folder kept for the next time.
        QCOMPARE(requests_.size(), std::size_t{1});
        const FileDialogRequest& asked = requests_[0];
        QCOMPARE(asked.title, std::string("Firmware Upload File"));
        QCOMPARE(asked.folder,
                 QDir::toNativeSeparators(QCoreApplication::applicationDirPath()).toStdString());
        const std::vector<FileFilter> filters = {
            {"Field Updates ", "*.FUD"}, {"Flash Files ", "*.NIP"}, {"All Files ", "*.*"}};
        QVERIFY(asked.filters == filters);
        QCOMPARE(asked.flags, 0x380206u);
        QCOMPARE(asked.extra_flags, 1u);
        QVERIFY(asked.centre_on_screen);
        QCOMPARE(ReadTextSettingOf("FlashDir", "<none>"), folder_.string());
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
    }

    void fileTheNodeRefuses() {
        Rig rig;
        Reception* main = Connected(rig, 40);
        QVERIFY(main != nullptr);
        rig.sim_->AddFault(*nodesim::ParseFault("refuse-record,record=5,value=10", nullptr));
        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);
        QVERIFY2(ProgWindow() == nullptr, "the window closed itself");
        QVERIFY(seen.final_status.isEmpty());
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        const MessageRequest& box = rig.boxes->shown[0];
        QCOMPARE(box.text, std::string("Binary File failed Integrity Check"));
        QCOMPARE(box.caption, std::string("Firmware image upload"));
        QCOMPARE(box.buttons, Buttons::OK);
        QCOMPARE(SavedError().number, 0x1108);
        HCF_Form* main_host = Shared().root->Children().front();
        QCOMPARE(main_host->StoredErrorCode(), 0x1108);
        QVERIFY(main->Button(3)->isEnabled());
    }

    void nodeUnpluggedDuringTheUpload() {
        Rig rig;
        Reception* main = Connected(rig, 200);
        QVERIFY(main != nullptr);
        rig.sim_->AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=8", nullptr));
        rig.sim_->AddFault(*nodesim::ParseFault("close,cmd=0x41,record=60,times=1", nullptr));
        rig.boxes->answers = {Answer::Retry, Answer::Cancel};
        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);
        QVERIFY2(ProgWindow() == nullptr, "the window closed itself");
        QVERIFY2(seen.statuses.size() >= 2, qPrintable(seen.statuses.join(" | ")));

        // The link fault offers Retry (which asks again) and Cancel (which closes the window).
        QCOMPARE(rig.boxes->shown.size(), std::size_t{2});
        for (const MessageRequest& box : rig.boxes->shown) {
            QCOMPARE(box.text, std::string("Problem with connection to controller\n"
                                           "If problem persists then check controller "
                                           "connection"));
            QCOMPARE(box.caption, std::string("Firmware image upload"));
            QCOMPARE(box.buttons, Buttons::RetryCancel);
        }
        QCOMPARE(Shared().root->Children().front()->StoredErrorCode(), 0x1101);

        // The main window still shows the open port, and the next command reaches the node.
        QCOMPARE(main->Status()->Panel(1), QStringLiteral("  Connected"));
        QVERIFY(main->Button(1)->isEnabled() && main->Button(3)->isEnabled());
        QString model;
        WhenOpen(QStringLiteral("Node_Info"), [&model](FormWindow* window) {
            model = LabelText(window->Widget(), "Label_Title");
        });
        QTest::mouseClick(main->Button(1), Qt::LeftButton);
        QCOMPARE(rig.boxes->shown.size(), std::size_t{2});
        QCOMPARE(model, QStringLiteral("TOR4 Environmental Lamp Controller"));
    }

    // The job that failed is forgotten by the library a second after its last read; a Retry
    // answered later reads 0, which must not pass for the node's confirmation.
    void retryAnsweredLateEndsInAFailure_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("unplugged at record 60")
            << QStringLiteral("close,cmd=0x41,record=60,times=1");
        QTest::newRow("silent at record 60")
            << QStringLiteral("silence,cmd=0x41,record=60,times=1");
    }
    void retryAnsweredLateEndsInAFailure() {
        QFETCH(QString, fault);
        Rig rig;
        Reception* main = Connected(rig, 200);
        QVERIFY(main != nullptr);
        std::string revision_before;
        rig.sim_->WithNode(
            [&](nodesim::NodeModel& node) { revision_before = node.FirmwareRevision(); });
        rig.sim_->AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=8", nullptr));
        rig.sim_->AddFault(*nodesim::ParseFault(fault.toStdString(), nullptr));
        rig.boxes->answers = {Answer::Retry};
        rig.boxes->answer_after = 1500ms;
        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);

        QCOMPARE(seen.final_status, QStringLiteral("Upload Failed"));
        QCOMPARE(seen.state, UploadState::Failed);
        QVERIFY(!seen.success_visible);
        QVERIFY(seen.leave_enabled && !seen.file_enabled);
        QVERIFY2(seen.unspoken.isEmpty(), qPrintable(seen.unspoken.join(", ")));
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Firmware image upload"));
        QCOMPARE(rig.boxes->shown[0].buttons, Buttons::RetryCancel);
        std::string revision;
        rig.sim_->WithNode([&](nodesim::NodeModel& node) { revision = node.FirmwareRevision(); });
        QCOMPARE(revision, revision_before);
    }

    // The window's thread held up while the node refuses the file at record 60 (keeping its
    // firmware) and the library forgets the failed job; the node then refuses the build query.
    // The 0 read late is no confirmation, and the firmware afterwards is not known: a failure.
    void lateZeroWithTheBuildQueryRefusedIsAFailure() {
        Rig rig;
        Reception* main = Connected(rig, 200);
        QVERIFY(main != nullptr);
        std::string revision_before;
        rig.sim_->WithNode(
            [&](nodesim::NodeModel& node) { revision_before = node.FirmwareRevision(); });
        rig.sim_->AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=8", nullptr));
        rig.sim_->AddFault(*nodesim::ParseFault("refuse-record,record=60,value=10", nullptr));
        Seen seen;
        DriveHooks hooks;
        hooks.started = [&rig] {
            // The firmware before has been read: from now on the node refuses the build query.
            rig.sim_->AddFault(*nodesim::ParseFault("refuse,cmd=0x4F", nullptr));
            std::this_thread::sleep_for(4s);  // a busy thread: the job ends and is forgotten
        };
        DriveUpload(&seen, hooks);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);

        QCOMPARE(seen.final_status, QStringLiteral("Upload Failed"));
        QCOMPARE(seen.state, UploadState::Failed);
        QVERIFY(!seen.success_visible);
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
        std::string revision;
        rig.sim_->WithNode([&](nodesim::NodeModel& node) { revision = node.FirmwareRevision(); });
        QCOMPARE(revision, revision_before);
    }

    // A second file in the same window after "Upload Complete", refused by the node at once:
    // while its box shows, nothing of the previous upload's success is left.
    void refusedFileAfterACompleteUploadShowsNoOldSuccess() {
        Rig rig;
        Reception* main = Connected(rig, 20);
        QVERIFY(main != nullptr);
        testing::ScopedFake<ModalBoxes> boxes;
        struct AtBox {
            bool seen = false;
            QString status;
            bool bar_shown = true;
            int bar_width = -1;
            bool tick_shown = true;
        } at_box;
        boxes->before_answer = [&at_box](const MessageRequest&, std::size_t) {
            Node_Prog* window = ProgWindow();
            if (window == nullptr || at_box.seen) {
                return;
            }
            at_box.seen = true;
            at_box.status = LabelText(window, "LabelStatus");
            const auto* bar = window->findChild<QWidget*>(QStringLiteral("Shape_Inner"));
            at_box.bar_shown = !bar->isHidden();
            at_box.bar_width = bar->width();
            at_box.tick_shown =
                !window->findChild<QLabel*>(QStringLiteral("ImageSuccess"))->isHidden();
        };
        Seen seen;
        DriveHooks hooks;
        hooks.again = [&rig](const Seen& first) {
            if (!first.final_status.startsWith(QStringLiteral("Upload Complete\n"))) {
                return false;
            }
            // The next file's header is refused.
            rig.sim_->AddFault(*nodesim::ParseFault("refuse-record,record=0,value=10", nullptr));
            return true;
        };
        DriveUpload(&seen, hooks);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);

        QVERIFY2(seen.final_status.startsWith(QStringLiteral("Upload Complete\n")),
                 qPrintable(seen.final_status));
        QCOMPARE(boxes->shown.size(), std::size_t{1});
        QCOMPARE(boxes->shown[0].text, std::string("Binary File failed Integrity Check"));
        QVERIFY(at_box.seen);
        QVERIFY2(!at_box.status.contains(QStringLiteral("Upload Complete")),
                 qPrintable(at_box.status));
        QVERIFY2(!at_box.bar_shown || at_box.bar_width == 0,
                 qPrintable(QString::number(at_box.bar_width)));
        QVERIFY(!at_box.tick_shown);
    }

    // A node that confirms the file but still reports the firmware it ran before.
    void unchangedFirmwareIsReported() {
        RigOptions options;
        options.node.keeps_firmware = true;
        Rig rig(options);
        Reception* main = Connected(rig, 20);
        QVERIFY(main != nullptr);
        std::string revision;
        std::uint32_t build = 0;
        rig.sim_->WithNode([&](nodesim::NodeModel& node) {
            revision = node.FirmwareRevision();
            build = node.FirmwareBuild();
        });
        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);
        QCOMPARE(seen.final_status,
                 QString::fromStdString("Upload Complete - Firmware Unchanged\nFirmware: " +
                                        revision + "  (Build " + std::to_string(build) + ")"));
        QCOMPARE(seen.state, UploadState::Done);
        QVERIFY(seen.success_visible);
        QVERIFY2(rig.boxes->shown.empty(), qPrintable(rig.Shown().join(" | ")));
    }

    void cancelledDialogChangesNothing() {
        Rig rig;
        Reception* main = Connected(rig, 4);
        QVERIFY(main != nullptr);
        (void)InstallFileDialogRunner(
            std::make_unique<ScriptedDialog>(FileDialogResult{}, &requests_));
        Seen seen;
        DriveUpload(&seen);
        QTest::mouseClick(main->Button(3), Qt::LeftButton);
        QVERIFY(seen.opened);
        QCOMPARE(requests_.size(), std::size_t{1});
        QCOMPARE(seen.final_status, QStringLiteral(" Select a file load"));
        QCOMPARE(seen.file, QString());
        QCOMPARE(seen.path, QStringLiteral(" - Select -                "));
        QVERIFY2(seen.unspoken.isEmpty(), qPrintable(seen.unspoken.join(", ")));
        QVERIFY(seen.file_enabled && seen.leave_enabled);
        QCOMPARE(ReadTextSettingOf("FlashDir", "<none>"), std::string("<none>"));
        QVERIFY(rig.boxes->shown.empty());
    }

    void wrongDataObjectIsRefused() {
        Rig rig;
        rig.MakeWorld();
        Shared().root->OpenForm(QStringLiteral("Reception"), false);
        HCF_Form* main_host = Shared().root->Children().front();
        main_host->OpenForm(QStringLiteral("Node_Prog"), false, DataObject::Of(GlobalHelper()));
        QCOMPARE(rig.boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig.boxes->shown[0].text, std::string("Class object \"COM_Helper\" not handled"));
        QCOMPARE(rig.boxes->shown[0].caption, std::string("Node_Prog.Control (Set)"));
    }

    void controlsHaveAccessibleNames() {
        Rig rig;
        Node_Prog window;
        // A label's accessible name is the text it shows.
        for (const char* name : {"LabelInfo(0)", "LabelInfo(4)", "LabelInfo(5)", "Label_File",
                                 "Label_Path", "LabelStatus"}) {
            auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
            QVERIFY2(label != nullptr, name);
            QCOMPARE(look::AccessibleName(label), label->text());
        }
        QCOMPARE(look::AccessibleName(window.findChild<QLabel*>(QStringLiteral("LabelStatus"))),
                 QStringLiteral(" Select a file load"));
        QCOMPARE(look::AccessibleName(window.findChild<QLabel*>(QStringLiteral("ImageSuccess"))),
                 QStringLiteral("Upload succeeded"));
        QCOMPARE(window.Button(0)->accessibleName(), QStringLiteral("Leave"));
        QCOMPARE(window.Button(1)->accessibleName(), QStringLiteral("File"));
        QAccessibleInterface* leave = QAccessible::queryAccessibleInterface(window.Button(0));
        QVERIFY(leave != nullptr);
        QCOMPARE(leave->role(), QAccessible::Button);
        QCOMPARE(leave->text(QAccessible::Name), QStringLiteral("Leave"));
        QCOMPARE(window.Button(0)->toolTip(), QStringLiteral(" Leave "));
        QCOMPARE(window.Button(1)->toolTip(), QStringLiteral(" File "));
        QVERIFY(window.findChild<QLabel*>(QStringLiteral("ImageSuccess"))->isHidden());
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("Shape_Inner"))->isHidden());
        QVERIFY(!window.TimerUpdate()->isActive());
    }

    void dialogFiltersInOrder() {
        const std::vector<FileFilter> filters = {
            {"Field Updates ", "*.FUD"}, {"Flash Files ", "*.NIP"}, {"All Files ", "*.*"}};
        QCOMPARE(DialogFilters(filters), (QStringList{"Field Updates  (*.FUD)",
                                                      "Flash Files  (*.NIP)", "All Files  (*.*)"}));
        QVERIFY(DialogFilters({}).isEmpty());
    }

    // The dialog's choice as FILE_Search takes it, and the full path the window loads.
    void dialogChoiceGivesFolderAndNames() {
        const std::string sep(1, kPathSeparator);
        struct Row {
            const char* name;
            QStringList files;  // as Qt gives them
            bool accepted;
            std::string folder;
            std::vector<std::string> names;
            std::string full_path;  // of the first name
        };
        const std::vector<Row> rows = {
            {"the root", {"/node.FUD"}, true, sep, {"node.FUD"}, sep + "node.FUD"},
            {"a drive's root", {"C:/node.FUD"}, true, "C:", {"node.FUD"}, "C:" + sep + "node.FUD"},
            {"a folder, two files",
             {"/data/fw/a.FUD", "/data/fw/b.NIP"},
             true,
             sep + "data" + sep + "fw",
             {"a.FUD", "b.NIP"},
             sep + "data" + sep + "fw" + sep + "a.FUD"},
            {"nothing chosen", {}, false, "", {}, ""},
        };
        for (const Row& row : rows) {
            const FileDialogResult result = DialogChoice(row.files);
            QVERIFY2(result.accepted == row.accepted, row.name);
            QCOMPARE(result.folder, row.folder);
            QVERIFY2(result.names == row.names, row.name);
            if (row.accepted) {
                QCOMPARE(FullPath(result.folder, result.names.front()), row.full_path);
            }
        }
    }

    // The real Qt dialog, driven from inside its modal loop: what it shows, what it gives.
    void qtDialogShowsTheRequestAndGivesTheChoice() {
        Rig rig;
        const std::filesystem::path folder = rig.Path("fw");
        std::filesystem::create_directories(folder);
        for (const char* name : {"a.FUD", "b.NIP"}) {
            std::ofstream(folder / name) << "x";
        }
        FileDialogRequest request;
        request.title = "Firmware Upload File";
        request.folder = folder.string();
        request.filters = {
            {"Field Updates ", "*.FUD"}, {"Flash Files ", "*.NIP"}, {"All Files ", "*.*"}};
        request.flags = file_option::kAllowMultiSelect | file_option::kNoDereferenceLinks;
        for (const bool accept : {true, false}) {
            QStringList filters;
            QString selected_filter;
            QString title;
            QString directory;
            bool many = false;
            bool found = false;
            QTimer::singleShot(50, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                if (dialog == nullptr) {
                    return;
                }
                found = true;
                filters = dialog->nameFilters();
                selected_filter = dialog->selectedNameFilter();
                title = dialog->windowTitle();
                directory = dialog->directory().absolutePath();
                many = dialog->fileMode() == QFileDialog::ExistingFiles;
                if (accept) {
                    // Typed into the name field: selectFile while the field has the focus can
                    // leave the dialog open. Accepted again until it has gone.
                    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                        name != nullptr) {
                        name->setText(QStringLiteral("a.FUD"));
                    } else {
                        dialog->selectFile(QStringLiteral("a.FUD"));
                    }
                    QPointer<QFileDialog> open(dialog);
                    auto again = std::make_shared<std::function<void(int)>>();
                    *again = [open, self = std::weak_ptr(again)](int tries) {
                        if (open == nullptr || !open->isVisible()) {
                            return;
                        }
                        static_cast<QDialog*>(open.data())->accept();  // it checks the name
                        if (auto next = self.lock(); next != nullptr && tries > 0) {
                            QTimer::singleShot(50, [next, tries] { (*next)(tries - 1); });
                        }
                    };
                    (*again)(100);
                } else {
                    dialog->reject();
                }
            });
            QtFileDialogRunner runner;
            const FileDialogResult result = runner.Run(request);
            QVERIFY(found);
            QCOMPARE(title, QStringLiteral("Firmware Upload File"));
            // As the dialog shows them: Qt simplifies the white space of a filter.
            QCOMPARE(filters, (QStringList{"Field Updates (*.FUD)", "Flash Files (*.NIP)",
                                           "All Files (*.*)"}));
            QCOMPARE(selected_filter, QStringLiteral("Field Updates (*.FUD)"));
            QCOMPARE(directory, QString::fromStdString(folder.string()));
            QVERIFY(many);
            QCOMPARE(result.accepted, accept);
            if (accept) {
                QCOMPARE(result.folder, folder.string());
                QVERIFY(result.names == std::vector<std::string>{"a.FUD"});
            } else {
                QVERIFY(result.names.empty());
            }
        }
    }
};

}  // namespace kelt::gui

QTEST_MAIN(kelt::gui::Node_ProgTest)
#include "Node_ProgTest.moc"
