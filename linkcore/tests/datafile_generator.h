// Test helper: writes firmware data files (records as hexadecimal text lines) in a temp folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "datafile.h"

namespace linkcore::testing {

// A record with its number in bytes 0 and 1 and data that differs from record to record.
inline Record Make_Record(std::uint16_t number, std::uint8_t seed = 0) {
    Record record{};
    record[0] = static_cast<std::uint8_t>(number & 0xFF);
    record[1] = static_cast<std::uint8_t>(number >> 8);
    for (std::size_t i = 2; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(number * 7 + i * 13 + seed);
    }
    return record;
}

inline void Put_16(Record& record, std::size_t offset, std::uint16_t value) {
    record[offset] = static_cast<std::uint8_t>(value & 0xFF);
    record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A header (record 0) of the given format revision. The highest record number goes into the
// field that revision uses; the other field gets a decoy value so a wrong choice shows.
inline Record Make_Header(std::uint16_t revision, std::uint16_t last,
                          std::uint16_t decoy = 0x0BAD) {
    Record header = Make_Record(0);
    Put_16(header, 18, revision);
    Put_16(header, 8, revision == 3 ? decoy : last);
    Put_16(header, 12, revision == 3 ? last : decoy);
    return header;
}

// The record as 136 hexadecimal digits.
inline std::string Hex_Line(const Record& record, bool upper_case = true) {
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string line;
    for (const std::uint8_t byte : record) {
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

// Joins lines with the given line end; the last line gets one only when final_end is set.
inline std::string Join_Lines(const std::vector<std::string>& lines,
                              std::string_view line_end = "\r\n", bool final_end = true) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || final_end) {
            text += line_end;
        }
    }
    return text;
}

// A complete file: the header of the given revision, then records 1 to last in order.
inline std::string Firmware_Text(std::uint16_t last, std::uint16_t revision = 1) {
    std::vector<std::string> lines{Hex_Line(Make_Header(revision, last))};
    for (std::uint32_t n = 1; n <= last; ++n) {
        lines.push_back(Hex_Line(Make_Record(static_cast<std::uint16_t>(n))));
    }
    return Join_Lines(lines);
}

// A temporary folder that is removed with everything in it when the object goes.
class Temp_Folder {
public:
    // A new folder of a random name (create_directory fails on a name taken): also on Windows,
    // which has no mkdtemp.
    Temp_Folder() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("kelt-datafile-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary folder");
    }
    ~Temp_Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Temp_Folder(const Temp_Folder&) = delete;
    Temp_Folder& operator=(const Temp_Folder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Writes text byte for byte to a file in the folder and returns its path.
    std::string Write(const std::string& name, std::string_view text) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
        return file.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace linkcore::testing
