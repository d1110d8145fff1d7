// ReadingsHistory: the window that charts a lamp controller's recorded readings and exports them.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "readings/HistorySource.h"
#include "readings/ReadingsRecorder.h"
#include "shell/HCF_Form.h"
#include "shell/ToolWindow.h"

class QButtonGroup;
class QPushButton;
class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

namespace kelt {

// One chart of the window: a group of channels over time, on one or two value axes.
struct HistoryChart;

// The window Readings_History. Its data object is the HistorySource (or the bare
// ReadingsRecorder) of the controller that the management window feeds; the charts follow it
// while it grows. "Open Log..." shows a node of a readings log file instead.
class Readings_History final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    // Whole: from the oldest to the newest sample.
    enum class Range { FiveMinutes, OneHour, OneDay, Whole };

    explicit Readings_History(QWidget* parent = nullptr);
    ~Readings_History() override;

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("Readings_History"); }
    void SetControl(HCF_Form* host) override;

    void SetRange(Range range);
    [[nodiscard]] Range CurrentRange() const { return range_; }
    // Redraws the charts from the recorder now.
    void Redraw();
    // Where the export goes: asks for a file name (empty: cancelled). Tests script it.
    static void SetSavePathAsker(std::function<QString(QWidget*, const QString&)> asker);
    // Writes the history to `path`: all of the recorder's, or the drawn range of a log; false
    // after showing why it failed.
    bool ExportTo(const QString& path);

    // Which log file to open (empty: cancelled). Tests script it.
    static void SetLogPathAsker(std::function<QString(QWidget*)> asker);
    // Which of a log's nodes to show: an index into `nodes`, or -1 when cancelled. Asked only
    // when the log holds more than one node. Tests script it.
    static void SetNodeAsker(std::function<int(QWidget*, const QStringList& nodes)> asker);
    // Shows the node of the log at `path` that the node asker chooses; false after showing
    // why it cannot (the window keeps what it showed).
    bool OpenLog(const QString& path);
    [[nodiscard]] QPushButton* OpenLogButton() const { return open_log_; }
    [[nodiscard]] const HistorySource* Source() const { return source_.get(); }
    // The drawn range of time.
    [[nodiscard]] std::pair<ReadingsSample::Clock::time_point, ReadingsSample::Clock::time_point>
    DrawnRange() const {
        return {drawn_from_, drawn_to_};
    }

    // The values under the pointer (or the newest values) as shown below the charts.
    // The whole text; the label shows what fits of it.
    [[nodiscard]] QString PointerText() const { return pointer_text_; }
    // Shows the values of the sample nearest to `msecs` in chart `chart` (0 to 3).
    void ShowValuesAt(int chart, double msecs);
    [[nodiscard]] QChartView* ChartView(int chart) const;
    // The points drawn for `channel`, over all its runs.
    [[nodiscard]] std::size_t PointsDrawn(Channel channel) const;
    // The marks of alerts that fired, over all charts (an alert on a reading is marked on its
    // channel's chart at the reading that fired it).
    [[nodiscard]] std::size_t AlertsMarked() const;

protected:
    void OnButton(int index) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Refresh();
    void DrawCharts();
    void Export();
    void AskOpenLog();
    [[nodiscard]] QString ValuesText(int chart, const ReadingsSample& sample) const;
    void SetPointerText(const QString& text);
    // Shows the values under `pointer` (a place in chart `chart`'s view) when it is over the
    // plot area.
    void ShowValuesUnder(int chart, QPoint pointer);

    HCF_Form* host_ = nullptr;
    std::shared_ptr<HistorySource> source_;
    ReadingsSample::Clock::time_point drawn_from_{};
    ReadingsSample::Clock::time_point drawn_to_{};
    QLabel* title_ = nullptr;
    QPushButton* open_log_ = nullptr;
    std::uint64_t drawn_revision_ = ~std::uint64_t{0};
    Range range_ = Range::FiveMinutes;
    std::vector<std::unique_ptr<HistoryChart>> charts_;
    QButtonGroup* ranges_;
    QLabel* pointer_;
    QString pointer_text_;
    int hover_chart_ = -1;  // the chart under the pointer, -1 for none
    QPoint hover_pointer_;
    QTimer refresh_;
};

// Registers Readings_History with the form host.
void RegisterReadingsHistory();

}  // namespace kelt
