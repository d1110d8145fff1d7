// main: the program kelt, and the hook that shows the link libraries' own messages as dialogs.
#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <iostream>
#include <string>

#include "Codepage.h"
#include "Globals.h"
#include "InfoWindows.h"
#include "Look.h"
#include "QtPlatform.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "build_settings.h"
#include "platform.h"

#ifndef _WIN32
// Looked up by the link libraries (dlsym) so that their messages reach the user as dialogs; on
// Windows they show their own message boxes. Texts are the libraries' bytes in the system code
// page. Never lets an exception out.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    const std::string message = kelt::Utf8FromSystemCp(text != nullptr ? text : "");
    const std::string title = kelt::Utf8FromSystemCp(caption != nullptr ? caption : "");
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
#endif

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kelt::build::kTitle.data()));
    QApplication::setOrganizationName(QString::fromUtf8(kelt::build::kCompanyName.data()));
    kelt::look::LoadFonts();
    kelt::InstallQtPlatform();

    // `kelt --about` prints what the About window shows and ends: the check that an installed
    // program finds its link library.
    if (QApplication::arguments().contains(QStringLiteral("--about"))) {
        {
            const kelt::Help_About about;
            std::cout << about.VersionLines().toStdString() << std::endl;
        }
        kelt::DropSharedObjects();
        return 0;
    }

    kelt::Started started = kelt::StartUp(kelt::StartOptions{});
    int result = 0;
    if (started.run) {
        result = QApplication::exec();
    }
    kelt::DropSharedObjects();
    return result;
}
