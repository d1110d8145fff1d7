// InfoWindows: the device information and About windows.
#include "InfoWindows.h"

#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QMouseEvent>

#include <algorithm>

#include "EventGuard.h"
#include "Globals.h"
#include "Look.h"
#include "Pictures.h"
#include "QtText.h"
#include "Version.h"
#include "core/Bytes.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/WebLink.h"
#include "core/build_settings.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"

namespace kelt {
namespace {

// Captions stand against the right edge and are centred vertically in their row.
constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

}  // namespace

// ---- The shared frame ------------------------------------------------------------------------

ClickCloseWindow::ClickCloseWindow(const QString& name, const QString& caption, const QSize& size)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    // A fixed-size dialog with only a title and a close button; it starts as a top-level window
    // until a subclass reparents it.
    setObjectName(name);
    setWindowTitle(caption);
    setFixedSize(size);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kPanel);
    setPalette(palette);
    // Without automatic fill, the panel colour set in the palette would not be painted behind the
    // children.
    setAutoFillBackground(true);
    setFont(look::Plain(9.6));
}

// Each label gets this window as its event filter, so a left press on it goes through Clicked
// first. Rows inside a frame pass the frame as the parent.
QLabel* ClickCloseWindow::AddLabel(const QString& name, const QString& text, const QRect& at,
                                   const QFont& font, Qt::Alignment align, QWidget* parent) {
    auto* label = new QLabel(text, parent != nullptr ? parent : this);  // owned by its parent
    label->setObjectName(name);
    label->setGeometry(at);
    label->setFont(font);
    label->setAlignment(align);
    label->installEventFilter(this);
    return label;
}

// Only the left button closes the window from its background; other buttons do nothing.
void ClickCloseWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        close();
    }
}

// A left press on a filtered child is always consumed; the window closes unless Clicked has taken
// the press. All other events go on to the child.
bool ClickCloseWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (!Clicked(watched)) {
            close();
        }
        return true;
    }
    return false;
}

// ---- Node_Info -------------------------------------------------------------------------------

Node_Info::Node_Info(QWidget* parent)
    : ClickCloseWindow(QStringLiteral("Node_Info"), QStringLiteral("  Node Information"),
                       QSize(329, 230)) {
    // The dialog's own flags are passed along, so after reparenting it stays a separate window
    // kept above its opener.
    if (parent != nullptr) {
        setParent(parent, windowFlags());
    }
    const QFont plain = look::Plain(9.6);
    title_ = AddLabel(QStringLiteral("Label_Title"), QStringLiteral("Device Information"),
                      QRect(30, 10, 271, 29), look::Plain(12, true), Qt::AlignCenter);
    AddLabel(QStringLiteral("Label_Caption(0)"), QStringLiteral("Serial N\u00B0 :"),
             QRect(20, 50, 121, 27), plain, kRight);
    serial_ = AddLabel(QStringLiteral("Label_Serial"), QString(), QRect(160, 50, 161, 27), plain);
    AddLabel(QStringLiteral("Label_Caption(1)"), QStringLiteral("Hardware Rev :"),
             QRect(20, 80, 121, 27), plain, kRight);
    hardware_ =
        AddLabel(QStringLiteral("Label_Hardware"), QString(), QRect(160, 80, 161, 27), plain);
    AddLabel(QStringLiteral("Label_Caption(2)"), QStringLiteral("Firmware Rev :"),
             QRect(20, 110, 121, 27), plain, kRight);
    // Two lines from the top; the first is level with its caption (see AlignFirmware).
    firmware_ = AddLabel(QStringLiteral("Label_Firmware"), QString(), QRect(160, 110, 151, 47),
                         plain, Qt::AlignLeft | Qt::AlignTop);
    auto* frame = new QGroupBox(this);  // owned by this window
    frame->setObjectName(QStringLiteral("Frame_UID"));
    frame->setGeometry(20, 160, 291, 51);
    // The frame is filtered as well, so a press on its border also closes the window.
    frame->installEventFilter(this);
    // The row's text stands at the top of its place, so that it sits in the middle of the
    // frame's border rather than on its lower edge.
    AddLabel(QStringLiteral("Label_Caption(3)"), QStringLiteral("Unique ID :"),
             QRect(10, 20, 111, 27), plain, Qt::AlignRight | Qt::AlignTop, frame);
    identifier_ = AddLabel(QStringLiteral("Label_UID"), QString(), QRect(130, 20, 151, 27),
                           look::Plain(9.6), Qt::AlignLeft | Qt::AlignTop, frame);
    // Scaling comes before AlignFirmware, because the margin depends on the scaled font's height;
    // a failure is shown through Handle and does not leave the constructor.
    RunWindowEvent([this] {
        Handle("Node_Info.Form_Load", [this] {
            ScaleForm(this);
            AlignFirmware();
        });
    });
}

