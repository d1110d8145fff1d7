// TOR4_Manage: the management window's controls, its refresh timer and its buttons.
#include "TOR4_Manage.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLocale>

#include "MimicWidgets.h"
#include "core/Bytes.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/Pictures.h"
#include "shell/QtText.h"
#include "shell/Reception.h"
#include "shell/WindowSettings.h"

namespace kelt {
namespace {

// The timer interval is read from the shared window timings; this compile-time check keeps their
// default equal to the cycle's own interval, so a change to only one of them stops the build.
static_assert(WindowTimings{}.manage_refresh == ManageCycle::kInterval);

// Off colour for both mimic lamps. Draw falls back to it, through lamp_normal_, whenever power or
// lamp is reported off.
const QColor kLampNormal{224, 224, 224};

// Holds the rules given to SetAlertRules for every management window started afterwards. An empty
// optional makes StartAlerts use DefaultAlertRules. As a function-local static it is built on
// first use, so it exists whenever either caller reaches it.
std::optional<std::vector<AlertRule>>& AlertRulesSlot() {
    static std::optional<std::vector<AlertRule>> rules;
    return rules;
}

// Captions use kRight so that their text ends against the data box to their right; headings and
// data boxes use kLeft.
constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;

}  // namespace

// Builds every control at fixed pixel positions and wires the radio buttons and Reset to the
// cycle. The node is not touched here: node_ and cycle_ only exist after SetControl, so until then
// those clicks do nothing and the timer does not run.
TOR4_Manage::TOR4_Manage(QWidget* parent) : ToolWindow(parent) {
    setObjectName(QStringLiteral("TOR4_Manage"));
    setWindowTitle(QStringLiteral("TOR4_Manage"));
    setFixedSize(721, 454);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);
    setFont(look::Plain(9.6));

    caption_ = new QLabel(QStringLiteral("Attached Device"), this);  // owned by this window
    caption_->setObjectName(QStringLiteral("Label_Caption"));
    caption_->setGeometry(100, 8, 605, 40);
    caption_->setAlignment(Qt::AlignCenter);
    caption_->setFont(look::Rounded(14));
    auto* cover = new QWidget(this);  // owned by this window
    cover->setGeometry(100, 4, 605, 48);
    SetCover(cover);

    struct ButtonSpec {
        int index;
        int top;
        const char* tooltip;
    };
    // The buttons are 64 pixels square and stacked 76 pixels apart (16, 92, 168, 244, 320), which
    // leaves 12-pixel gaps. The tooltips keep their padding spaces, while the accessible name
    // below trims them.
    const ButtonSpec buttons[] = {{0, 16, " Leave "},
                                  {1, 92, " User Display Functions"},
                                  {2, 168, " Manage System Clock"},
                                  {3, 244, " Control Target Device "},
                                  {4, 320, " Readings History "}};
    for (const ButtonSpec& spec : buttons) {
        ToolButton* button =
            AddButton(spec.index, QRect(16, spec.top, 64, 64), QString::fromLatin1(spec.tooltip));
        button->setAccessibleName(QString::fromLatin1(spec.tooltip).trimmed());
        button->setFocusPolicy(Qt::StrongFocus);
    }
    // Escape acts as button 0, Leave.
    SetEscapeButton(0);
    SetFocusHighlight(true);
    // The ratio is read once, so all five pictures are drawn at 44 pixels for the same device
    // pixel ratio.
    const qreal ratio = devicePixelRatioF();
    Button(0)->SetPicture(pictures::Draw(pictures::Kind::Exit, 44, ratio));
    Button(1)->SetPicture(controller_pictures::Draw(controller_pictures::Kind::Display, 44, ratio));
    Button(2)->SetPicture(controller_pictures::Draw(controller_pictures::Kind::Clock, 44, ratio));
    Button(3)->SetPicture(controller_pictures::Draw(controller_pictures::Kind::Faders, 44, ratio));
    Button(4)->SetPicture(controller_pictures::Draw(controller_pictures::Kind::History, 44, ratio));

