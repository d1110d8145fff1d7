// ReadingsHistory: four charts (power, temperatures, humidity, fans) of the recorded readings.
#include "ReadingsHistory.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QInputDialog>
#include <QLegendMarker>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/ErrTrap.h"
#include "core/Text.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsReduce.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/Pictures.h"
#include "shell/QtText.h"

namespace kelt {

using SampleClock = ReadingsSample::Clock;

// One plotted channel of a chart, with its colour and the value axis it uses.
struct ChannelLine {
    Channel channel;
    QColor colour;
    bool right_axis;  // on the chart's second value axis
};

// Everything DrawCharts needs to redraw one chart. The window keeps one per ChartSpec, in Specs
// order; the widgets, axes and series these pointers name belong to the view and chart.
struct HistoryChart {
    QChartView* view = nullptr;
    QChart* chart = nullptr;
    QDateTimeAxis* time_axis = nullptr;
    QValueAxis* left = nullptr;
    QValueAxis* right = nullptr;
    std::vector<ChannelLine> lines;
    // Per line, the series that draw its runs (one per run; unused ones are empty).
    std::vector<std::vector<QLineSeries*>> series;
    // The alerts that fired on the chart's channels, as marks on either value axis, and the
    // alerts they mark.
    std::array<QScatterSeries*, 2> alert_marks{};
    // Filled by DrawCharts with the alerts behind the marks, so ShowValuesAt can name the alert
    // under the pointer.
    std::vector<ActiveAlert> alerts;
};

namespace {

struct ChartSpec {
    const char* name;
    const char* title;
    const char* left_title;
    const char* right_title;  // nullptr: one axis
    std::vector<ChannelLine> lines;
};

// The four charts in window order; this index is the chart number that ValuesText, ShowValuesAt
// and ChartView use. Only Power and Fans have a right axis, and only their right_axis lines are on
// it.
const std::array<ChartSpec, 4>& Specs() {
    static const std::array<ChartSpec, 4> specs{{
        {"Chart_Power",
         "Power",
         "V",
         "A",
         {{Channel::LineVoltage, QColor(192, 40, 30), false},
          {Channel::LampCurrent, QColor(30, 80, 192), true}}},
        {"Chart_Temperatures",
         "Temperatures",
         "\u00B0C",
         nullptr,
         {{Channel::CircuitTemp, QColor(192, 40, 30), false},
          {Channel::OutsideTemp, QColor(30, 80, 192), false},
          {Channel::InsideTemp, QColor(20, 140, 60), false},
          {Channel::InsideAuxTemp, QColor(200, 130, 0), false}}},
        {"Chart_Humidity",
         "Humidity",
         "%",
         nullptr,
         {{Channel::Humidity, QColor(30, 80, 192), false},
          {Channel::HumidityAux, QColor(20, 140, 160), false}}},
        {"Chart_Fans",
         "Fans",
         "rpm",
         "% drive",
         {{Channel::Fan1, QColor(192, 40, 30), false},
          {Channel::Fan2, QColor(30, 80, 192), false},
          {Channel::Fan3, QColor(20, 140, 60), false},
          {Channel::Fan4, QColor(200, 130, 0), false},
          {Channel::FanDrive, QColor(90, 90, 90), true}}},
    }};
    return specs;
}

// Holds the dialog that asks for the export path. SetSavePathAsker replaces it for every window,
// and Export calls whatever is installed; an empty result means no export.
std::function<QString(QWidget*, const QString&)>& SavePathAsker() {
    static std::function<QString(QWidget*, const QString&)> asker = [](QWidget* parent,
                                                                       const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, QStringLiteral("Export Readings History"),
                                            suggested,
                                            QStringLiteral("CSV files (*.csv);;All Files (*)"));
    };
    return asker;
}

// The same for the log to open; an empty path makes AskOpenLog do nothing.
std::function<QString(QWidget*)>& LogPathAsker() {
    static std::function<QString(QWidget*)> asker = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Open Log"), QString(),
                                            QStringLiteral("Readings logs (*.db);;All Files (*)"));
    };
    return asker;
}

// Returns the chosen row's index, or -1 when the dialog is cancelled. OpenLog treats any index out
// of range as a cancel.
std::function<int(QWidget*, const QStringList&)>& NodeAsker() {
    static std::function<int(QWidget*, const QStringList&)> asker = [](QWidget* parent,
                                                                       const QStringList& nodes) {
        bool ok = false;
        const QString chosen =
            QInputDialog::getItem(parent, QStringLiteral("Open Log"),
                                  QStringLiteral("Node to show:"), nodes, 0, false, &ok);
        return ok ? static_cast<int>(nodes.indexOf(chosen)) : -1;
    };
    return asker;
}

