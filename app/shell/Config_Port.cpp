// Config_Port: lists the ports through the selector and follows connects and disconnects.
#include "Config_Port.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "DeviceWatch.h"
#include "EventGuard.h"
#include "Look.h"
#include "Pictures.h"
#include "controls/HCF_Combo.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/NetworkNode.h"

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

// Builds the fixed-size dialog from absolute geometry, then connects each control. Until
// SetControl runs, host_ and selector_ are null and most handlers return early.
Config_Port::Config_Port(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("Config_Port"));
    setWindowTitle(QStringLiteral(" Connection Settings"));
    // Every child below is placed with explicit coordinates inside this 407 by 202 area, so
    // changing this size means moving them too.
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
    // Both plug buttons share one rectangle in the Tools frame. ShowIcons makes exactly one of
    // them visible each time it runs, so they read as a single toggle.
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
    // Must follow the creation of list_, because AddNetworkField makes list_ the buddy of its USB
    // label and sets its accessible name again.
    AddNetworkField(details);

    exit_ = Icon32(this, QStringLiteral("Image_Exit"), pictures::Kind::Close,
                   QStringLiteral(" Close Connection Manager "), QRect(30, 150, 32, 32));

    // HCF_Combo reports choices as integer keys through Change. FillPortList uses 1-based library
    // positions as keys, and 0 for the entry of an unplugged elected port.
    select_port_ = new HCF_Combo(this);  // owned by this window
    select_port_->Initialise(list_);
    // Each control's handler goes through RunWindowEvent with ShowIcons as its second callback, so
    // the icon and field states are derived again from the selector on that path.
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

    // Without a global watch, PortsChanged is never triggered. The list is filled only by
    // Initialise, and FillPortList then counts every listed port as plugged.
    if (DeviceWatch* watch = GlobalWatch(); watch != nullptr) {
        connect(watch, &DeviceWatch::portsChanged, this,
                [this] { RunMonitorEvent([this] { PortsChanged(); }, [this] { ShowIcons(); }); });
    }
}

// Must run before the window is used: it stores the host and its COM_Helper, then fills the list.
// An error 0x1101 raised here is shown under "Connection Port" and RaiseCode is called with
// kErrComms, while kErrComms itself is passed on.
void Config_Port::SetControl(HCF_Form* host) {
    Handle("Config_Port.Control (Set)",
           [this, host] {
               host_ = host;
               selector_ =
                   host->RequireData<COM_Helper>("COM_Helper", HCF_Form::Refusal::CapitalObject);
               Initialise();
           },
           {Case{{0x1101},
                 [](const Caught&) -> Reaction {
                     ShowError("Connection Port", false);
                     RaiseCode(kErrComms, "Config_Port.Control (Set)");
                 }},
            PassOn({kErrComms})});
}

