// WindowSettings: the settings the windows read and write, in the kinds they use.
#pragma once

#include <cstdint>
#include <string>

namespace kelt {

[[nodiscard]] bool ReadFlagSetting(const std::string& name, bool fallback);
void WriteFlagSetting(const std::string& name, bool value);
[[nodiscard]] std::int32_t ReadNumberSetting(const std::string& name, std::int32_t fallback);
void WriteNumber32Setting(const std::string& name, std::int32_t value);
void WriteNumber16Setting(const std::string& name, std::int16_t value);
[[nodiscard]] std::string ReadTextSettingOf(const std::string& name, const std::string& fallback);
void WriteTextSettingOf(const std::string& name, const std::string& value);

}  // namespace kelt
