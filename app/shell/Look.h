// Look: the fonts, colours and accessibility helpers the kelt windows share.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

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

// Makes the label's font smaller, in steps of a tenth, until its one-line text fits its width
// (not below 6 points); a text that fits keeps the font.
void FitToWidth(QLabel* label);

// ---- Accessibility ---------------------------------------------------------------------------
// Every control that shows a caption or a picture has an accessible name (its caption, or its
// tooltip where it has none) and a fitting role: screen readers and GUI test tools find it so.

// Makes `label` a picture: the image role (Qt gives a label with a pixmap that role) and `name`.
void NamePicture(QLabel* label, const QString& name);

// Gives every control of `window` that has no accessible name of its own, and a tooltip, its
// tooltip (trimmed) as name. The form host runs it on each window before showing it, so a new
// window needs nothing more than tooltips on its icons.
void NameControls(QWidget* window);

// The caption a control shows (label, button or frame text; "" for none or a picture).
[[nodiscard]] QString ShownCaption(const QWidget* control);
// Whether a control shows a picture (a label's pixmap, a button's icon or picture).
[[nodiscard]] bool ShowsPicture(const QWidget* control);

// The accessible name a control shows assistive technology ("" when it has none).
[[nodiscard]] QString AccessibleName(QObject* control);

// Installs, once, the accessible interfaces of the frame's own controls (tool buttons as
// buttons with a press action, link labels as links).
void InstallAccessibility();

}  // namespace kelt::look

namespace kelt {

// A label that opens an address when clicked: announced as a link.
class LinkLabel final : public QLabel {
    Q_OBJECT
public:
    LinkLabel(const QString& text, QWidget* parent);
};

}  // namespace kelt
