// LinkMessages: shows the link libraries' messages on the user-interface thread.
#include "LinkMessages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <string>

#include "core/Codepage.h"
#include "core/platform.h"

namespace kelt {

void ShowLinkMessage(const char* text, const char* caption) noexcept {
    try {
        const std::string message = Utf8FromSystemCp(text != nullptr ? text : "");
        const std::string title = Utf8FromSystemCp(caption != nullptr ? caption : "");
        const auto show = [&message, &title] {
            try {
                (void)ShowMessage(message, Icon::Exclamation, Buttons::OK, title);
            } catch (...) {
                // A message that cannot be shown must not take the library down with it.
            }
        };
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr || QThread::currentThread() == app->thread()) {
            show();
        } else {
            QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
        }
    } catch (...) {
        // As above: nothing leaves towards the library.
    }
}

}  // namespace kelt
