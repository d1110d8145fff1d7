// BYTES: byte and byte-array helpers of the link libraries.
#include "bytes.h"

#include <algorithm>

#include "errors.h"

namespace linkcore::BYTES {

// Byte i is shifted by 8·i, so {0x34, 0x12} gives 0x1234; bytes past the fourth are ignored.
std::uint32_t To_Integer(std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t value = 0;
    const std::size_t count = std::min<std::size_t>(bytes.size(), 4);
    for (std::size_t i = 0; i < count; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// The reduction modulo 256 at each step keeps only the last two digits: "1A3" gives 1, then 26,
// then 419 % 256 = 163 (0xA3).
std::uint8_t Hex_Value(std::string_view text) {
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A') + 10;
        } else {
            // Raise throws, so a bad character never adds a digit.
            Raise(Kind::BYTES_DATA_ERROR);
        }
        value = (value * 16 + digit) % 256;
    }
    return static_cast<std::uint8_t>(value);
}

// The single reserve lets both insertions fit without a further allocation.
std::vector<std::uint8_t> Prepend(std::uint8_t b, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> result;
    result.reserve(bytes.size() + 1);
    result.push_back(b);
    result.insert(result.end(), bytes.begin(), bytes.end());
    return result;
}

std::vector<std::uint8_t> One_Byte(std::uint8_t b) {
    return {b};
}

}  // namespace linkcore::BYTES