// Whole gets a day here too; DrawCharts then moves its start back to the first reading. The last
// return covers values outside the enumerators.
std::chrono::minutes Span(Readings_History::Range range) {
    switch (range) {
        case Readings_History::Range::FiveMinutes:
            return std::chrono::minutes(5);
        case Readings_History::Range::OneHour:
            return std::chrono::minutes(60);
        case Readings_History::Range::OneDay:
        case Readings_History::Range::Whole:
            return std::chrono::minutes(24 * 60);
    }
    return std::chrono::minutes(5);
}

// A sheet with a downward arrow: the export button's picture.
QPixmap ExportPicture(int size, qreal ratio) {
    // The ratio is set before painting, so the painter works in device-independent units and s is
    // the size as given.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(QPen(QColor(60, 60, 60), s * 0.05));
    p.setBrush(QColor(250, 250, 245));
    QPainterPath sheet;
    sheet.moveTo(s * 0.22, s * 0.1);
    sheet.lineTo(s * 0.62, s * 0.1);
    sheet.lineTo(s * 0.78, s * 0.26);
    sheet.lineTo(s * 0.78, s * 0.9);
    sheet.lineTo(s * 0.22, s * 0.9);
    sheet.closeSubpath();
    p.drawPath(sheet);
    p.setPen(QPen(QColor(120, 120, 120), s * 0.035));
    for (int row = 0; row < 3; ++row) {
        const qreal y = s * (0.32 + 0.1 * row);
        p.drawLine(QPointF(s * 0.3, y), QPointF(s * 0.7, y));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 140, 60));
    QPainterPath arrow;
    arrow.moveTo(s * 0.44, s * 0.56);
    arrow.lineTo(s * 0.56, s * 0.56);
    arrow.lineTo(s * 0.56, s * 0.68);
    arrow.lineTo(s * 0.68, s * 0.68);
    arrow.lineTo(s * 0.5, s * 0.86);
    arrow.lineTo(s * 0.32, s * 0.68);
    arrow.lineTo(s * 0.44, s * 0.68);
    arrow.closeSubpath();
    p.drawPath(arrow);
    return pixmap;
}

constexpr int kWidth = 820;
constexpr int kHeight = 640;

}  // namespace

void Readings_History::SetSavePathAsker(std::function<QString(QWidget*, const QString&)> asker) {
    SavePathAsker() = std::move(asker);
}

void Readings_History::SetLogPathAsker(std::function<QString(QWidget*)> asker) {
    LogPathAsker() = std::move(asker);
}

void Readings_History::SetNodeAsker(std::function<int(QWidget*, const QStringList&)> asker) {
    NodeAsker() = std::move(asker);
}

