// Node_Clock: the device clock window's controls, its timer, buttons and typed values.
#include "Node_Clock.h"

#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>

#include "controller/TOR_Temp.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/Pictures.h"

namespace kelt {
namespace {

using namespace std::chrono;

// The window's fixed size; the title and its cover are both laid out 10 pixels in from each side,
// so they span kWidth - 20.
constexpr int kWidth = 330;
constexpr int kHeight = 476;

const QColor kInk{60, 52, 40};

QPen Pen(const QColor& colour, qreal width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The pictures of the two clock buttons, drawn in a 100 x 100 square like the others.
QPixmap Picture(int index, int size, qreal ratio) {
    // Picture 0 is the shared exit picture, and only 1 and 2 are drawn here. The pixmap holds size
    // × ratio device pixels, scaled so all drawing uses 100 × 100 units: size 48 at ratio 2 gives
    // side 96 and scale 0.96.
    if (index == 0) {
        return pictures::Draw(pictures::Kind::Exit, size, ratio);
    }
    // qMax keeps the pixmap at least one pixel even when size × ratio rounds to zero.
    const int side = qMax(1, qRound(size * ratio));
    QPixmap pixmap(side, side);
    // A transparent fill lets the button background show around the drawn shapes.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 100.0, side / 100.0);
    if (index == 1) {
        // A PC screen on its stand, with a small clock on the screen.
        p.setPen(Pen(kInk, 5));
        p.setBrush(QColor(90, 96, 110));
        p.drawRoundedRect(QRectF(6, 10, 88, 62), 6, 6);
        p.setBrush(QColor(170, 210, 240));
        p.drawRect(QRectF(14, 18, 72, 46));
        p.setBrush(QColor(120, 120, 130));
        p.drawRect(QRectF(40, 72, 20, 12));
        p.drawRoundedRect(QRectF(24, 84, 52, 8), 3, 3);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(50, 41), 18, 18);
        p.setPen(Pen(kInk, 4));
        p.drawLine(QPointF(50, 41), QPointF(50, 28));
        p.drawLine(QPointF(50, 41), QPointF(60, 46));
    } else {
        // An arrow going down into the controller's box.
        p.setPen(Pen(kInk, 5));
        p.setBrush(QColor(90, 96, 110));
        p.drawRoundedRect(QRectF(10, 56, 80, 38), 8, 8);
        p.setBrush(QColor(120, 200, 120));
        p.drawRect(QRectF(20, 66, 44, 14));
        p.setBrush(QColor(190, 50, 40));
        p.drawEllipse(QRectF(70, 67, 12, 12));
        p.setPen(Pen(QColor(40, 140, 70), 10));
        p.drawLine(QPointF(50, 6), QPointF(50, 44));
        p.drawLine(QPointF(34, 30), QPointF(50, 46));
        p.drawLine(QPointF(66, 30), QPointF(50, 46));
    }
    // Painting must end before the ratio is set and the pixmap is returned.
    p.end();
    // With the ratio set, a 96-pixel pixmap at ratio 2 shows at 48 logical pixels.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

struct ButtonSpec {
    int index;
    QRect at;
    const char* tooltip;
};
// The index is the one ButtonClick switches on and Button() looks up. The table order, 1, 2, 0,
// matches the left-to-right layout.
constexpr ButtonSpec kButtons[] = {
    {1, {30, 388, 71, 71}, " Set Time from PC Clock "},
    {2, {130, 388, 71, 71}, " Apply Time Setting "},
    {0, {230, 388, 71, 71}, " Leave "},
};

}  // namespace

Node_Clock::Node_Clock(QWidget* parent) : ToolWindow(parent) {
    setObjectName(QStringLiteral("Node_Clock"));
    setWindowTitle(QStringLiteral("Device Clock"));
    setFixedSize(kWidth, kHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);

    auto* title = new QLabel(QStringLiteral("Device Clock"), this);  // owned by this window
    title->setObjectName(QStringLiteral("Label_Title"));
    title->setGeometry(10, 8, kWidth - 20, 40);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(look::Rounded(16));
    title->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* cover = new QWidget(this);  // owned by this window
    cover->setGeometry(10, 4, kWidth - 20, 48);
    SetCover(cover);

    gauge_ = new ClockGauge(this);  // owned by this window
    gauge_->setGeometry(35, 56, 260, 260);
    gauge_->setFont(look::Plain(9));

    pick_ = new QDateTimeEdit(this);  // owned by this window
    pick_->setObjectName(QStringLiteral("Pick_Date"));
    pick_->setAccessibleName(QStringLiteral("Date and time"));
    pick_->setGeometry(30, 332, 271, 36);
    pick_->setFont(look::Plain(11));
    // ToField and FromField also treat the device's local seconds as UTC, so no time-zone shift is
    // ever applied.
    pick_->setTimeSpec(Qt::UTC);
    pick_->setMinimumDate(QDate(1899, 12, 30));
    pick_->setDisplayFormat(QStringLiteral(" HH:mm:ss    dd MMM yyyy"));
    pick_->setCalendarPopup(true);
    // Only typed changes reach PickDateChange, because ShowTime blocks this signal when the
    // program sets the value itself.
    connect(pick_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& value) {
        RunWindowEvent([this, value] { PickDateChange(value); });
    });