void Node_Info::AlignFirmware() {
    // The captions centre one line in 27 pixels; the firmware value's first line starts as
    // far down, whatever the font's size.
    const int caption_height = 27;
    // Example: a font 15 pixels high gives (27 - 15) / 2 = 6 pixels at the top; a font taller than
    // 27 pixels gives 0, not a negative margin.
    const int top = std::max(0, (caption_height - firmware_->fontMetrics().height()) / 2);
    firmware_->setContentsMargins(0, top, 0, 0);
}

void Node_Info::FitTitle() {
    // A model name too long for the title's place takes the window's width, and then a
    // smaller font, rather than being cut off.
    if (title_->fontMetrics().horizontalAdvance(title_->text()) > title_->width() - 2) {
        // Example: in the 329-pixel window the title widens to 313 pixels starting at x = 8,
        // keeping its row and height.
        title_->setGeometry(8, title_->y(), width() - 16, title_->height());
        look::FitToWidth(title_);
    }
}

std::string Node_Info::IdentifierText(const std::string& hex) {
    // Example: a 16-character "ABCDEFGHIJKLMNOP" gives "ABCDE : FGHIJKLMNOP". For lengths 6 to 15
    // the two parts overlap, and a string of 11 or fewer characters appears whole after the colon.
    const std::string first = hex.substr(0, std::min<std::size_t>(5, hex.size()));
    const std::string last = hex.size() > 11 ? hex.substr(hex.size() - 11) : hex;
    return first + " : " + last;
}

std::string Node_Info::BuildText(std::int32_t build) {
    // Any negative build gives the "No Build" text; 0 gives "Build 0".
    return build < 0 ? std::string("No Build N\u00B0") : "Build " + std::to_string(build);
}

void Node_Info::SetControl(HCF_Form* host) {
    // The host is stored first; if RequireData raises the refusal, the lambda ends there and
    // Initialise never runs.
    Handle("Node_Info.Control (Set)", [this, host] {
        host_ = host;
        (void)host->RequireData<COM_Node>("COM_Node");
        Initialise();
    });
}

void Node_Info::Initialise() {
    // This is the same object that SetControl checked, so the class test here passes.
    COM_Node* node = host_->Data().As<COM_Node>("COM_Node");
    // A failure is shown here and the window stays open with what was read before it.
    Handle("Node_Info.Initialise",
           [this, node] {
               // Each value is shown as soon as it is read, so a failure part way leaves the
               // earlier labels filled. FitTitle comes after setText because it measures the new
               // text.
               title_->setText(Q(node->ModelName()));
               FitTitle();
               const std::string serial = node->SerialNo();
               serial_->setText(Q(serial));
               const std::string hardware = node->HardwareVer();
               hardware_->setText(Q(hardware));
               const std::string firmware = node->FirmwareVer();
               const std::int32_t build = node->FirmwareBuild();
               firmware_->setText(Q(firmware + "\n" + BuildText(build)));
               identifier_->setText(Q(IdentifierText(HexText(node->NodeUID(), " "))));
           },
           {ShowAndEnd({})});
}

