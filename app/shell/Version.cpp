// Version: texts of the program's own version.
#include "Version.h"

#include <cstdio>

#include "core/build_settings.h"

namespace kelt {

std::string SplashVersionText() {
    // snprintf truncates to the 48-byte buffer. A number wider than its padding prints in full, so
    // minor 123 gives "123".
    char text[48];
    std::snprintf(text, sizeof text, "Version %d.%02d.%03d", build::kVersionMajor,
                  build::kVersionMinor, build::kVersionRevision);
    return text;
}

std::string PlainVersionText() {
    return std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor) + "." +
           std::to_string(build::kVersionRevision);
}

}  // namespace kelt
