// SettingsAccess: the few settings the node model reads and writes.
#pragma once

#include <cstdint>
#include <string>

namespace kelt {

// Texts are UTF-8. Failures of the store are shown by the store and never raised.
[[nodiscard]] std::string ReadTextSetting(const std::string& name, const std::string& fallback);
void WriteTextSetting(const std::string& name, const std::string& value);
void WriteNumberSetting(const std::string& name, std::int32_t value);

}  // namespace kelt
