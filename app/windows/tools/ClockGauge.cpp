// ClockGauge: painting the dial, its scales, the needles and the caption.
#include "ClockGauge.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace kelt {
namespace {

constexpr double kScale[3] = {12.0, 60.0, 60.0};

const QColor kRim{90, 78, 58};
const QColor kFace{252, 248, 236};
const QColor kInk{40, 36, 30};
const QColor kSecondHand{190, 50, 40};
const QColor kMinuteMarks{150, 140, 120};

// Screen readers see the gauge as a clock whose value is the time it shows.
class GaugeAccessible final : public QAccessibleWidget {
public:
    explicit GaugeAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Clock) {}
};

QAccessibleInterface* GaugeFactory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("kelt::ClockGauge") && object != nullptr &&
        object->isWidgetType()) {
        return new GaugeAccessible(static_cast<QWidget*>(object));  // owned by Qt's registry
    }
    return nullptr;
}

// A point on the dial at `fraction` of a turn clockwise from the top, `radius` from the centre.
QPointF OnDial(double fraction, double radius) {
    const double a = fraction * 2.0 * M_PI;
    return {radius * qSin(a), -radius * qCos(a)};
}

void DrawNeedle(QPainter& p, double fraction, double length, double tail, double width,
                const QColor& colour) {
    const QPointF tip = OnDial(fraction, length);
    const QPointF back = OnDial(fraction, -tail);
    const QPointF side = OnDial(fraction + 0.25, width / 2.0);
    QPainterPath needle;
    needle.moveTo(back + side);
    needle.lineTo(tip);
    needle.lineTo(back - side);
    needle.closeSubpath();
    p.setPen(QPen(colour.darker(130), 1));
    p.setBrush(colour);
    p.drawPath(needle);
}

}  // namespace

ClockGauge::ClockGauge(QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(GaugeFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("Gauge_Clock"));
    setAccessibleName(QStringLiteral("Device Clock"));
    Describe();
}

void ClockGauge::SetNeedle(int needle, double value) {
    if (needle < 0 || needle > 2) {
        return;
    }
    needles_[needle] = value;
    Describe();
    update();
}

double ClockGauge::Needle(int needle) const {
    return needle >= 0 && needle <= 2 ? needles_[needle] : 0.0;
}

void ClockGauge::SetCaption(const QString& caption) {
    caption_ = caption;
    Describe();
    update();
}

void ClockGauge::Describe() {
    // The time as the needles show it, for screen readers.
    const int hour = static_cast<int>(needles_[0]) == 0 ? 12 : static_cast<int>(needles_[0]);
    setAccessibleDescription(QStringLiteral("%1:%2:%3 %4")
                                 .arg(hour)
                                 .arg(static_cast<int>(needles_[1]), 2, 10, QLatin1Char('0'))
                                 .arg(static_cast<int>(needles_[2]), 2, 10, QLatin1Char('0'))
                                 .arg(caption_)
                                 .trimmed());
}

void ClockGauge::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double side = qMin(width(), height());
    const double r = side / 2.0 - 2.0;
    p.translate(width() / 2.0, height() / 2.0);

    // Rim and face.
    p.setPen(QPen(kRim, r * 0.06));
    p.setBrush(kFace);
    p.drawEllipse(QPointF(0, 0), r - r * 0.03, r - r * 0.03);

    // The minute and second scale: 60 marks, every fifth long, numbered 5 to 60 outside the
    // hour numerals.
    for (int i = 0; i < 60; ++i) {
        const bool major = i % 5 == 0;
        p.setPen(QPen(major ? kInk : kMinuteMarks, major ? r * 0.025 : r * 0.012, Qt::SolidLine,
                      Qt::FlatCap));
        p.drawLine(OnDial(i / 60.0, r * 0.88), OnDial(i / 60.0, major ? r * 0.76 : r * 0.82));
    }
    QFont small = font();
    small.setPixelSize(qMax(6, qRound(r * 0.075)));
    p.setFont(small);
    p.setPen(kMinuteMarks.darker(140));
    for (int i = 5; i <= 60; i += 5) {
        const QPointF at = OnDial(i / 60.0, r * 0.69);
        p.drawText(QRectF(at.x() - r * 0.1, at.y() - r * 0.06, r * 0.2, r * 0.12), Qt::AlignCenter,
                   QString::number(i));
    }

    // The hour scale: numerals 1 to 12.
    QFont big = font();
    big.setPixelSize(qMax(8, qRound(r * 0.15)));
    big.setBold(true);
    p.setFont(big);
    p.setPen(kInk);
    for (int h = 1; h <= 12; ++h) {
        const QPointF at = OnDial(h / 12.0, r * 0.5);
        p.drawText(QRectF(at.x() - r * 0.15, at.y() - r * 0.11, r * 0.3, r * 0.22), Qt::AlignCenter,
                   QString::number(h));
    }

    // The caption below the centre.
    QFont caption = font();
    caption.setPixelSize(qMax(8, qRound(r * 0.12)));
    caption.setBold(true);
    p.setFont(caption);
    p.setPen(kRim);
    p.drawText(QRectF(-r * 0.3, r * 0.2, r * 0.6, r * 0.18), Qt::AlignCenter, caption_);

    // Needles: hours short and broad, minutes long, seconds thin and red.
    DrawNeedle(p, needles_[0] / kScale[0], r * 0.5, r * 0.08, r * 0.085, kInk);
    DrawNeedle(p, needles_[1] / kScale[1], r * 0.78, r * 0.1, r * 0.06, kInk.lighter(160));
    DrawNeedle(p, needles_[2] / kScale[2], r * 0.84, r * 0.18, r * 0.022, kSecondHand);
    p.setPen(Qt::NoPen);
    p.setBrush(kSecondHand.darker(120));
    p.drawEllipse(QPointF(0, 0), r * 0.04, r * 0.04);
}

}  // namespace kelt
