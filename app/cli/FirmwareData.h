// FirmwareData: the check of a firmware data file before it is sent anywhere: hexadecimal lines
// of 68-byte records, each carrying its number in its first two bytes (little-endian); record 0
// is the header, naming the format revision (bytes 18-19) and the highest record number (bytes
// 8-9 for revisions 0 to 2, bytes 12-13 for revision 3).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelt::cli {

// Why `data` is no firmware data file a node could take; nothing when it is one whose header
// names a known revision and whose records 0 to the highest are all there. Blanks inside a line
// are skipped, as the link libraries skip them.
[[nodiscard]] std::optional<std::string> FirmwareDataProblem(std::string_view data);

}  // namespace kelt::cli