    for (const ButtonSpec& spec : kButtons) {
        ToolButton* button = AddButton(spec.index, spec.at, QString::fromLatin1(spec.tooltip));
        button->SetPicture(Picture(spec.index, 48, devicePixelRatioF()));
    }
    // Escape acts as the leave button, which stops the timer and closes the window.
    SetEscapeButton(0);
    setTabOrder(pick_, Button(1));
    setTabOrder(Button(1), Button(2));
    setTabOrder(Button(2), Button(0));

    timer_ = new QTimer(this);  // owned by this window
    timer_->setObjectName(QStringLiteral("Timer_Tick"));
    // The interval comes from the shared timings, so the GUI tests shorten it through
    // ShortTimings.
    timer_->setInterval(Shared().timings.clock_tick);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });

    // FormLoad scales the form before the timer first starts.
    RunWindowEvent([this] { FormLoad(); });
}

Node_Clock::~Node_Clock() = default;

void Node_Clock::FormLoad() {
    Handle("Node_Clock.Form_Load", [this] {
        ScaleForm(this);
        timer_->start();
    });
}

QDateTime Node_Clock::ToField(local_seconds t) {
    return QDateTime::fromSecsSinceEpoch(t.time_since_epoch().count(), Qt::UTC);
}

local_seconds Node_Clock::FromField(const QDateTime& value) {
    const qint64 ms = value.toMSecsSinceEpoch();
    // This rounds to the nearest second, with halves going away from zero: 1500 ms gives 2 s,
    // -1500 ms gives -2 s, and -1499 ms gives -(1998 / 1000) = -1 s. Plain division would truncate
    // toward zero instead.
    const qint64 whole = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 499) / 1000);
    return local_seconds(seconds(whole));
}

// The host must carry "COM_Node" data, which the TOR_Temp is built over. The error kinds listed in
// PassOn are handed to Handle with the call.
void Node_Clock::SetControl(HCF_Form* host) {
    Handle("Node_Clock.Control (Set)",
           [this, host] {
               host_ = host;
               COM_Node* node = host->RequireData<COM_Node>("COM_Node");
               tor_ = std::make_unique<TOR_Temp>(*node);
               Initialise();
           },
           {PassOn({kErrComms, kErrSensor, kErrSubDev, kErrDevice})});
}

void Node_Clock::Initialise() {
    // The face and field are shown only when the counter initialises; otherwise the needles stay
    // at zero.
    if (counter_.Initialise(*tor_)) {
        ShowTime(counter_.Face(), true);
    }
}

// When with_field is false the value was typed by the user, so the field is left as they typed it.
void Node_Clock::ShowTime(const ClockFace& face, bool with_field) {
    gauge_->SetNeedle(0, face.hours);
    gauge_->SetNeedle(1, face.minutes);
    gauge_->SetNeedle(2, face.seconds);
    gauge_->SetCaption(QString::fromStdString(face.Caption()));
    if (with_field) {
        // The program's own setting is no typed value.
        const QSignalBlocker quiet(pick_);
        pick_->setDateTime(ToField(face.time));
    }
}

void Node_Clock::Tick() {
    RunWindowTick([this] {
        // The gauge is redrawn only when the counter reports a change.
        if (counter_.Tick()) {
            ShowTime(counter_.Face(), true);
        }
    });
}

void Node_Clock::PickDateChange(const QDateTime& value) {
    // Stopping and starting again restarts the interval, so the next tick comes a full interval
    // after the typed value.
    timer_->stop();
    ShowTime(counter_.Typed(FromField(value)), false);
    timer_->start();
}

void Node_Clock::OnButton(int index) {
    RunWindowEvent([this, index] { ButtonClick(index); });
}

void Node_Clock::ButtonClick(int index) {
    Handle("Node_Clock.Button_Click", [this, index] {
        switch (index) {
            case 0:
                timer_->stop();
                close();
                // This returns before the cursor move, since the window is closing.
                return;
            case 1:
                timer_->stop();
                counter_.SetFromPc();
                timer_->start();
                break;
            case 2:
                // When SetControl has not run, tor_ is null and "Apply" does nothing.
                if (tor_ != nullptr) {
                    counter_.ApplyTime(*tor_);
                }
                break;
            default:
                break;
        }
        // The cursor is moved onto the clicked button only while the window is still shown.
        if (ToolButton* button = Button(index); button != nullptr && isVisible()) {
            CursorToControl(button);
        }
    });
}

}  // namespace kelt
