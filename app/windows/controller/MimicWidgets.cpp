// MimicWidgets: lamps, dot-matrix lines, panel keys and button pictures, painted with QPainter.
#include "MimicWidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>

#include "core/Codepage.h"

namespace kelt {
namespace {

// Windows-1252 codes 0x20 to 0xFF.
constexpr std::array<std::array<std::uint8_t, 7>, 224> kGlyphs = {{
#include "dotmatrix/DotMatrixGlyphs.inc"
}};

// The colour a lamp has until its first SetColour call, and what ColourOf returns for
// LampColour::Grey; ColourName reads it as "off".
const QColor kLampGrey{200, 200, 200};

// Only the three exact RGB values that ColourOf returns get a name. Any other colour, kLampGrey
// included, reads as "off", and the result becomes the lamp's accessible description.
QString ColourName(const QColor& colour) {
    if (colour == QColor(0, 255, 0)) {
        return QStringLiteral("green");
    }
    if (colour == QColor(255, 0, 0)) {
        return QStringLiteral("red");
    }
    if (colour == QColor(255, 255, 0)) {
        return QStringLiteral("yellow");
    }
    return QStringLiteral("off");
}

// Qt passes each installed factory the object's meta-object class name, which includes the
// namespace, so the literals must keep the "kelt::" prefix or the widgets get Qt's default
// interface. Returning nullptr for any other class lets Qt try its other factories.
QAccessibleInterface* MimicAccessible(const QString& class_name, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) {
        return nullptr;
    }
    if (class_name == QLatin1String("kelt::MimicLamp")) {
        return new QAccessibleWidget(widget, QAccessible::Indicator);
    }
    if (class_name == QLatin1String("kelt::DotMatrixLine")) {
        return new QAccessibleWidget(widget, QAccessible::StaticText);
    }
    if (class_name == QLatin1String("kelt::PanelKey")) {
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    }
    return nullptr;
}

QPen Pen(const QColor& colour, qreal width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

// The function-local static runs its initialiser once, so installFactory is called a single time
// however many widgets call this. Each mimic constructor calls it, so the factory is in place
// before Qt asks for their interfaces.
void InstallMimicAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(MimicAccessible);
        return true;
    }();
    (void)installed;
}

// ---- Lamps -----------------------------------------------------------------------------------

MimicLamp::MimicLamp(const QString& name, const QString& accessible_name, QWidget* parent)
    : QWidget(parent), colour_(kLampGrey) {
    InstallMimicAccessibility();
    setObjectName(name);
    setAccessibleName(accessible_name);
    // The description starts as "off", matching kLampGrey.
    setAccessibleDescription(ColourName(colour_));
    // Presses pass through the lamp to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// An equal colour returns early, so setting the same colour on every tick causes no repaint and no
// accessibility update.
void MimicLamp::SetColour(const QColor& colour) {
    if (colour == colour_) {
        return;
    }
    colour_ = colour;
    setAccessibleDescription(ColourName(colour));
    update();
}

// Grey leaves the switch and gets kLampGrey; the final return also covers a value outside the
// enumerators.
QColor MimicLamp::ColourOf(LampColour lamp) {
    switch (lamp) {
        case LampColour::Green:
            return {0, 255, 0};
        case LampColour::Red:
            return {255, 0, 0};
        case LampColour::Yellow:
            return {255, 255, 0};
        case LampColour::Grey:
            break;
    }
    return kLampGrey;
}

void MimicLamp::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by one pixel so the 1.5-wide outline stays inside the widget and is not clipped.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.setBrush(colour_);
    p.drawEllipse(box);
    // A small highlight so the lamp reads as a lens.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 110));
    // The highlight is 30% by 25% of the lens, placed 22% across and 18% down. On an 18 x 18 lamp
    // (box 16 x 16) it is an ellipse at (4.52, 3.88), 4.8 wide and 4 high.
    p.drawEllipse(QRectF(box.left() + box.width() * 0.22, box.top() + box.height() * 0.18,
                         box.width() * 0.3, box.height() * 0.25));
}

// ---- Dot-matrix lines ------------------------------------------------------------------------

DotMatrixLine::DotMatrixLine(const QString& name, QWidget* parent)
    : QWidget(parent), text_(8, ' ') {
    InstallMimicAccessibility();
    setObjectName(name);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The name drops the blanks that pad the line, so a line of eight blanks has an empty
    // accessible name.
    setAccessibleName(ShownText().trimmed());
}

