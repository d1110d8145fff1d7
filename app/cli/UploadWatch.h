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
};

// Takes each poll's job state (ProgState: 1 to 99 while records go out, 100 while the node
// confirms, 0 when it has confirmed) or error (a failed job raises its link error there) and
// says where the upload stands. A job that stays on one percentage for more than `stall_limit`
// polls in a row has timed out. Once Done or Failed, further polls change nothing.
class UploadWatch {
public:
    explicit UploadWatch(int stall_limit = 20) : stall_limit_(stall_limit) {}

    UploadStep Poll(std::int32_t state);
    // `number` is the program error ProgState raised, `text` its message.
    UploadStep Error(std::int32_t number, const std::string& text);

    [[nodiscard]] const UploadStep& Last() const { return step_; }

private:
    int stall_limit_;
    int repeats_ = 0;
    int last_value_ = -1;
    UploadStep step_;
};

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
