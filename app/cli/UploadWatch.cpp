// UploadWatch: the upload's poll cycle and the texts of its progress.
#include "cli/UploadWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "cli/CliSupport.h"
#include "core/ErrTrap.h"

namespace kelt::cli {
namespace {

// The two program errors that Error treats specially: raised while the node confirms, they mark a
// missing confirmation rather than a plain failure.
constexpr std::int32_t kErrConnection = 0x1101;
constexpr std::int32_t kErrNoResponse = 0x1103;

// Whole seconds as minutes and two-digit seconds: 125 gives "2:05" and 59 gives "0:59".
// ProgressLine uses it for the time left.
std::string Minutes(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

}  // namespace

UploadStep UploadWatch::Poll(std::int32_t state,
                             std::chrono::steady_clock::duration since_last_read) {
    using Phase = UploadStep::Phase;
    // Done and Failed are final, so the same step comes back whatever state or error follows.
    if (step_.phase == Phase::Done || step_.phase == Phase::Failed) {
        return step_;
    }
    if (state == 0) {
        // A 0 read 900 ms or more after the previous read (1.2 s, say) may be a forgotten job, so
        // it is marked unconfirmed. A 0 read 300 ms after gives a confirmed Done.
        step_.unconfirmed = since_last_read >= kForgetTime;
        // The node confirmed. A small file can get there between two polls, so 0 counts in
        // either phase.
        step_.phase = Phase::Done;
        step_.percent = 100;
        return step_;
    }
    // While confirming, 100 means keep waiting, with no stall count. Any other nonzero value fails
    // with the state less 100: 103 gives "Error 3".
    if (step_.phase == Phase::Configuring) {
        if (state != 100) {
            step_.phase = Phase::Failed;
            step_.message = "Error " + std::to_string(state - 100);
        }
        return step_;
    }
    // last_value_ starts at -1, so the first poll never counts as a repeat. With a stall_limit_ of
    // 20, a value read once and then 21 more times in a row fails.
    if (state == last_value_) {
        if (++repeats_ > stall_limit_) {
            step_.phase = Phase::Failed;
            step_.message = "Upload Timed Out";
        }
        return step_;
    }
    repeats_ = 0;
    last_value_ = state;
    // A negative state shows 0%. A state above 100 shows 100% and, like 100 itself, moves the
    // upload to Configuring.
    step_.percent = std::clamp(state, 0, 100);
    if (state >= 100) {
        step_.phase = Phase::Configuring;
    }
    return step_;
}

UploadStep UploadWatch::Error(std::int32_t number, const std::string& text) {
    using Phase = UploadStep::Phase;
    if (step_.phase == Phase::Done || step_.phase == Phase::Failed) {
        return step_;
    }
    // Only those two errors, and only while confirming, get the prefix. Any error during Uploading
    // fails with the text as it came.
    const bool confirming = step_.phase == Phase::Configuring;
    step_.phase = Phase::Failed;
    // Every record went out but the node never confirmed: the new firmware may or may not run.
    if (confirming && (number == kErrConnection || number == kErrNoResponse)) {
        step_.message = "No Configuration Confirmation: " + text;
    } else {
        step_.message = text;
    }
    return step_;
}

std::string FirmwareRead::Text() const {
    return FirmwareWithBuild(version, build);
}

UploadResult ResultOf(bool unconfirmed, const FirmwareRead& before,
                      const std::optional<FirmwareRead>& after) {
    // Versions are compared by their full text, so the same version with a new build counts as
    // changed.
    const bool same = after && after->Text() == before.Text();
    if (!unconfirmed) {
        // A confirmed upload with no read afterwards counts as Updated, because `same` is false
        // when `after` is empty.
        return same ? UploadResult::Unchanged : UploadResult::Updated;
    }
    // The 0 may be a failure forgotten: only a firmware known to be new shows success.
    if (!before.Known() || !after || !after->Known() || same) {
        return UploadResult::Failed;
    }
    return UploadResult::Updated;
}

// The figures are derived from the percentage. Take 120 records at 50% after 1.5 s: records_done =
// 60, the rate is 40 rec/s and seconds_left = ceil(60 / 40) = 2.
ProgressFigures Figures(int percent, int records_total, std::chrono::duration<double> elapsed) {
    ProgressFigures f;
    f.percent = std::clamp(percent, 0, 100);
    f.records_total = std::max(records_total, 0);
    f.records_done = f.records_total * f.percent / 100;
    const double seconds = elapsed.count();
    // Under 0.2 s, or before any record is done, the rate stays 0 and no time left is given. This
    // keeps an early burst from showing a wild rate.
    if (seconds > 0.2 && f.records_done > 0) {
        f.records_per_second = f.records_done / seconds;
        // At 100% no time left is set, so ProgressLine shows "confirming" in its place.
        if (f.percent < 100) {
            f.seconds_left = static_cast<int>(
                std::ceil((f.records_total - f.records_done) / f.records_per_second));
        }
    }
    return f;
}

std::string ProgressLine(const ProgressFigures& f) {
    std::string line = std::to_string(f.percent) + "% " + std::to_string(f.records_done) + "/" +
                       std::to_string(f.records_total) + " records";
    if (f.records_per_second > 0) {
        line +=
            " " + std::to_string(static_cast<int>(std::lround(f.records_per_second))) + " rec/s";
    }
    if (f.seconds_left) {
        line += " " + Minutes(*f.seconds_left) + " left";
    } else if (f.percent >= 100) {
        line += " confirming";
    }
    return line;
}

std::string ProgressBar(const ProgressFigures& f, int width) {
    // Cells are filled in proportion and rounded down: width 24 at 50% fills 12 and leaves 12
    // blank.
    const int filled = width * f.percent / 100;
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), ' ') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", f.percent);
    bar += percent;
    std::string rest = ProgressLine(f);
    // The erase stops at the first space and keeps it. The bar's own right-aligned percentage then
    // runs straight into " 60/120 records".
    rest.erase(0, rest.find(' '));  // the percentage is already shown
    return bar + rest;
}

std::optional<int> CountRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        // A line counts only if it holds something other than spaces, tabs and CR. Blank lines,
        // and a trailing CR from CR LF files read in binary mode, count for nothing.
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace kelt::cli
