// DATAFILE: reads firmware data files (text lines of 68-byte hexadecimal records).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "variant.h"

namespace linkcore {

using Record = std::array<std::uint8_t, 68>;

// The file is read once when it is loaded and its records are indexed by number, so a lookup
// costs no file work. A lookup gives exactly what a scan of the file from its start would give:
// the first line whose first 68 bytes carry the number is the record, and a bad character
// fails the lookup only when that scan would have decoded it before reaching the record.
class DATAFILE {
public:
    DATAFILE(Variant variant, ERRORS& errors);

    // Opens the file and checks its header. Raises DATAFILE.PATH_ERROR, BYTES.DATA_ERROR and
    // DATAFILE.ERROR_RECORDMISSING (no header). A header of a revision this library cannot
    // handle shows a message and leaves no file loaded, without raising.
    void Load_File(const std::string& path);
    // The first record in the file with this number. Raises BYTES.DATA_ERROR and
    // DATAFILE.ERROR_RECORDMISSING (also when no file is loaded).
    [[nodiscard]] Record Find_Record(std::uint16_t number) const;
    [[nodiscard]] std::uint16_t Last_Record() const noexcept;
    [[nodiscard]] bool File_Ready() const noexcept;

private:
    // Everything kept of one loaded file; empty while no file is loaded.
    struct Contents {
        // Records in the order their lines complete; first line per number only.
        std::vector<Record> records;
        // Position in records for each number, or No_Record.
        std::vector<std::int32_t> index;
        // True when the reading stopped at a bad character: every number without a record
        // before it fails with BYTES.DATA_ERROR instead of being missing.
        bool bad_character = false;
    };
    static constexpr std::int32_t No_Record = -1;

    [[nodiscard]] static Contents Read_Contents(const std::string& path);
    [[nodiscard]] static Record Lookup(const Contents& contents, std::uint16_t number);

    Variant variant_;
    ERRORS& errors_;

    // Load_File runs on the caller's thread, Find_Record on the reprogramming worker.
    mutable std::mutex mutex_;
    Contents contents_;
    bool file_ready_ = false;
    std::uint16_t last_record_ = 0;
};

}  // namespace linkcore
