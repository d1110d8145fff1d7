// The simulator's own firmware data files: a stamp in the header names the version the node
// takes on after the upload, and every record carries a checksum the node checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nodesim {

inline constexpr std::size_t kRecordSize = 68;

// Header bytes the link libraries do not read: "VSIM" at 20, the version at 24 (major, minor,
// patch, one byte each) and the build at 28 (4 bytes, little-endian). Records of a stamped
// file end in the 16-bit sum (little-endian) of their first 66 bytes.
inline constexpr std::size_t kStampAt = 20;
inline constexpr std::size_t kVersionAt = 24;
inline constexpr std::size_t kBuildAt = 28;
inline constexpr std::size_t kSumAt = 66;

struct FirmwareVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::uint32_t build = 0;
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// "A.B.C", each part 0 to 255; nullopt when malformed. The build is not set.
[[nodiscard]] std::optional<FirmwareVersion> ParseVersion(const std::string& text);
// The version as the node reports it: "A.B.C".
[[nodiscard]] std::string VersionText(const FirmwareVersion& version);

struct SampleFirmware {
    int records = 64;                         // data records 1..records after the header
    FirmwareVersion version{2, 4, 0, 20400};  // what the node reports after the upload
    bool refused = false;                     // record records/2 + 1 carries a wrong checksum
};

// The file's text: the header record 0 (format revision 3) and the data records, one line of
// 136 hexadecimal digits each, CR LF line ends.
[[nodiscard]] std::string SampleFirmwareText(const SampleFirmware& sample);

// The version a header record names, when it carries the stamp.
[[nodiscard]] std::optional<FirmwareVersion> StampOf(std::span<const std::uint8_t> header);
// True when a 68-byte record ends in the sum of its first 66 bytes.
[[nodiscard]] bool RecordSumOk(std::span<const std::uint8_t> record);

}  // namespace nodesim