    AddCaption(-1, QStringLiteral("Device Label :"), QRect(100, 60, 110, 24))
        ->setObjectName(QStringLiteral("Label_Label"));
    text_label_ = new QLineEdit(this);  // owned by this window
    text_label_->setObjectName(QStringLiteral("Text_Label"));
    text_label_->setGeometry(216, 60, 300, 24);
    // The box holds at most 32 characters, so EnterLabel never sends a longer label.
    text_label_->setMaxLength(32);
    text_label_->setAccessibleName(QStringLiteral("Device Label"));
    // The filter lets eventFilter catch Return and Enter in this box and send the label.
    text_label_->installEventFilter(this);

    // Power supply and temperatures.
    AddCaption(12, QStringLiteral("Power Supply"), QRect(100, 100, 200, 20), true);
    // Each data box sits at x 206. Its caption starts at x 94 and is 108 wide, so it ends at 202,
    // just left of the box. The caption index sets the Label_Info(n) object name and does not
    // follow screen order.
    acv_ = AddData(QStringLiteral("Data_ACV"), QStringLiteral("VOLTS"), QRect(206, 124, 95, 22),
                   QStringLiteral("AC Volage"));
    AddCaption(0, QStringLiteral("AC Volage :"), QRect(94, 124, 108, 22));
    acc_ = AddData(QStringLiteral("Data_ACC"), QStringLiteral("AMPS"), QRect(206, 150, 95, 22),
                   QStringLiteral("Load Current"));
    AddCaption(1, QStringLiteral("Load Current :"), QRect(94, 150, 108, 22));
    AddCaption(13, QStringLiteral("Temperatures"), QRect(100, 188, 200, 20), true);
    pct_ = AddData(QStringLiteral("Data_PCT"), QStringLiteral("PCB"), QRect(206, 212, 95, 22),
                   QStringLiteral("Circuit"));
    AddCaption(2, QStringLiteral("Circuit :"), QRect(94, 212, 108, 22));
    ate_ = AddData(QStringLiteral("Data_ATE"), QStringLiteral("AIR-E"), QRect(206, 238, 95, 22),
                   QStringLiteral("Outside"));
    AddCaption(14, QStringLiteral("Outside :"), QRect(94, 238, 108, 22));
    atm_ = AddData(QStringLiteral("Data_ATM"), QStringLiteral("AIR-M"), QRect(206, 264, 95, 22),
                   QStringLiteral("Inside"));
    AddCaption(3, QStringLiteral("Inisde :"), QRect(94, 264, 108, 22));
    ata_ = AddData(QStringLiteral("Data_ATA"), QStringLiteral("AIR-X"), QRect(206, 290, 95, 22),
                   QStringLiteral("Inside, auxiliary sensor"));
    AddCaption(4, QStringLiteral("Aux"), QRect(94, 290, 108, 22));

    // Humidity and fans.
    AddCaption(15, QStringLiteral("Relative Humidity"), QRect(320, 100, 200, 20), true);
    rhm_ = AddData(QStringLiteral("Data_RHM"), QStringLiteral("HUM-M"), QRect(405, 124, 95, 22),
                   QStringLiteral("Relative humidity, main sensor"));
    AddCaption(5, QStringLiteral("Main :"), QRect(320, 124, 80, 22));
    rha_ = AddData(QStringLiteral("Data_RHA"), QStringLiteral("HUM-X"), QRect(405, 150, 95, 22),
                   QStringLiteral("Relative humidity, auxiliary sensor"));
    AddCaption(6, QStringLiteral("Aux :"), QRect(320, 150, 80, 22));
    AddCaption(11, QStringLiteral("Fan Speeds RPM  (when fitted)"), QRect(320, 188, 260, 20), true);
    // Fan rows start at 212 and step 26 pixels: fan 1 is at 212 and fan 4 at 290. Their captions
    // take indices 16 to 19. Object names count fans from 1, while rpm_ counts them from 0.
    for (int fan = 0; fan < 4; ++fan) {
        const int top = 212 + fan * 26;
        rpm_[static_cast<std::size_t>(fan)] = AddData(
            QStringLiteral("Data_RPM(%1)").arg(fan + 1), QStringLiteral("RPM %1").arg(fan + 1),
            QRect(405, top, 95, 22), QStringLiteral("Fan %1 speed").arg(fan + 1));
        AddCaption(16 + fan, QStringLiteral("Fan %1 :").arg(fan + 1), QRect(320, top, 80, 22));
    }
    // The fan drive row at 316 is the row after fan 4 (290 + 26).
    fdl_ = AddData(QStringLiteral("Data_FDL"), QStringLiteral("Drive"), QRect(405, 316, 95, 22),
                   QStringLiteral("Fan Drive"));
    AddCaption(20, QStringLiteral("Fan Drive:"), QRect(320, 316, 80, 22));

