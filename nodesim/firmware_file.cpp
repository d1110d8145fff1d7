// Writing and recognising the simulator's own firmware data files.
#include "firmware_file.h"

#include <charconv>
#include <cstdio>

namespace nodesim {
namespace {

using Record = std::array<std::uint8_t, kRecordSize>;

// Stores the low 16 bits of `value` at `at`, low byte first. Higher bits are dropped.
void PutWord(Record& r, std::size_t at, unsigned value) {
    r[at] = static_cast<std::uint8_t>(value & 0xFF);
    r[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Sums bytes 0 to 65 and keeps the low 16 bits. The stored sum lies outside that range, so it
// never counts itself. Callers must pass at least kSumAt bytes.
unsigned Sum(std::span<const std::uint8_t> record) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kSumAt; ++i) {
        sum += record[i];
    }
    return sum & 0xFFFF;
}

// Must be the last write before output, since changing any summed byte afterwards breaks the
// check.
void Seal(Record& r) {
    PutWord(r, kSumAt, Sum(r));
}

// Two uppercase hex digits per byte, so 68 bytes give 136 digits, then CR LF.
void AppendLine(std::string& out, const Record& r) {
    char digits[3];
    for (std::uint8_t b : r) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    out += "\r\n";
}

}  // namespace

std::optional<FirmwareVersion> ParseVersion(const std::string& text) {
    FirmwareVersion v;
    int* parts[3] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p || *parts[i] < 0 || *parts[i] > 255) {
            return std::nullopt;
        }
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
    }
    if (p != end) {
        return std::nullopt;
    }
    return v;
}

std::string VersionText(const FirmwareVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

std::string SampleFirmwareText(const SampleFirmware& sample) {
    std::string out;
    Record header{};
    // The highest record number where revision 3 files keep it (12) and where the network
    // library reads it whatever the revision (8), so that both link libraries take the file.
    PutWord(header, 8, static_cast<unsigned>(sample.records));
    PutWord(header, 12, static_cast<unsigned>(sample.records));
    PutWord(header, 18, 3);                                      // format revision 3
    header[kStampAt] = 'V';
    header[kStampAt + 1] = 'S';
    header[kStampAt + 2] = 'I';
    header[kStampAt + 3] = 'M';
    header[kVersionAt] = static_cast<std::uint8_t>(sample.version.major);
    header[kVersionAt + 1] = static_cast<std::uint8_t>(sample.version.minor);
    header[kVersionAt + 2] = static_cast<std::uint8_t>(sample.version.patch);
    // The build goes out as two words, low word first, which forms the 4 little-endian bytes
    // StampOf reads. Build 20400 gives words 20400 and 0.
    PutWord(header, kBuildAt, sample.version.build & 0xFFFF);
    PutWord(header, kBuildAt + 2, sample.version.build >> 16);
    Seal(header);
    AppendLine(out, header);

    // With 64 records, record 33 is refused. -1 matches no n.
    const int bad = sample.refused ? sample.records / 2 + 1 : -1;
    // Seeded from the build, so the same sample always yields the same file.
    std::uint32_t noise = 0x2545F491U ^ sample.version.build;
    for (int n = 1; n <= sample.records; ++n) {
        Record r{};
        PutWord(r, 0, static_cast<unsigned>(n));
        // Bytes 0 and 1 hold the record number, and the fill covers the remaining summed bytes.
        for (std::size_t i = 2; i < kSumAt; ++i) {
            noise = noise * 1664525U + 1013904223U;  // data that looks like code, reproducibly
            r[i] = static_cast<std::uint8_t>(noise >> 24);
        }
        Seal(r);
        if (n == bad) {
            // Flips bits of the sealed sum's low byte, so only this record fails RecordSumOk.
            r[kSumAt] = static_cast<std::uint8_t>(r[kSumAt] ^ 0x5A);
        }
        AppendLine(out, r);
    }
    return out;
}

// Needs a full record. The version bytes are taken as they are, and the header's checksum is not
// looked at.
std::optional<FirmwareVersion> StampOf(std::span<const std::uint8_t> header) {
    if (header.size() < kRecordSize || header[kStampAt] != 'V' || header[kStampAt + 1] != 'S' ||
        header[kStampAt + 2] != 'I' || header[kStampAt + 3] != 'M') {
        return std::nullopt;
    }
    FirmwareVersion v;
    v.major = header[kVersionAt];
    v.minor = header[kVersionAt + 1];
    v.patch = header[kVersionAt + 2];
    v.build = static_cast<std::uint32_t>(header[kBuildAt]) |
              static_cast<std::uint32_t>(header[kBuildAt + 1]) << 8 |
              static_cast<std::uint32_t>(header[kBuildAt + 2]) << 16 |
              static_cast<std::uint32_t>(header[kBuildAt + 3]) << 24;
    return v;
}

bool RecordSumOk(std::span<const std::uint8_t> record) {
    if (record.size() < kRecordSize) {
        return false;
    }
    // Reads the stored sum little-endian and compares it with the sum recomputed over the first 66
    // bytes.
    return (record[kSumAt] | (record[kSumAt + 1] << 8)) == static_cast<int>(Sum(record));
}

}  // namespace nodesim
