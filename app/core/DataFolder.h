// DataFolder: where the program and kelt-cli keep their data files (the readings logs).
#pragma once

#include <filesystem>

namespace kelt {

// The user's data folder for this product: $XDG_DATA_HOME/<company>/<product> (with
// ~/.local/share when XDG_DATA_HOME is unset or not absolute); on Windows the local application
// data folder (%LOCALAPPDATA%, else %APPDATA%) with <company>\<product>. Not created here.
[[nodiscard]] std::filesystem::path UserDataFolder();

}  // namespace kelt
