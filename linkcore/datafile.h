// DATAFILE: reads firmware data files (text lines of 68-byte hexadecimal records).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "errors.h"
#include "variant.h"

namespace linkcore {

using Record = std::array<std::uint8_t, 68>;

class DATAFILE {
public:
    DATAFILE(Variant variant, ERRORS& errors);

    // Opens the file and checks its header. Raises DATAFILE.PATH_ERROR, BYTES.DATA_ERROR.
    void Load_File(const std::string& path);
    // The first record in the file with this number. Raises BYTES.DATA_ERROR and
    // DATAFILE.ERROR_RECORDMISSING.
    [[nodiscard]] Record Find_Record(std::uint16_t number) const;
    [[nodiscard]] std::uint16_t Last_Record() const noexcept;
    [[nodiscard]] bool File_Ready() const noexcept;
};

}  // namespace linkcore