// Rebuilds the chooser from the selector's listing, skipping ports whose device the watch reports
// away. It then sets the elected port: by its key among the listed ports, by a key-0 entry when an
// elected USB port is away, or else by the selector's index.
void Config_Port::FillPortList() {
    // filling_ makes PortChosen ignore any Change raised while the combo is cleared and refilled.
    // The Done guard resets it on every exit, including an exception thrown midway.
    filling_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{filling_};
    list_->show();
    select_port_->DellAll();
    // A USB port once elected keeps its name; a listing that finds no port (its device away)
    // leaves it not Ready, and it is elected again when it is back.
    const std::string& elected = selector_->Name();
    // A network node or an empty name skips all matching against the USB list below.
    const bool usb_elected = !selector_->Network() && !elected.empty();
    const std::int32_t count = selector_->Items();
    const DeviceWatch* watch = GlobalWatch();
    // With no watch, every port counts as plugged.
    const auto plugged = [watch](const std::string& name, const std::string& serial) {
        return watch == nullptr || watch->Plugged(name, serial);
    };
    // Ports of one name (identical nodes) are told apart by their chips' serials.
    std::vector<std::string> names;
    std::vector<std::string> serials;
    // Keys run from 1 to count, while the vectors are 0-based, so key i is stored at i - 1.
    for (std::int32_t i = 1; i <= count; ++i) {
        names.push_back(selector_->Item(i));
        serials.push_back(selector_->ItemSerial(i));
    }
    const std::string& elected_serial = selector_->Serial();
    // Labels are built from the whole listing at once, so ports sharing a name can be told apart
    // by serial.
    const std::vector<std::string> labels = PortLabels(names, serials);
    // A name must match, and a serial only when both sides have one. For example, elected "COM3"
    // with serial "A1" matches a listed "COM3" with serial "" or "A1", but not one with "B2".
    const auto is_elected = [&](std::int32_t i) {
        const std::string& serial = serials[static_cast<std::size_t>(i - 1)];
        return names[static_cast<std::size_t>(i - 1)] == elected &&
               (elected_serial.empty() || serial.empty() || serial == elected_serial);
    };
    std::int32_t elected_key = 0;
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i - 1);
        if (!plugged(names[at], serials[at])) {
            continue;  // listed by the library, but its device is away
        }
        select_port_->AddItem(i, QString::fromStdString(labels[at]));
        // The elected port by its number, or by its name where its number has changed.
        if (usb_elected && is_elected(i) && (elected_key == 0 || i == selector_->Index())) {
            elected_key = i;
        }
    }
    // Reached when no plugged listed port matched and the watch confirms the elected device is
    // away. An elected port that is listed but unplugged was skipped above, so it lands here too.
    if (usb_elected && elected_key == 0 && !plugged(elected, elected_serial)) {
        // The elected port is away: it stays elected and shows so. Key 0 elects nothing.
        // Labelled as it would be listed beside another chip of its name.
        std::vector<std::string> others{elected};
        std::vector<std::string> their_serials{elected_serial};
        for (std::size_t at = 0; at < names.size(); ++at) {
            if (names[at] == elected && serials[at] != elected_serial) {
                others.push_back(names[at]);
                their_serials.push_back(serials[at]);
            }
        }
        select_port_->AddItem(0, QStringLiteral("(unplugged) ") +
                                     QString::fromStdString(PortLabels(others, their_serials)[0]));
        select_port_->SetValue(0);
    } else if (elected_key > 0) {
        // Relocate runs only while no connection is open, and its result is ignored.
        if (!selector_->InUse()) {
            (void)selector_->Relocate();  // by its number now, which may have changed
        }
        select_port_->SetValue(elected_key);
    } else if (const std::int32_t index = selector_->Index();
               index > 0 && index <= count &&
               plugged(selector_->Item(index), selector_->ItemSerial(index))) {
        select_port_->SetValue(index);
    }
}

