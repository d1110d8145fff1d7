// UpdateCheck: the weekly check for a newer release of the program.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelt {

// Fetches the latest released version text; empty when none could be had.
using LatestVersionFetcher = std::function<std::string()>;

// True when `latest` ("0.1.5") names a release newer than major.minor.revision. Texts with fewer
// than three parts, or whose first three parts are not whole numbers, name none.
[[nodiscard]] bool IsNewerRelease(const std::string& latest, int major, int minor, int revision);

// The weekly check: once the last check ("Update_Checked") is more than seven days old, asks
// `fetch` and stores what it answered as "Update_Latest" (an empty answer keeps the stored
// text) and today as "Update_Checked"; otherwise uses "Update_Latest". True when the program is
// older than the latest release.
[[nodiscard]] bool WeeklyUpdateCheck(const LatestVersionFetcher& fetch);

// Reads the latest version text from an https `address`: at most `max_bytes` bytes, given up
// after `timeout`. Empty on any failure, for an address that is not https, and for an answer
// that is not a version text (digits and dots).
[[nodiscard]] std::string FetchLatestVersion(const std::string& address,
                                             std::chrono::milliseconds timeout,
                                             int max_bytes = 256);

}  // namespace kelt