// The table starts at code 0x20, so the index is the code minus 0x20, and codes below 0x20 use
// entry 0, the glyph of 0x20. Codes 0x20 to 0xFF give indices 0 to 223, within the table's 224
// entries.
const std::array<std::uint8_t, 7>& DotMatrixLine::Glyph(unsigned char code) {
    return kGlyphs[code < 0x20 ? 0 : code - 0x20];
}

// Takes raw Windows-1252 bytes. An unchanged line returns before the accessible name is recomputed
// or a repaint is queued.
void DotMatrixLine::SetText(const std::string& cp1252) {
    if (cp1252 == text_) {
        return;
    }
    text_ = cp1252;
    setAccessibleName(ShownText().trimmed());
    update();
}

// Converts the stored bytes on each call. Screen readers get this text, while painting reads the
// bytes directly.
QString DotMatrixLine::ShownText() const {
    return QString::fromStdString(Utf8FromCp1252(text_));
}

void DotMatrixLine::paintEvent(QPaintEvent* /*event*/) {
    // 8 cells of 5 x 7 dots with one dot's gap between cells; unlit dots show faintly, as on
    // the controller's display.
    constexpr int kCells = 8;
    // Each of the 8 cells has 5 dot columns, with a gap column between neighbours: 8 * 6 - 1 = 47
    // columns, since the last cell has no trailing gap.
    constexpr int kColumns = kCells * 6 - 1;
    // The pitch must fit 47 columns across and 7 rows down, which keeps the dots square. In the
    // panel's 260 x 32 line, 260/47 ≈ 5.53 and 32/7 ≈ 4.57, so the height decides: pitch 4.57, dot
    // 3.57, and the grid is centred with left ≈ 22.6 and top 0.
    const qreal pitch = std::min(width() / static_cast<qreal>(kColumns), height() / 7.0);
    const qreal dot = pitch * 0.78;
    const qreal left = (width() - pitch * kColumns) / 2;
    const qreal top = (height() - pitch * 7) / 2;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor lit(255, 255, 255);
    const QColor unlit(255, 255, 255, 38);
    for (int cell = 0; cell < kCells; ++cell) {
        // Characters after the eighth are not drawn, and a short line is drawn out to eight cells
        // with blanks.
        const unsigned char code =
            cell < static_cast<int>(text_.size()) ? static_cast<unsigned char>(text_[cell]) : ' ';
        const auto& rows = Glyph(code);
        for (int row = 0; row < 7; ++row) {
            for (int column = 0; column < 5; ++column) {
                // Bit 4 is the leftmost column, so column c reads bit 4 - c; bits above 4 are
                // ignored.
                const bool on = (rows[row] >> (4 - column) & 1) != 0;
                p.setBrush(on ? lit : unlit);
                // Each cell advances 6 pitches: its 5 dot columns plus the gap.
                const qreal x = left + (cell * 6 + column) * pitch;
                const qreal y = top + row * pitch;
                p.drawRoundedRect(QRectF(x, y, dot, dot), dot * 0.25, dot * 0.25);
            }
        }
    }
}

// ---- Keys ------------------------------------------------------------------------------------

PanelKey::PanelKey(int index, Mark mark, QWidget* parent) : QWidget(parent), mark_(mark) {
    InstallMimicAccessibility();
    setObjectName(QStringLiteral("Shape_Push(%1)").arg(index));
    // Indexed by the Mark value; the enumerators Escape, Up, Down and Ok are in the same order as
    // these names.
    static const char* const kNames[] = {"ESC", "Up", "Down", "OK"};
    setAccessibleName(QString::fromLatin1(kNames[static_cast<int>(mark)]));
    // The keys do not react: a press on them starts a window drag like the empty area.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PanelKey::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 1.5 so the 2-wide white outline is not clipped at the edges.
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(QColor(30, 30, 30));
    p.drawEllipse(box);
    const QPointF c = box.center();
    // The chevron's half-width is 22% of the key. On a 40-pixel key (box 37), s ≈ 8.1, giving a
    // chevron about 16.3 wide and 4.1 high.
    const qreal s = box.width() * 0.22;
    p.setPen(Pen(Qt::white, 2));
    switch (mark_) {
        case Mark::Escape:
        case Mark::Ok: {
            QFont font = p.font();
            // The text is 30% of the key's height, so "ESC" and "OK" scale with the key.
            font.setPixelSize(static_cast<int>(box.height() * 0.3));
            font.setBold(true);
            p.setFont(font);
            p.drawText(box, Qt::AlignCenter,
                       mark_ == Mark::Ok ? QStringLiteral("OK") : QStringLiteral("ESC"));
            break;
        }
        case Mark::Up:
            // Up and Down draw the same two strokes, mirrored top to bottom, meeting at the
            // centre's x.
            p.drawLine(QPointF(c.x() - s, c.y() + s / 2), QPointF(c.x(), c.y() - s / 2));
            p.drawLine(QPointF(c.x(), c.y() - s / 2), QPointF(c.x() + s, c.y() + s / 2));
            break;
        case Mark::Down:
            p.drawLine(QPointF(c.x() - s, c.y() - s / 2), QPointF(c.x(), c.y() + s / 2));
            p.drawLine(QPointF(c.x(), c.y() + s / 2), QPointF(c.x() + s, c.y() - s / 2));
            break;
    }
}

