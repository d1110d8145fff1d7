// LogShared: what the log commands share: how they show a time and a log that cannot be used.
#pragma once

#include <cstdio>
#include <string>

#include "cli/CliSupport.h"
#include "cli/Console.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsLog.h"

namespace kelt::cli {

inline std::string TimeText(std::chrono::system_clock::time_point t) {
    return IsoTimestampOf(t, false);
}

inline int LogFailure(const LogError& e) {
    Err("kelt-cli: %s\n", e.what());
    return kExitUsage;
}

}  // namespace kelt::cli
