// DataFolder: the user's data folder, from the environment of the platform.
#include "core/DataFolder.h"

#include <cstdlib>
#include <string>

#include "core/Text.h"
#include "core/build_settings.h"

namespace kelt {
namespace {

// The variable's value when it names an absolute folder.
std::filesystem::path AbsoluteFrom(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

std::filesystem::path UserDataFolder() {
    std::filesystem::path base;
#ifdef _WIN32
    base = AbsoluteFrom("LOCALAPPDATA");
    if (base.empty()) {
        base = AbsoluteFrom("APPDATA");
    }
    if (base.empty()) {
        base = AbsoluteFrom("USERPROFILE");
    }
#else
    base = AbsoluteFrom("XDG_DATA_HOME");
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share";
    }
#endif
    return base / std::string(TrimBlanks(build::kCompanyName)) /
           std::string(TrimBlanks(build::kProductName));
}

}  // namespace kelt
