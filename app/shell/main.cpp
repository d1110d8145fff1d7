// main: the program kelt, and the hook that shows the link libraries' own messages as dialogs.
#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <string>

#include "Codepage.h"
#include "Globals.h"
#include "Look.h"
#include "QtPlatform.h"
#include "ReadingsHistory.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "build_settings.h"
#include "platform.h"

// Looked up by the link libraries (dlsym) so that their messages reach the user as dialogs.
// Texts are the libraries' Windows-1252 bytes. Never lets an exception out.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    const std::string message = kelt::Utf8FromCp1252(text != nullptr ? text : "");
    const std::string title = kelt::Utf8FromCp1252(caption != nullptr ? caption : "");
    const auto show = [&message, &title] {
        try {
            (void)kelt::ShowMessage(message, kelt::Icon::Exclamation, kelt::Buttons::OK, title);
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
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kelt::build::kTitle.data()));
    QApplication::setOrganizationName(QString::fromUtf8(kelt::build::kCompanyName.data()));
    kelt::look::LoadFonts();
    kelt::InstallQtPlatform();
    kelt::RegisterReadingsHistory();

    kelt::Started started = kelt::StartUp(kelt::StartOptions{});
    int result = 0;
    if (started.run) {
        result = QApplication::exec();
    }
    kelt::DropSharedObjects();
    return result;
}