Readings_History::Readings_History(QWidget* parent) : ToolWindow(parent) {
    setObjectName(QStringLiteral("Readings_History"));
    setWindowTitle(QStringLiteral("Readings History"));
    setFixedSize(kWidth, kHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);

    title_ = new QLabel(QStringLiteral("Readings History"), this);  // owned by this window
    title_->setObjectName(QStringLiteral("Label_Caption"));
    title_->setGeometry(20, 12, 660, 40);
    title_->setFont(look::Rounded(16.8));
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* cover = new QWidget(this);  // owned by this window
    cover->setGeometry(10, 4, 600, 52);
    SetCover(cover);

    // Index 0 is Leave and index 1 exports; OnButton acts on both.
    ToolButton* leave = AddButton(0, QRect(kWidth - 66, 8, 52, 52), QStringLiteral(" Leave "));
    leave->SetPicture(pictures::Draw(pictures::Kind::Exit, 36, devicePixelRatioF()));
    ToolButton* save =
        AddButton(1, QRect(kWidth - 126, 8, 52, 52), QStringLiteral(" Export to CSV "));
    save->SetPicture(ExportPicture(36, devicePixelRatioF()));

    ranges_ = new QButtonGroup(this);  // owned by this window
    const std::array<const char*, 4> range_names{"Last 5 minutes", "Last hour", "Last 24 hours",
                                                 "All"};
    // The button ids 0 to 3 equal the Range values, because the idClicked handler casts the id
    // straight to Range.
    for (int i = 0; i < 4; ++i) {
        auto* option =
            new QRadioButton(QString::fromLatin1(range_names[static_cast<std::size_t>(i)]),
                             this);  // owned by this window
        option->setObjectName(QStringLiteral("Option_Range(%1)").arg(i));
        option->setFont(look::Plain(9.6));
        option->setGeometry(20 + 140 * i, 62, i == 3 ? 80 : 135, 24);
        ranges_->addButton(option, i);
    }
    ranges_->button(0)->setChecked(true);
    connect(ranges_, &QButtonGroup::idClicked, this,
            [this](int id) { RunWindowEvent([this, id] { SetRange(static_cast<Range>(id)); }); });

    open_log_ = new QPushButton(QStringLiteral("Open Log..."), this);  // owned by this window
    open_log_->setObjectName(QStringLiteral("Button_OpenLog"));
    open_log_->setAccessibleName(QStringLiteral("Open Log..."));
    open_log_->setToolTip(QStringLiteral(" Show a node of a readings log file (Ctrl+O) "));
    open_log_->setFont(look::Plain(9.6));
    open_log_->setGeometry(kWidth - 200, 60, 120, 28);
    open_log_->setFocusPolicy(Qt::StrongFocus);
    connect(open_log_, &QPushButton::clicked, this,
            [this] { RunWindowEvent([this] { AskOpenLog(); }); });

    const QFont axis_font = look::Plain(7.8);
    // The charts form a 2 x 2 grid: chart c goes to column c % 2 and row c / 2. Fans (c = 3) is
    // placed at (412, 348), 396 x 252.
    for (std::size_t c = 0; c < Specs().size(); ++c) {
        const ChartSpec& spec = Specs()[c];
        auto chart = std::make_unique<HistoryChart>();
        chart->chart = new QChart();  // owned by its view
        chart->chart->setTitle(QString::fromLatin1(spec.title));
        chart->chart->setTitleFont(look::Plain(9.6, true));
        chart->chart->setBackgroundBrush(look::kPanel);
        chart->chart->setBackgroundRoundness(6);
        chart->chart->layout()->setContentsMargins(2, 2, 2, 2);
        chart->chart->legend()->setAlignment(Qt::AlignBottom);
        chart->chart->legend()->setFont(axis_font);
        chart->chart->setAnimationOptions(QChart::NoAnimation);

        chart->time_axis = new QDateTimeAxis();  // owned by the chart
        chart->time_axis->setLabelsFont(axis_font);
        chart->time_axis->setTickCount(5);
        chart->chart->addAxis(chart->time_axis, Qt::AlignBottom);
        chart->left = new QValueAxis();  // owned by the chart
        chart->left->setTitleText(QString::fromUtf8(spec.left_title));
        chart->left->setTitleFont(axis_font);
        chart->left->setLabelsFont(axis_font);
        chart->chart->addAxis(chart->left, Qt::AlignLeft);
        if (spec.right_title != nullptr) {
            chart->right = new QValueAxis();  // owned by the chart
            chart->right->setTitleText(QString::fromUtf8(spec.right_title));
            chart->right->setTitleFont(axis_font);
            chart->right->setLabelsFont(axis_font);
            chart->chart->addAxis(chart->right, Qt::AlignRight);
        }
        chart->lines = spec.lines;
        chart->series.resize(spec.lines.size());
        // Each value axis gets one scatter series for the alert marks, with its legend entry
        // hidden. A chart with no right axis keeps alert_marks[1] null.
        for (std::size_t side = 0; side < 2; ++side) {
            QValueAxis* axis = side == 0 ? chart->left : chart->right;
            if (axis == nullptr) {
                continue;
            }
            auto* marks = new QScatterSeries();  // owned by the chart
            marks->setName(QStringLiteral("Alert"));
            marks->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
            marks->setMarkerSize(12);
            marks->setColor(QColor(220, 30, 20));
            marks->setBorderColor(QColor(110, 10, 5));
            chart->chart->addSeries(marks);
            marks->attachAxis(chart->time_axis);
            marks->attachAxis(axis);
            for (QLegendMarker* marker : chart->chart->legend()->markers(marks)) {
                marker->setVisible(false);
            }
            chart->alert_marks[side] = marks;
        }

        chart->view = new QChartView(chart->chart, this);  // owned by this window
        chart->view->setObjectName(QString::fromLatin1(spec.name));
        chart->view->setAccessibleName(QString::fromLatin1(spec.title));
        chart->view->setRenderHint(QPainter::Antialiasing);
        chart->view->setFrameShape(QFrame::NoFrame);
        // Tracking gives move events without a pressed button, and the event filter on the
        // viewport turns them into the value readout.
        chart->view->setMouseTracking(true);
        chart->view->viewport()->setMouseTracking(true);
        chart->view->viewport()->installEventFilter(this);
        const int col = static_cast<int>(c % 2);
        const int row = static_cast<int>(c / 2);
        chart->view->setGeometry(12 + col * 400, 92 + row * 256, 396, 252);
        charts_.push_back(std::move(chart));
    }

    pointer_ = new QLabel(this);  // owned by this window
    pointer_->setObjectName(QStringLiteral("Label_Pointer"));
    pointer_->setGeometry(16, kHeight - 30, kWidth - 32, 24);
    pointer_->setFont(look::Plain(9.0));
    pointer_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Keyboard: Escape leaves (the frame presses Leave), Ctrl+S exports; the range options take
    // the focus first.
    SetEscapeButton(0);
    auto* export_key = new QShortcut(QKeySequence::Save, this);  // owned by this window
    connect(export_key, &QShortcut::activated, this,
            [this] { RunWindowEvent([this] { Export(); }); });
    auto* open_key = new QShortcut(QKeySequence::Open, this);  // owned by this window
    connect(open_key, &QShortcut::activated, this,
            [this] { RunWindowEvent([this] { AskOpenLog(); }); });

    // Only the interval is set here. The timer starts in SetControl or OpenLog, once a source
    // exists.
    refresh_.setInterval(Shared().timings.history_refresh);
    connect(&refresh_, &QTimer::timeout, this, [this] { RunWindowTick([this] { Refresh(); }); });

    RunWindowEvent([this] { Handle("Readings_History.Form_Load", [this] { ScaleForm(this); }); });
}