// ---- Help_About ------------------------------------------------------------------------------

Help_About::Help_About(QWidget* parent)
    : ClickCloseWindow(QStringLiteral("Help_About"), QStringLiteral("  Software Utility - About"),
                       QSize(311, 224)) {
    if (parent != nullptr) {
        setParent(parent, windowFlags());
    }
    AddLabel(QStringLiteral("Label_Title"), QStringLiteral("About ") + Q(build::kTitle),
             QRect(0, 10, 311, 30), look::Rounded(12), Qt::AlignCenter);
    AddLabel(QStringLiteral("Label_Name"), Q(build::kDescription), QRect(10, 40, 291, 30),
             look::Plain(9.6), Qt::AlignCenter);
    // The logo fills its framing shape, as a stretched picture would.
    QLabel* logo = AddLabel(QStringLiteral("Image_Logo"), QString(), QRect(20, 80, 105, 50),
                            look::Plain(9.6), Qt::AlignCenter);
    // The banner is drawn at the size inside the box frame and at the window's device pixel ratio,
    // so it fills the box sharply on dense screens.
    logo->setFrameStyle(QFrame::Box | QFrame::Plain);
    logo->setPixmap(
        pictures::DrawBanner(logo->contentsRect().size(), look::Rounded(12), devicePixelRatioF()));
    look::NamePicture(logo, Q(build::kCompanyName) + QStringLiteral(" logo"));
    program_version_ = AddLabel(QStringLiteral("Label_SWVersion"), QString(),
                                QRect(142, 82, 164, 20), look::Plain(9));
    api_version_ = AddLabel(QStringLiteral("Label_APIVersion"), QString(), QRect(142, 108, 164, 20),
                            look::Plain(9));
    AddLabel(QStringLiteral("Label_Contact"),
             Q(build::kCopyrightLine) + QLatin1Char('\n') + Q(build::kTelephone),
             QRect(10, 150, 291, 37), look::Plain(8.4), Qt::AlignCenter);
    // Given the window as its filter like the labels, so a press on the link reaches Clicked.
    web_link_ = new LinkLabel(Q(build::kWebAddress), this);  // owned by this window
    web_link_->setObjectName(QStringLiteral("Label_WebLink"));
    web_link_->setGeometry(20, 192, 271, 19);
    web_link_->setFont(look::Plain(7.8, true));
    web_link_->setAlignment(Qt::AlignCenter);
    web_link_->installEventFilter(this);
    QPalette link = web_link_->palette();
    link.setColor(QPalette::WindowText, look::kLinkBlue);
    web_link_->setPalette(link);
    web_link_->setCursor(Qt::PointingHandCursor);
    web_link_->setToolTip(Q(build::kWebAddress));
    RunWindowEvent([this] { FormLoad(); });
}

void Help_About::FormLoad() {
    Handle("Help_About.Form_Load", [this] {
        ScaleForm(this);
        // GlobalObject creates the world when needed; if As yields nullptr, the API line shows an
        // empty version.
        COM_World* world = GlobalObject("COM_World").As<COM_World>("COM_World");
        program_version_->setText(Q("SW Revision: " + PlainVersionText()));
        api_version_->setText(Q("API Version: " + (world != nullptr ? world->API_Version() : "")));
    });
}

// Joins what the two version labels show at that moment, one per line.
QString Help_About::VersionLines() const {
    return program_version_->text() + QLatin1Char('\n') + api_version_->text();
}

// Only the web link takes a press: the address is opened, the result is ignored and the window
// stays open. A press anywhere else closes the window.
bool Help_About::Clicked(QObject* widget) {
    if (widget != web_link_) {
        return false;
    }
    (void)OpenWebAddress(build::kWebAddress);
    return true;
}

}  // namespace kelt
