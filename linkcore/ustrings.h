// USTRINGS: growable text helpers of the link libraries.
#pragma once

#include <string>

namespace linkcore::USTRINGS {

// n line feeds followed by one carriage return: the separator of the last error text.
[[nodiscard]] std::string New_Line(int n);

}  // namespace linkcore::USTRINGS
