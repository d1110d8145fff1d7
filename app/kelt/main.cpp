// main: the program kelt, and the hook that shows the link libraries' own messages as dialogs.
#include <QApplication>

#include <cstring>
#include <iostream>
#include <optional>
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
#include "shell/Version.h"

#ifndef _WIN32
// Looked up by the link libraries (dlsym) so that their messages reach the user as dialogs; on
// Windows they show their own message boxes.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    kelt::ShowLinkMessage(text, caption);
}
#endif

namespace {

// What `kelt --help` prints: the program's own options and the Qt ones it passes on.
constexpr const char* kHelp =
    "Usage: kelt [OPTION]...\n"
    "Look after Vorn lighting nodes: a node's identity, firmware uploads and the lamp\n"
    "controller's readings and settings. Only one copy runs at a time.\n"
    "\n"
    "Options:\n"
    "  --about      print the program's and the USB link library's versions, as the About\n"
    "               window shows them, and end\n"
    "  --version    print the program's version and end\n"
    "  --help       print this help and end\n"
    "\n"
    "Qt's own options, passed on to it:\n"
    "  -platform NAME[:OPTIONS]   the platform plug-in (xcb, wayland, offscreen, ...)\n"
    "  -style NAME                the widget style\n"
    "  -stylesheet FILE           a style sheet for the whole program\n"
    "  -reverse                   right-to-left layout\n"
    "  -qwindowgeometry GEOMETRY  the first window's size and place\n"
    "  -qwindowtitle TITLE        the first window's title\n"
    "  -widgetcount               print the number of widgets left at the end\n"
    "\n"
    "Environment: KELT_FTDI_LATENCY_MS, KELT_VIRTUAL_FTDI, XDG_CONFIG_HOME (see kelt(1)).\n";

// `--version` and `--help` are answered before anything else is made: no display, no window,
// no settings, no single-instance check. Returns the exit code when one was given.
std::optional<int> AnswerInformationOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << kelt::build::kExeName << " " << kelt::PlainVersionText() << std::endl;
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << kHelp << std::flush;
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> code = AnswerInformationOption(argc, argv)) {
        return *code;
    }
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
