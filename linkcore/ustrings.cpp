// USTRINGS: growable text helpers of the link libraries.
#include "ustrings.h"

#include <algorithm>

namespace linkcore::USTRINGS {

std::string New_Line(int n) {
    std::string text(static_cast<std::size_t>(std::max(n, 0)), '\n');
    text.push_back('\r');
    return text;
}

}  // namespace linkcore::USTRINGS