    // Lamps, relay and reset.
    AddCaption(7, QStringLiteral("Power On :"), QRect(548, 124, 95, 22));
    AddCaption(8, QStringLiteral("Lamp On :"), QRect(548, 150, 95, 22));
    mimic_[0] = new MimicLamp(QStringLiteral("Shape_Mimic(0)"), QStringLiteral("Power On"),
                              this);  // owned by this window
    mimic_[0]->setGeometry(648, 124, 22, 22);
    mimic_[1] = new MimicLamp(QStringLiteral("Shape_Mimic(1)"), QStringLiteral("Lamp On"),
                              this);  // owned by this window
    mimic_[1]->setGeometry(648, 150, 22, 22);
    // The lamps' normal (off) colour is a lighter grey than the front panel's.
    for (MimicLamp* lamp : mimic_) {
        lamp->SetColour(kLampNormal);
    }
    // lamp_normal_ is read back from the lamp instead of copying kLampNormal, so Draw restores
    // exactly the colour the lamp reports.
    lamp_normal_ = mimic_[0]->Colour();

    // Qt radio buttons are auto-exclusive only among siblings. Parenting the two relay options to
    // this box keeps them exclusive of each other and apart from the module test options.
    auto* relay_box = new QWidget(this);  // owned by this window; keeps its options apart
    relay_box->setObjectName(QStringLiteral("Frame_Relay"));
    relay_box->setGeometry(556, 212, 150, 80);
    auto* relay_caption = new QLabel(QStringLiteral("Relay"), relay_box);
    relay_caption->setObjectName(QStringLiteral("Label_Info(9)"));
    relay_caption->setGeometry(0, 4, 180, 20);
    relay_caption->setFont(look::Plain(9.6, true));
    const char* const relay_names[] = {"Auto", "Off"};
    for (int i = 0; i < 2; ++i) {
        auto* option = new QRadioButton(QString::fromLatin1(relay_names[i]), relay_box);
        option->setObjectName(QStringLiteral("Option_Relay(%1)").arg(i));
        option->setGeometry(10, 28 + i * 24, 90, 22);
        // Option 0 (Auto) sends Relay(true) and option 1 (Off) sends Relay(false). Before
        // Initialise there is no cycle, and the click is ignored.
        connect(option, &QRadioButton::clicked, this, [this, i] {
            RunWindowEvent([this, i] {
                if (cycle_ != nullptr) {
                    cycle_->Relay(i == 0);
                }
            });
        });
        relay_[static_cast<std::size_t>(i)] = option;
    }

