// Upload: kelt-cli's firmware uploads: one node in this process, and a whole rig of nodes, each
// in a worker process of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/CliSupport.h"
#include "cli/UploadWatch.h"

namespace kelt::cli {

// The firmware before and after, and how the upload ended.
struct UploadOutcome {
    bool ok = false;
    std::string before;  // "1.2.3 (build 17)"
    std::string after;
    std::string message;  // the failure's text
    double seconds = 0;
    // Confirmed, but the firmware read afterwards is the one read before: the same file again,
    // or a node that did not take it.
    bool unchanged = false;
};

// The first line of the report of a confirmed upload.
[[nodiscard]] const char* CompleteText(const UploadOutcome& outcome);

// How long a poll of the job waits after the previous one: shorter than the upload window's
// 250 ms, so that an upload is reported sooner after it ends (the job state read is cheap).
inline constexpr std::chrono::milliseconds kPollInterval{100};
// A job that stays on one percentage for longer than this has timed out (as the window's
// twenty repeated polls of 250 ms).
inline constexpr std::chrono::milliseconds kStallTime{5000};

// Uploads `file` to the session's node: reads its firmware, starts the job and polls it until
// it ends, calling `progress` after every poll, then reads the new firmware. Never raises for
// a failure of the node or link: the outcome says what happened.
UploadOutcome RunUpload(
    Session& session, const std::string& file, int records_total,
    const std::function<void(const UploadStep&, const ProgressFigures&)>& progress,
    std::chrono::milliseconds interval = kPollInterval);

// `upload FILE` on one node: a progress bar on a terminal, plain lines otherwise, then the
// node's new firmware. Returns the exit code.
int UploadOne(const Selection& selection, const std::string& file, bool json);

// The hidden worker of a rig upload: uploads to one node and writes its events as JSON lines on
// standard output. Returns the exit code.
int UploadWorker(const Selection& selection, const std::string& file);

// Which nodes a rig upload updates.
struct RigRequest : RigChoice {
    bool dry_run = false;
    bool json = false;
};
// `upload FILE --all|--ports|--names|--net LIST`: USB nodes in parallel, network nodes one after
// another, one progress line per node, a summary table. Returns 1 when any node failed.
int UploadRig(const RigRequest& request, const std::string& file);

}  // namespace kelt::cli
