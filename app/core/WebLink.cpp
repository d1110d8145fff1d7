// WebLink: only http and https addresses reach the system's browser.
#include "core/WebLink.h"

#include <cctype>

#include "core/platform.h"

namespace kelt {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsWebAddress(std::string_view address) noexcept {
    std::string_view rest;
    if (StartsWithNoCase(address, "https://")) {
        rest = address.substr(8);
    } else if (StartsWithNoCase(address, "http://")) {
        rest = address.substr(7);
    } else {
        return false;
    }
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\' || c == '<' ||
            c == '>') {
            return false;
        }
    }
    // A host must follow the scheme.
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// Refused addresses return false before the installed opener is ever called.
bool OpenWebAddress(std::string_view address) {
    if (!IsWebAddress(address)) {
        return false;
    }
    return CurrentWebOpener().Open(address);
}

}  // namespace kelt
