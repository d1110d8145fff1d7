// Startup: the program's start (one copy only, the start-up window, the shared objects, the
// weekly update check, the main window and the newer-release question).
#pragma once

#include <QString>

#include <chrono>
#include <memory>

#include "shell/UpdateCheck.h"

namespace kelt {

class SingleInstance;

struct StartOptions {
    QString instance_key;        // empty: SingleInstance::DefaultKey()
    LatestVersionFetcher fetch;  // empty: the https address of the build
    std::chrono::milliseconds splash_time{3000};
};

// What start-up leaves running: the guard that keeps later copies out.
struct Started {
    bool run = false;  // false: end at once (another copy runs, or the main window failed)
    std::unique_ptr<SingleInstance> guard;
};

// Registers every window that the form host can open by name.
void RegisterWindows();

// Runs the start-up procedure; the caller then runs the event loop when `run` is set.
[[nodiscard]] Started StartUp(const StartOptions& options);

// The address the weekly check reads (a build setting, which the build may override).
[[nodiscard]] std::string UpdateCheckAddress();

}  // namespace kelt
