// GUI tests of the readings history window over the real core and a simulated lamp controller:
// charts from recorded refreshes, live growth, ranges, values under the pointer, CSV export.
#include <sqlite3.h>
#include <QChartView>
#include <QDateTimeAxis>
#include <QFile>
#include <QLineSeries>
#include <QLocale>
#include <QRadioButton>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "controller/TOR_Temp.h"
#include "nodes/COM_Node.h"
#include "readings/HistoryKeeper.h"
#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"
#include "readings/ReadingsReduce.h"
#include "shell/Look.h"
#include "shell/WindowSettings.h"
#include "shell/tests_gui/Rig.h"
#include "windows/controller/ControllerWindows.h"
#include "windows/controller/ReadingsHistory.h"
#include "windows/controller/TOR4_Manage.h"

namespace kelt::gui {

using namespace std::chrono;

// Each slot runs between init and cleanup, which build a fresh Rig with a simulated node, a seized
// selector, a TOR_Temp on node 1 and an empty recorder. No slot therefore sees another's samples,
// windows or log files.
class HistoryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Rig> rig_;
    // The window receives only the raw pointer through DataObject::Of while the test keeps
    // recording into it. The test holds the recorder until the next init replaces it, so it
    // outlives every window opened on it.
    std::shared_ptr<ReadingsRecorder> recorder_;
    // Reads node 1 of the rig's world; each Update is one status refresh, which SampleOf turns
    // into a sample.
    std::unique_ptr<TOR_Temp> tor_;
    // Time stamp for the next polled sample. It advances by a fixed 500 ms per poll, so counts and
    // spans in the tests don't depend on how fast the loop runs.
    system_clock::time_point next_;

    // One refresh as the management window does it: a status update, recorded.
    void Poll(int times) {
        // One update, one sample stamped next_, then next_ moves on by half a second. For example,
        // 40 polls span 19.5 s from the first stamp to the last.
        for (int i = 0; i < times; ++i) {
            tor_->Update();
            recorder_->Record(SampleOf(*tor_, next_));
            next_ += milliseconds(500);
        }
    }
    // Opens the form by name with the recorder as its data object, then looks it up. Null comes
    // back if no open form has that name or it isn't a Readings_History, e.g. when the form was
    // never registered or the data object was refused.
    Readings_History* Open() {
        Shared().root->OpenForm(QStringLiteral("Readings_History"), false,
                                DataObject::Of(recorder_.get()));
        auto* window =
            dynamic_cast<Readings_History*>(HCF_Form::FindOpen(QStringLiteral("Readings_History")));
        if (window != nullptr) {
            // Lets queued events run, so callers check the window after it has handled what
            // opening posted.
            QApplication::processEvents();
        }
        return window;
    }

