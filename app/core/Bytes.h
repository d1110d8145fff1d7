// Bytes: byte sequences with their own first index, and the helpers that join, cut and read them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

// An array of bytes with its own first index (node replies may start at 1, results of the
// helpers start at 0). Reading outside it raises error 9 "Subscript out of range".
class ByteSeq {
public:
    ByteSeq() = default;
    ByteSeq(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
    explicit ByteSeq(std::vector<std::uint8_t> bytes, std::int32_t first = 0)
        : bytes_(std::move(bytes)), first_(first) {}

    [[nodiscard]] std::int32_t First() const noexcept { return first_; }
    // One below First() when the sequence is empty.
    [[nodiscard]] std::int32_t Last() const noexcept {
        return first_ + static_cast<std::int32_t>(bytes_.size()) - 1;
    }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    [[nodiscard]] bool Contains(std::int64_t index) const noexcept {
        return index >= first_ && index <= static_cast<std::int64_t>(Last());
    }
    // The byte at `index` counted from First().
    [[nodiscard]] std::uint8_t At(std::int64_t index) const;

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }

    bool operator==(const ByteSeq&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
    std::int32_t first_ = 0;
};

// One part of Splice: a single byte or a byte sequence. An int outside 0..255 is refused.
class SplicePart {
public:
    SplicePart(std::uint8_t byte) : seq_{byte} {}      // NOLINT: parts are written as plain values
    SplicePart(int byte);                              // NOLINT
    SplicePart(ByteSeq seq) : seq_(std::move(seq)) {}  // NOLINT
    [[nodiscard]] const ByteSeq& seq() const noexcept { return seq_; }

private:
    ByteSeq seq_;
};

// The largest sequence Splice builds (a node frame's payload).
inline constexpr std::size_t kSpliceCapacity = 521;

// The parts joined in order, starting at index 0; parts after the first absent one are ignored.
// More than 521 bytes are refused (error 9).
[[nodiscard]] ByteSeq Splice(const SplicePart& a, const std::optional<SplicePart>& b = {},
                             const std::optional<SplicePart>& c = {},
                             const std::optional<SplicePart>& d = {});

[[nodiscard]] std::int32_t ByteCount(const ByteSeq& seq) noexcept;

// 16-bit value from the two bytes at First() + offset; 0 when fewer than two bytes are there.
[[nodiscard]] std::int32_t WordAt(const ByteSeq& seq, std::int32_t offset, bool msb_first,
                                  bool is_signed) noexcept;

// Signed 32-bit value from the four bytes at First() + offset; fewer than four is refused
// (error 9).
[[nodiscard]] std::int32_t LongAt(const ByteSeq& seq, std::int32_t offset, bool msb_first);

// `count` bytes from First() + offset (0: to the end), cut at the last byte, starting at index 0.
// An offset outside the sequence (error 9) or a negative count (error 5) is refused.
[[nodiscard]] ByteSeq SubBytes(const ByteSeq& seq, std::int32_t offset, std::int32_t count);

// The bytes as two upper-case hexadecimal digits each, separated by `separator`.
[[nodiscard]] std::string HexText(const ByteSeq& seq, std::string_view separator);

// The bytes as text of the system code page (returned in UTF-8), zero bytes as blanks,
// trailing blanks cut.
[[nodiscard]] std::string BytesToText(const ByteSeq& seq);

// The value's four bytes, least significant first (a 16-bit value is widened first).
[[nodiscard]] ByteSeq BreakLng(std::int32_t value);
[[nodiscard]] ByteSeq BreakLng(std::int16_t value);

}  // namespace kelt
