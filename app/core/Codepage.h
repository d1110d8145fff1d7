// Conversion between UTF-8 and the 8-bit texts of nodes, link libraries and settings.
#pragma once

#include <string>
#include <string_view>

namespace kelt {

// Every byte becomes one character; the five bytes 1252 leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) become the control characters of the same value, as Windows converts them.
[[nodiscard]] std::string Utf8FromCp1252(std::string_view bytes);

// Every character becomes one byte; a character 1252 cannot hold, and a byte that is not valid
// UTF-8, becomes '?'.
[[nodiscard]] std::string Cp1252FromUtf8(std::string_view utf8);

// The system's 8-bit code page: the ANSI code page on Windows, Windows-1252 elsewhere. Texts of
// nodes and link libraries and the registry's strings are in it. A character the code page
// cannot hold becomes '?'.
[[nodiscard]] std::string Utf8FromSystemCp(std::string_view bytes);
[[nodiscard]] std::string SystemCpFromUtf8(std::string_view utf8);

[[nodiscard]] bool IsValidUtf8(std::string_view text) noexcept;

// UTF-8 to UTF-16; a byte that is not valid UTF-8 is taken as a Windows-1252 character.
[[nodiscard]] std::u16string Utf16FromUtf8(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf8FromUtf16(std::u16string_view utf16);

}  // namespace kelt
