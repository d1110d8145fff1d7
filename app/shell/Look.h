// Look: the fonts and colours the kelt windows share.
#pragma once

#include <QColor>
#include <QFont>

namespace kelt::look {

// Loads the bundled rounded face once; safe to call repeatedly.
void LoadFonts();

// The rounded bold face of buttons and titles at `points` (design resolution).
[[nodiscard]] QFont Rounded(double points);
// The plain sans-serif face of the information windows at `points` (design resolution).
[[nodiscard]] QFont Plain(double points, bool bold = false);

inline const QColor kMainBackground{228, 216, 178};
inline const QColor kPanel{247, 224, 181};
inline const QColor kButtonFill{192, 192, 192};
inline const QColor kButtonHover{224, 224, 224};
inline const QColor kLinkBlue{0, 0, 192};

}  // namespace kelt::look