    reset_ = new QPushButton(QStringLiteral("Reset"), this);  // owned by this window
    reset_->setObjectName(QStringLiteral("Button_Reset"));
    reset_->setGeometry(566, 306, 110, 32);
    reset_->setFont(look::Rounded(10));
    reset_->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(200, 40, 30); color: white; border: 2px solid "
        "rgb(120, 20, 10); border-radius: 6px; }"
        "QPushButton:focus { border: 2px solid black; }"
        "QPushButton:pressed { background: rgb(150, 30, 20); }"));
    // Reset is sent only once a cycle exists; before SetControl the button does nothing.
    connect(reset_, &QPushButton::clicked, this, [this] {
        RunWindowEvent([this] {
            if (cycle_ != nullptr) {
                cycle_->Reset();
            }
        });
    });

    // The module test, kept inside the window so that it can be seen and used.
    auto* test_box = new QWidget(this);  // owned by this window; keeps its options apart
    test_box->setObjectName(QStringLiteral("Frame_Test"));
    test_box->setGeometry(100, 350, 520, 56);
    auto* test_caption = new QLabel(QStringLiteral("Module Test"), test_box);
    test_caption->setObjectName(QStringLiteral("Label_Info(10)"));
    test_caption->setGeometry(0, 2, 200, 20);
    test_caption->setFont(look::Plain(9.6, true));
    const char* const test_names[] = {"Off", "Slot 1", "Slot 2", "Slot 3"};
    for (int i = 0; i < 4; ++i) {
        auto* option = new QRadioButton(QString::fromLatin1(test_names[i]), test_box);
        option->setObjectName(QStringLiteral("Option_Test(%1)").arg(i));
        option->setGeometry(10 + i * 96, 26, 90, 22);
        // Option i sends ModuleTest(i): 0 for Off and 1 to 3 for the slots.
        connect(option, &QRadioButton::clicked, this, [this, i] {
            RunWindowEvent([this, i] {
                if (cycle_ != nullptr) {
                    cycle_->ModuleTest(static_cast<std::uint8_t>(i));
                }
            });
        });
        test_[static_cast<std::size_t>(i)] = option;
    }

    // Tab order runs from the label box through the relay options, Reset and the test options,
    // then on to the window buttons.
    setTabOrder(text_label_, relay_[0]);
    setTabOrder(relay_[0], relay_[1]);
    setTabOrder(relay_[1], reset_);
    setTabOrder(reset_, test_[0]);
    // previous starts at the last test option, so the loop chains it to Button(0) and then each
    // button to the next.
    QWidget* previous = test_[3];
    setTabOrder(test_[0], test_[1]);
    setTabOrder(test_[1], test_[2]);
    setTabOrder(test_[2], test_[3]);
    for (int i = 0; i <= 3; ++i) {
        setTabOrder(previous, Button(i));
        previous = Button(i);
    }

    // Started in Initialise. Stopped by Leave, by closeEvent and when a refresh reports Stopped.
    timer_ = new QTimer(this);  // owned by this window; disabled until Initialise
    timer_->setObjectName(QStringLiteral("Timer_Update"));
    timer_->setInterval(Shared().timings.manage_refresh);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });

    // Runs last, once every control above exists.
    RunWindowEvent([this] { Handle("TOR4_Manage.Form_Load", [this] { ScaleForm(this); }); });
}

TOR4_Manage::~TOR4_Manage() = default;

// An index of -1 leaves the label without an object name. The heading flag picks left alignment
// and is passed on to the font.
QLabel* TOR4_Manage::AddCaption(int index, const QString& text, const QRect& at, bool heading) {
    auto* label = new QLabel(text, this);  // owned by this window
    if (index >= 0) {
        label->setObjectName(QStringLiteral("Label_Info(%1)").arg(index));
    }
    label->setGeometry(at);
    label->setAlignment(heading ? kLeft : kRight);
    label->setFont(look::Plain(9.6, heading));
    return label;
}

// The box shows `initial` until the first Draw replaces it. `caption` becomes its accessible
// description, since the visible caption is a separate label.
QLabel* TOR4_Manage::AddData(const QString& name, const QString& initial, const QRect& at,
                             const QString& caption) {
    auto* label = new QLabel(initial, this);  // owned by this window
    label->setObjectName(name);
    label->setGeometry(at);
    label->setAlignment(kLeft);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255));
    label->setPalette(palette);
    label->setAccessibleDescription(caption);
    return label;
}

// host_ and node_ are stored before Initialise, which builds the cycle on node_. The list passed
// to Handle names kErrDevice to be passed on.
void TOR4_Manage::SetControl(HCF_Form* host) {
    Handle("TOR4_Manage.Control (Set)",
           [this, host] {
               host_ = host;
               node_ = host->RequireData<COM_Node>("COM_Node");
               Initialise();
           },
           {PassOn({kErrDevice})});
}

