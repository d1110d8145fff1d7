// FirmwareData: a firmware data file checked whole before an upload is started.
#include "cli/FirmwareData.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kelt::cli {
namespace {

// A line must hold exactly twice this many hex digits, 136, blanks aside.
constexpr std::size_t kRecordSize = 68;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Little-endian 16-bit read: bytes 0x34, 0x12 at `at` give 0x1234. The value `at` + 1 must stay
// below 68.
unsigned Word(const std::array<std::uint8_t, kRecordSize>& record, std::size_t at) {
    return record[at] | (static_cast<unsigned>(record[at + 1]) << 8);
}

}  // namespace

std::optional<std::string> FirmwareDataProblem(std::string_view data) {
    // One flag per possible 16-bit record number, so any Word value indexes it safely.
    std::vector<bool> seen(65536, false);
    std::optional<std::array<std::uint8_t, kRecordSize>> header;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = data.size();
        }
        const std::string_view line = data.substr(start, end - start);
        start = end + 1;
        ++line_number;
        std::array<std::uint8_t, kRecordSize> record{};
        std::size_t digits = 0;
        for (const char c : line) {
            if (c == ' ' || c == '\t') {
                continue;
            }
            const int d = HexDigit(c);
            // The length is checked before storing, so a 137th digit cannot write past the record.
            if (d < 0 || digits >= 2 * kRecordSize) {
                return "line " + std::to_string(line_number) +
                       (d < 0 ? " holds a character that is not hexadecimal"
                              : " is longer than one record");
            }
            // Two digits fill one byte, high nibble first: "3" then "F" give 0x3F.
            record[digits / 2] = static_cast<std::uint8_t>((record[digits / 2] << 4) | d);
            ++digits;
        }
        if (digits == 0) {
            continue;  // a blank line, or the second half of CR LF
        }
        if (digits != 2 * kRecordSize) {
            return "line " + std::to_string(line_number) + " is shorter than one record";
        }
        const unsigned number = Word(record, 0);
        // The first record numbered 0 becomes the header; later ones only mark 0 as seen.
        if (number == 0 && !header) {
            header = record;
        }
        seen[number] = true;
    }
    if (!header) {
        return std::string("no header record (record 0)");
    }
    const unsigned revision = Word(*header, 18);
    if (revision > 3) {
        return "the header names format revision " + std::to_string(revision) +
               ", which no node takes";
    }
    const unsigned last = Word(*header, revision == 3 ? 12 : 8);
    // Records 1 to last must all appear, in any order. For example, last = 3 needs 1, 2 and 3.
    // Duplicates and numbers beyond last are not rejected.
    for (unsigned n = 1; n <= last; ++n) {
        if (!seen[n]) {
            return "record " + std::to_string(n) + " of " + std::to_string(last) + " is missing";
        }
    }
    return std::nullopt;
}

}  // namespace kelt::cli
