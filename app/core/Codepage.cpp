// Windows-1252 <-> UTF-8 conversion with the complete 1252 table.
#include "core/Codepage.h"

#include <array>
#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kelt {
namespace {

// Code points of the bytes 0x80..0x9F; every other byte is the code point of its own value.
constexpr std::array<char32_t, 32> kHigh{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

// Picks 1 to 4 bytes by the code point's range: U+00E9 is below 0x800 and gives C3 A9. Callers
// pass no surrogate; Utf8FromUtf16 replaces lone ones before calling.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at `pos`; returns the number of bytes taken, 0 when not valid UTF-8.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // pos must be below text.size(). Every caller loops only while that holds.
    const std::uint8_t lead = byte(pos);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogate halves, so callers only get
    // scalar values. For example, C0 80 decodes to 0, which is below the minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string Utf8FromCp1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        // Only bytes 0x80..0x9F go through the table; every other byte is its own code point. The
        // reserve is a lower bound, since non-ASCII output takes two or three bytes.
        AppendUtf8(out, (b >= 0x80 && b <= 0x9F) ? kHigh[b - 0x80] : static_cast<char32_t>(b));
    }
    return out;
}

std::string Cp1252FromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        const std::size_t taken = DecodeUtf8(utf8, pos, cp);
        // An invalid byte gives one '?' and advances one byte. A broken multi-byte sequence
        // therefore gives a '?' for each byte that cannot start a valid sequence.
        if (taken == 0) {
            out += '?';
            ++pos;
            continue;
        }
        pos += taken;
        char byte = '?';
        // Other code points are searched linearly in the table and become 0x80 plus their slot. A
        // code point that is not found stays '?'.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            byte = static_cast<char>(cp);
        } else {
            for (std::size_t i = 0; i < kHigh.size(); ++i) {
                if (kHigh[i] == cp) {
                    byte = static_cast<char>(0x80 + i);
                    break;
                }
            }
        }
        out += byte;
    }
    return out;
}

#ifdef _WIN32

std::string Utf8FromSystemCp(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const int size = static_cast<int>(bytes.size());
    // Sized at one unit per input byte. n is the number actually written and only those units are
    // copied, so a failed conversion (n 0) gives "".
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), size);
    std::u16string units;
    units.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        units += static_cast<char16_t>(wide[static_cast<std::size_t>(i)]);
    }
    return Utf8FromUtf16(units);
}

std::string SystemCpFromUtf8(std::string_view utf8) {
    // Invalid UTF-8 bytes are first taken as 1252 characters, not dropped. WideCharToMultiByte is
    // called twice: with a null buffer for the size, then to fill out.
    const std::u16string units = Utf16FromUtf8(utf8);
    if (units.empty()) {
        return {};
    }
    const std::wstring wide(units.begin(), units.end());
    const int count = static_cast<int>(wide.size());
    const int size =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), count, out.data(), size, nullptr, nullptr);
    return out;
}

#else

// Off Windows the system code page is fixed to Windows-1252.
std::string Utf8FromSystemCp(std::string_view bytes) {
    return Utf8FromCp1252(bytes);
}

std::string SystemCpFromUtf8(std::string_view utf8) {
    return Cp1252FromUtf8(utf8);
}

#endif

// Empty text counts as valid. The loop stops at the first position DecodeUtf8 rejects.
bool IsValidUtf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t taken = DecodeUtf8(text, pos, cp);
        if (taken == 0) {
            return false;
        }
        pos += taken;
    }
    return true;
}

std::u16string Utf16FromUtf8(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        std::size_t taken = DecodeUtf8(utf8, pos, cp);
        // An invalid byte is read alone as a 1252 character, so mixed text converts without loss:
        // a lone 0xE9 becomes U+00E9.
        if (taken == 0) {
            const auto b = static_cast<std::uint8_t>(utf8[pos]);
            cp = (b >= 0x80 && b <= 0x9F) ? kHigh[b - 0x80] : static_cast<char32_t>(b);
            taken = 1;
        }
        pos += taken;
        // Above U+FFFF a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600, giving D83D
        // DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600, and i skips the low half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace kelt
