// HCF_Form: opening windows by name, their placement, the host tree, broadcasts and the window
// services.
#include "HCF_Form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QHash>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "Look.h"
#include "Placement.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/platform.h"

namespace kelt {
namespace {

// A function-local static; QHash::insert replaces an earlier factory registered under the same
// name, so the last registration wins.
QHash<QString, FormFactory>& Factories() {
    static QHash<QString, FormFactory> factories;
    return factories;
}

// Every linked host with a window, for the look-up of open windows by name.
std::vector<HCF_Form*>& LinkedHosts() {
    static std::vector<HCF_Form*> hosts;
    return hosts;
}

// The codes that OpenForm passes on without closing a window that was already shown.
bool IsPassedOnWhileOpening(std::int32_t code) {
    // These codes leave an already shown window open while the error goes on up; any other code
    // closes a window that OpenForm created.
    return code == 0x1101 || code == 0x1102 || code == kErrComms || code == kErrSubDev ||
           code == kErrDevice;
}

// Falls back to the primary screen when there is no widget or the widget has no screen yet.
QScreen* ScreenOf(const QWidget* widget) {
    QScreen* screen = widget != nullptr ? widget->screen() : nullptr;
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

// ---- The host --------------------------------------------------------------------------------

HCF_Form::HCF_Form() = default;

HCF_Form::HCF_Form(HCF_Form* parent) : QObject(parent) {}

// Leaving LinkedHosts here keeps FindOpen from ever reaching a destroyed host; the filter is
// removed only if the widget still exists.
HCF_Form::~HCF_Form() {
    auto& hosts = LinkedHosts();
    hosts.erase(std::remove(hosts.begin(), hosts.end(), this), hosts.end());
    if (widget_ != nullptr) {
        widget_->removeEventFilter(this);
    }
}

void HCF_Form::RegisterForm(const QString& name, FormFactory factory) {
    Factories().insert(name, std::move(factory));
}

bool HCF_Form::IsRegistered(const QString& name) {
    return Factories().contains(name);
}

QStringList HCF_Form::RegisteredForms() {
    QStringList names = Factories().keys();
    names.sort();
    return names;
}

// A linear search in linking order, where the first match wins; hosts whose widget Qt has already
// deleted (the QPointer is null) are skipped.
FormWindow* HCF_Form::FindOpen(const QString& name) {
    for (HCF_Form* host : LinkedHosts()) {
        if (host->widget_ != nullptr && host->window_->FormName() == name) {
            return host->window_;
        }
    }
    return nullptr;
}

QWidget* HCF_Form::LinkFrm() const {
    return widget_;
}

// Children that Qt has deleted show up as null QPointers and are left out.
std::vector<HCF_Form*> HCF_Form::Children() const {
    std::vector<HCF_Form*> children;
    for (const auto& child : children_) {
        if (child != nullptr) {
            children.push_back(child);
        }
    }
    return children;
}

// A window that is already open is raised rather than created a second time. error_code_ is
// cleared first, because a child that bugs out while it loads passes its code back into this field
// through Continue.
void HCF_Form::OpenForm(const QString& name, bool modal, const DataObject& data) {
    error_code_ = 0;
    FormWindow* window = FindOpen(name);
    QPointer<QWidget> created;
    try {
        if (window == nullptr) {
            const auto factory = Factories().constFind(name);
            if (factory == Factories().constEnd()) {
                RaiseLocal("Form " + Quote(name.toStdString()) + " not found");
            }
            window = (*factory)();
            created = window->Widget();
            created->setAttribute(Qt::WA_DeleteOnClose);
            if (widget_ != nullptr) {
                // Owned by the opener's window: kept above it and out of the task bar.
                created->setParent(widget_, created->windowFlags());
            }
            auto child = std::unique_ptr<HCF_Form>(new HCF_Form(this));
            HCF_Form* host = child.release();  // owned by this host (Qt parent) until it closes
            children_.emplace_back(host);
            host->Initialise(window, this, data);
            window->SetControl(host);
        }
        // Example: the new window's SetControl calls BugOut(5); its WindowClosing calls this
        // host's Continue with 5, which lands in error_code_; OpenForm then clears it and raises 5
        // here.
        if (error_code_ != 0) {
            const std::int32_t code = error_code_;
            error_code_ = 0;
            RaiseCode(code, {});
        }
        QWidget* widget = window->Widget();
        look::NameControls(widget);
        // A window that is already visible is only raised, even when modal; otherwise a local loop
        // runs until the widget is destroyed, which WA_DeleteOnClose makes happen once it closes.
        if (modal && !widget->isVisible()) {
            widget->setWindowModality(Qt::ApplicationModal);
            QEventLoop loop;
            connect(widget, &QObject::destroyed, &loop, &QEventLoop::quit);
            QPointer<HCF_Form> self(this);
            widget->show();
            widget->raise();
            widget->activateWindow();
            loop.exec();
        } else {
            widget->show();
            widget->raise();
            widget->activateWindow();
        }
    } catch (const ProgramEnded&) {
        throw;
    } catch (...) {
        // Windows that were only found open (created is null) are never closed here. A created
        // window that was never shown is always closed; a shown one stays open only for the
        // passed-on codes. The error is then raised again.
        const std::int32_t code = CatchError();
        // A window that was created here and never shown is closed in every case: left hidden
        // it could not be reached again and would keep its host.
        const bool shown = created != nullptr && created->isVisible();
        if (created != nullptr && (!IsPassedOnWhileOpening(code) || !shown)) {
            created->close();
        }
        RaiseAgain();
    }
}

// A host is linked once: a second call shows the refusal through Handle and changes nothing.
// linked_ is never cleared, not even when the window closes.
void HCF_Form::Initialise(FormWindow* window, HCF_Form* parent, const DataObject& data) {
    if (linked_) {
        Handle("HCF_Form.Initialise", [] { RaiseLocal("Control already assingned"); });
        return;
    }
    window_ = window;
    widget_ = window->Widget();
    parent_ = parent;
    data_ = data;
    linked_ = true;
    LinkedHosts().push_back(this);
    widget_->installEventFilter(this);
    Place();
}

// Example: a window never placed, 400×300, on a 1920×1080 screen goes to (760, 390). A stored
// place is converted from twips and kept on the screen by KeepOnScreen. Both are taken relative to
// the screen's top-left corner.
void HCF_Form::Place() {
    const QString name = window_->FormName();
    const Placement stored = ReadPlacement(name.toStdString());
    const QRect screen = ScreenOf(widget_)->geometry();
    const QSize size = widget_->size();
    const double twips = ScreenTwipsPerPixel();
    QPoint at;
    if (stored.top == kNeverPlaced) {
        at = QPoint((screen.width() - size.width()) / 2, (screen.height() - size.height()) / 2);
    } else {
        const PixelPlace place = KeepOnScreen(stored, twips, screen.width(), screen.height(),
                                              size.width(), size.height());
        at = QPoint(place.left, place.top);
    }
    widget_->move(screen.topLeft() + at);
    // Applied after the move, so the normal position under the maximised window is still the
    // stored one.
    if (stored.state == kStateMaximised) {
        widget_->setWindowState(widget_->windowState() | Qt::WindowMaximized);
    }
}

// A refusal from QueryUnload swallows the close and the window stays. Otherwise the host unlinks
// before the widget handles the close, and returning false lets Qt go on and delete the widget.
bool HCF_Form::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_ && event->type() == QEvent::Close) {
        if (window_ != nullptr && !window_->QueryUnload()) {
            event->ignore();
            return true;
        }
        WindowClosing();
    }
    return false;
}

void HCF_Form::WindowClosing() {
    if (widget_ == nullptr) {
        return;
    }
    const Qt::WindowStates state = widget_->windowState();
    // Only a normal window's position is stored, so a minimised or maximised one leaves the last
    // normal placement in place. The position is relative to the screen and in twips, the same way
    // Place reads it.
    if ((state & (Qt::WindowMinimized | Qt::WindowMaximized)) == 0) {
        const QRect screen = ScreenOf(widget_)->geometry();
        const QPoint at = widget_->pos() - screen.topLeft();
        WritePlacement(window_->FormName().toStdString(),
                       ToTwips(at.x(), at.y(), ScreenTwipsPerPixel()));
    }
    // Pops one level of the application's override cursor as the window goes.
    QApplication::restoreOverrideCursor();
    widget_->removeEventFilter(this);
    // From here on, FindOpen no longer sees this host and DeliverDown skips its window; the host
    // object itself lives until the opener deletes it.
    widget_ = nullptr;
    window_ = nullptr;
    data_ = DataObject();
    auto& hosts = LinkedHosts();
    hosts.erase(std::remove(hosts.begin(), hosts.end(), this), hosts.end());
    // The root host has no opener to tell; every other host hands its address and its stored code
    // to its opener.
    if (parent_ != nullptr) {
        parent_->Continue(Match(), error_code_);
    }
}

// The child is found by Match (its address). An unknown match shows a "Fatal Error" box but still
// runs the steps below.
void HCF_Form::Continue(std::uintptr_t match, std::int32_t err_code) {
    const auto found =
        std::find_if(children_.begin(), children_.end(), [match](const QPointer<HCF_Form>& child) {
            return child != nullptr && child->Match() == match;
        });
    if (found == children_.end()) {
        ShowMessage("HCF_Form.Continue", Icon::Critical, Buttons::OK, "Fatal Error");
    } else {
        HCF_Form* child = *found;
        children_.erase(found);
        // This is called from inside the child's WindowClosing, so deleting it at once would pull
        // the host out from under the running call.
        child->deleteLater();  // it may still be running its own closing steps
    }
    // The opener's window is made visible and enabled again and then told through its own
    // Continue; a failure there is reported by Handle.
    if (widget_ != nullptr) {
        Handle("HCF_Form.Continue\n" + window_->FormName().toStdString(), [this] {
            widget_->setVisible(true);
            widget_->setEnabled(true);
            window_->Continue();
        });
    }
    // The child's code is kept last, after the window's Continue has run, and is what OpenForm
    // checks if the child closed while it was still opening.
    error_code_ = err_code;
}

// Climbs to the root before delivering, so a message sent from any host reaches the whole tree.
// Example: from a grandchild it goes grandchild, child, root, and then down.
void HCF_Form::Broadcast(std::int32_t message) {
    if (parent_ != nullptr) {
        parent_->Broadcast(message);
        return;
    }
    DeliverDown(message);
}

// Depth first: a host's window gets the message before its children. Whether a window handles it
// is ignored.
void HCF_Form::DeliverDown(std::int32_t message) {
    if (window_ != nullptr && widget_ != nullptr) {
        (void)window_->Broadcast(message);
    }
    // A window may close on the message and leave the list; walk a copy.
    const std::vector<QPointer<HCF_Form>> children = children_;
    for (const auto& child : children) {
        if (child != nullptr && child->linked_) {
            child->DeliverDown(message);
        }
    }
}

// The code is stored before the close, because WindowClosing passes error_code_ on to the opener.
void HCF_Form::BugOut(std::int32_t err_code) {
    error_code_ = err_code;
    if (widget_ != nullptr) {
        widget_->close();
    }
}

void HCF_Form::Hide() {
    if (widget_ == nullptr) {
        ShowMessage("Object not linked to a form", Icon::Critical, Buttons::OK, "HCF_Form.Hide");
        return;
    }
    widget_->hide();
}

// Example: generation 2 from a grandchild is the root's widget, which is nullptr since the root
// has no window; beyond the root, or for a host whose window has closed, the result is also
// nullptr.
QWidget* HCF_Form::Ancestor(int generation) const {
    const HCF_Form* host = this;
    for (int i = 0; i < generation && host != nullptr; ++i) {
        host = host->parent_;
    }
    return host != nullptr ? host->widget_.data() : nullptr;
}

// The two spellings differ only in the capital letter of "Object".
void HCF_Form::RefuseData(Refusal spelling) const {
    const char* const words =
        spelling == Refusal::CapitalObject ? "Class Object " : "Class object ";
    RaiseLocal(words + Quote(DataClass()) + " not handled");
}

std::int32_t HCF_Form::ErrCode() const {
    return CatchError();
}

// Code 0 passes on the error being handled through RaiseAgain; any other code is raised anew with
// the given origin.
void HCF_Form::ErrRaise(std::int32_t code, std::string_view origin) const {
    if (code == 0) {
        RaiseAgain();
    }
    RaiseCode(code, origin);
}

bool HCF_Form::ErrAdvise(std::string_view source, bool retry) const {
    return ShowError(source, retry);
}

// ---- Window services -------------------------------------------------------------------------

double ScaleFactor(double dots_per_inch) {
    // Example: 96 dpi gives 1440/96 = 15 twips per pixel, and 15/12 = 1.25; 120 dpi gives exactly
    // 1. A non-positive resolution gives 1.
    if (dots_per_inch <= 0) {
        return 1.0;
    }
    return (1440.0 / dots_per_inch) / kDesignTwipsPerPixel;
}

// With no screen, or a non-positive logical resolution, 96 dpi is assumed, which gives 15 twips
// per pixel.
double ScreenTwipsPerPixel() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen != nullptr ? screen->logicalDotsPerInch() : 96.0;
    return 1440.0 / (dpi > 0 ? dpi : 96.0);
}

