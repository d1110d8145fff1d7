// kelt_history_screenshots: the readings history window after an hour of refreshes of a
// simulated controller whose time runs 500 ms per refresh, and the same hour opened as a
// readings log with a stretch unplugged (run under Xvfb:
// xvfb-run -a build/tests/kelt_history_screenshots docs/screenshots 96dpi; for 120 dpi set
// QT_SCALE_FACTOR=1.25 and the suffix 120dpi).
#include <QApplication>
#include <QDir>

#include <atomic>
#include <chrono>
#include <iostream>

#include "controller/TOR_Temp.h"
#include "nodes/COM_Node.h"
#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"
#include "shell/Look.h"
#include "shell/tests_gui/Rig.h"
#include "shell/tests_gui/Shots.h"
#include "windows/controller/ReadingsHistory.h"

int main(int argc, char** argv) {
    using namespace std::chrono;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!kelt::shots::TakeArguments(argc, argv, "kelt_history_screenshots")) {
        return 2;
    }
    kelt::look::LoadFonts();
    kelt::RegisterReadingsHistory();
    int result = 1;
    {
        kelt::gui::Rig rig;
        // The simulated node's time moves on by one refresh per poll.
        static std::atomic<std::int64_t> elapsed_ms{0};
        const auto base = steady_clock::now();
        rig.sim_.reset();
        nodesim::ServerOptions server;
        server.node_time = [base] { return base + milliseconds(elapsed_ms.load()); };
        rig.sim_ = std::make_unique<nodesim::NodeServer>(server);
        if (!rig.sim_->OpenUsb(rig.Path("node.sock").string()).empty()) {
            return 1;
        }
        rig.sim_->Start();
        rig.MakeWorld();
        kelt::COM_Helper* selector = kelt::Shared().selector.get();
        (void)selector->Items();
        selector->Index(1);
        selector->Seize();
        kelt::TOR_Temp tor(*kelt::Shared().world->NodeItem(1));
        tor.Update();  // the first reading of a fan starts from its spin-up
        auto recorder = std::make_shared<kelt::ReadingsRecorder>();
        const auto start = system_clock::now() - hours(1);
        const std::string log_path = rig.Path("truss.db").string();
        auto log = kelt::ReadingsLog::Open(log_path, kelt::ReadingsLog::Mode::Write);
        const auto node = log->Register({"4C 54 00 05 12 34", "TOR4 Controller", 0x4C540005,
                                         "T4-01872", "Truss left", "2.1.0", 7, "usb", "ttyV1"},
                                        start);
        for (int i = 0; i < 7200; ++i) {
            elapsed_ms += 500;
            tor.Update();
            const kelt::ReadingsSample sample = kelt::SampleOf(tor, start + milliseconds(500 * i));
            recorder->Record(sample);
            // The log as kelt-cli log writes it, once a second, with the node unplugged for
            // ten minutes.
            if (i % 2 == 0 && (i < 3000 || i >= 4200)) {
                log->Add(node, sample);
            }
        }
        log->Commit();
        log.reset();
        kelt::Shared().root->OpenForm(QStringLiteral("Readings_History"), false,
                                      kelt::DataObject::Of(recorder.get()));
        auto* window = dynamic_cast<kelt::Readings_History*>(
            kelt::HCF_Form::FindOpen(QStringLiteral("Readings_History")));
        if (window != nullptr) {
            window->SetRange(kelt::Readings_History::Range::OneHour);
            QApplication::processEvents();
            window->ShowValuesAt(0, kelt::MsecsOf(start + minutes(40)));
            QApplication::processEvents();
            result = kelt::shots::Save(window, "readings-history") ? 0 : 1;
            if (result == 0 && window->OpenLog(QString::fromStdString(log_path))) {
                window->SetRange(kelt::Readings_History::Range::Whole);
                QApplication::processEvents();
                window->ShowValuesAt(1, kelt::MsecsOf(start + minutes(20)));
                QApplication::processEvents();
                result = kelt::shots::Save(window, "readings-history-log") ? 0 : 1;
            }
            window->close();
        }
    }
    return result;
}
