// Look: loads the bundled font and builds the shared fonts of the windows.
#include "Look.h"

#include <QFontDatabase>
#include <QString>

// The resource file is compiled into a static library, so it is registered by hand (outside any
// namespace, as the macro requires).
static void InitKeltResources()
{
    Q_INIT_RESOURCE(kelt);
}

namespace kelt::look {
namespace {

QString& RoundedFamily()
{
    static QString family;
    return family;
}

}  // namespace

void LoadFonts()
{
    if (!RoundedFamily().isEmpty()) {
        return;
    }
    InitKeltResources();
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/kelt/fonts/Comfortaa-Bold.ttf"));
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
    RoundedFamily() = families.isEmpty() ? QStringLiteral("DejaVu Sans") : families.front();
}

QFont Rounded(double points)
{
    LoadFonts();
    QFont font(RoundedFamily());
    font.setPointSizeF(points);
    font.setBold(true);
    return font;
}

QFont Plain(double points, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

}  // namespace kelt::look
