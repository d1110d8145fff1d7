// NetworkNode: checking, writing and remembering the IPv4 addresses of network nodes.
#include "nodes/NetworkNode.h"

#include <algorithm>
#include <array>

#include "core/Text.h"
#include "nodes/SettingsAccess.h"

namespace kelt {
namespace {

constexpr const char* kRecentSetting = "Network_Addresses";
constexpr const char* kHowTo =
    "Enter the node's IPv4 address as four numbers from 0 to 255 separated by dots, "
    "for example 192.168.1.20.";
// Keeps refusal texts short when the user pastes something long.
constexpr std::size_t kShownLimit = 40;  // a longer entry is cut in the refusal

// Example: a 50-character entry is shown as its first 40 characters followed by "..." inside the
// quotes.
std::string Shown(std::string_view text) {
    if (text.size() <= kShownLimit) {
        return "\"" + std::string(text) + "\"";
    }
    return "\"" + std::string(text.substr(0, kShownLimit)) + "...\"";
}

AddressCheck Refuse(std::string reason) {
    return AddressCheck{std::nullopt, std::move(reason)};
}

}  // namespace

AddressCheck CheckAddress(std::string_view text) {
    // Only spaces and tabs around the entry are dropped; a blank inside it is refused as a stray
    // character.
    const std::string_view entry = TrimBlanks(text, " \t");
    if (entry.empty()) {
        return Refuse(kHowTo);
    }
    std::array<std::uint32_t, 4> parts{};
    std::size_t part = 0;
    std::size_t digits = 0;
    bool too_large = false;
    for (const char c : entry) {
        if (c == '.') {
            // A dot with no digits before it ("1..2", ".1.2.3") is refused, and so is a fourth
            // dot, which would start a fifth part.
            if (digits == 0 || ++part == parts.size()) {
                return Refuse(Shown(entry) + " is not an IPv4 address.\n" + kHowTo);
            }
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            // More than three digits is refused even when the value fits, so "0001" fails while
            // "010" is read as 10.
            if (++digits > 3) {
                return Refuse(Shown(entry) + " is not an IPv4 address.\n" + kHowTo);
            }
            // With at most three digits a part stays at 999 or below, so the arithmetic cannot
            // overflow.
            parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
            // An oversized part is only flagged at this point. Parsing goes on, so an entry that
            // is both malformed and oversized gets the general refusal.
            too_large = too_large || parts[part] > 255;
        } else {
            return Refuse(Shown(entry) + " is not an IPv4 address.\n" + kHowTo);
        }
    }
    // Fewer than four parts, or a trailing dot, is refused.
    if (part != 3 || digits == 0) {
        return Refuse(Shown(entry) + " is not an IPv4 address.\n" + kHowTo);
    }
    if (too_large) {
        return Refuse(Shown(entry) +
                      " is not an IPv4 address: each of its four numbers must be 0 to 255.");
    }
    const std::uint32_t address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    if (address == 0) {
        return Refuse("0.0.0.0 is not the address of a node.\n" + std::string(kHowTo));
    }
    return AddressCheck{address, {}};
}

std::string AddressText(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string NetworkNodeUsed(std::uint32_t address) {
    return std::string(kNetworkNodePrefix) + AddressText(address);
}

std::optional<std::uint32_t> NetworkNodeOf(std::string_view node_used) {
    // The current prefix is tried first, followed by the two older spellings. The remainder must
    // pass CheckAddress as well, so "IPv4\x1Fabc" yields no address.
    for (const std::string_view prefix :
         {kNetworkNodePrefix, std::string_view("IPv4\u2192"), std::string_view("IPv4?")}) {
        if (node_used.starts_with(prefix)) {
            return CheckAddress(node_used.substr(prefix.size())).address;
        }
    }
    return std::nullopt;
}

std::vector<std::string> RecentAddresses() {
    const std::string stored = ReadTextSetting(kRecentSetting, "");
    std::vector<std::string> addresses;
    std::size_t start = 0;
    // `start <= size` lets the last segment be read after the final ';'. An empty setting gives
    // one empty segment, which CheckAddress refuses, so the result is empty.
    while (start <= stored.size() && addresses.size() < kRecentAddressLimit) {
        // When no further ';' is found, find returns npos, and min clamps the end to the length of
        // the setting.
        const std::size_t end = std::min(stored.find(';', start), stored.size());
        if (const auto address =
                CheckAddress(std::string_view(stored).substr(start, end - start)).address) {
            std::string text = AddressText(*address);
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.push_back(std::move(text));
            }
        }
        start = end + 1;
    }
    return addresses;
}

void RememberAddress(std::uint32_t address) {
    // The list is read back through RecentAddresses, so invalid or duplicate stored entries are
    // dropped when the setting is rewritten.
    std::vector<std::string> addresses = RecentAddresses();
    const std::string text = AddressText(address);
    addresses.erase(std::remove(addresses.begin(), addresses.end(), text), addresses.end());
    addresses.insert(addresses.begin(), text);
    if (addresses.size() > kRecentAddressLimit) {
        addresses.resize(kRecentAddressLimit);
    }
    std::string stored;
    for (const std::string& entry : addresses) {
        stored += (stored.empty() ? "" : ";") + entry;
    }
    WriteTextSetting(kRecentSetting, stored);
}

}  // namespace kelt