// Does nothing before Initialise succeeds. While a port is open it only sets stale_, and Broadcast
// runs it again on a later connect or disconnect message once no port is in use.
void Config_Port::PortsChanged() {
    if (!initialised_ || selector_ == nullptr) {
        return;
    }
    if (selector_->InUse()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    Handle("Config_Port.Refresh", [this] {
        FillPortList();
        ShowIcons();
    });
}

// initialised_ is set only after the first fill succeeds, so PortChosen, AddressChosen and
// PortsChanged do nothing until then.
void Config_Port::Initialise() {
    // Counts kErrPortStatus failures across repeats of the body below.
    int resets = 0;
    Handle("Config_Port.Initialise",
           [this] {
               FillPortList();
               ShowIcons();
               initialised_ = true;
           },
           {Case{{kErrPortStatus},
                 [this, &resets](const Caught&) {
                     // The post-increment means the first failure (resets 0) frees the port, shows
                     // a message and repeats. The second (resets 1) takes the usual path.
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

// All states come from the selector: the port list and the address field lock while a connection
// is open, and when the selector is not Ready only a disabled connect icon shows.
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
    ShowNetworkField();
}

// Ignores choices made before initialisation and those raised by FillPortList itself. The connect
// icon then follows Ready for the new key.
void Config_Port::PortChosen(std::int32_t key) {
    if (!initialised_ || filling_) {
        return;
    }
    Handle("Config_Port.SelectPort_Change", [this, key] {
        selector_->Index(key);
        plug_[1]->setEnabled(selector_->Ready());
        ShowNetworkField();
    });
}

// kErrComms makes the host bug out. 0x1101 first offers ShowError's retry, where true repeats the
// broadcast. Any other error except kErrLocal is shown and handed to BugOut with its own number,
// while kErrLocal takes the usual path.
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

// ---- The network node ------------------------------------------------------------------------

void Config_Port::AddNetworkField(QWidget* frame) {
    auto* usb = new QLabel(QStringLiteral("USB port"), frame);  // owned by the frame
    usb->setObjectName(QStringLiteral("Label_Usb"));
    usb->setGeometry(50, 30, 201, 18);
    usb->setBuddy(list_);
    list_->setAccessibleName(QStringLiteral("USB port"));

    auto* network = new QLabel(QStringLiteral("Network node (IPv4 address)"), frame);
    network->setObjectName(QStringLiteral("Label_Address"));
    network->setGeometry(50, 82, 236, 18);

    address_ = new QComboBox(frame);  // owned by the frame
    address_->setObjectName(QStringLiteral("Combo_Address"));
    address_->setGeometry(50, 100, 201, 24);
    address_->setEditable(true);
    // Enter never adds the text as an item, because ShowNetworkField rebuilds the list from
    // RecentAddresses.
    address_->setInsertPolicy(QComboBox::NoInsert);
    address_->setMaxVisibleItems(static_cast<int>(kRecentAddressLimit));
    // The field takes whatever is typed or pasted, as it is: a character dropped on the way could
    // turn the entry into another node's address ("10.-1.0.1" into "10.1.0.1"). What is no
    // address shows in red, and Enter refuses it with the reason.
    address_->lineEdit()->setPlaceholderText(QStringLiteral("a.b.c.d"));
    address_->setToolTip(
        QStringLiteral(" IPv4 address of a network node, for example 192.168.1.20; Enter elects "
                       "it "));
    address_->setAccessibleName(network->text());
    address_->setAccessibleDescription(address_->toolTip().trimmed());
    network->setBuddy(address_);

    // While the entry is no complete address its text is red; the check on Enter says why.
    connect(address_, &QComboBox::editTextChanged, this, [this](const QString& text) {
        QPalette palette = address_->palette();
        // An empty entry counts as complete, so a cleared field is not red.
        const bool complete =
            text.trimmed().isEmpty() || CheckAddress(text.toStdString()).address.has_value();
        palette.setColor(QPalette::Text,
                         complete ? QApplication::palette().color(QPalette::Text) : Qt::red);
        address_->setPalette(palette);
        // An entry that is not the elected node yet keeps the connect icon off until Enter elects
        // it, so the icon never connects to something other than what the window shows.
        if (initialised_ && selector_ != nullptr && !selector_->InUse()) {
            // ShowNetworkField blocks this signal while it rewrites the field, so only edits from
            // the user reach this check.
            plug_[1]->setEnabled(selector_->Ready() && !AddressPending());
        }
    });
    connect(address_->lineEdit(), &QLineEdit::returnPressed, this, [this] {
        const QString text = address_->lineEdit()->text();
        RunWindowEvent([this, text] { AddressChosen(text); }, [this] { ShowIcons(); });
    });
    // Picking a remembered address elects it just as Enter does, through AddressChosen.
    connect(address_, &QComboBox::activated, this, [this](int position) {
        const QString text = address_->itemText(position);
        RunWindowEvent([this, text] { AddressChosen(text); }, [this] { ShowIcons(); });
    });
}

void Config_Port::ShowNetworkField() {
    if (selector_ == nullptr || address_ == nullptr) {
        return;
    }
    address_->setEnabled(!selector_->InUse());
    // Signals stay blocked until return, so clearing and refilling the combo does not run the
    // editTextChanged handler.
    const QSignalBlocker quiet(address_);
    address_->clear();
    for (const std::string& address : RecentAddresses()) {
        address_->addItem(QString::fromStdString(address));
    }
    if (selector_->Network()) {
        list_->setCurrentIndex(-1);  // the elected node is no USB port
        // findText gives -1 for a name missing from the recent list. setEditText then still shows
        // the name.
        address_->setCurrentIndex(address_->findText(QString::fromStdString(selector_->Name())));
        address_->setEditText(QString::fromStdString(selector_->Name()));
    } else {
        address_->setCurrentIndex(-1);
        address_->setEditText(QString());
    }
    // Restores the default palette, dropping any red set while editing.
    address_->setPalette(QPalette());
}

// The trimmed text goes to the selector, which decides whether it elects a node. The field is
// rebuilt only when a node is newly elected or changed, so text the selector did not take stays
// for correcting.
void Config_Port::AddressChosen(const QString& text) {
    if (!initialised_) {
        return;
    }
    Handle("Config_Port.Address_Change", [this, &text] {
        const bool was_network = selector_->Network();
        const std::string before = selector_->Name();
        selector_->Address(text.trimmed().toStdString());
        plug_[1]->setEnabled(selector_->Ready() && !AddressPending());
        if (selector_->Network() && (!was_network || selector_->Name() != before)) {
            ShowNetworkField();
        }
    });
}

bool Config_Port::AddressPending() const {
    const std::string entry = address_->currentText().trimmed().toStdString();
    return !entry.empty() && !(selector_->Network() && entry == selector_->Name());
}

// On connect or disconnect, a refresh deferred while a port was open runs now if none is in use,
// and the icons are redrawn. Quit closes the window. The method returns true for every message.
bool Config_Port::Broadcast(std::int32_t message) {
    if (message == kMsgConnect || message == kMsgDisconnect) {
        if (stale_ && selector_ != nullptr && !selector_->InUse()) {
            PortsChanged();
        }
        ShowIcons();
    } else if (message == kMsgQuit) {
        close();
    }
    return true;
}

}  // namespace kelt
