// WindowSettings: typed reads and writes through the program's settings store.
#include "WindowSettings.h"

#include "core/SettingsStore.h"

namespace kelt {

// Each reader passes the fallback to ReadSetting as a SettingValue of its own kind and converts
// the result with the matching accessor.
bool ReadFlagSetting(const std::string& name, bool fallback) {
    return SettingFlag(ReadSetting(name, SettingValue(fallback)));
}

void WriteFlagSetting(const std::string& name, bool value) {
    WriteSetting(name, SettingValue(value));
}

std::int32_t ReadNumberSetting(const std::string& name, std::int32_t fallback) {
    return SettingLong(ReadSetting(name, SettingValue(fallback)));
}

void WriteNumber32Setting(const std::string& name, std::int32_t value) {
    WriteSetting(name, SettingValue(value));
}

// Differs from the 32-bit writer only in the type handed to SettingValue.
void WriteNumber16Setting(const std::string& name, std::int16_t value) {
    WriteSetting(name, SettingValue(value));
}

std::string ReadTextSettingOf(const std::string& name, const std::string& fallback) {
    return SettingText(ReadSetting(name, SettingValue(fallback)));
}

void WriteTextSettingOf(const std::string& name, const std::string& value) {
    WriteSetting(name, SettingValue(value));
}

}  // namespace kelt