// The mark is set before the factor-1 check, so a window is scaled at most once, even by a later
// call with another factor.
void ScaleFormBy(QWidget* window, double factor) {
    const char* kScaled = "keltScaled";
    if (window == nullptr || window->property(kScaled).toBool()) {
        return;
    }
    window->setProperty(kScaled, true);
    if (std::abs(factor - 1.0) < 1e-6) {
        return;
    }
    std::vector<QWidget*> widgets{window};
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->isWindow()) {
            continue;  // a window of its own (a pop-up menu) scales itself
        }
        widgets.push_back(child);
    }
    for (QWidget* widget : widgets) {
        // Only the window itself and children with an explicitly set font are scaled; the rest
        // inherit it, so scaling them as well would apply the factor twice.
        if (widget != window && !widget->testAttribute(Qt::WA_SetFont)) {
            continue;  // inherits the scaled font of its parent
        }
        QFont font = widget->font();
        // Fonts sized in pixels report a point size of -1 and are left as they are.
        if (font.pointSizeF() > 0) {
            font.setPointSizeF(font.pointSizeF() * factor);
            widget->setFont(font);
        }
    }
}

// Turns twips per pixel back into dots per inch: 15 twips per pixel becomes 96 dpi, which gives a
// factor of 1.25.
void ScaleForm(QWidget* window) {
    ScaleFormBy(window, ScaleFactor(1440.0 / ScreenTwipsPerPixel()));
}

