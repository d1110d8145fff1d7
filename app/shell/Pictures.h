// Pictures: the project's own pictures, drawn with QPainter at the size they are shown.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QSize>

namespace kelt::pictures {

enum class Kind {
    Logo,      // the maker's logo: a lamp beam in a ring
    Plug,      // connect / disconnect on the main window
    Settings,  // a cog wheel
    Help,      // a question mark in a circle
    Exit,      // an open door with an arrow
    Family,    // the product family: a node box with its lamp
    PlugIn,    // small icon: plug going in (connect)
    PlugOut,   // small icon: plug pulled out (disconnect)
    Close,     // small icon: close the window
};

// The picture `kind` as a square of `size` device-independent pixels, sharp on high-density
// screens.
[[nodiscard]] QPixmap Draw(Kind kind, int size, qreal devicePixelRatio = 1.0);

// The maker's logo filling a frame of `size`: the ring and the maker's name in `font`.
[[nodiscard]] QPixmap DrawBanner(const QSize& size, const QFont& font,
                                 qreal devicePixelRatio = 1.0);

}  // namespace kelt::pictures
