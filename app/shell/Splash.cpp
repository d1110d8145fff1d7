// Splash: 490 x 321, centred, with the maker's names, the version and a word of advice.
#include "Splash.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>

#include "HCF_Form.h"
#include "Look.h"
#include "Pictures.h"
#include "QtText.h"
#include "Version.h"
#include "core/build_settings.h"

namespace kelt {
namespace {

// Creates one label on `parent` with its object name, design rectangle, font and alignment. The
// text colour goes in through the palette's WindowText role. Left, vertically centred, dark text
// is the default. The label is returned for further changes, though the callers here drop it.
QLabel* Text(QWidget* parent, const QString& name, const QString& text, const QRect& at,
             const QFont& font, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
             const QColor& colour = QColor(40, 34, 26)) {
    auto* label = new QLabel(text, parent);  // owned by its parent window
    label->setObjectName(name);
    label->setGeometry(at);
    label->setFont(font);
    label->setAlignment(align);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

}  // namespace

// Every child is placed at fixed design coordinates inside the fixed 490 x 321 box, and ScaleForm
// runs only after all of them exist.
Splash::Splash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Splash"));
    setFixedSize(490, 321);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kPanel);
    setPalette(palette);
    // Without auto-fill the kPanel colour set in the palette would not be painted behind the
    // transparent labels.
    setAutoFillBackground(true);

    auto* logo = new QLabel(this);  // owned by this window
    logo->setObjectName(QStringLiteral("Image_Logo"));
    logo->setGeometry(28, 30, 96, 96);
    // The logo is drawn at the window's device pixel ratio, so it stays sharp on high-density
    // screens.
    logo->setPixmap(pictures::Draw(pictures::Kind::Logo, 96, devicePixelRatioF()));
    look::NamePicture(logo, Q(build::kCompanyName) + QStringLiteral(" logo"));

    Text(this, QStringLiteral("Label_Company"), Q(build::kCompanyName), QRect(146, 26, 320, 28),
         look::Rounded(14));
    Text(this, QStringLiteral("Label_Platform"), QStringLiteral("Platform"),
         QRect(148, 54, 320, 20), look::Plain(9, false), Qt::AlignLeft | Qt::AlignVCenter,
         QColor(110, 96, 70));
    Text(this, QStringLiteral("Label_Title"), Q(build::kTitle), QRect(144, 70, 320, 62),
         look::Rounded(34));
    Text(this, QStringLiteral("Label_Description"), Q(build::kDescription),
         QRect(148, 134, 320, 24), look::Plain(11, true));
    Text(this, QStringLiteral("Label_Version"), QString::fromStdString(SplashVersionText()),
         QRect(148, 160, 320, 22), look::Plain(9.6));
    Text(this, QStringLiteral("Label_Advice"),
         QStringLiteral("Please wait while your interface is located ..."), QRect(28, 218, 434, 28),
         look::Plain(10.5), Qt::AlignCenter);
    Text(this, QStringLiteral("Label_Copyright"), Q(build::kCopyrightLine), QRect(28, 278, 434, 22),
         look::Plain(8), Qt::AlignCenter, QColor(90, 80, 60));

    ScaleForm(this);
    // The frame is moved so its centre meets the primary screen's centre. For an unscaled window
    // on a 1920 x 1080 screen, the top-left comes to (715, 379). Without a primary screen the
    // window keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        QRect frame = rect();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }
}

void Splash::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A fixed single border, and a rule between the names and the advice.
    p.setPen(QPen(QColor(120, 100, 60), 2));
    p.setBrush(Qt::NoBrush);
    // The rectangle is pulled in by one pixel so the 2-pixel pen, centred on the edge, stays
    // inside the widget.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    p.setPen(QPen(QColor(200, 170, 110), 1));
    // The rule at y = 200 lies between the version label (ending at 182) and the advice (starting
    // at 218). It is inset 28 pixels on each side, like those labels.
    p.drawLine(QPointF(28, 200), QPointF(width() - 28, 200));
}

}  // namespace kelt
