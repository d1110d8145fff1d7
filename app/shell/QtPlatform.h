// QtPlatform: the Qt implementations of the core's platform interfaces.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include "core/platform.h"

namespace kelt {

// Message boxes as QMessageBox dialogs, owned by the active window.
class QtMessageBoxes final : public MessageBoxes {
public:
    Answer Show(const MessageRequest& request) override;
};

// The system clock.
class QtClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override;
};

// Opens http and https addresses in the desktop's default browser; refuses every other scheme.
class QtWebOpener final : public WebOpener {
public:
    [[nodiscard]] bool Open(std::string_view address) override;
};

// Installs the three Qt implementations; the program calls this once at start-up.
void InstallQtPlatform();

// The dialog shape of a message: the standard buttons, the default button and the icon.
struct DialogShape {
    int standard_buttons = 0;  // QMessageBox::StandardButtons
    int default_button = 0;    // QMessageBox::StandardButton
    int icon = 0;              // QMessageBox::Icon
};
[[nodiscard]] DialogShape ShapeOf(const MessageRequest& request);

}  // namespace kelt
