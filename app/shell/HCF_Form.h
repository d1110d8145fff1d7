// HCF_Form: the form host that links a window to its data object, its place on the screen, its
// opener and the broadcasts; and the window services (scaling, pointer, centring).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

class HCF_Form;

// A window's data object, checked by its class name as the windows do ("COM_Node",
// "COM_Helper"). Empty when the window takes none.
class DataObject {
public:
    DataObject() = default;
    template <class T>
    static DataObject Of(T* object) {
        DataObject data;
        if (object != nullptr) {
            data.class_ = object->DataClass();
            data.object_ = object;
        }
        return data;
    }
    [[nodiscard]] bool IsSet() const { return object_ != nullptr; }
    [[nodiscard]] const std::string& DataClass() const { return class_; }
    // The object when its class is `data_class`, else nullptr.
    template <class T>
    [[nodiscard]] T* As(std::string_view data_class) const {
        return object_ != nullptr && class_ == data_class ? static_cast<T*>(object_) : nullptr;
    }

private:
    std::string class_;
    void* object_ = nullptr;
};

// What a window offers its host. The window is a top-level QWidget that the host closes and
// Qt deletes (WA_DeleteOnClose).
class FormWindow {
public:
    virtual ~FormWindow() = default;
    [[nodiscard]] virtual QWidget* Widget() = 0;
    // The window's name: for look-up and for its placement settings.
    [[nodiscard]] virtual QString FormName() const = 0;
    // The host hands itself over right after loading; the window checks its data object here.
    virtual void SetControl(HCF_Form* host) = 0;
    // A broadcast message; false when the window has no Broadcast operation.
    virtual bool Broadcast(std::int32_t message) {
        (void)message;
        return false;
    }
    // A child window has closed.
    virtual void Continue() {}
    // Asked before the window closes; false keeps it open.
    virtual bool QueryUnload() { return true; }

protected:
    FormWindow() = default;
    FormWindow(const FormWindow&) = default;
    FormWindow& operator=(const FormWindow&) = default;
};

// Creates a window by name; owned by Qt once shown (it deletes itself on close).
using FormFactory = std::function<FormWindow*()>;

// The factory of a window class made with its default constructor.
template <class Window>
FormFactory FactoryOf() {
    return [] {
        auto window = std::make_unique<Window>();
        return static_cast<FormWindow*>(window.release());  // Qt deletes it on close
    };
}

class HCF_Form final : public QObject {
    Q_OBJECT
public:
    // The root host: no window, no parent.
    HCF_Form();
    ~HCF_Form() override;

    // Which windows OpenForm can create. Registered once at start-up (and by tests).
    static void RegisterForm(const QString& name, FormFactory factory);
    [[nodiscard]] static bool IsRegistered(const QString& name);
    // The names of every window OpenForm can create, sorted.
    [[nodiscard]] static QStringList RegisteredForms();

    // Opens the window `name` under this host; for a modal window returns when it has closed.
    void OpenForm(const QString& name, bool modal, const DataObject& data = {});
    // Delivers `message` to every open window, depth first from the root.
    void Broadcast(std::int32_t message);
    // A child host's window has closed.
    void Continue(std::uintptr_t match, std::int32_t err_code);
    // The window gives up: keep the code and close the window.
    void BugOut(std::int32_t err_code);
    void Hide();
    // Generation 0: this host's window; 1: its opener's window; ... nullptr above the root.
    [[nodiscard]] QWidget* Ancestor(int generation) const;

    [[nodiscard]] bool DataIsSet() const { return data_.IsSet(); }
    [[nodiscard]] const DataObject& Data() const { return data_; }
    [[nodiscard]] std::string DataClass() const { return data_.DataClass(); }
    // How a window spells the refusal of a data object it does not take.
    enum class Refusal { Object, CapitalObject };
    // The data object when its class is `data_class`; otherwise raises the local refusal "Class
    // object "<class>" not handled" (a window's `Control` check). Never returns nullptr.
    template <class T>
    [[nodiscard]] T* RequireData(std::string_view data_class,
                                 Refusal spelling = Refusal::Object) const {
        T* object = data_.As<T>(data_class);
        if (object == nullptr) {
            RefuseData(spelling);
        }
        return object;
    }
    // Raises that refusal for the data object this host holds.
    [[noreturn]] void RefuseData(Refusal spelling = Refusal::Object) const;
    [[nodiscard]] std::int32_t ErrCode() const;
    [[noreturn]] void ErrRaise(std::int32_t code, std::string_view origin) const;
    bool ErrAdvise(std::string_view source, bool retry) const;

    [[nodiscard]] std::uintptr_t Match() const { return reinterpret_cast<std::uintptr_t>(this); }
    [[nodiscard]] QWidget* LinkFrm() const;
    [[nodiscard]] HCF_Form* Parent() const { return parent_; }
    [[nodiscard]] std::vector<HCF_Form*> Children() const;
    [[nodiscard]] std::int32_t StoredErrorCode() const { return error_code_; }

    // The open window named `name`, or nullptr.
    [[nodiscard]] static FormWindow* FindOpen(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    HCF_Form(HCF_Form* parent);
    void Initialise(FormWindow* window, HCF_Form* parent, const DataObject& data);
    void Place();
    void WindowClosing();
    void DeliverDown(std::int32_t message);

    QPointer<QWidget> widget_;
    FormWindow* window_ = nullptr;  // the same object as widget_, valid while widget_ is
    HCF_Form* parent_ = nullptr;
    DataObject data_;
    bool linked_ = false;
    std::vector<QPointer<HCF_Form>> children_;
    std::int32_t error_code_ = 0;
};

// ---- Window services -------------------------------------------------------------------------

// The design resolution of the windows: 12 twips per pixel (120 dots per inch).
inline constexpr double kDesignTwipsPerPixel = 12.0;

// The scale factor for a screen of `dots_per_inch`: its twips per pixel over the design's.
[[nodiscard]] double ScaleFactor(double dots_per_inch);
// Twips per pixel of the screen the program runs on (its logical resolution).
[[nodiscard]] double ScreenTwipsPerPixel();

// Scales a window laid out at the design resolution to the screen. Positions and sizes are
// pixels in Qt already and stay; the point sizes of the fonts follow the scale factor so that
// texts keep their size in pixels. Runs once per window.
void ScaleForm(QWidget* window);
// Scales with a given factor (for tests).
void ScaleFormBy(QWidget* window, double factor);

// Puts the mouse pointer on the centre of `control`.
void CursorToControl(const QWidget* control);

// Centres the next window that is shown on `owner` (or on the screen when `on_screen` is set or
// there is no owner), then stops watching.
void CentreNextWindow(QWidget* owner, bool on_screen);

}  // namespace kelt