void CursorToControl(const QWidget* control) {
    if (control == nullptr) {
        return;
    }
    QCursor::setPos(control->mapToGlobal(QPoint(control->width() / 2, control->height() / 2)));
}

namespace {

// Watches for the next window shown and centres it, then removes itself.
class NextWindowCentrer final : public QObject {
public:
    NextWindowCentrer(QWidget* owner, bool on_screen) : owner_(owner), on_screen_(on_screen) {}

protected:
    // Installed on the application, so it sees every object's events; it acts on the first Show of
    // a top-level widget other than the owner. The owner's frame is the target unless on_screen is
    // set or the owner is gone. It returns false so the show goes on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->isWindow() && event->type() == QEvent::Show &&
            widget != owner_) {
            QRect target = ScreenOf(widget)->geometry();
            if (!on_screen_ && owner_ != nullptr) {
                target = owner_->frameGeometry();
            }
            QRect frame = widget->frameGeometry();
            frame.moveCenter(target.center());
            widget->move(frame.topLeft());
            qApp->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> owner_;
    bool on_screen_;
};

}  // namespace

// The unique_ptr holds the filter only until it is installed; Qt parenting then hands it to the
// application, so if no window is ever shown it lives until the application object is destroyed.
void CentreNextWindow(QWidget* owner, bool on_screen) {
    auto centrer = std::make_unique<NextWindowCentrer>(owner, on_screen);
    qApp->installEventFilter(centrer.get());
    centrer.release()->setParent(qApp);  // deletes itself after the next window
}

}  // namespace kelt