Readings_History::~Readings_History() = default;

void Readings_History::SetControl(HCF_Form* host) {
    Handle("Readings_History.Control (Set)", [this, host] {
        host_ = host;
        // A HistorySource in the host's data is copied. Otherwise the host's ReadingsRecorder is
        // wrapped in a shared_ptr whose deleter does nothing, so this window never deletes it.
        if (auto* source = host->Data().As<HistorySource>("HistorySource")) {
            source_ = std::make_shared<HistorySource>(*source);
        } else {
            // The bare recorder: its owner outlives this modal window.
            auto* recorder = host->RequireData<ReadingsRecorder>("ReadingsRecorder");
            source_ = std::make_shared<HistorySource>(
                std::shared_ptr<ReadingsRecorder>(recorder, [](ReadingsRecorder*) {}), nullptr);
        }
        Redraw();
        ranges_->button(0)->setFocus();
        refresh_.start();
    });
}

// Also reached from the option buttons. Checking the option here keeps the buttons in step when
// the range is set by code.
void Readings_History::SetRange(Range range) {
    range_ = range;
    if (QAbstractButton* option = ranges_->button(static_cast<int>(range)); !option->isChecked()) {
        option->setChecked(true);
    }
    Redraw();
}

// Runs on each refresh and redraws only when the source's revision differs from the one last
// drawn. A LogError forces a different number, so Redraw runs and reports the failure.
void Readings_History::Refresh() {
    if (source_ == nullptr) {
        return;
    }
    std::uint64_t revision = 0;
    try {
        revision = source_->Revision();
    } catch (const LogError&) {
        revision = drawn_revision_ + 1;  // Redraw tells why
    }
    if (revision != drawn_revision_) {
        Redraw();
    }
}

// Only the first failure while the timer runs shows a message: the timer stops at once, so later
// refreshes stay silent and the charts keep their last drawing. A failure while the timer is
// stopped shows nothing.
void Readings_History::Redraw() {
    try {
        DrawCharts();
    } catch (const LogError& e) {
        // The log failed under the window (removed, damaged): the charts keep what they drew.
        if (refresh_.isActive()) {
            refresh_.stop();
            ShowMessage(std::string("The log cannot be read any more:\n") + e.what(),
                        Icon::Exclamation, Buttons::OK, "Readings History");
        }
    }
}

