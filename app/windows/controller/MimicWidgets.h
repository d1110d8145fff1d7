// MimicWidgets: the drawn parts of the controller's windows: round lamps, the dot-matrix display
// lines, the front panel's inert keys and the pictures of the controller's buttons.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <cstdint>
#include <string>

#include "controller/PanelCycle.h"

namespace kelt {

// A circular lamp (Shape_Mimic(i), Shape_LED(i)); its accessible description names its colour.
class MimicLamp final : public QWidget {
    Q_OBJECT
public:
    MimicLamp(const QString& name, const QString& accessible_name, QWidget* parent);
    void SetColour(const QColor& colour);
    [[nodiscard]] const QColor& Colour() const { return colour_; }
    // The colour of a front-panel lamp state.
    [[nodiscard]] static QColor ColourOf(LampColour lamp);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

// One display line of 8 characters drawn as 5x7 dot-matrix glyphs (Label_Display(i)).
class DotMatrixLine final : public QWidget {
    Q_OBJECT
public:
    DotMatrixLine(const QString& name, QWidget* parent);
    // The line as Windows-1252 characters (the controller's own); shorter lines end in blanks.
    void SetText(const std::string& cp1252);
    [[nodiscard]] const std::string& Text() const { return text_; }
    // The line as UTF-8 (what a screen reader reads).
    [[nodiscard]] QString ShownText() const;
    // The rows of the glyph of a Windows-1252 code (top first, bit 4 the leftmost dot).
    [[nodiscard]] static const std::array<std::uint8_t, 7>& Glyph(unsigned char code);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string text_;
};

// One of the front panel's four keys, drawn only (the mouse passes through to the window).
class PanelKey final : public QWidget {
    Q_OBJECT
public:
    enum class Mark { Escape, Up, Down, Ok };
    PanelKey(int index, Mark mark, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Mark mark_;
};

namespace controller_pictures {
enum class Kind { Display, Clock, Faders, History };
// The picture of a controller window's button, `size` device-independent pixels square.
[[nodiscard]] QPixmap Draw(Kind kind, int size, qreal device_pixel_ratio);
}  // namespace controller_pictures

// Gives the drawn widgets above their accessible roles (indicator, static text, graphic).
void InstallMimicAccessibility();

}  // namespace kelt
