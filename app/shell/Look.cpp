// Look: loads the bundled font, builds the shared fonts of the windows and names their controls
// for assistive technology.
#include "Look.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QString>

#include "ToolWindow.h"

// The resource file is compiled into a static library, so it is registered by hand (outside any
// namespace, as the macro requires).
static void InitKeltResources() {
    Q_INIT_RESOURCE(kelt);
}

namespace kelt::look {
namespace {

QString& RoundedFamily() {
    static QString family;
    return family;
}

QString& PlainFamily() {
    static QString family;
    return family;
}

QString AddFont(const QString& path, const QString& fallback) {
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families =
        id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
    return families.isEmpty() ? fallback : families.front();
}

}  // namespace

void LoadFonts() {
    if (!RoundedFamily().isEmpty()) {
        return;
    }
    InitKeltResources();
    RoundedFamily() =
        AddFont(QStringLiteral(":/kelt/fonts/Comfortaa-Bold.ttf"), QStringLiteral("DejaVu Sans"));
    PlainFamily() = AddFont(QStringLiteral(":/kelt/fonts/DejaVuSansCondensed.ttf"),
                            QStringLiteral("DejaVu Sans"));
    (void)AddFont(QStringLiteral(":/kelt/fonts/DejaVuSansCondensed-Bold.ttf"), {});
}

QFont Rounded(double points) {
    LoadFonts();
    QFont font(RoundedFamily());
    font.setPointSizeF(points);
    font.setBold(true);
    return font;
}

QFont Plain(double points, bool bold) {
    LoadFonts();
    QFont font(PlainFamily());
    font.setStyleHint(QFont::SansSerif);
    font.setStretch(QFont::SemiCondensed);  // the bundled condensed face
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

void FitToWidth(QLabel* label) {
    QFont font = label->font();
    const int room = label->contentsRect().width() - 2 * label->margin() - 2;
    while (font.pointSizeF() > 6.0 && QFontMetrics(font).horizontalAdvance(label->text()) > room) {
        font.setPointSizeF(font.pointSizeF() * 0.9);
    }
    label->setFont(font);
}

// ---- Accessibility ---------------------------------------------------------------------------

namespace {

// A painted tool button: a button that can be pressed from assistive technology.
class ToolButtonAccessible final : public QAccessibleWidget {
public:
    explicit ToolButtonAccessible(ToolButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    [[nodiscard]] QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            static_cast<ToolButton*>(widget())->Press();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.focusable = false;  // clicked with the mouse or pressed through this interface
        return state;
    }
};

class LinkAccessible final : public QAccessibleWidget {
public:
    explicit LinkAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty()) {
            text = static_cast<QLabel*>(widget())->text();
        }
        return text;
    }
};

QAccessibleInterface* Factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("kelt::ToolButton")) {
        return new ToolButtonAccessible(static_cast<ToolButton*>(object));  // owned by Qt's cache
    }
    if (class_name == QLatin1String("kelt::LinkLabel")) {
        return new LinkAccessible(static_cast<QLabel*>(object));  // owned by Qt's cache
    }
    return nullptr;
}

}  // namespace

void InstallAccessibility() {
    QAccessible::installFactory(&Factory);  // ignored when installed already
}

QString AccessibleName(QObject* control) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    return iface != nullptr ? iface->text(QAccessible::Name) : QString();
}

void NamePicture(QLabel* label, const QString& name) {
    label->setAccessibleName(name);
}

QString ShownCaption(const QWidget* control) {
    if (const auto* button = qobject_cast<const ToolButton*>(control)) {
        return button->Caption().trimmed();
    }
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return label->pixmap().isNull() ? label->text().trimmed() : QString();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        return button->text().trimmed();
    }
    if (const auto* box = qobject_cast<const QGroupBox*>(control)) {
        return box->title().trimmed();
    }
    return {};
}

bool ShowsPicture(const QWidget* control) {
    if (const auto* button = qobject_cast<const ToolButton*>(control)) {
        return button->HasPicture();
    }
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return !label->pixmap().isNull();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        return !button->icon().isNull();
    }
    return false;
}

void NameControls(QWidget* window) {
    InstallAccessibility();
    for (QWidget* control : window->findChildren<QWidget*>()) {
        // A control without a name of its own would be announced by the title of the frame it
        // sits in: an icon gets its tooltip instead, a captioned control keeps its caption.
        const QString tip = control->toolTip().trimmed();
        if (control->accessibleName().isEmpty() && ShownCaption(control).isEmpty() &&
            !tip.isEmpty()) {
            control->setAccessibleName(tip);
        }
    }
}

}  // namespace kelt::look

namespace kelt {

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    look::InstallAccessibility();
}

}  // namespace kelt