    // A log as kelt-cli log writes it (the same writer): two nodes; the second has two
    // stretches of ten minutes at 1 s, an hour apart, two days ago.
    struct CliLog {
        // Path of the log file inside the rig's folder.
        QString path;
        // The id that Register returned for the second node, the only node given samples; tests
        // compare the window's source node with it.
        std::int64_t second = 0;
        // first_sample is cut to whole milliseconds; last_sample is the stamp of the final row,
        // first_sample + 1 h + 599 s.
        system_clock::time_point first_sample, last_sample;
    };
    CliLog WriteCliLog() {
        CliLog made;
        made.path = QString::fromStdString(rig_->Path("rig.db").string());
        auto log = ReadingsLog::Open(made.path.toStdString(), ReadingsLog::Mode::Write);
        // Cut to milliseconds because the log keeps millisecond times, so DrawnRange().first can
        // be compared with it exactly.
        made.first_sample = time_point_cast<milliseconds>(system_clock::now()) - hours(48);
        // The first node gets no samples, so the node chooser has one entry that must say it has
        // no readings.
        log->Register({"01 02 03 04 05 06", "TOR4 Controller", 0x4C540005, "S-0001", "truss left",
                       "1.2.0", 3, "usb", "ttyV1"},
                      made.first_sample);
        made.second = log->Register({"01 02 03 04 05 07", "TOR4 Controller", 0x4C540005, "S-0002",
                                     "truss right", "1.2.0", 3, "net", "127.0.0.2"},
                                    made.first_sample);
        // Every channel starts as a gap, so only the two set below carry values; Humidity and the
        // rest are drawn with zero points.
        ReadingsSample sample;
        sample.values.fill(ReadingsSample::kGap);
        // Two stretches of 600 samples one second apart, the second an hour after the first: 1200
        // rows with a 50-minute hole between them.
        for (int stretch = 0; stretch < 2; ++stretch) {
            for (int i = 0; i < 600; ++i) {
                sample.time = made.first_sample + hours(stretch) + seconds(i);
                // i % 11 runs 0..10, so the voltage cycles between 225 and 235 V and reduced
                // columns see values that differ.
                sample[Channel::LineVoltage] = 225.0F + static_cast<float>(i % 11);
                sample[Channel::CircuitTemp] = 30.5F;
                log->Add(made.second, sample);
                made.last_sample = sample.time;
            }
        }
        // The rows are committed before the writer is released on return, so the file holds them
        // when a window opens it.
        log->Commit();
        return made;
    }

private slots:
    // Short timings keep the rig's refreshes, and with them the QTRY waits, quick. Index 1 of the
    // selector is the simulated node, and it must be seized (InUse) before TOR_Temp reads node 1.
    void init() {
        Shared().timings = ShortTimings();
        rig_ = std::make_unique<Rig>();
        RegisterReadingsHistory();
        rig_->MakeWorld();
        COM_Helper* selector = Shared().selector.get();
        QVERIFY(selector->Items() >= 1);
        selector->Index(1);
        selector->Seize();
        QVERIFY(selector->InUse());
        tor_ = std::make_unique<TOR_Temp>(*Shared().world->NodeItem(1));
        recorder_ = std::make_shared<ReadingsRecorder>();
        // Two minutes back puts polled samples in the recent past; at 500 ms each, 240 polls would
        // reach the present.
        next_ = time_point_cast<milliseconds>(system_clock::now()) - minutes(2);
    }
    // Closes every history window before the rig goes. It then sets the log and node askers to
    // cancel answers (empty path, -1), so a later slot that doesn't set them gets no dialog.
    // Finally it closes the shared keeper and drops the TOR_Temp before the rig whose node it
    // reads.
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<Readings_History*>(w) != nullptr) {
                w->close();
            }
        }
        QApplication::processEvents();
        Readings_History::SetLogPathAsker([](QWidget*) { return QString(); });
        Readings_History::SetNodeAsker([](QWidget*, const QStringList&) { return -1; });
        HistoryKeeper::CloseShared();
        tor_.reset();
        rig_.reset();
    }

    // Forty polls give forty points for each fitted sensor. Fan 4 isn't fitted on the simulated
    // controller, so its values are gaps and it draws nothing.
    void drawsTheSimulatedReadingsWithGapsForAbsentSensors() {
        Poll(40);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        QCOMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{40});
        QCOMPARE(window->PointsDrawn(Channel::Humidity), std::size_t{40});
        QCOMPARE(window->PointsDrawn(Channel::Fan4), std::size_t{0});  // not fitted: a gap
        // The newest values below the charts, with the system's decimal separator.
        const float volts = recorder_->Newest()[Channel::LineVoltage];
        // QLocale formats with the test machine's decimal separator, so the check holds under a
        // comma locale as well.
        QVERIFY2(window->PointerText().contains(QLocale().toString(volts, 'f', 1) + " V"),
                 qPrintable(window->PointerText()));
        // "- -" is how the text shows a channel with no value.
        QVERIFY(window->PointerText().contains(QStringLiteral("Fan 4 - -")));
    }

    void followsTheRecorderWhileItGrows() {
        // Ten samples exist before opening; five more are added while the window is open.
        Poll(10);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        QCOMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{10});
        Poll(5);
        // QTRY_COMPARE keeps processing events until its timeout, because the window takes up new
        // samples on its own rather than inside Poll.
        QTRY_COMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{15});
    }

    void rangesShowTheirSpanAndReduceADay() {
        // A day of recorded samples; the last 5 minutes are 600 of them.
        ReadingsSample sample;
        sample.values.fill(ReadingsSample::kGap);
        // 172800 samples at 500 ms are exactly 24 h; the voltage cycles over 17 values, so each
        // reduced column holds differing values.
        for (int i = 0; i < 172800; ++i) {
            sample.time = next_ + milliseconds(500 * i);
            sample[Channel::LineVoltage] = 230.0F + static_cast<float>(i % 17);
            recorder_->Record(sample);
        }
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        // The default range draws the last five minutes unreduced: 300 s / 0.5 s = 600 points.
        QCOMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{600});
        // The plot's width in pixels is taken as the number of columns the reduction works to.
        const int columns = static_cast<int>(window->ChartView(0)->chart()->plotArea().width());
        // Keyboard: the range options are radio buttons.
        auto* day = window->findChild<QRadioButton*>(QStringLiteral("Option_Range(2)"));
        QVERIFY(day != nullptr);
        day->setFocus();
        QTest::keyClick(day, Qt::Key_Space);
        QCOMPARE(window->CurrentRange(), Readings_History::Range::OneDay);
        // A day reduced to the plot's width may draw at most two points per column plus two, yet
        // more than one per column on average.
        QVERIFY(window->PointsDrawn(Channel::LineVoltage) <= std::size_t(2 * columns + 2));
        QVERIFY(window->PointsDrawn(Channel::LineVoltage) > std::size_t(columns));
        // An hour is still 7200 samples, far more than the plot is wide, so it stays under the
        // same bound.
        window->SetRange(Readings_History::Range::OneHour);
        QVERIFY(window->PointsDrawn(Channel::LineVoltage) <= std::size_t(2 * columns + 2));
    }

    // Chart index 1 holds the temperatures, so its text names "Inside" but not the mains values.
    void showsTheValuesUnderThePointer() {
        Poll(20);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        const ReadingsSample& fifth = recorder_->At(4);
        // 100 ms past the fifth sample is nearer to it than to the sixth, which is 500 ms after
        // the fifth.
        window->ShowValuesAt(1, MsecsOf(fifth.time) + 100);  // nearest sample: the fifth
        const QString when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(MsecsOf(fifth.time)))
                .toString(QStringLiteral("HH:mm:ss"));
        QVERIFY2(window->PointerText().startsWith(when), qPrintable(window->PointerText()));
        QVERIFY(window->PointerText().contains(QStringLiteral("Inside")));
        QVERIFY(!window->PointerText().contains(QStringLiteral("Mains")));  // only that chart
        // A real pointer over the middle of the power chart.
        QChartView* view = window->ChartView(0);
        const QPointF middle = view->chart()->plotArea().center();
        // Plot centre is mapped chart → scene → view, giving a viewport point for a real pointer
        // move.
        QTest::mouseMove(view->viewport(), view->mapFromScene(view->chart()->mapToScene(middle)));
        // Hover handling comes through the event loop, hence the wait.
        QTRY_VERIFY(window->PointerText().contains(QStringLiteral("Mains voltage")));
        // Until a pointer is over a chart the text begins "Latest"; a hover replaces that with a
        // sample time.
        QVERIFY(!window->PointerText().startsWith(QStringLiteral("Latest")));
    }

    // The label must fit its width. When the whole text is wider, it is cut and ends with an
    // ellipsis (U+2026), while the tooltip and the accessible name keep the whole text.
    void valueLineFitsAndKeepsTheWholeText() {
        Poll(20);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        const auto* line = window->findChild<QLabel*>(QStringLiteral("Label_Pointer"));
        QVERIFY(line != nullptr);
        const QString whole = window->PointerText();
        QVERIFY(whole.startsWith(QStringLiteral("Latest: ")));
        QVERIFY(whole.contains(QStringLiteral("Fan 4 - -")));  // the end of the newest values
        QVERIFY2(
            line->fontMetrics().horizontalAdvance(line->text()) <= line->contentsRect().width(),
            qPrintable(line->text()));
        QCOMPARE(line->toolTip(), whole);
        QCOMPARE(line->accessibleName(), whole);
        if (line->text() != whole) {
            QVERIFY(line->text().endsWith(QChar(0x2026)));
            // chopped(1) drops the ellipsis; what is left must be a prefix of the whole text.
            QVERIFY(whole.startsWith(line->text().chopped(1)));
        }
        // The values of one chart under the pointer fit whole.
        window->ShowValuesAt(0, MsecsOf(recorder_->At(3).time));
        QCOMPARE(line->text(), window->PointerText());
        QCOMPARE(line->accessibleName(), window->PointerText());
    }

    void pointerShowsTheSampleAtItsPlaceOnTheTimeAxis() {
        // Samples a second apart; the circuit temperature has a gap (a faulty sensor) that
        // comes while the window is open, so that its line is drawn in two runs.
        const auto start = floor<seconds>(system_clock::now()) - seconds(150);
        ReadingsSample sample;
        sample.values.fill(ReadingsSample::kGap);
        const auto record = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                sample.time = start + seconds(i);
                sample[Channel::LineVoltage] = 230.0F + static_cast<float>(i % 7);
                sample[Channel::InsideTemp] = 20.0F + 0.1F * static_cast<float>(i % 50);
                sample[Channel::OutsideTemp] = 12.0F + 0.1F * static_cast<float>(i % 30);
                // Samples 70..89 are gaps: 20 of the first 120, which leaves 100 drawn points in
                // two runs.
                sample[Channel::CircuitTemp] =
                    i >= 70 && i < 90 ? ReadingsSample::kGap : 35.0F + static_cast<float>(i % 3);
                recorder_->Record(sample);
            }
        };
        // Sixty samples before opening and sixty after, so the gap arrives while the window is
        // open.
        record(0, 60);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        record(60, 120);
        QTRY_COMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{120});
        QCOMPARE(window->PointsDrawn(Channel::CircuitTemp), std::size_t{100});
        QApplication::processEvents();

        // Both charts are checked, temperatures first, then power.
        for (int c : {1, 0}) {
            QChartView* view = window->ChartView(c);
            QChart* chart = view->chart();
            const auto* axis = qobject_cast<QDateTimeAxis*>(chart->axes(Qt::Horizontal).value(0));
            QVERIFY(axis != nullptr);
            const QRectF plot = chart->plotArea();
            const double from = static_cast<double>(axis->min().toMSecsSinceEpoch());
            const double to = static_cast<double>(axis->max().toMSecsSinceEpoch());
            int checked = 0;
            // Pointer positions run from 62 % to 98 % of the plot width in 2 % steps: 19 positions
            // per chart.
            for (int k = 1; k < 20; ++k) {
                const QPoint pointer = view->mapFromScene(chart->mapToScene(
                    QPointF(plot.left() + plot.width() * (0.6 + 0.02 * k), plot.center().y())));
                // The pointer is rounded to a whole pixel, so the position is mapped back to learn
                // the x the chart actually sees.
                const QPointF at = chart->mapFromScene(view->mapToScene(pointer));
                // Linear across the axis: the plot's left edge is the axis minimum, its right edge
                // the maximum.
                const double msecs = from + (at.x() - plot.left()) / plot.width() * (to - from);
                // The sample nearest that time; points halfway between two are left out.
                const double offset = msecs - MsecsOf(start);
                const double nearest = std::round(offset / 1000.0);
                // Only positions within 0.4 s of a whole second are kept, so near-ties are
                // skipped. For example, an offset of 37.3 s keeps sample 37, while 37.45 s is
                // skipped. Offsets outside samples 0..119 are skipped as well.
                if (std::abs(offset / 1000.0 - nearest) > 0.4 || nearest < 0 || nearest > 119) {
                    continue;
                }
                const QString want =
                    QDateTime::fromMSecsSinceEpoch(
                        static_cast<qint64>(MsecsOf(start + seconds(static_cast<int>(nearest)))))
                        .toString(QStringLiteral("HH:mm:ss"));
                QTest::mouseMove(view->viewport(), pointer);
                QTRY_VERIFY(!window->PointerText().startsWith(QStringLiteral("Latest")));
                QVERIFY2(window->PointerText().startsWith(want),
                         qPrintable(QStringLiteral("chart %1 at %2: want %3, shown %4")
                                        .arg(c)
                                        .arg(pointer.x())
                                        .arg(want, window->PointerText())));
                ++checked;
            }
            // At least 5 of the 19 positions must have landed clearly on one sample.
            QVERIFY(checked >= 5);
        }

        // The pointer stands still while new samples move the axis on: the values follow
        // what is under it.
        QChartView* view = window->ChartView(1);
        QChart* chart = view->chart();
        const QPoint pointer = view->mapFromScene(
            chart->mapToScene(QPointF(chart->plotArea().left() + chart->plotArea().width() * 0.8,
                                      chart->plotArea().center().y())));
        QTest::mouseMove(view->viewport(), pointer);
        const QString before = window->PointerText();
        // Twenty more samples move the axis on by about 20 s, so a different time lies under the
        // still pointer.
        record(120, 140);
        QTRY_COMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{140});
        const auto* axis = qobject_cast<QDateTimeAxis*>(chart->axes(Qt::Horizontal).value(0));
        const QPointF at = chart->mapFromScene(view->mapToScene(pointer));
        const QRectF plot = chart->plotArea();
        // The time under the pointer is recomputed from the moved axis, in the same way as above.
        const double msecs = static_cast<double>(axis->min().toMSecsSinceEpoch()) +
                             (at.x() - plot.left()) / plot.width() *
                                 static_cast<double>(axis->max().toMSecsSinceEpoch() -
                                                     axis->min().toMSecsSinceEpoch());
        const QTime want = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs)).time();
        // The first eight characters of the text are its HH:mm:ss time.
        const QTime shown = QTime::fromString(window->PointerText().left(8), "HH:mm:ss");
        QVERIFY2(window->PointerText() != before, qPrintable(before));
        // A tolerance of one second allows for the shown time being that of the nearest sample.
        QVERIFY2(shown.isValid() && std::abs(shown.secsTo(want)) <= 1,
                 qPrintable(want.toString() + " | " + window->PointerText()));
    }

    void exportsEverySampleAsCsv() {
        Poll(12);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        const QString path = QString::fromStdString(rig_->Path("history.csv").string());
        QString suggested;
        Readings_History::SetSavePathAsker([&](QWidget*, const QString& name) {
            suggested = name;
            return path;
        });
        // Ctrl+S goes through the save path asker, which receives a suggested file name and
        // returns the path to write.
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(suggested.endsWith(QStringLiteral(".csv")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Twelve polls give twelve rows.
        QCOMPARE(lines.size(), 1 + 12 + 1);  // header, rows, the empty piece after the last "\n"
        QVERIFY(lines[0].startsWith("time,mains_voltage [V],load_current [A]"));
        // Data rows have as many fields as the header.
        QCOMPARE(lines[1].count(','), lines[0].count(','));
        // A cancelled dialog writes nothing.
        QFile::remove(path);
        // An empty path is the cancelled dialog.
        Readings_History::SetSavePathAsker([](QWidget*, const QString&) { return QString(); });
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(!QFile::exists(path));
        // A folder that cannot be written: one message, no crash.
        Readings_History::SetSavePathAsker(
            [](QWidget*, const QString&) { return QStringLiteral("/nonexistent/dir/x.csv"); });
        // The queued OK answers the one error box the failed write shows.
        rig_->boxes->answers.push_back(Answer::OK);
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(rig_->boxes->shown.size(), std::size_t{1});
        QCOMPARE(rig_->boxes->shown[0].caption, std::string("Export Readings History"));
    }

    void theManagementWindowFeedsTheHistoryAndOpensIt() {
        RegisterControllerWindows();
        // The archive is cleared, so the window starts from a recorder of its own rather than one
        // kept from an earlier slot.
        ReadingsArchive::Reset();
        Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false,
                                DataObject::Of(Shared().world->NodeItem(1).get()));
        auto* manage =
            dynamic_cast<TOR4_Manage*>(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")));
        QVERIFY(manage != nullptr && manage->Recorder() != nullptr);
        // Every refresh is recorded, the one of its start included.
        QTRY_VERIFY(manage->Recorder()->Size() >= 5);
        QCOMPARE(manage->Button(4)->toolTip(), QStringLiteral(" Readings History "));
        std::size_t drawn = 0;
        // The hook reads the count when the history form opens, from the click below.
        WhenOpen(QStringLiteral("Readings_History"), [&drawn](FormWindow* window) {
            drawn = static_cast<Readings_History*>(window)->PointsDrawn(Channel::LineVoltage);
        });
        QTest::mouseClick(manage->Button(4), Qt::LeftButton);
        QVERIFY(drawn >= 5);
        // Reopened, the window finds the same history.
        const ReadingsRecorder* first = manage->Recorder();
        manage->close();
        QApplication::processEvents();
        Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false,
                                DataObject::Of(Shared().world->NodeItem(1).get()));
        manage = dynamic_cast<TOR4_Manage*>(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")));
        QVERIFY(manage != nullptr);
        // Reopened, the window gets the same recorder, so the archive keeps it beyond the window's
        // life.
        QCOMPARE(manage->Recorder(), first);
        manage->close();
        QApplication::processEvents();
    }

    void openLogShowsANodeOfALogWrittenByTheCli() {
        const CliLog log = WriteCliLog();
        Poll(10);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        QCOMPARE(window->OpenLogButton()->accessibleName(), QStringLiteral("Open Log..."));
        QCOMPARE(window->OpenLogButton()->focusPolicy(), Qt::StrongFocus);
        QStringList offered;
        Readings_History::SetLogPathAsker([&log](QWidget*) { return log.path; });
        Readings_History::SetNodeAsker([&offered](QWidget*, const QStringList& nodes) {
            offered = nodes;
            return 1;
        });
        // Ctrl+O asks first for the path, then for the node; 1 picks the second node.
        QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(offered.size(), 2);
        QVERIFY2(offered[1].contains(QStringLiteral("truss right")), qPrintable(offered[1]));
        // The first node was registered without samples.
        QVERIFY2(offered[0].contains(QStringLiteral("no readings")), qPrintable(offered[0]));
        QVERIFY(window->Source() != nullptr && window->Source()->Log() != nullptr);
        QCOMPARE(window->Source()->Node(), log.second);
        // A source opened from a log has no recorder.
        QCOMPARE(window->Source()->Recorder(), nullptr);
        const auto* title = window->findChild<QLabel*>(QStringLiteral("Label_Caption"));
        QVERIFY(title->text().contains(QStringLiteral("truss right")));
        QVERIFY(title->text().contains(QStringLiteral("rig.db")));

        // The log's own time: its last five minutes, every sample of them.
        QCOMPARE(window->DrawnRange().second, log.last_sample + milliseconds(1));
        QCOMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{300});
        // Humidity was never written, so it draws nothing.
        QCOMPARE(window->PointsDrawn(Channel::Humidity), std::size_t{0});
        QVERIFY(window->PointerText().contains(QStringLiteral("- -")));

        // All of it: both stretches, reduced per column.
        window->SetRange(Readings_History::Range::Whole);
        QCOMPARE(window->DrawnRange().first, log.first_sample);
        const int columns = static_cast<int>(window->ChartView(0)->chart()->plotArea().width());
        // The bounds allow about two points per column. The stretches fill only 20 of the 70
        // minutes, about 2/7 of the columns, which at two points each is still above half the
        // column count.
        QVERIFY(window->PointsDrawn(Channel::LineVoltage) <= std::size_t(2 * columns + 4));
        QVERIFY(window->PointsDrawn(Channel::LineVoltage) > std::size_t(columns / 2));

        // Export writes the drawn range of the log.
        const QString csv = QString::fromStdString(rig_->Path("log.csv").string());
        // Export writes every sample of the drawn range, 1200 rows, not the reduced points.
        QVERIFY(window->ExportTo(csv));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1 + 1200);
        // The first row carries the circuit temperature 30.5 among its fields.
        QVERIFY(lines[1].contains(",30.5,"));
        QVERIFY(rig_->boxes->shown.empty());
    }

    void openLogRefusesWhatItCannotShowAndKeepsWhatItShowed() {
        const std::string empty = rig_->Path("empty.db").string();
        // Opening a writer and releasing it at once leaves a log with no nodes.
        ReadingsLog::Open(empty, ReadingsLog::Mode::Write).reset();
        const std::string newer = rig_->Path("newer.db").string();
        ReadingsLog::Open(newer, ReadingsLog::Mode::Write).reset();
        {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
            // user_version is set one above kSchemaVersion, so the file reads as written by a
            // newer version.
            const std::string sql =
                "PRAGMA user_version=" + std::to_string(ReadingsLog::kSchemaVersion + 1);
            QCOMPARE(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        const std::string text = rig_->Path("notes.db").string();
        // A text file, not a database.
        std::ofstream(text) << "readings, but not a log\n";
        struct Row {
            std::string path;
            const char* says;
        };
        const std::vector<Row> rows{{text, "is not a Kelt readings log"},
                                    {newer, "newer Kelt"},
                                    {rig_->Path("missing.db").string(), "no such log"},
                                    {empty, "holds no nodes"}};
        Poll(5);
        Readings_History* window = Open();
        QVERIFY(window != nullptr);
        const HistorySource* shown = window->Source();
        for (const Row& row : rows) {
            rig_->boxes->shown.clear();
            // Each bad file: OpenLog fails and shows one "Open Log" box with matching text, and
            // the source and its five points stay.
            QVERIFY(!window->OpenLog(QString::fromStdString(row.path)));
            QCOMPARE(rig_->boxes->shown.size(), std::size_t{1});
            QCOMPARE(rig_->boxes->shown[0].caption, std::string("Open Log"));
            QVERIFY2(rig_->boxes->shown[0].text.find(row.says) != std::string::npos,
                     rig_->boxes->shown[0].text.c_str());
            QCOMPARE(window->Source(), shown);
            QCOMPARE(window->PointsDrawn(Channel::LineVoltage), std::size_t{5});
        }
        // Cancelled at the file or at the node: nothing changes, nothing is shown.
        rig_->boxes->shown.clear();
        // The log path asker that cleanup left returns an empty path, so the click cancels at the
        // file.
        QTest::mouseClick(window->OpenLogButton(), Qt::LeftButton);
        const CliLog log = WriteCliLog();
        // The node asker returns -1, so OpenLog fails at the node choice and shows no message.
        QVERIFY(!window->OpenLog(log.path));
        QCOMPARE(window->Source(), shown);
        QVERIFY(rig_->boxes->shown.empty());
    }

    void theManagementWindowsHistorySurvivesARestart() {
        RegisterControllerWindows();
        ReadingsArchive::Reset();
        // Closed so the keeper opens its file fresh in the rig's data folder.
        HistoryKeeper::CloseShared();
        const auto open_manage = [] {
            Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false,
                                    DataObject::Of(Shared().world->NodeItem(1).get()));
            return dynamic_cast<TOR4_Manage*>(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")));
        };
        TOR4_Manage* manage = open_manage();
        QVERIFY(manage != nullptr);
        // With keeping on, the management window's history has a log behind it.
        QVERIFY(manage->History() != nullptr && manage->History()->Log() != nullptr);
        QTRY_VERIFY(manage->Recorder()->Size() >= 8);
        manage->close();
        QApplication::processEvents();
        const ReadingsRecorder* first_run = ReadingsArchive::For(Shared().selector->Name()).get();
        // The log keeps one sample per node and whole millisecond; the rig's refresh is fast
        // enough to take two in one.
        std::set<std::int64_t> millis;
        for (std::size_t i = 0; i < first_run->Size(); ++i) {
            millis.insert(LogMillisOf(first_run->At(i).time));
        }
        const std::size_t recorded = millis.size();
        const auto started = first_run->At(0).time;

        // A restart: nothing of the first run is left in memory.
        ReadingsArchive::Reset();
        HistoryKeeper::CloseShared();
        QVERIFY(std::filesystem::exists(rig_->Path("data") / "Vorn Ltd" / "Kelt" / "history.db"));
        manage = open_manage();
        QVERIFY(manage != nullptr);
        // The new recorder holds only this run's samples, all later than the first run's.
        QVERIFY(manage->Recorder()->At(0).time > started);
        std::optional<system_clock::time_point> oldest;
        std::size_t earlier = 0;
        std::size_t drawn = 0;
        WhenOpen(QStringLiteral("Readings_History"), [&](FormWindow* window) {
            auto* history = static_cast<Readings_History*>(window);
            const HistorySource* source = history->Source();
            oldest = source->Span()->first;
            // What the charts take from the log: the samples before this run's first.
            earlier =
                source->Samples(history->DrawnRange().first, source->Recorder()->At(0).time).size();
            drawn = history->PointsDrawn(Channel::LineVoltage);
        });
        QTest::mouseClick(manage->Button(4), Qt::LeftButton);
        // The log's oldest time is the first run's first sample cut to milliseconds.
        QCOMPARE(oldest, std::optional(floor<milliseconds>(started)));
        QCOMPARE(earlier, recorded);
        QVERIFY(drawn >= 3);  // the earlier run's line, and this run's
        manage->close();
        QApplication::processEvents();
        QVERIFY(rig_->boxes->shown.empty());
    }

    void keepingTurnedOffLeavesNoFile() {
        RegisterControllerWindows();
        ReadingsArchive::Reset();
        HistoryKeeper::CloseShared();
        // Written before the window opens, so it applies to that window's history.
        WriteFlagSetting(kKeepHistorySetting, false);
        Shared().root->OpenForm(QStringLiteral("TOR4_Manage"), false,
                                DataObject::Of(Shared().world->NodeItem(1).get()));
        auto* manage =
            dynamic_cast<TOR4_Manage*>(HCF_Form::FindOpen(QStringLiteral("TOR4_Manage")));
        QVERIFY(manage != nullptr);
        QTRY_VERIFY(manage->Recorder()->Size() >= 3);
        QCOMPARE(manage->History()->Log(), nullptr);
        manage->close();
        QApplication::processEvents();
        // With keeping off, no history file is created at all.
        QVERIFY(!std::filesystem::exists(rig_->Path("data") / "Vorn Ltd" / "Kelt" / "history.db"));
    }

    // A COM_Node data object is refused; the rig records the message shown.
    void refusesAnotherDataObject() {
        Shared().root->OpenForm(QStringLiteral("Readings_History"), false,
                                DataObject::Of(Shared().world->NodeItem(1).get()));
        QApplication::processEvents();
        QVERIFY(!rig_->Shown().isEmpty());
        QCOMPARE(rig_->Shown().first(), QStringLiteral("Class object \"COM_Node\" not handled"));
    }
};

}  // namespace kelt::gui

// Windows closed by cleanup must not end the application, and the loaded fonts give the text
// widths that the fitting check measures.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelt::look::LoadFonts();
    kelt::gui::HistoryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "HistoryTest.moc"
