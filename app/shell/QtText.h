// QtText: the program's UTF-8 texts as Qt strings.
#pragma once

#include <QString>

#include <string_view>

namespace kelt {

// A UTF-8 text of the program core as a QString.
[[nodiscard]] inline QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace kelt
