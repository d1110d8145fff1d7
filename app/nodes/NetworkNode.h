// NetworkNode: a node's IPv4 address as the user types it, as the network library takes it and
// as the settings remember it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

// The result of checking a typed address: the address (a.b.c.d as a * 2^24 + b * 2^16 + c * 2^8
// + d), or the reason it is refused, a text for the user.
struct AddressCheck {
    std::optional<std::uint32_t> address;
    std::string refusal;
};

// Accepts a.b.c.d: four decimal numbers of one to three digits, each 0 to 255, separated by
// dots, blanks around the whole ignored. 0.0.0.0 is refused: it names no node.
[[nodiscard]] AddressCheck CheckAddress(std::string_view text);

// a.b.c.d in dotted decimal.
[[nodiscard]] std::string AddressText(std::uint32_t address);

// "NodeUsed" for a network node: this prefix, then the dotted address. Plain ASCII, so every
// ANSI code page keeps it (the registry stores texts in one); the unit separator (U+001F) is a
// control character, which the printable product string of a USB chip never holds, so no USB
// port's name can read like this.
inline constexpr std::string_view kNetworkNodePrefix = "IPv4\x1F";
[[nodiscard]] std::string NetworkNodeUsed(std::uint32_t address);
// The address of a "NodeUsed" text in the network form; nothing for any other text. Earlier
// versions wrote "IPv4", U+2192 and the address; an ANSI code page without the arrow kept it as
// "IPv4?" and the address. Both are read as well.
[[nodiscard]] std::optional<std::uint32_t> NetworkNodeOf(std::string_view node_used);

// The addresses connected to before, latest first (setting "Network_Addresses": dotted
// addresses separated by ";"). Entries that are no valid address are left out.
inline constexpr std::size_t kRecentAddressLimit = 8;
[[nodiscard]] std::vector<std::string> RecentAddresses();
// Puts `address` first in that list (once), keeping at most kRecentAddressLimit.
void RememberAddress(std::uint32_t address);

}  // namespace kelt
