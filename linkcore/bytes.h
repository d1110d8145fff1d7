// BYTES: byte and byte-array helpers of the link libraries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace linkcore::BYTES {

// Bits 0 to 7 of v.
[[nodiscard]] constexpr std::uint8_t Low_Byte(std::int64_t v) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFFu);
}

// Bits 8 to 15 of v.
[[nodiscard]] constexpr std::uint8_t High_Byte(std::int64_t v) noexcept {
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> 8) & 0xFFu);
}

// The little-endian value of the first four bytes at most; an empty array gives 0.
[[nodiscard]] std::uint32_t To_Integer(std::span<const std::uint8_t> bytes) noexcept;

// The byte value of a text of hexadecimal digits; only the last two digits count, an empty text
// gives 0. Raises BYTES.DATA_ERROR on any other character.
[[nodiscard]] std::uint8_t Hex_Value(std::string_view text);

// A new array with b in front of bytes.
[[nodiscard]] std::vector<std::uint8_t> Prepend(std::uint8_t b,
                                                std::span<const std::uint8_t> bytes);

// A one-element array holding b.
[[nodiscard]] std::vector<std::uint8_t> One_Byte(std::uint8_t b);

}  // namespace linkcore::BYTES
