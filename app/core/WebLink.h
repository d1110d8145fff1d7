// WebLink: opens a web address (the maker's site, the support page) in the system's browser.
#pragma once

#include <string_view>

namespace kelt {

// True for an absolute http or https address with a host and nothing that could be taken for
// a command (no blanks, quotes or control characters).
[[nodiscard]] bool IsWebAddress(std::string_view address) noexcept;

// Hands a web address to the installed WebOpener; anything else is refused without a call.
// True when the browser accepted it.
bool OpenWebAddress(std::string_view address);

}  // namespace kelt
