// Bytes: joining, cutting and reading byte sequences; every request is checked before a read.
#include "core/Bytes.h"

#include <string>

#include "core/Codepage.h"
#include "core/ErrTrap.h"

namespace kelt {
namespace {

// Declared [[noreturn]], so the code after each range check runs only when the check passed. The
// source is "Bytes." plus the helper's name, so the raised error says which helper refused the
// request.
[[noreturn]] void OutOfRange(std::string_view helper, const std::string& what) {
    RaiseRuntime(kErrSubscript, "Bytes." + std::string(helper), "Subscript out of range: " + what);
}

// Gives both size and first index because an offset counts from First(): a 3-byte sequence from
// index 1 reads "a sequence of 3 bytes from index 1".
std::string Describe(const ByteSeq& seq) {
    return "a sequence of " + std::to_string(seq.size()) + " bytes from index " +
           std::to_string(seq.First());
}

}  // namespace

// The vector slot is index minus first_: with first 1, index 3 reads bytes_[2]. Contains is
// checked first, since an index below first would otherwise wrap to a huge size_t.
std::uint8_t ByteSeq::At(std::int64_t index) const {
    if (!Contains(index)) {
        OutOfRange("At", "index " + std::to_string(index) + " outside " + Describe(*this));
    }
    return bytes_[static_cast<std::size_t>(index - first_)];
}

// Refuses with error 5 an int outside 0..255 instead of truncating it, so Splice(300) fails rather
// than storing 44. A valid value becomes a one-byte sequence.
SplicePart::SplicePart(int byte) {
    if (byte < 0 || byte > 0xFF) {
        RaiseRuntime(
            kErrInvalidCall, "Bytes.Splice",
            "Invalid procedure call or argument: " + std::to_string(byte) + " is not a byte");
    }
    seq_ = ByteSeq{static_cast<std::uint8_t>(byte)};
}

// Parts are copied into one buffer reserved at full capacity. The result always starts at index 0,
// whatever first indices the parts had.
ByteSeq Splice(const SplicePart& a, const std::optional<SplicePart>& b,
               const std::optional<SplicePart>& c, const std::optional<SplicePart>& d) {
    std::vector<std::uint8_t> out;
    out.reserve(kSpliceCapacity);
    const auto append = [&](const SplicePart& part) {
        const std::vector<std::uint8_t>& bytes = part.seq().bytes();
        // The size is checked before any byte is copied: 520 bytes so far plus a 2-byte part gives
        // 522 > 521 and raises error 9.
        if (out.size() + bytes.size() > kSpliceCapacity) {
            OutOfRange("Splice",
                       "the parts hold more than " + std::to_string(kSpliceCapacity) + " bytes");
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    append(a);
    // Stops at the first absent part: Splice(a, {}, c) joins only a, and c is dropped.
    for (const auto* part : {&b, &c, &d}) {
        if (!part->has_value()) {
            break;
        }
        append(**part);
    }
    return ByteSeq(std::move(out));
}

std::int32_t ByteCount(const ByteSeq& seq) noexcept {
    return static_cast<std::int32_t>(seq.size());
}

std::int32_t WordAt(const ByteSeq& seq, std::int32_t offset, bool msb_first,
                    bool is_signed) noexcept {
    // Computed in 64 bits so that First() plus a large offset cannot overflow before the range
    // check.
    const std::int64_t p = static_cast<std::int64_t>(seq.First()) + offset;
    // Both bytes must lie inside the sequence. A short read gives 0, not an error, which keeps the
    // function noexcept.
    if (!seq.Contains(p) || !seq.Contains(p + 1)) {
        return 0;
    }
    const std::uint8_t first = seq.bytes()[static_cast<std::size_t>(p - seq.First())];
    const std::uint8_t second = seq.bytes()[static_cast<std::size_t>(p - seq.First() + 1)];
    const std::int32_t high = msb_first ? first : second;
    const std::int32_t low = msb_first ? second : first;
    // Bytes 0x12 0x34 give 0x1234 = 4660 with msb_first and 0x3412 without. For a signed read,
    // high 0xFF and low 0xFE give 65534 - 65536 = -2.
    std::int32_t value = high * 256 + low;
    if (is_signed && (high & 0x80) != 0) {
        value -= 65536;
    }
    return value;
}

std::int32_t LongAt(const ByteSeq& seq, std::int32_t offset, bool msb_first) {
    const std::int64_t p = static_cast<std::int64_t>(seq.First()) + offset;
    if (!seq.Contains(p) || !seq.Contains(p + 3)) {
        OutOfRange("LongAt",
                   "four bytes at offset " + std::to_string(offset) + " of " + Describe(seq));
    }
    // at points at the first of the four bytes checked above. They are shifted in most significant
    // first, read back to front when msb_first is false. The value is built unsigned so shifting
    // into the top bit is defined; FF FF FF FF gives -1 after the cast.
    const std::uint8_t* at = seq.data() + (p - seq.First());
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = msb_first ? at[i] : at[3 - i];
        value = (value << 8) | byte;
    }
    return static_cast<std::int32_t>(value);
}

ByteSeq SubBytes(const ByteSeq& seq, std::int32_t offset, std::int32_t count) {
    const std::int64_t p = static_cast<std::int64_t>(seq.First()) + offset;
    if (!seq.Contains(p)) {
        OutOfRange("SubBytes", "offset " + std::to_string(offset) + " outside " + Describe(seq));
    }
    if (count < 0) {
        RaiseRuntime(kErrInvalidCall, "Bytes.SubBytes",
                     "Invalid procedure call or argument: count " + std::to_string(count));
    }
    // A count of 0 takes everything to the end, and a count larger than what remains is cut. From
    // 5 bytes, offset 3 with count 10 takes 2.
    const auto start = static_cast<std::size_t>(p - seq.First());
    const std::size_t available = seq.size() - start;
    const std::size_t take =
        count == 0 ? available : std::min(available, static_cast<std::size_t>(count));
    const auto begin = seq.bytes().begin() + static_cast<std::ptrdiff_t>(start);
    return ByteSeq(std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(take)));
}

std::string HexText(const ByteSeq& seq, std::string_view separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : seq.bytes()) {
        // The separator goes before every byte but the first. Bytes 0x0A 0xFF with ":" give
        // "0A:FF", and an empty sequence gives "".
        if (!text.empty()) {
            text += separator;
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string BytesToText(const ByteSeq& seq) {
    std::string raw(seq.bytes().begin(), seq.bytes().end());
    // Zero bytes become blanks so that zero padding at the end is cut with the trailing blanks.
    // Zeros inside the text stay as blanks.
    for (char& c : raw) {
        if (c == '\0') {
            c = ' ';
        }
    }
    raw.erase(raw.find_last_not_of(' ') + 1);  // npos + 1 == 0 clears an all-blank text
    return Utf8FromSystemCp(raw);
}

// Least significant byte first: -2 gives FE FF FF FF.
ByteSeq BreakLng(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    return ByteSeq{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                   static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// Sign-extended by the widening, so -1 gives four 0xFF bytes.
ByteSeq BreakLng(std::int16_t value) {
    return BreakLng(static_cast<std::int32_t>(value));
}

}  // namespace kelt