// Order matters here. The listener is added before cycle_->Initialise, so the start-up refresh is
// already recorded. The keeper and the alert engine do not exist yet at that point, so both catch
// up on the newest sample afterwards. The timer starts, and MarkInitialised is called, only once
// the controls show the start state.
void TOR4_Manage::Initialise() {
    cycle_ = std::make_unique<ManageCycle>(*node_);
    cycle_->SetDecimalSeparator(QLocale().decimalPoint().toStdString());
    // The history belongs to the port (or network address) the controller is reached by, so it
    // survives closing this window; finding it sends nothing to the node.
    const COM_Helper* selector = GlobalObject("COM_Helper").As<COM_Helper>("COM_Helper");
    // The archive is looked up by the selector's name, so reopening the window for the same port
    // finds the same recorder.
    recorder_ = ReadingsArchive::For(selector != nullptr ? selector->Name() : std::string());
    // On each new set of readings, the sample is stamped with the system clock. It then goes to
    // the in-memory recorder, to the disk log through Keep, and to the alert engine once that
    // exists.
    cycle_->AddListener([this](const ManageReadings&) {
        const ReadingsSample sample = SampleOf(cycle_->Tor(), std::chrono::system_clock::now());
        recorder_->Record(sample);
        Keep(sample);
        if (alerts_ != nullptr) {
            TakeAlerts(alerts_->Sample(alert_key_, sample));
        }
    });
    const ManageStart start = cycle_->Initialise();
    // The label is passed to the keeper and the alert engine only when it is editable; otherwise
    // they get an empty string.
    StartKeeping(start.label_editable ? start.label : std::string(), start.refreshed);
    StartAlerts(start.label_editable ? start.label : std::string());
    // The start-up refresh was recorded before the rules were on.
    if (start.refreshed && !recorder_->Empty()) {
        TakeAlerts(alerts_->Sample(alert_key_, recorder_->Newest()));
    }
    if (!start.caption.empty()) {
        caption_->setText(Q(start.caption));
    }
    text_label_->setText(Q(start.label));
    text_label_->setEnabled(start.label_editable);
    // A read-only label is centred; an editable one stays left-aligned for typing.
    text_label_->setAlignment(start.label_editable ? Qt::AlignLeft : Qt::AlignHCenter);
    if (start.refreshed) {
        Draw(cycle_->Readings());
    }
    // The relay options start out matching the controller's reported mode: Auto when relay_auto,
    // otherwise Off.
    relay_[start.relay_auto ? 0 : 1]->setChecked(true);
    timer_->start();
    cycle_->MarkInitialised();
}

// The keeper is used only when the keep-history setting allows it, which it does by default. If
// reading the node's identity throws a ProgramError, the keeper is dropped. If registering fails
// with a LogError, GiveUp is called. In both cases history_ is still built, with no log.
void TOR4_Manage::StartKeeping(const std::string& label, bool refreshed) {
    if (ReadFlagSetting(kKeepHistorySetting, true)) {
        keeper_ = HistoryKeeper::Shared();
    }
    if (keeper_ != nullptr) {
        LogNodeIdentity identity;
        try {
            identity.unique_id = HexText(node_->NodeUID(), " ");
            identity.model = node_->ModelName();
            identity.plate = node_->ModelPlate();
            identity.serial = node_->SerialNo();
            identity.firmware = node_->FirmwareVer();
            identity.build = node_->FirmwareBuild();
        } catch (const ProgramError&) {
            // A node that does not tell who it is cannot be told apart in the log; its
            // readings stay in memory, and the refresh reports the node's failure.
            keeper_.reset();
        }
        const COM_Helper* selector = GlobalObject("COM_Helper").As<COM_Helper>("COM_Helper");
        identity.label = label;
        // The link is "net" only when a selector exists and reports a network link; otherwise it
        // is "usb".
        identity.link = selector != nullptr && selector->Network() ? "net" : "usb";
        identity.address = selector != nullptr ? selector->Name() : std::string();
        try {
            if (keeper_ != nullptr) {
                kept_node_ = keeper_->Register(identity, std::chrono::system_clock::now());
                // The start-up refresh was recorded before the log was open.
                if (refreshed && !recorder_->Empty()) {
                    keeper_->Record(kept_node_, recorder_->Newest());
                }
            }
        } catch (const LogError& e) {
            keeper_.reset();
            HistoryKeeper::GiveUp(e);
        }
    }
    // Built after the keeper is settled. It gets the keeper's log, or nullptr when nothing is
    // kept, together with kept_node_.
    history_ = std::make_unique<HistorySource>(
        recorder_, keeper_ != nullptr ? keeper_->Log() : nullptr, kept_node_);
}

void TOR4_Manage::SetAlertRules(std::optional<std::vector<AlertRule>> rules) {
    // This does not affect an engine that already exists; it applies from the next StartAlerts.
    // Passing nullopt restores the default rules.
    AlertRulesSlot() = std::move(rules);
}

