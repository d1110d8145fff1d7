// The link libraries' own message box on each platform.
#include <string>

#include "errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>

#include <cstdio>
#endif

namespace linkcore {

#ifdef _WIN32

void Platform_Show(std::string_view text, std::string_view caption) {
    const std::string text_copy(text);
    const std::string caption_copy(caption);
    MessageBoxA(nullptr, text_copy.c_str(), caption_copy.c_str(), MB_OK);
}

#else

namespace {
// A host program that shows these messages as dialogs exports this C function.
using Host_Show = void (*)(const char* text, const char* caption);
constexpr const char* Host_Show_Name = "kelt_show_link_message";
}  // namespace

void Platform_Show(std::string_view text, std::string_view caption) {
    const std::string text_copy(text);
    const std::string caption_copy(caption);
    // Looked up at each call: the host may have been loaded after this library.
    if (void* symbol = dlsym(RTLD_DEFAULT, Host_Show_Name)) {
        const auto host_show = reinterpret_cast<Host_Show>(symbol);
        host_show(text_copy.c_str(), caption_copy.c_str());
        return;
    }
    std::string line = caption_copy + ": " + text_copy + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

#endif

}  // namespace linkcore
