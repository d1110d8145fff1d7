// TemporarySettings: the settings file backend on a fresh temporary file for one test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/SettingsFile.h"

namespace kelt::testing {

// Each instance installs its own settings backend and restores the previous one on destruction, so
// instances can nest.
class TemporarySettings {
public:
    TemporarySettings() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelt-settings-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable
        // string.
        folder_ = ::mkdtemp(pattern.data());
        previous_ = InstallSettingsBackend(std::make_unique<SettingsFile>(file()));
    }
    // The previous backend goes back before the folder is removed, and removal errors are ignored.
    ~TemporarySettings() {
        (void)InstallSettingsBackend(std::move(previous_));
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TemporarySettings(const TemporarySettings&) = delete;
    TemporarySettings& operator=(const TemporarySettings&) = delete;

    [[nodiscard]] std::filesystem::path file() const { return folder_ / "Kelt.reg"; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<SettingsBackend> previous_;
};

}  // namespace kelt::testing
