// WebAssets: the dashboard's files, built into the program.
#pragma once

#include <string_view>

namespace kelt::cli {

struct WebAsset {
    std::string_view path;
    std::string_view type;
    std::string_view body;
};

// The file served at `path` ("/" gives index.html); null when there is none.
[[nodiscard]] const WebAsset* FindWebAsset(std::string_view path);

}  // namespace kelt::cli
