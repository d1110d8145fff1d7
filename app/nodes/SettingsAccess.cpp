// SettingsAccess: placeholder store until the shell's settings store is in place.
#include "nodes/SettingsAccess.h"

#include <map>

namespace kelt {
namespace {
std::map<std::string, std::string>& Values() {
    static std::map<std::string, std::string> values;
    return values;
}
}  // namespace

std::string ReadTextSetting(const std::string& name, const std::string& fallback) {
    const auto it = Values().find(name);
    return it == Values().end() ? fallback : it->second;
}

void WriteTextSetting(const std::string& name, const std::string& value) { Values()[name] = value; }

void WriteNumberSetting(const std::string& name, std::int32_t value) {
    Values()[name] = std::to_string(value);
}

}  // namespace kelt
