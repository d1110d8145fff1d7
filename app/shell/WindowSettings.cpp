// WindowSettings: typed reads and writes over the settings backend.
#include "WindowSettings.h"

#include "SettingsBackend.h"
#include "build_settings.h"

namespace kelt {
namespace {

std::string Key()
{
    return "Software\\" + std::string(build::kCompanyName) + "\\" + std::string(build::kProductName);
}

const RegValue* Found(SettingsBackend::ReadResult& result)
{
    if (result.status != SettingsBackend::ReadResult::Status::Found || result.value.data.empty()) {
        return nullptr;
    }
    return &result.value;
}

}  // namespace

bool ReadFlagSetting(const std::string& name, bool fallback)
{
    auto result = CurrentSettingsBackend().Read(Key(), name);
    const RegValue* value = Found(result);
    if (value == nullptr) {
        return fallback;
    }
    if (value->type == kRegBinary && value->data.size() == 1) {
        return value->data[0] != 0;
    }
    if (value->type == kRegDWord && value->data.size() == 4) {
        return (value->data[0] | value->data[1] | value->data[2] | value->data[3]) != 0;
    }
    return fallback;
}

void WriteFlagSetting(const std::string& name, bool value)
{
    (void)CurrentSettingsBackend().Write(Key(), name,
                                         RegValue{kRegBinary, {static_cast<std::uint8_t>(value)}});
}

std::int32_t ReadNumberSetting(const std::string& name, std::int32_t fallback)
{
    auto result = CurrentSettingsBackend().Read(Key(), name);
    const RegValue* value = Found(result);
    if (value == nullptr || value->type != kRegDWord || value->data.size() != 4) {
        return fallback;
    }
    const auto& d = value->data;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(d[0]) |
                                     (static_cast<std::uint32_t>(d[1]) << 8) |
                                     (static_cast<std::uint32_t>(d[2]) << 16) |
                                     (static_cast<std::uint32_t>(d[3]) << 24));
}

void WriteNumber32Setting(const std::string& name, std::int32_t value)
{
    const auto u = static_cast<std::uint32_t>(value);
    (void)CurrentSettingsBackend().Write(
        Key(), name,
        RegValue{kRegDWord,
                 {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                  static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)}});
}

std::string ReadTextSettingOf(const std::string& name, const std::string& fallback)
{
    auto result = CurrentSettingsBackend().Read(Key(), name);
    const RegValue* value = Found(result);
    if (value == nullptr || value->type != kRegString) {
        return fallback;
    }
    std::string text(value->data.begin(), value->data.end());
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

void WriteTextSettingOf(const std::string& name, const std::string& value)
{
    RegValue stored{kRegString, std::vector<std::uint8_t>(value.begin(), value.end())};
    stored.data.push_back(0);
    (void)CurrentSettingsBackend().Write(Key(), name, stored);
}

}  // namespace kelt
