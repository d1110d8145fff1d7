// Config_Port: lists the ports through the selector and follows connects and disconnects.
#include "Config_Port.h"

#include <QGroupBox>
#include <QLabel>

#include "ErrTrap.h"
#include "EventGuard.h"
#include "HCF_Combo.h"
#include "Look.h"
#include "Pictures.h"
#include "Text.h"
#include "nodes/COM_Helper.h"
#include "platform.h"

namespace kelt {
namespace {

constexpr std::int32_t kMsgConnect = 0x10000;
constexpr std::int32_t kMsgDisconnect = 0x20000;
constexpr std::int32_t kMsgQuit = 0x70000;
constexpr std::int32_t kErrPortStatus = 0x110E;

QToolButton* Icon32(QWidget* parent, const QString& name, pictures::Kind kind,
                    const QString& tooltip, const QRect& at) {
    auto* button = new QToolButton(parent);  // owned by its parent
    button->setObjectName(name);
    button->setGeometry(at);
    button->setAutoRaise(true);
    button->setIcon(QIcon(pictures::Draw(kind, 28, parent->devicePixelRatioF())));
    button->setIconSize(QSize(28, 28));
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

Config_Port::Config_Port(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("Config_Port"));
    setWindowTitle(QStringLiteral(" Connection Settings"));
    setFixedSize(407, 202);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);
    setFont(look::Plain(9.6));

    auto* family = new QLabel(this);  // owned by this window
    family->setObjectName(QStringLiteral("Image_Family"));
    family->setGeometry(22, 5, 50, 50);
    family->setPixmap(pictures::Draw(pictures::Kind::Family, 50, devicePixelRatioF()));
    look::NamePicture(family, QStringLiteral("Vorn product family"));

    auto* instruction = new QLabel(QStringLiteral("Define Connection Settings"), this);
    instruction->setObjectName(QStringLiteral("Label_Instruction"));
    // From its place at 160, 10 the heading may run on to the right edge of the frame below
    // it, so that it keeps a readable size.
    instruction->setGeometry(160, 10, 231, 21);
    instruction->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    instruction->setFont(look::Plain(9.6, true));

    auto* tools = new QGroupBox(QStringLiteral("  Tools "), this);  // owned by this window
    tools->setObjectName(QStringLiteral("Frame_Tools"));
    tools->setGeometry(10, 70, 71, 71);
    plug_[0] = Icon32(tools, QStringLiteral("Image_Plug(0)"), pictures::Kind::PlugOut,
                      QStringLiteral("  Disconnect from Equipment  "), QRect(20, 20, 32, 32));
    plug_[1] = Icon32(tools, QStringLiteral("Image_Plug(1)"), pictures::Kind::PlugIn,
                      QStringLiteral(" Connect to Equipment  "), QRect(20, 20, 32, 32));

    auto* details = new QGroupBox(QStringLiteral("Connection Details"), this);
    details->setObjectName(QStringLiteral("Frame_Details"));
    details->setGeometry(100, 40, 291, 141);
    list_ = new QComboBox(details);  // owned by the frame
    list_->setObjectName(QStringLiteral("Combo_Port"));
    list_->setGeometry(50, 50, 201, 24);
    list_->setAccessibleName(details->title().trimmed());  // the frame that names it

    exit_ = Icon32(this, QStringLiteral("Image_Exit"), pictures::Kind::Close,
                   QStringLiteral(" Close Connection Manager "), QRect(30, 150, 32, 32));

    select_port_ = new HCF_Combo(this);  // owned by this window
    select_port_->Initialise(list_);
    connect(select_port_, &HCF_Combo::Change, this, [this](std::int32_t key) {
        RunWindowEvent([this, key] { PortChosen(key); }, [this] { ShowIcons(); });
    });
    connect(plug_[0], &QToolButton::clicked, this, [this] {
        RunWindowEvent([this] { PlugClick(kMsgDisconnect); }, [this] { ShowIcons(); });
    });
    connect(plug_[1], &QToolButton::clicked, this, [this] {
        RunWindowEvent([this] { PlugClick(kMsgConnect); }, [this] { ShowIcons(); });
    });
    connect(exit_, &QToolButton::clicked, this, &QWidget::close);

    ScaleForm(this);
}

void Config_Port::SetControl(HCF_Form* host) {
    Handle("Config_Port.Control (Set)",
           [this, host] {
               host_ = host;
               selector_ = host->Data().As<COM_Helper>("COM_Helper");
               if (selector_ == nullptr) {
                   RaiseLocal("Class Object " + Quote(host->DataClass()) + " not handled");
               }
               Initialise();
           },
           {Case{{0x1101},
                 [](const Caught&) -> Reaction {
                     ShowError("Connection Port", false);
                     RaiseCode(kErrComms, "Config_Port.Control (Set)");
                 }},
            PassOn({kErrComms})});
}

void Config_Port::FillPortList() {
    list_->show();
    select_port_->DellAll();
    const std::int32_t count = selector_->Items();
    for (std::int32_t i = 1; i <= count; ++i) {
        select_port_->AddItem(i, QString::fromStdString(selector_->Item(i)));
    }
    const std::int32_t index = selector_->Index();
    if (index > 0 && index <= count) {
        select_port_->SetValue(index);
    }
}

void Config_Port::Initialise() {
    int resets = 0;
    Handle("Config_Port.Initialise",
           [this] {
               FillPortList();
               ShowIcons();
               initialised_ = true;
           },
           {Case{{kErrPortStatus},
                 [this, &resets](const Caught&) {
                     if (resets++ > 0) {
                         return Reaction::Usual;  // freeing the port did not help: shown and raised
                     }
                     selector_->Release();
                     ShowMessage("Resetting Connection", Icon::Exclamation, Buttons::OK,
                                 "Connection Port");
                     return Reaction::Repeat;
                 }},
            PassOn({0x1101})});
}

void Config_Port::ShowIcons() {
    if (selector_ == nullptr) {
        return;
    }
    const bool open = selector_->InUse();
    list_->setEnabled(!open);
    if (selector_->Ready()) {
        plug_[0]->setVisible(open);
        plug_[1]->setVisible(!open);
        plug_[1]->setEnabled(true);
    } else {
        plug_[0]->setVisible(false);
        plug_[1]->setVisible(true);
        plug_[1]->setEnabled(false);
    }
}

void Config_Port::PortChosen(std::int32_t key) {
    if (!initialised_) {
        return;
    }
    Handle("Config_Port.SelectPort_Change", [this, key] {
        selector_->Index(key);
        plug_[1]->setEnabled(selector_->Ready());
    });
}

void Config_Port::PlugClick(std::int32_t message) {
    Handle("Config_Port - Action Connect Click", [this, message] { host_->Broadcast(message); },
           {Case{{kErrComms},
                 [this](const Caught&) {
                     host_->BugOut(kErrComms);
                     return Reaction::Absorb;
                 }},
            Case{{0x1101},
                 [this](const Caught&) {
                     if (ShowError("Local connection", true)) {
                         return Reaction::Repeat;
                     }
                     host_->BugOut(kErrComms);
                     return Reaction::Absorb;
                 }},
            Case{{}, [this](const Caught& caught) {
                     if (caught.number == kErrLocal) {
                         return Reaction::Usual;
                     }
                     ShowError("Local connection", false);
                     host_->BugOut(caught.number);
                     return Reaction::Absorb;
                 }}});
}

bool Config_Port::Broadcast(std::int32_t message) {
    if (message == kMsgConnect || message == kMsgDisconnect) {
        ShowIcons();
    } else if (message == kMsgQuit) {
        close();
    }
    return true;
}

}  // namespace kelt
