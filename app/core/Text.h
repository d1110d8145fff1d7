// Text: quoting texts and splitting them into fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelt {

// The text between two double quotation marks.
[[nodiscard]] std::string Quote(std::string_view text);

// The n-th field (from 1) of `text` split at `separator`; empty when there are fewer fields.
// A field number below 1 is refused (error 5).
[[nodiscard]] std::string FieldOf(std::string_view text, std::int32_t n, char separator);

// The text without leading and trailing blanks: spaces only by default, as the program trims
// names; `blanks` names other characters to drop as well (" \t").
[[nodiscard]] std::string_view TrimBlanks(std::string_view text,
                                          std::string_view blanks = " ") noexcept;

}  // namespace kelt