// A new engine is made for each Initialise, keyed like the recorder by the selector's name. If the
// node does not give its serial or firmware, both stay empty and the identity is fed anyway.
void TOR4_Manage::StartAlerts(const std::string& label) {
    alerts_ = std::make_unique<AlertEngine>(AlertRulesSlot().value_or(DefaultAlertRules()));
    const COM_Helper* selector = GlobalObject("COM_Helper").As<COM_Helper>("COM_Helper");
    alert_key_ = selector != nullptr ? selector->Name() : std::string();
    std::string serial;
    std::string firmware;
    try {
        serial = node_->SerialNo();
        firmware = node_->FirmwareVer();
    } catch (const ProgramError&) {
        // Rules for some serials and the firmware rules leave a node that does not say alone.
    }
    TakeAlerts(
        alerts_->Identity(alert_key_, serial, label, firmware, std::chrono::system_clock::now()));
    // In Initialise, StartKeeping runs first, so history_ exists and shares fired_. That lets the
    // charts mark fired alerts.
    if (history_ != nullptr) {
        history_->SetFired(fired_);
    }
}

// Each Firing change is appended to fired_, the list shared with history_. Every change, firing or
// resolved, is also logged as an event while a keeper exists. The status line is redrawn once per
// non-empty batch, not once per change.
void TOR4_Manage::TakeAlerts(const AlertEngine::Changes& changes) {
    for (const AlertChange& change : changes) {
        const bool firing = change.state == AlertChange::State::Firing;
        if (firing) {
            fired_->push_back(change.alert);
        }
        if (keeper_ != nullptr) {
            keeper_->AddEvent(kept_node_, change.time,
                              firing ? LogEventKind::AlertFiring : LogEventKind::AlertResolved,
                              DetailJsonOf(change));
        }
    }
    if (!changes.empty()) {
        ShowAlerts();
    }
}

std::vector<ActiveAlert> TOR4_Manage::Alerts() const {
    return alerts_ != nullptr ? alerts_->Active() : std::vector<ActiveAlert>();
}

// Nothing is shown unless the Reception window is open. No alerts clears the status. One alert
// gives "Alert: text (value)". Three give "3 alerts: a; b; c". The value in parentheses is omitted
// when its text is empty.
void TOR4_Manage::ShowAlerts() const {
    auto* main = dynamic_cast<Reception*>(HCF_Form::FindOpen(QStringLiteral("Reception")));
    if (main == nullptr) {
        return;
    }
    QStringList parts;
    for (const ActiveAlert& alert : Alerts()) {
        const std::string value = alert.ValueText();
        parts << Q(alert.text + (value.empty() ? std::string() : " (" + value + ")"));
    }
    main->Status()->SetAlerts(parts.isEmpty() ? QString()
                              : parts.size() == 1
                                  ? QStringLiteral("Alert: ") + parts[0]
                                  : QStringLiteral("%1 alerts: ").arg(parts.size()) +
                                        parts.join(QStringLiteral("; ")));
}

// If writing fails, the log is abandoned but readings keep going to the in-memory recorder.
void TOR4_Manage::Keep(const ReadingsSample& sample) {
    if (keeper_ == nullptr) {
        return;
    }
    try {
        keeper_->Record(kept_node_, sample);
    } catch (const LogError& e) {
        StopKeeping();
        HistoryKeeper::GiveUp(e);
    }
}

// history_ is replaced by a recorder-only source, so its log is no longer used. The fired list is
// attached again because the source is a new object.
void TOR4_Manage::StopKeeping() {
    keeper_.reset();
    if (history_ != nullptr) {
        history_ = std::make_unique<HistorySource>(recorder_, nullptr);
        history_->SetFired(fired_);
    }
}

// Before Initialise there is no cycle, and ticks are ignored. Alerts are ticked with the current
// time on every tick, even when no new readings came, before the refresh status is checked.
void TOR4_Manage::Tick() {
    if (cycle_ == nullptr) {
        return;
    }
    RunWindowTick([this] {
        if (alerts_ != nullptr) {
            TakeAlerts(alerts_->Tick(std::chrono::system_clock::now()));
        }
        switch (cycle_->RefreshStatus()) {
            case ManageCycle::Refresh::Shown:
                Draw(cycle_->Readings());
                break;
            case ManageCycle::Refresh::Stopped:
                // The label box keeps what it shows: the user may be editing it, or a write
                // of it may be waiting in its Retry box.
                timer_->stop();
                break;
        }
    });
}