void Readings_History::DrawCharts() {
    if (source_ == nullptr) {
        return;
    }
    // Stored first, so Refresh compares against the revision this drawing was made from.
    drawn_revision_ = source_->Revision();
    const auto span = source_->Span();
    // The window ends 1 ms after the newest reading, or at the current time when the source has no
    // span.
    const SampleClock::time_point to =
        (span ? span->second : SampleClock::now()) + std::chrono::milliseconds(1);
    // For example, with the newest reading at 12:00:00.000 and OneHour, to is 12:00:00.001 and
    // from is 11:00:00.001.
    SampleClock::time_point from = to - Span(range_);
    if (range_ == Range::Whole && span) {
        // Whole starts at the first reading, but at least one minute before the end so the axis
        // never collapses.
        from = std::min(span->first, to - std::chrono::minutes(1));
    }
    drawn_from_ = from;
    drawn_to_ = to;
    // OneDay spans exactly 24 h, so it keeps HH:mm; only a Whole range longer than 24 h 1 min
    // shows dates. The 5-minute and one-hour ranges show seconds.
    const bool days = to - from > std::chrono::hours(24) + std::chrono::minutes(1);
    const std::optional<ReadingsSample> newest =
        pointer_->property("hovered").toInt() == 0 ? source_->Newest() : std::nullopt;
    const auto from_ms = static_cast<qint64>(MsecsOf(from));
    const auto to_ms = static_cast<qint64>(MsecsOf(to));
    // Fetched once and shared by all charts; each chart keeps only the alerts on its own channels.
    const std::vector<ActiveAlert> fired = source_->Fired(from, to);

    for (auto& chart : charts_) {
        chart->time_axis->setFormat(days ? QStringLiteral("dd.MM. HH:mm")
                                    : to - from > std::chrono::hours(2)
                                        ? QStringLiteral("HH:mm")
                                        : QStringLiteral("HH:mm:ss"));
        chart->time_axis->setRange(QDateTime::fromMSecsSinceEpoch(from_ms),
                                   QDateTime::fromMSecsSinceEpoch(to_ms));
        // Before the first layout the plot area is empty: the view's width is near enough.
        const qreal plot = chart->chart->plotArea().width();
        // The readings are reduced to as many columns as the plot is wide, at least one. Before
        // the first layout the plot area is under 10 wide, so the view's width stands in.
        const int columns = std::max(1, static_cast<int>(plot >= 10 ? plot : chart->view->width()));
        // The per-side bounds start inverted, so the first value sets both; if they stay inverted,
        // that axis had no data.
        std::array<double, 2> low{std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::max()};
        std::array<double, 2> high{std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::lowest()};
        std::vector<Channel> channels;
        for (const ChannelLine& line : chart->lines) {
            channels.push_back(line.channel);
        }
        const auto reduced = source_->ReduceMinMax(channels, from, to, columns);
        for (std::size_t l = 0; l < chart->lines.size(); ++l) {
            const ChannelLine& line = chart->lines[l];
            const std::vector<ChartRun>& runs = reduced[l];
            auto& pool = chart->series[l];
            // Each line keeps at least one series even with no runs, so its legend entry exists
            // from the start. The pool never shrinks, and series beyond the current runs get empty
            // point lists.
            while (pool.size() < std::max<std::size_t>(runs.size(), 1)) {
                auto* series = new QLineSeries();  // owned by the chart
                series->setName(Q(InfoOf(line.channel).title));
                series->setPen(QPen(line.colour, 1.5));
                chart->chart->addSeries(series);
                series->attachAxis(chart->time_axis);
                series->attachAxis(line.right_axis ? chart->right : chart->left);
                // One legend entry per channel, however many runs draw it.
                if (!pool.empty()) {
                    for (QLegendMarker* marker : chart->chart->legend()->markers(series)) {
                        marker->setVisible(false);
                    }
                }
                pool.push_back(series);
            }
            const std::size_t side = line.right_axis ? 1 : 0;
            for (std::size_t r = 0; r < pool.size(); ++r) {
                QList<QPointF> points;
                if (r < runs.size()) {
                    points.reserve(static_cast<qsizetype>(runs[r].size()));
                    for (const ChartPoint& p : runs[r]) {
                        points.append(QPointF(p.msecs, p.value));
                        low[side] = std::min(low[side], p.value);
                        high[side] = std::max(high[side], p.value);
                    }
                }
                pool[r]->replace(points);
            }
        }
        // A mark at each alert that fired on a channel of this chart, at the reading that fired
        // it.
        std::array<QList<QPointF>, 2> marks;
        chart->alerts.clear();
        for (const ActiveAlert& alert : fired) {
            const auto line =
                std::find_if(chart->lines.begin(), chart->lines.end(),
                             [&alert](const ChannelLine& l) { return l.channel == alert.channel; });
            // Alerts on other charts' channels, and alerts whose value is NaN, get no mark.
            if (line == chart->lines.end() || std::isnan(alert.value)) {
                continue;
            }
            const std::size_t side = line->right_axis ? 1 : 0;
            // The mark stands at the time the alert fired and at its value. The value also widens
            // the axis, so marks always fall inside it.
            marks[side].append(QPointF(MsecsOf(alert.since), alert.value));
            low[side] = std::min(low[side], alert.value);
            high[side] = std::max(high[side], alert.value);
            chart->alerts.push_back(alert);
        }
        for (std::size_t side = 0; side < 2; ++side) {
            if (chart->alert_marks[side] != nullptr) {
                chart->alert_marks[side]->replace(marks[side]);
            }
        }
        for (std::size_t side = 0; side < 2; ++side) {
            QValueAxis* axis = side == 0 ? chart->left : chart->right;
            if (axis == nullptr) {
                continue;
            }
            if (low[side] > high[side]) {
                axis->setRange(0, 1);  // nothing to show yet
                continue;
            }
            // Pads the range by 8% of its spread, at least 0.5, before applyNiceNumbers rounds it.
            // Readings of 20 to 30 give 19.2 to 30.8; a flat 5 gives 4.5 to 5.5.
            const double margin = std::max((high[side] - low[side]) * 0.08, 0.5);
            axis->setRange(low[side] - margin, high[side] + margin);
            axis->applyNiceNumbers();
        }
    }
    // When the pointer is not hovering, the readout shows the newest values of all four charts.
    if (newest) {
        QStringList parts;
        for (int c = 0; c < static_cast<int>(charts_.size()); ++c) {
            parts << ValuesText(c, *newest);
        }
        SetPointerText(QStringLiteral("Latest: ") + parts.join(QStringLiteral("   ")));
    } else if (span && hover_chart_ >= 0) {
        // The axis moved on under a pointer that stands still: show what is under it now.
        ShowValuesUnder(hover_chart_, hover_pointer_);
    }
}

