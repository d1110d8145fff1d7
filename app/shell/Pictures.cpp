// Pictures: the logo and icons of kelt, drawn in a 100 x 100 design square and scaled.
#include "Pictures.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace kelt::pictures {
namespace {

// Colours shared by several of the draw functions below; kInk outlines every picture.
const QColor kInk{60, 52, 40};
const QColor kBrass{196, 140, 40};
const QColor kGlow{255, 214, 90};
const QColor kGreen{40, 140, 70};
const QColor kRed{190, 50, 40};
const QColor kBlue{40, 90, 170};

// Round caps and joins keep the ends and corners of the thick strokes rounded once Draw's scale
// shrinks the 100-unit square.
QPen Pen(const QColor& colour, qreal width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void DrawLogo(QPainter& p) {
    // A ring with a lamp at its heart and a fan-shaped beam.
    p.setPen(Pen(kInk, 7));
    // The ring is an 88-unit circle inset 6 units, so its 7-unit stroke stays inside the 100-unit
    // square.
    p.setBrush(QColor(250, 238, 205));
    p.drawEllipse(QRectF(6, 6, 88, 88));
    QPainterPath beam;
    beam.moveTo(50, 44);
    beam.lineTo(20, 86);
    // The arc lies on a 36-unit circle around the centre, from 234 to 306 degrees, symmetric about
    // 270, so the beam fans downward from (50,44).
    beam.arcTo(QRectF(14, 14, 72, 72), 234, 72);
    beam.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kGlow);
    p.drawPath(beam);
    // The lamp is drawn after the beam: its circle, centred at (50,38) with radius 14, covers the
    // beam's apex at (50,44).
    p.setBrush(kBrass);
    p.drawEllipse(QRectF(36, 24, 28, 28));
    p.setPen(Pen(kInk, 5));
    p.drawLine(QPointF(50, 10), QPointF(50, 22));
    // With no brush, this second ellipse only strokes the lamp's outline, on top of the fill and
    // the stem.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(36, 24, 28, 28));
}

// Shared by Plug and PlugIn. The body spans 30..70 by 40..70, the pins rise to y 20, and the cable
// leaves the bottom centre. Pen and brush are left changed, so callers set their own afterwards.
void DrawPlugBody(QPainter& p, const QColor& colour) {
    p.setPen(Pen(kInk, 4));
    p.setBrush(colour);
    QPainterPath body;
    body.addRoundedRect(QRectF(30, 40, 40, 30), 8, 8);
    p.drawPath(body);
    p.drawLine(QPointF(42, 40), QPointF(42, 20));
    p.drawLine(QPointF(58, 40), QPointF(58, 20));
    QPainterPath cable;
    cable.moveTo(50, 70);
    cable.cubicTo(50, 90, 80, 84, 84, 96);
    // The open cable path would otherwise be filled with the body colour.
    p.setBrush(Qt::NoBrush);
    p.setPen(Pen(kInk, 6));
    p.drawPath(cable);
}

void DrawPlug(QPainter& p) {
    DrawPlugBody(p, kBrass);
    // A socket above the plug's pins.
    p.setPen(Pen(kInk, 4));
    p.setBrush(QColor(235, 235, 235));
    // The socket spans y 2..16 and stops 4 units short of the pin tips at y 20.
    p.drawRoundedRect(QRectF(26, 2, 48, 14), 4, 4);
}

void DrawSettings(QPainter& p) {
    QPainterPath cog;
    const QPointF centre(50, 50);
    // Sixteen steps alternate radius 44 (tooth) and 33 (gap), each 22.5 degrees wide. Each step
    // emits two points, 0.9 of a step apart, so tops are flat over 20.25 degrees. For example,
    // step 0 gives points at 0 and 20.25 degrees on radius 44, and step 1 gives 22.5 and 42.75
    // degrees on radius 33.
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal r = (i % 2 == 0) ? 44 : 33;
        for (int k = 0; k < 2; ++k) {
            const qreal a = (i + k * 0.9) * M_PI / teeth;
            const QPointF pt(centre.x() + r * qCos(a), centre.y() + r * qSin(a));
            if (i == 0 && k == 0) {
                cog.moveTo(pt);
            } else {
                cog.lineTo(pt);
            }
        }
    }
    cog.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(centre, 13, 13);
    p.setPen(Pen(kInk, 4));
    p.setBrush(QColor(120, 120, 130));
    // Subtracting the hole leaves the centre transparent rather than painted over.
    p.drawPath(cog.subtracted(hole));
}

void DrawHelp(QPainter& p) {
    p.setPen(Pen(kInk, 5));
    p.setBrush(kBlue);
    p.drawEllipse(QRectF(6, 6, 88, 88));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    // The pixel size is in design units, so the question mark scales with the rest of the picture.
    // The text box starts at y 4, two units above the circle's top.
    font.setPixelSize(64);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(6, 4, 88, 88), Qt::AlignCenter, QStringLiteral("?"));
}

