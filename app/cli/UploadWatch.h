// UploadWatch: the firmware upload's poll cycle for kelt-cli, and its progress texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelt::cli {

// What one poll of the reprogramming job means for the upload.
struct UploadStep {
    enum class Phase : std::uint8_t { Uploading, Configuring, Done, Failed };
    Phase phase = Phase::Uploading;
    int percent = 0;      // records accepted, 0 to 100
    std::string message;  // the failure's text for Failed
    // Done on a 0 read after a pause, which a forgotten job (failed or not) reads too: only a
    // firmware that changed shows the success.
    bool unconfirmed = false;
};

// Takes each poll's job state (ProgState: 1 to 99 while records go out, 100 while the node
// confirms, 0 when it has confirmed) or error (a failed job raises its link error there) and
// says where the upload stands. A job that stays on one percentage for more than `stall_limit`
// polls in a row has timed out. Once Done or Failed, further polls change nothing.
class UploadWatch {
public:
    // The link library drops a finished job's state (success or failure alike) once a second
    // passes without a read, and then reads 0: a 0 read this long after the previous read is
    // no proof of success (Done, but unconfirmed). The margin covers the library's clock
    // readings against ours.
    static constexpr std::chrono::milliseconds kForgetTime{900};

    explicit UploadWatch(int stall_limit = 20) : stall_limit_(stall_limit) {}

    // `since_last_read`: the time from the previous read of the state (or the job's start) to
    // the end of this one.
    UploadStep Poll(std::int32_t state, std::chrono::steady_clock::duration since_last_read = {});
    // `number` is the program error ProgState raised, `text` its message.
    UploadStep Error(std::int32_t number, const std::string& text);

    [[nodiscard]] const UploadStep& Last() const { return step_; }

private:
    int stall_limit_;
    int repeats_ = 0;
    int last_value_ = -1;
    UploadStep step_;
};

// The node's firmware as read: revision text and build number.
struct FirmwareRead {
    std::string version;
    std::int32_t build = 0;
    // False for what the node object gives when the node does not say: a build of -1 (the build
    // query refused) or an empty revision (an empty reply). Such a read tells nothing about
    // which firmware runs.
    [[nodiscard]] bool Known() const { return build >= 0 && !version.empty(); }
    // "1.2.3 (build 17)"
    [[nodiscard]] std::string Text() const;
};

enum class UploadResult : std::uint8_t { Updated, Unchanged, Failed };

// How an upload whose job ended Done turned out, by the firmware read before and after it
// (`after`: nothing when it could not be read). A confirmed upload is complete, unchanged when
// the same firmware was read after it. After an unconfirmed 0 only a firmware that differs from
// the one before, both known, shows success; anything else is a failure.
[[nodiscard]] UploadResult ResultOf(bool unconfirmed, const FirmwareRead& before,
                                    const std::optional<FirmwareRead>& after);

// The progress figures shown beside the percentage.
struct ProgressFigures {
    int percent = 0;
    int records_done = 0;
    int records_total = 0;
    double records_per_second = 0;    // 0 while unknown
    std::optional<int> seconds_left;  // while the records go out and the rate is known
};
[[nodiscard]] ProgressFigures Figures(int percent, int records_total,
                                      std::chrono::duration<double> elapsed);

// "[##########          ]  50%   60/120 records   40 rec/s   0:02 left" (width: bar cells).
[[nodiscard]] std::string ProgressBar(const ProgressFigures& f, int width = 24);
// "50% 60/120 records 40 rec/s 0:02 left": the plain line when the output is not a terminal.
[[nodiscard]] std::string ProgressLine(const ProgressFigures& f);

// Counts the record lines of a firmware data file (its header record included); nothing when
// the file cannot be read.
[[nodiscard]] std::optional<int> CountRecords(const std::string& path);

}  // namespace kelt::cli