void Readings_History::SetPointerText(const QString& text) {
    // One line under the charts: what does not fit ends in "...", and the whole text is the
    // tooltip and the accessible name.
    pointer_text_ = text;
    const int room = pointer_->contentsRect().width();
    pointer_->setText(pointer_->fontMetrics().elidedText(text, Qt::ElideRight, room));
    pointer_->setToolTip(text);
    pointer_->setAccessibleName(text);
}

// A gap reads as the title followed by " - -". Other values use the current locale's number
// format, the channel's decimals and its unit when it has one.
QString Readings_History::ValuesText(int chart, const ReadingsSample& sample) const {
    const QLocale locale;
    QStringList values;
    for (const ChannelLine& line : charts_[static_cast<std::size_t>(chart)]->lines) {
        const float v = sample[line.channel];
        const ChannelInfo& info = InfoOf(line.channel);
        if (ReadingsSample::IsGap(v)) {
            values << Q(info.title) + QStringLiteral(" - -");
            continue;
        }
        values << Q(info.title) + QLatin1Char(' ') +
                      locale.toString(static_cast<double>(v), 'f', info.decimals) +
                      (info.unit.empty() ? QString() : QLatin1Char(' ') + Q(info.unit));
    }
    return values.join(QStringLiteral(", "));
}

