// The settings backend: named registry values of one key, in the Windows registry or in a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

// Registry value types.
enum RegType : std::uint32_t {
    kRegNone = 0,
    kRegString = 1,
    kRegExpandString = 2,
    kRegBinary = 3,
    kRegDWord = 4,
    kRegDWordBigEndian = 5,
    kRegLink = 6,
    kRegMultiString = 7,
    kRegQWord = 11,
};

// One value as the program sees it. Texts of the string types are UTF-8 bytes (with their zero
// byte, if they have one); each backend converts them to the form it stores.
struct RegValue {
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
    bool operator==(const RegValue&) const = default;
};

class SettingsBackend {
public:
    virtual ~SettingsBackend() = default;

    struct ReadResult {
        enum class Status : std::uint8_t { Found, KeyMissing, ValueMissing, OpenFailed };
        Status status = Status::KeyMissing;
        RegValue value;
        std::string description;  // the platform's reason for OpenFailed
    };
    struct WriteResult {
        enum class Status : std::uint8_t { Written, OpenFailed, SetFailed };
        Status status = Status::Written;
        std::string description;
    };

    // `key` is relative to the current user's root ("Software\Vorn Ltd\Kelt"); value names
    // compare without regard to case, as in the registry.
    [[nodiscard]] virtual ReadResult Read(std::string_view key, std::string_view name) = 0;
    [[nodiscard]] virtual WriteResult Write(std::string_view key, std::string_view name,
                                            const RegValue& value) = 0;

    // A message about the store itself that the user has not seen yet (a damaged settings file),
    // or an empty text. Taking it marks it seen.
    [[nodiscard]] virtual std::string TakeNotice() { return {}; }
};

#ifdef _WIN32
// The Windows registry under HKEY_CURRENT_USER.
[[nodiscard]] std::unique_ptr<SettingsBackend> MakeRegistryBackend();
#endif

// $XDG_CONFIG_HOME/<company>/<product>.reg, with ~/.config when XDG_CONFIG_HOME is not set.
[[nodiscard]] std::filesystem::path DefaultSettingsFile();

// The backend the program uses when none was installed: the registry on Windows, elsewhere the
// file at DefaultSettingsFile().
[[nodiscard]] std::unique_ptr<SettingsBackend> MakeDefaultSettingsBackend();

// One backend serves the program (user-interface thread only); Install returns the one replaced.
std::unique_ptr<SettingsBackend> InstallSettingsBackend(std::unique_ptr<SettingsBackend> backend);
[[nodiscard]] SettingsBackend& CurrentSettingsBackend();

}  // namespace kelt
