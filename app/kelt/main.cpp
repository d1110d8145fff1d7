// main: the program kelt, and the hook that shows the link libraries' own messages as dialogs.
#include <QApplication>

#include <iostream>
#include <string>

#include "core/build_settings.h"
#include "core/platform.h"
#include "kelt/Startup.h"
#include "shell/Globals.h"
#include "shell/InfoWindows.h"
#include "shell/LinkMessages.h"
#include "shell/Look.h"
#include "shell/QtPlatform.h"
#include "shell/SingleInstance.h"

#ifndef _WIN32
// Looked up by the link libraries (dlsym) so that their messages reach the user as dialogs; on
// Windows they show their own message boxes.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    kelt::ShowLinkMessage(text, caption);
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