// Bad chart indices and lookup failures return quietly; a LogError leaves the readout as it was.
void Readings_History::ShowValuesAt(int chart, double msecs) {
    if (source_ == nullptr || chart < 0 || chart >= static_cast<int>(charts_.size())) {
        return;
    }
    // msecs counts from the clock's epoch, the same origin MsecsOf gives the axis, so the time
    // maps back without an offset.
    const auto time = SampleClock::time_point(std::chrono::duration_cast<SampleClock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(msecs))));
    std::optional<ReadingsSample> found;
    try {
        found = source_->Nearest(time);
    } catch (const LogError&) {
        return;
    }
    if (!found) {
        return;
    }
    const ReadingsSample& sample = *found;
    const QString when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(MsecsOf(sample.time)))
                             .toString(QStringLiteral("HH:mm:ss"));
    // Marks the readout as hovered, so DrawCharts stops replacing it with the latest values.
    pointer_->setProperty("hovered", 1);
    QString text = when + QStringLiteral("   ") + ValuesText(chart, sample);
    // An alert's mark within a few pixels of the pointer: what fired.
    const HistoryChart& drawn = *charts_[static_cast<std::size_t>(chart)];
    const double width = std::max(drawn.chart->plotArea().width(), 1.0);
    // near is 4 pixels expressed in milliseconds. A 5-minute axis (300001 ms) over a 380-pixel
    // plot gives about 790 ms per pixel, so alerts within about 3.2 s of the pointer are named.
    const double near = static_cast<double>(drawn.time_axis->max().toMSecsSinceEpoch() -
                                            drawn.time_axis->min().toMSecsSinceEpoch()) /
                        width * 4;
    for (const ActiveAlert& alert : drawn.alerts) {
        if (std::abs(MsecsOf(alert.since) - msecs) <= near) {
            text += QStringLiteral("   Alert: ") + Q(alert.text) + QStringLiteral(" (") +
                    Q(alert.ValueText()) + QLatin1Char(')');
        }
    }
    SetPointerText(text);
}

// at() throws std::out_of_range for an index outside the four charts.
QChartView* Readings_History::ChartView(int chart) const {
    return charts_.at(static_cast<std::size_t>(chart))->view;
}

// Counts the marks of all charts as last drawn, on both axes.
std::size_t Readings_History::AlertsMarked() const {
    std::size_t total = 0;
    for (const auto& chart : charts_) {
        for (const QScatterSeries* marks : chart->alert_marks) {
            total += marks != nullptr ? static_cast<std::size_t>(marks->count()) : 0;
        }
    }
    return total;
}

// Sums the points of every run series of each line that draws the channel, in any chart.
std::size_t Readings_History::PointsDrawn(Channel channel) const {
    std::size_t total = 0;
    for (const auto& chart : charts_) {
        for (std::size_t l = 0; l < chart->lines.size(); ++l) {
            if (chart->lines[l].channel == channel) {
                for (const QLineSeries* series : chart->series[l]) {
                    total += static_cast<std::size_t>(series->count());
                }
            }
        }
    }
    return total;
}

// Maps the viewport point into chart coordinates. Outside the plot area nothing changes, including
// the stored hover state.
void Readings_History::ShowValuesUnder(int chart, QPoint pointer) {
    const HistoryChart& drawn = *charts_[static_cast<std::size_t>(chart)];
    const QPointF at = drawn.chart->mapFromScene(drawn.view->mapToScene(pointer));
    const QRectF plot = drawn.chart->plotArea();
    if (!plot.contains(at) || plot.width() <= 0) {
        return;
    }
    hover_chart_ = chart;
    hover_pointer_ = pointer;
    // The time where the pointer is on the drawn time axis, taken from the axis itself.
    const double from = static_cast<double>(drawn.time_axis->min().toMSecsSinceEpoch());
    const double to = static_cast<double>(drawn.time_axis->max().toMSecsSinceEpoch());
    // The time is linear in x: a pointer halfway across a 5-minute plot (300001 ms) reads 150000.5
    // ms after the axis start.
    ShowValuesAt(chart, from + (at.x() - plot.left()) / plot.width() * (to - from));
}

// Of the watched objects, only the chart viewports matter here. Leaving one clears the hover state
// and redraws, so the readout returns to the latest values. Nothing is consumed: the base filter's
// answer is returned.
bool Readings_History::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::Leave) {
        for (int c = 0; c < static_cast<int>(charts_.size()); ++c) {
            const HistoryChart& chart = *charts_[static_cast<std::size_t>(c)];
            if (watched != chart.view->viewport()) {
                continue;
            }
            if (event->type() == QEvent::Leave) {
                pointer_->setProperty("hovered", 0);
                hover_chart_ = -1;
                Redraw();
                break;
            }
            ShowValuesUnder(c, static_cast<QMouseEvent*>(event)->position().toPoint());
            break;
        }
    }
    return ToolWindow::eventFilter(watched, event);
}

void Readings_History::OnButton(int index) {
    RunWindowEvent([this, index] {
        Handle("Readings_History.Button_Click", [this, index] {
            if (index == 0) {
                close();
            } else if (index == 1) {
                Export();
            }
        });
    });
}

