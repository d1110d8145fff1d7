// WebAssets in a build without the dashboard's files: every page is missing.
#include "cli/WebAssets.h"

namespace kelt::cli {

const WebAsset* FindWebAsset(std::string_view) {
    return nullptr;
}

}  // namespace kelt::cli
