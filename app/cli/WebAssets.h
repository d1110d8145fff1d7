// The dashboard's files (web/src and the chart library's), built into kelt-cli: each with its
// URL path, content type and bytes. The table is generated from the files at build time.
#pragma once

#include <string_view>

namespace kelt::cli {

struct WebAsset {
    std::string_view path;  // "/index.html", "/app.js", "/vendor/uPlot.iife.min.js"
    std::string_view type;  // Content-Type, with "; charset=utf-8" for text
    std::string_view body;
};

// The file served at path ("/" gives index.html); null when there is none.
[[nodiscard]] const WebAsset* FindWebAsset(std::string_view path);

}  // namespace kelt::cli
