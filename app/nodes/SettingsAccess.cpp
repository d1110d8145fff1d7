// SettingsAccess: the node model's settings through the program's settings store.
#include "nodes/SettingsAccess.h"

#include "core/SettingsStore.h"

namespace kelt {

std::string ReadTextSetting(const std::string& name, const std::string& fallback) {
    return SettingText(ReadSetting(name, SettingValue(fallback)));
}

void WriteTextSetting(const std::string& name, const std::string& value) {
    WriteSetting(name, SettingValue(value));
}

void WriteNumberSetting(const std::string& name, std::int32_t value) {
    WriteSetting(name, SettingValue(value));
}

}  // namespace kelt
