// Settings of the build: the maker's names, addresses and lines, and the program's version.
#pragma once

#include <string_view>

namespace kelt::build {

inline constexpr std::string_view kCompanyName = "Vorn Ltd";
inline constexpr std::string_view kProductName = "Kelt";
// The program's title: message-box captions and the start-up window.
inline constexpr std::string_view kTitle = "Kelt";
// The executable's name: the source of an error raised without one.
inline constexpr std::string_view kExeName = "kelt";
// The product's descriptive name on the start-up and About windows.
inline constexpr std::string_view kDescription = "Lighting Node Utilities";

inline constexpr std::string_view kWebAddress = "https://www.vorn-lighting.example/";
inline constexpr std::string_view kSupportAddress =
    "https://www.vorn-lighting.example/support/kelt";
// Answers with the latest released version as text, for example "0.1.5".
inline constexpr std::string_view kUpdateCheckAddress =
    "https://www.vorn-lighting.example/support/kelt/latest-version.txt";

inline constexpr std::string_view kContactLine =
    "Vorn Ltd, Unit 4 Mill Lane, Hebden Bridge  -  support@vorn-lighting.example";
// The maker's telephone number, under the copyright line in the About window.
inline constexpr std::string_view kTelephone = "Tel. +44 (0)1632 960 418";
inline constexpr std::string_view kCopyrightLine = "Copyright \u00A9 2008-2026 Vorn Ltd";

inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionRevision = 4;

}  // namespace kelt::build
