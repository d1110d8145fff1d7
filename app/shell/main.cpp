// main: the program kelt, and the hook that shows the link libraries' own messages as dialogs.
#include <QApplication>

#include "Globals.h"
#include "LinkMessages.h"
#include "Look.h"
#include "QtPlatform.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "build_settings.h"
#include "platform.h"

// Looked up by the link libraries (dlsym) so that their messages reach the user as dialogs.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    kelt::ShowLinkMessage(text, caption);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kelt::build::kTitle.data()));
    QApplication::setOrganizationName(QString::fromUtf8(kelt::build::kCompanyName.data()));
    kelt::look::LoadFonts();
    kelt::InstallQtPlatform();

    kelt::Started started = kelt::StartUp(kelt::StartOptions{});
    int result = 0;
    if (started.run) {
        result = QApplication::exec();
    }
    kelt::DropSharedObjects();
    return result;
}
