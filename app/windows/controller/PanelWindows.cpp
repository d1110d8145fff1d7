// PanelWindows: the front-panel mimics' panel, faders, tick timer and Leave button.
#include "PanelWindows.h"

#include <QCloseEvent>

#include "MimicWidgets.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/Pictures.h"

namespace kelt {
namespace {

// The timer started in the constructor uses panel_refresh, so the build fails if its default
// differs from PanelCycle::kInterval.
static_assert(WindowTimings{}.panel_refresh == PanelCycle::kInterval);

// A plain coloured rectangle, used for the panel faces and the bracket lines. Mouse presses pass
// through it to the window, so they do not stop on it.
QWidget* Filled(QWidget* parent, const QString& name, const QRect& at, const QColor& colour) {
    auto* shape = new QWidget(parent);  // owned by its parent
    shape->setObjectName(name);
    shape->setGeometry(at);
    shape->setAutoFillBackground(true);
    QPalette palette = shape->palette();
    palette.setColor(QPalette::Window, colour);
    shape->setPalette(palette);
    shape->setAttribute(Qt::WA_TransparentForMouseEvents);
    return shape;
}

// A small bold, centred white caption for the lamps; like Filled, it lets the mouse through.
QLabel* WhiteCaption(QWidget* parent, const QString& name, const QString& text, const QRect& at) {
    auto* label = new QLabel(text, parent);  // owned by its parent
    label->setObjectName(name);
    label->setGeometry(at);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(look::Plain(8.4, true));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// Both kinds share this constructor. Control is 650 wide to leave room for the faders at x 430 to
// 630; Display is 430. Until SetControl gives the window a PanelCycle, it shows only design texts.
PanelWindow::PanelWindow(Kind kind, QWidget* parent) : ToolWindow(parent), kind_(kind) {
    const bool control = kind == Kind::Control;
    const QString name = control ? QStringLiteral("TOR4_Control") : QStringLiteral("Manage_TOR_UI");
    setObjectName(name);
    setWindowTitle(name);
    setFixedSize(control ? 650 : 430, 340);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);
    setFont(look::Plain(9.6));

    caption_ = new QLabel(QStringLiteral("Attached Device"), this);  // owned by this window
    caption_->setObjectName(QStringLiteral("Label_Caption"));
    // Runs from just right of the Leave button (x 96) to 16 pixels before the right edge.
    caption_->setGeometry(96, 8, width() - 112, 40);
    caption_->setAlignment(Qt::AlignCenter);
    // The display mimic's title is narrower: a long model name takes two lines there.
    caption_->setFont(look::Rounded(control ? 14 : 11));
    caption_->setWordWrap(!control);

    // Button index 0 is Leave. OnButton and ButtonClick act on this index, and SetEscapeButton(0)
    // makes Escape press it.
    ToolButton* leave = AddButton(0, QRect(16, 16, 64, 64), QStringLiteral(" Leave "));
    leave->setAccessibleName(QStringLiteral("Leave"));
    leave->setFocusPolicy(Qt::StrongFocus);
    leave->SetPicture(pictures::Draw(pictures::Kind::Exit, 44, devicePixelRatioF()));
    SetEscapeButton(0);
    SetFocusHighlight(true);

    // The panel sits at (96, 60) and is 318 wide, so it ends at x 414; the faders start at x 430,
    // to its right.
    BuildPanel(96, 60);
    if (control) {
        BuildFaders(430, 56);
    }

    // The cover lies over the title and, in the display mimic, over the inert keys: a press
    // there starts a window drag.
    auto* cover = new QWidget(this);  // owned by this window
    // The cover spans y 4 to 52 across the caption's width. It is created after the caption, so as
    // a later sibling it stacks above it.
    cover->setGeometry(96, 4, width() - 112, 48);
    SetCover(cover);

    // The timer starts here, but Tick does nothing until SetControl has created the cycle.
    timer_ = new QTimer(this);  // owned by this window; runs from the moment the window loads
    timer_->setObjectName(QStringLiteral("Timer_Update"));
    timer_->setInterval(Shared().timings.panel_refresh);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_->start();

    // Form_Load runs through RunWindowEvent and Handle like the other window events, and scales
    // the whole window.
    RunWindowEvent(
        [this, name] { Handle(name.toStdString() + ".Form_Load", [this] { ScaleForm(this); }); });
}

PanelWindow::~PanelWindow() = default;

void PanelWindow::BuildPanel(int left, int top) {
    const bool keys = kind_ == Kind::Display;
    // The Display panel is 264 high to hold the key row at y 200 to 240; the Control kind has no
    // keys, so its panel stops at 204.
    QWidget* panel = Filled(this, QStringLiteral("Shape_Display"),
                            QRect(left, top, 318, keys ? 264 : 204), QColor(0, 0, 0));
    Filled(panel, QStringLiteral("Shape_LCD"), QRect(14, 14, 290, 86), QColor(0, 192, 192));
    for (int i = 0; i < 2; ++i) {
        auto* line = new DotMatrixLine(QStringLiteral("Label_Display(%1)").arg(i),
                                       panel);  // owned by the panel
        line->setGeometry(29, 22 + i * 38, 260, 32);
        lines_[static_cast<std::size_t>(i)] = line;
    }
    // The design texts until the first refresh.
    lines_[0]->SetText("Data Lnk");
    lines_[1]->SetText("Fault   ");

    static const char* const kLamps[] = {"Heater", "Fan", "On", "Relay", "Temp", "DMX"};
    // The six lamps share the LCD's 290-pixel width: pitch 290/6 ≈ 48.33, so lamp 0 centres at 14
    // + 24.17 → 38 and lamp 5 at 14 + 265.8 → 279.
    const qreal pitch = 290.0 / 6;
    for (int i = 0; i < 6; ++i) {
        const int centre = static_cast<int>(14 + pitch * (i + 0.5));
        // The lamps are numbered from 1 because LabelLED(0) is the "Lamp" heading below; the Lamp
        // accessor takes these 1-based numbers.
        WhiteCaption(panel, QStringLiteral("LabelLED(%1)").arg(i + 1),
                     QString::fromLatin1(kLamps[i]), QRect(centre - 24, 140, 48, 16));
        auto* lamp = new MimicLamp(QStringLiteral("Shape_LED(%1)").arg(i + 1),
                                   QString::fromLatin1(kLamps[i]), panel);  // owned by the panel
        lamp->setGeometry(centre - 9, 160, 18, 18);
        leds_[static_cast<std::size_t>(i)] = lamp;
    }
    // "Lamp" over the lamps of the lamp's own circuit, in a bracket of three white lines.
    const int from = static_cast<int>(14 + pitch * 2.5) - 14;
    const int to = static_cast<int>(14 + pitch * 3.5) + 14;
    WhiteCaption(panel, QStringLiteral("LabelLED(0)"), QStringLiteral("Lamp"),
                 QRect(from, 108, to - from, 16));
    Filled(panel, QStringLiteral("Line_Lamp(0)"), QRect(from, 127, to - from, 2), Qt::white);
    Filled(panel, QStringLiteral("Line_Lamp(1)"), QRect(from, 127, 2, 10), Qt::white);
    Filled(panel, QStringLiteral("Line_Lamp(2)"), QRect(to - 2, 127, 2, 10), Qt::white);

    if (keys) {
        const PanelKey::Mark marks[] = {PanelKey::Mark::Escape, PanelKey::Mark::Up,
                                        PanelKey::Mark::Down, PanelKey::Mark::Ok};
        for (int i = 0; i < 4; ++i) {
            auto* key = new PanelKey(i, marks[i], panel);  // owned by the panel
            // The four keys are centred in quarters of 290. Key 0 centres at 14 + 36.25 → 50, so
            // its left edge is 30.
            key->setGeometry(static_cast<int>(14 + 290.0 / 4 * (i + 0.5)) - 20, 200, 40, 40);
        }
    }
}

void PanelWindow::BuildFaders(int left, int top) {
    static const char* const kHeadings[] = {"Fans", "Heat", "Stirr"};
    static const char* const kSides[] = {"Fan Speed / Duty", "Heater Duty", "Stirrer  Duty"};
    for (int i = 0; i < 3; ++i) {
        // The fader columns are 70 apart: x = 430, 500 and 570 for a left of 430.
        const int x = left + i * 70;
        auto* heading = new QLabel(QString::fromLatin1(kHeadings[i]), this);  // owned by window
        heading->setObjectName(QStringLiteral("Label_Fader(%1)").arg(i));
        heading->setGeometry(x, top, 64, 20);
        heading->setAlignment(Qt::AlignCenter);
        heading->setFont(look::Rounded(10));
        auto* fader = new QSlider(Qt::Vertical, this);  // owned by this window
        fader->setObjectName(QStringLiteral("Fader(%1)").arg(i));
        fader->setGeometry(x + 16, top + 24, 32, 180);
        fader->setRange(0, 100);
        fader->setValue(50);
        fader->setSingleStep(1);
        fader->setPageStep(10);
        fader->setTickPosition(QSlider::TicksBothSides);
        fader->setTickInterval(10);
        fader->setAccessibleName(QString::fromLatin1(kHeadings[i]));
        fader->setAccessibleDescription(QString::fromLatin1(kSides[i]));
        auto* percent = new QLabel(QStringLiteral("50%"), this);  // owned by this window
        percent->setObjectName(QStringLiteral("Label_Percent(%1)").arg(i));
        percent->setGeometry(x, top + 208, 64, 20);
        percent->setAlignment(Qt::AlignCenter);
        percent->setFont(look::Plain(9.6, true));
        auto* side = new QLabel(QString::fromLatin1(kSides[i]), this);  // owned by this window
        side->setObjectName(QStringLiteral("Label_Side(%1)").arg(i));
        side->setGeometry(x - 2, top + 230, 68, 34);
        side->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        side->setWordWrap(true);
        side->setFont(look::Plain(7.8));
        // Captures i and the percent label by value. Before SetControl, cycle_ is null and only
        // the label follows the fader.
        connect(fader, &QSlider::valueChanged, this, [this, i, percent](int value) {
            percent->setText(QStringLiteral("%1%").arg(value));
            if (cycle_ != nullptr) {
                cycle_->SetFader(i, value);
            }
        });
        faders_[static_cast<std::size_t>(i)] = fader;
        percents_[static_cast<std::size_t>(i)] = percent;
    }
    // Tab runs through the three faders, then to Leave.
    setTabOrder(faders_[0], faders_[1]);
    setTabOrder(faders_[1], faders_[2]);
    setTabOrder(faders_[2], Button(0));
}

// Runs under Handle with the form's name as context. The host must hold a COM_Node under
// "COM_Node", which RequireData fetches.
void PanelWindow::SetControl(HCF_Form* host) {
    const std::string name = objectName().toStdString();
    Handle(name + ".Control (Set)",
           [this, host] {
               host_ = host;
               node_ = host->RequireData<COM_Node>("COM_Node");
               // Each call replaces any earlier cycle; the third argument is true only for the
               // Control kind.
               cycle_ = std::make_unique<PanelCycle>(*node_, objectName().toStdString(),
                                                     kind_ == Kind::Control);
               // In the Display kind faders_ stays all null, so the loop stops at once. In the
               // Control kind the new cycle starts from the faders' current values, 50 each until
               // moved.
               for (int i = 0; i < 3 && faders_[static_cast<std::size_t>(i)] != nullptr; ++i) {
                   cycle_->SetFader(i, faders_[static_cast<std::size_t>(i)]->value());
               }
               // An empty caption from Initialise leaves "Attached Device" in place.
               const std::string caption = cycle_->Initialise();
               if (!caption.empty()) {
                   caption_->setText(QString::fromStdString(caption));
               }
           },
           {PassOn({kErrDevice})});
}

// Called on each timeout; before SetControl it returns at once.
void PanelWindow::Tick() {
    if (cycle_ == nullptr) {
        return;
    }
    RunWindowTick([this] {
        // Only Panel changes the screen. Stopped halts the timer, and nothing in this window
        // restarts it.
        switch (cycle_->OnTick()) {
            case PanelCycle::Tick::Panel:
                Draw(cycle_->View());
                break;
            case PanelCycle::Tick::Stopped:
                timer_->stop();
                break;
            case PanelCycle::Tick::Drive:
            case PanelCycle::Tick::Waiting:
                break;
        }
    });
}

// SetText and SetColour return early when nothing changed, so a tick with the same view repaints
// nothing.
void PanelWindow::Draw(const PanelView& view) {
    lines_[0]->SetText(view.lines[0]);
    lines_[1]->SetText(view.lines[1]);
    for (std::size_t i = 0; i < 6; ++i) {
        leds_[i]->SetColour(MimicLamp::ColourOf(view.lamps[i]));
    }
}

void PanelWindow::OnButton(int index) {
    RunWindowEvent([this, index] { ButtonClick(index); });
}

// Only index 0 exists. The timer stops before close, so no tick runs while the window closes.
void PanelWindow::ButtonClick(int index) {
    Handle(objectName().toStdString() + ".Button_Click", [this, index] {
        if (index == 0) {
            timer_->stop();
            close();
        }
    });
}

// Stops the timer whatever closes the window (the frame or a close() call), not only Leave.
void PanelWindow::closeEvent(QCloseEvent* event) {
    timer_->stop();
    ToolWindow::closeEvent(event);
}

}  // namespace kelt