// ---- Pictures --------------------------------------------------------------------------------

namespace controller_pictures {

// Each picture is drawn on a 100 x 100 logical grid, scaled to the pixmap's device pixels. For
// size 44 at ratio 2, the pixmap is 88 pixels square and the scale is 0.88; setting the ratio at
// the end makes it show as 44 device-independent pixels.
QPixmap Draw(Kind kind, int size, qreal device_pixel_ratio) {
    QPixmap pixmap(static_cast<int>(size * device_pixel_ratio),
                   static_cast<int>(size * device_pixel_ratio));
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size * device_pixel_ratio / 100.0, size * device_pixel_ratio / 100.0);
    const QColor ink(60, 52, 40);
    switch (kind) {
        case Kind::Display: {
            // The front panel: a display face over a row of lamps.
            p.setPen(Pen(ink, 4));
            p.setBrush(QColor(20, 20, 20));
            p.drawRoundedRect(QRectF(8, 16, 84, 68), 8, 8);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 192, 192));
            p.drawRect(QRectF(16, 24, 68, 30));
            p.setBrush(Qt::white);
            for (int i = 0; i < 6; ++i) {
                p.drawRect(QRectF(20 + i * 10, 30, 7, 7));
                p.drawRect(QRectF(20 + i * 10, 42, 7, 7));
            }
            const QColor lamps[] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(255, 255, 0)};
            for (int i = 0; i < 3; ++i) {
                p.setBrush(lamps[i]);
                p.drawEllipse(QRectF(22 + i * 22, 62, 12, 12));
            }
            break;
        }
        case Kind::Clock: {
            p.setPen(Pen(ink, 6));
            p.setBrush(QColor(250, 246, 232));
            p.drawEllipse(QRectF(10, 10, 80, 80));
            for (int i = 0; i < 12; ++i) {
                p.save();
                p.translate(50, 50);
                p.rotate(i * 30.0);
                // Every third tick (i = 0, 3, 6, 9) is drawn thicker than the other eight.
                p.setPen(Pen(ink, i % 3 == 0 ? 5 : 2.5));
                p.drawLine(QPointF(0, -33), QPointF(0, -38));
                p.restore();
            }
            p.setPen(Pen(ink, 6));
            p.drawLine(QPointF(50, 50), QPointF(50, 26));
            p.setPen(Pen(QColor(190, 50, 40), 4));
            p.drawLine(QPointF(50, 50), QPointF(68, 60));
            break;
        }
        case Kind::Faders: {
            const int knobs[] = {30, 62, 44};
            for (int i = 0; i < 3; ++i) {
                const qreal x = 24 + i * 26;
                p.setPen(Pen(ink, 5));
                p.drawLine(QPointF(x, 12), QPointF(x, 88));
                p.setPen(Pen(ink, 3));
                p.setBrush(QColor(196, 140, 40));
                p.drawRoundedRect(QRectF(x - 10, knobs[i] - 6, 20, 12), 3, 3);
            }
            break;
        }
        case Kind::History: {
            p.setPen(Pen(ink, 5));
            p.drawLine(QPointF(12, 12), QPointF(12, 88));
            p.drawLine(QPointF(12, 88), QPointF(90, 88));
            p.setPen(Pen(QColor(40, 90, 170), 6));
            const QPointF line[] = {QPointF(18, 70), QPointF(36, 50), QPointF(54, 60),
                                    QPointF(72, 30), QPointF(88, 38)};
            p.drawPolyline(line, 5);
            break;
        }
    }
    p.end();
    // The ratio is set only after painting, because the scale above already worked in raw device
    // pixels.
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    return pixmap;
}

}  // namespace controller_pictures
}  // namespace kelt