void DrawExit(QPainter& p) {
    // Door frame, the door swung open, and an arrow leaving.
    p.setPen(Pen(kInk, 5));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(QRectF(14, 8, 46, 84));
    // The door runs down to y 100, past the frame's bottom at 92, so it looks swung out. The three
    // red lines meet at the arrow tip (90,50).
    QPolygonF door{QPointF(14, 8), QPointF(40, 18), QPointF(40, 100), QPointF(14, 92)};
    p.setBrush(QColor(150, 96, 50));
    p.drawPolygon(door);
    p.setPen(Pen(kRed, 9));
    p.drawLine(QPointF(52, 50), QPointF(90, 50));
    p.drawLine(QPointF(76, 36), QPointF(90, 50));
    p.drawLine(QPointF(76, 64), QPointF(90, 50));
}

void DrawFamily(QPainter& p) {
    // A node: a box with a display and a lamp on top.
    p.setPen(Pen(kInk, 4));
    p.setBrush(QColor(90, 96, 110));
    p.drawRoundedRect(QRectF(10, 40, 80, 52), 8, 8);
    p.setBrush(QColor(120, 200, 120));
    p.drawRect(QRectF(20, 52, 44, 16));
    p.setBrush(kRed);
    p.drawEllipse(QRectF(70, 54, 12, 12));
    p.setBrush(kGlow);
    // The lamp circle ends at y 38. The short line joins it to the box top at y 40.
    p.drawEllipse(QRectF(34, 6, 32, 32));
    p.drawLine(QPointF(50, 38), QPointF(50, 40));
}

void DrawPlugIn(QPainter& p) {
    DrawPlugBody(p, kGreen);
    p.setPen(Pen(kInk, 4));
    p.setBrush(QColor(235, 235, 235));
    // Compared with Plug, the socket sits 6 units lower (y 8..22) and overlaps the pin tips at y
    // 20.
    p.drawRoundedRect(QRectF(26, 8, 48, 14), 4, 4);
}

void DrawPlugOut(QPainter& p) {
    p.translate(0, 10);
    DrawPlugBody(p, kRed);
    p.resetTransform();
    p.setPen(Pen(kRed, 7));
    p.drawLine(QPointF(14, 6), QPointF(30, 18));
    p.drawLine(QPointF(86, 6), QPointF(70, 18));
}

void DrawClose(QPainter& p) {
    p.setPen(Pen(kInk, 5));
    p.setBrush(kRed);
    p.drawRoundedRect(QRectF(8, 8, 84, 84), 18, 18);
    p.setPen(Pen(Qt::white, 12));
    p.drawLine(QPointF(32, 32), QPointF(68, 68));
    p.drawLine(QPointF(68, 32), QPointF(32, 68));
}

}  // namespace

QPixmap Draw(Kind kind, int size, qreal devicePixelRatio) {
    // The pixmap is sized in device pixels and is at least 1. For example, size 32 at ratio 1.5
    // gives a side of 48 and a scale of 0.48. The device pixel ratio set after painting makes the
    // pixmap lay out as 32 pixels.
    const int side = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(side, side);
    // The transparent fill keeps everything outside the shapes see-through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(side / 100.0, side / 100.0);
    // The switch has no default, so a value outside the listed kinds returns the transparent
    // square.
    switch (kind) {
        case Kind::Logo:
            DrawLogo(p);
            break;
        case Kind::Plug:
            DrawPlug(p);
            break;
        case Kind::Settings:
            DrawSettings(p);
            break;
        case Kind::Help:
            DrawHelp(p);
            break;
        case Kind::Exit:
            DrawExit(p);
            break;
        case Kind::Family:
            DrawFamily(p);
            break;
        case Kind::PlugIn:
            DrawPlugIn(p);
            break;
        case Kind::PlugOut:
            DrawPlugOut(p);
            break;
        case Kind::Close:
            DrawClose(p);
            break;
    }
    p.end();
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPixmap DrawBanner(const QSize& size, const QFont& font, qreal devicePixelRatio) {
    QPixmap pixmap(qMax(1, qRound(size.width() * devicePixelRatio)),
                   qMax(1, qRound(size.height() * devicePixelRatio)));
    pixmap.fill(Qt::transparent);
    // The ratio is set before painting, so the painter below works in device-independent pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The ring on the left, as high as the banner less a margin; the name fills the rest.
    const int margin = qMax(2, size.height() / 12);
    const int ring = size.height() - 2 * margin;
    p.drawPixmap(QPoint(margin, margin), Draw(Kind::Logo, ring, devicePixelRatio));
    const QRect rest(margin + ring + margin, 0, size.width() - ring - 3 * margin, size.height());
    QFont name = font;
    // The name starts at 11/20 of the ring's height (27 px for ring 50) and shrinks one pixel at a
    // time until it fits the width, stopping at 6 px.
    name.setPixelSize(qMax(6, ring * 11 / 20));
    while (name.pixelSize() > 6 &&
           QFontMetrics(name).horizontalAdvance(QStringLiteral("VORN")) > rest.width()) {
        name.setPixelSize(name.pixelSize() - 1);
    }
    p.setFont(name);
    p.setPen(kInk);
    p.drawText(rest, Qt::AlignCenter, QStringLiteral("VORN"));
    p.end();
    return pixmap;
}

}  // namespace kelt::pictures
