// The doctor's checks that differ by platform; each platform's file adds its findings.
#pragma once

#include <cstdint>
#include <filesystem>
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

// The platform's socket calls and texts for CheckNetwork; IPv4 addresses in host order (the
// first octet in the most significant byte), 0 for any.
struct NetworkProbe {
    // The address this computer's name resolves to, as the network library binds first; the
    // name is set also when it does not resolve.
    std::optional<std::uint32_t> (*host_address)(std::string* host);
    // The local address of the route towards a node.
    std::optional<std::uint32_t> (*route_address)(std::uint32_t node);
    // Whether kNetworkPort can be bound on the address; else why not, as it follows "cannot be
    // bound".
    bool (*bind_port)(std::uint32_t address, std::string* why);
    const char* unresolved_fix;  // for a name that does not resolve
    const char* loopback_note;   // after a loopback address when no node is given
    const char* port_fix;        // for a port that is taken
};
// The findings of the local address and the port, as CheckNetwork makes them.
void ReportNetwork(std::vector<Finding>& out, const std::optional<std::string>& net,
                   const NetworkProbe& probe);
#ifndef _WIN32
// Where the Debian package installs its udev rule.
inline constexpr const char* kPackagedUdevRules = "/usr/lib/udev/rules.d";
// What to do for a chip this user may not open: with the package's rule in `packaged_rules`,
// load it; without it, install the rule into /etc/udev/rules.d.
[[nodiscard]] std::string UdevFix(const std::filesystem::path& packaged_rules);
#endif

// What to do about a link library that cannot be loaded.
[[nodiscard]] const char* LibraryFix();
// The settings as the program reads them (a file, or the registry on Windows).
void CheckSettings(std::vector<Finding>& out);

}  // namespace kelt::cli