// Cancelling the dialog (an empty path) does nothing. The suggested name carries the current local
// date and time in yyyyMMdd-HHmmss form.
void Readings_History::Export() {
    if (source_ == nullptr) {
        return;
    }
    const QString suggested =
        QStringLiteral("readings-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString path = SavePathAsker()(this, suggested);
    if (!path.isEmpty()) {
        (void)ExportTo(path);
    }
}

// A bare recorder writes everything it holds; a log source writes only the stretch last drawn,
// drawn_from_ to drawn_to_. A file that cannot be opened, a false from the writer or a LogError
// all end in one message and a false return.
bool Readings_History::ExportTo(const QString& path) {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    bool written = static_cast<bool>(out);
    if (written) {
        try {
            written = source_->Log() == nullptr ? WriteReadingsCsv(*source_->Recorder(), out)
                                                : source_->WriteCsv(drawn_from_, drawn_to_, out);
        } catch (const LogError&) {
            written = false;
        }
    }
    if (!written) {
        ShowMessage("The readings could not be written to " + path.toStdString(), Icon::Exclamation,
                    Buttons::OK, "Export Readings History");
        return false;
    }
    return true;
}

void Readings_History::AskOpenLog() {
    const QString path = LogPathAsker()(this);
    if (!path.isEmpty()) {
        (void)OpenLog(path);
    }
}

bool Readings_History::OpenLog(const QString& path) {
    const auto refuse = [](const std::string& why) {
        ShowMessage(why, Icon::Exclamation, Buttons::OK, "Open Log");
        return false;
    };
    std::shared_ptr<ReadingsLog> log;
    std::vector<LogNode> nodes;
    try {
        log = ReadingsLog::Open(path.toStdString(), ReadingsLog::Mode::Read);
        nodes = log->NodeSpans();
    } catch (const LogError& e) {
        return refuse(std::string("This log cannot be shown:\n") + e.what());
    }
    if (nodes.empty()) {
        return refuse(path.toStdString() + " holds no nodes.");
    }
    std::size_t chosen = 0;
    // A single node is shown without asking. With several, the user picks one; a cancel returns
    // false and leaves the current source and charts as they were.
    if (nodes.size() > 1) {
        QStringList names;
        for (const LogNode& n : nodes) {
            const LogNodeIdentity& id = n.identity;
            QString name =
                Q(id.label.empty() ? id.model : id.label) +
                QStringLiteral(" (serial %1, %2 %3)").arg(Q(id.serial), Q(id.link), Q(id.address));
            if (n.first) {
                name += QStringLiteral(": %1 to %2")
                            .arg(QDateTime::fromMSecsSinceEpoch(LogMillisOf(*n.first))
                                     .toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                                 QDateTime::fromMSecsSinceEpoch(LogMillisOf(*n.last))
                                     .toString(QStringLiteral("yyyy-MM-dd HH:mm")));
            } else {
                name += QStringLiteral(": no readings");
            }
            names << name;
        }
        const int index = NodeAsker()(this, names);
        if (index < 0 || index >= static_cast<int>(nodes.size())) {
            return false;
        }
        chosen = static_cast<std::size_t>(index);
    }
    const LogNode& node = nodes[chosen];
    // The new source has no recorder, so ExportTo takes the log branch and calls WriteCsv.
    source_ = std::make_shared<HistorySource>(nullptr, std::move(log), node.id);
    const LogNodeIdentity& id = node.identity;
    title_->setText(
        QStringLiteral("Readings History: %1 (%2)")
            .arg(Q(id.label.empty() ? id.serial : id.label), QFileInfo(path).fileName()));
    title_->setAccessibleName(title_->text());
    pointer_->setProperty("hovered", 0);
    hover_chart_ = -1;
    // A log of an earlier day shows its last stretch; "All" shows the whole of it.
    drawn_revision_ = ~std::uint64_t{0};
    Redraw();
    // Restarts refreshing even if an earlier log failure stopped it.
    refresh_.start();
    return true;
}

// Makes Readings_History known to HCF_Form; the factory releases the new window to its caller.
void RegisterReadingsHistory() {
    HCF_Form::RegisterForm(QStringLiteral("Readings_History"), [] {
        auto window = std::make_unique<Readings_History>();
        return static_cast<FormWindow*>(window.release());  // Qt deletes it on close
    });
}

}  // namespace kelt
