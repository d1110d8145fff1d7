// Text: quoting, fields and trimming.
#include "core/Text.h"

#include "core/ErrTrap.h"

namespace kelt {

// Quotation marks inside `text` are kept as they are, with no escaping.
std::string Quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string FieldOf(std::string_view text, std::int32_t n, char separator) {
    if (n < 1) {
        RaiseRuntime(kErrInvalidCall, "Text.FieldOf",
                     "Invalid procedure call or argument: field number " + std::to_string(n));
    }
    std::size_t start = 0;
    // Skips n - 1 separators; "a,b,c" with n 2 starts at "b", and n 4 runs out of separators and
    // gives an empty text.
    for (std::int32_t field = 1; field < n; ++field) {
        const std::size_t next = text.find(separator, start);
        if (next == std::string_view::npos) {
            return {};
        }
        start = next + 1;
    }
    const std::size_t end = text.find(separator, start);
    // Without a further separator the field runs to the end: field 3 of "a,b,c" is "c".
    return std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
}

std::string_view TrimBlanks(std::string_view text, std::string_view blanks) noexcept {
    const std::size_t first = text.find_first_not_of(blanks);
    // Text made only of blanks, or empty text, gives an empty view; otherwise "  ab " becomes
    // "ab".
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace kelt