// Shows the cycle's text unchanged in each data box. Each lamp turns green when its flag is on and
// back to lamp_normal_ when it is off.
void TOR4_Manage::Draw(const ManageReadings& r) {
    acv_->setText(Q(r.voltage));
    acc_->setText(Q(r.current));
    pct_->setText(Q(r.circuit));
    ate_->setText(Q(r.outside));
    atm_->setText(Q(r.inside));
    ata_->setText(Q(r.inside_aux));
    rhm_->setText(Q(r.humidity));
    rha_->setText(Q(r.humidity_aux));
    for (std::size_t fan = 0; fan < 4; ++fan) {
        rpm_[fan]->setText(Q(r.fans[fan]));
    }
    fdl_->setText(Q(r.drive));
    const QColor green(0, 255, 0);
    mimic_[0]->SetColour(r.power_on ? green : lamp_normal_);
    mimic_[1]->SetColour(r.lamp_on ? green : lamp_normal_);
}

// UpdateLabel may return a text to put back; when it does, the box shows it. The cursor goes to
// position 0 either way, so the label is seen from its start.
void TOR4_Manage::EnterLabel() {
    if (cycle_ == nullptr) {
        return;
    }
    if (const auto reset = cycle_->UpdateLabel(text_label_->text().toStdString())) {
        text_label_->setText(Q(*reset));
    }
    text_label_->setCursorPosition(0);
}

void TOR4_Manage::OnButton(int index) {
    RunWindowEvent([this, index] { ButtonClick(index); });
}

// Forms opened by buttons 1 to 3 get the node as their data object. Readings History gets history_
// instead, the source that the charts follow. Leave stops the timer and returns before the cursor
// would move back to the button. The cursor moves only while this window is still visible.
void TOR4_Manage::ButtonClick(int index) {
    Handle("TOR4_Manage.Button_Click", [this, index] {
        const DataObject node = DataObject::Of(node_);
        switch (index) {
            case 0:
                timer_->stop();
                close();
                return;
            case 1:
                host_->OpenForm(QStringLiteral("Manage_TOR_UI"), true, node);
                break;
            case 2:
                if (HCF_Form::IsRegistered(QStringLiteral("Node_Clock"))) {
                    host_->OpenForm(QStringLiteral("Node_Clock"), true, node);
                } else {
                    // Used only when no Node_Clock form is registered.
                    ShowMessage("Device Clock is not available in this build", Icon::Information);
                }
                break;
            case 3:
                host_->OpenForm(QStringLiteral("TOR4_Control"), true, node);
                break;
            case 4:
                host_->OpenForm(QStringLiteral("Readings_History"), true,
                                DataObject::Of(history_.get()));
                break;
            default:
                break;
        }
        if (ToolButton* button = Button(index); button != nullptr && isVisible()) {
            CursorToControl(button);
        }
    });
}

// Dropping the engine first means Alerts() returns nothing, so ShowAlerts clears the status line.
// A failed flush abandons the log in the same way as a failed record.
void TOR4_Manage::closeEvent(QCloseEvent* event) {
    timer_->stop();
    // The rules follow this window's readings: with it closed nothing fires any more.
    if (alerts_ != nullptr) {
        alerts_.reset();
        ShowAlerts();
    }
    // What this window recorded is on disk once it has closed.
    if (keeper_ != nullptr) {
        try {
            keeper_->Flush();
        } catch (const LogError& e) {
            StopKeeping();
            HistoryKeeper::GiveUp(e);
        }
    }
    ToolWindow::closeEvent(event);
}

// Return and Enter in the label box are consumed so that they only send the label; every other key
// and control goes on to ToolWindow's filter.
bool TOR4_Manage::eventFilter(QObject* watched, QEvent* event) {
    // Enter in the label box sends the label; the buttons' keys are the frame's.
    if (watched == text_label_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            RunWindowEvent([this] { EnterLabel(); });
            return true;
        }
    }
    return ToolWindow::eventFilter(watched, event);
}

}  // namespace kelt
