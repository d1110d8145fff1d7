// Look: loads the bundled font and builds the shared fonts of the windows.
#include "Look.h"

#include <QFontDatabase>
#include <QString>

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

}  // namespace kelt::look
