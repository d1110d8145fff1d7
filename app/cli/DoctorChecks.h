// The doctor's checks that differ by platform; each platform's file adds its findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/Doctor.h"

namespace kelt::cli {

inline constexpr std::uint16_t kNetworkPort = 17236;

// The USB side: the chips and the driver that serves them (and, on POSIX, virtual devices).
void CheckUsb(std::vector<Finding>& out);
// The local address the network library binds (towards `net`, if given) and its UDP port.
void CheckNetwork(std::vector<Finding>& out, const std::optional<std::string>& net);
// What to do about a link library that cannot be loaded.
[[nodiscard]] const char* LibraryFix();
// The settings as the program reads them (a file, or the registry on Windows).
void CheckSettings(std::vector<Finding>& out);

}  // namespace kelt::cli
