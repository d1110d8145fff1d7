// UploadCycle: the poll cycle of the firmware upload window and its failure table.
#include "UploadCycle.h"

#include <utility>

#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "core/platform.h"
#include "nodes/COM_Node.h"

namespace kelt {
namespace {

constexpr std::int32_t kErrConnection = 0x1101;    // problem with the connection
constexpr std::int32_t kErrDisconnected = 0x1102;  // controller disconnected
constexpr std::int32_t kErrNoResponse = 0x1103;    // controller not responding
constexpr std::int32_t kErrFileCompat = 0x1107;    // file not compatible with the device
constexpr std::int32_t kErrFileCorrupt = 0x1108;   // file failed its integrity check

constexpr const char* kUploadTitle = "Firmware image upload";

// Equal polls in a row after which an upload that does not move has timed out.
constexpr std::uint16_t kRepeatLimit = 20;

}  // namespace

std::int32_t NodeProgTarget::ProgState() {
    return node_.ProgState();
}

std::string NodeProgTarget::FirmwareVer() {
    return node_.FirmwareVer();
}

std::int32_t NodeProgTarget::FirmwareBuild() {
    return node_.FirmwareBuild();
}

UploadCycle::UploadCycle(std::int32_t frame_width_twips, std::function<Clock::time_point()> now)
    : frame_width_(frame_width_twips), now_(std::move(now)) {}

void UploadCycle::Clear() {
    const UploadView fresh;
    view_.status = fresh.status;
    view_.status_visible = fresh.status_visible;
    view_.status_centred = fresh.status_centred;
    view_.bar_visible = false;
    view_.bar_width = 0;
    view_.success_visible = false;
    state_ = UploadState::Idle;
    UpdateButtons();
}

void UploadCycle::Start(std::optional<FirmwareSeen> before) {
    Clear();
    job_failed_ = false;
    unconfirmed_ = false;
    before_ = std::move(before);
    last_read_ = now_();
    view_.timer_running = true;
    UpdateButtons();
}

void UploadCycle::ShowProgress(std::int32_t percent) {
    if (percent < 0) {
        view_.bar_visible = false;
        return;
    }
    view_.bar_visible = true;
    // Values above 100 are not clipped; the product fits easily in 64 bits.
    view_.bar_width =
        static_cast<std::int32_t>(static_cast<std::int64_t>(frame_width_ - 10) * percent / 100);
}

void UploadCycle::UpdateButtons() {
    view_.leave_enabled = !view_.timer_running;
    const bool may_choose = state_ == UploadState::Idle || state_ == UploadState::Done;
    view_.file_enabled = may_choose && !view_.timer_running;
}

void UploadCycle::StopTimer() {
    view_.timer_running = false;
}

void UploadCycle::Finish(UploadStep& step) {
    StopTimer();
    view_.busy_cursor = false;
    view_.status_visible = true;
    UpdateButtons();
    step.beep = true;
}

void UploadCycle::Fail(UploadStep& step) {
    view_.status = kFailedText;
    view_.status_centred = true;
    ShowProgress(-1);
    state_ = UploadState::Failed;
    Finish(step);
}

void UploadCycle::ActConfiguring(std::int32_t value, UploadStep& step) {
    if (value == 100) {
        ++repeat_;
        view_.status_visible = (repeat_ / 2) % 2 == 1;
    } else if (value == 0) {
        view_.status = "Upload Complete";
        view_.status_centred = false;
        repeat_ = 0;
        state_ = UploadState::Reporting;
    } else {
        view_.status = "Error " + std::to_string(value - 100);
        ShowProgress(-1);
        Finish(step);
    }
}

void UploadCycle::Act(ProgTarget& target, std::int32_t value, UploadStep& step) {
    switch (state_) {
        case UploadState::Idle:
            repeat_ = 0;
            last_value_ = 0;
            view_.status_centred = true;
            view_.status = "Uploading File";
            ShowProgress(value);
            view_.success_visible = false;
            view_.busy_cursor = true;
            state_ = UploadState::Uploading;
            break;
        case UploadState::Uploading:
            if (value == last_value_ && value != 0) {
                ++repeat_;
                if (repeat_ > kRepeatLimit) {
                    view_.status = "Upload Timed Out";
                    Finish(step);
                }
            } else if (value == 0) {
                // The node confirmed between two polls (a small file, a fast link): the job
                // never showed 100 here, yet the upload is complete.
                repeat_ = 0;
                ShowProgress(100);
                ActConfiguring(0, step);
            } else {
                repeat_ = 0;
                ShowProgress(value);
                if (value == 100) {
                    view_.status = "Configuring, Please Wait";
                    state_ = UploadState::Configuring;
                } else {
                    view_.status = "Loading " + std::to_string(value) + " %";
                }
                last_value_ = value;
            }
            break;
        case UploadState::Configuring:
            ActConfiguring(value, step);
            break;
        case UploadState::Reporting: {
            const std::string version = target.FirmwareVer();
            const std::int32_t build = target.FirmwareBuild();
            const FirmwareSeen after{version, build};
            if (unconfirmed_) {
                // A read the node did not answer (before or after) cannot show a change.
                if (!before_ || !before_->Known() || !after.Known() || *before_ == after) {
                    Fail(step);
                    break;
                }
                // The node runs the new firmware: the job did succeed.
                ShowProgress(100);
                view_.status = "Upload Complete";
                view_.status_centred = false;
            }
            if (before_ == after) {
                // Confirmed, yet the node still runs what it ran before: the same file again,
                // or a node that did not take it.
                view_.status = kUnchangedText;
            }
            view_.status += "\nFirmware: " + version + "  (Build " + std::to_string(build) + ")";
            view_.success_visible = true;
            state_ = UploadState::Done;
            Finish(step);
            break;
        }
        case UploadState::Done:
        case UploadState::Failed:
            break;
    }
}

UploadStep UploadCycle::Poll(ProgTarget& target) {
    UploadStep step;
    // The handler first gives the buttons and the normal cursor back, then acts on the code.
    const auto restore = [this] {
        // Whatever the answer to the error's box, the job has ended without success: a later
        // 0 is its state forgotten, not a confirmation.
        job_failed_ = true;
        UpdateButtons();
        view_.busy_cursor = false;
    };
    const auto closing = [&](const Caught& caught) {
        restore();
        if (caught.number == kErrDisconnected || ConnectedDeviceGone()) {
            NoteNodeLost();
            // The node went away mid-upload: it keeps its old firmware or none that works.
            (void)ShowMessage(ErrorMessage(kErrDisconnected) + "\n" + kUnpluggedText,
                              Icon::Information, Buttons::OK, kUploadTitle);
        } else {
            (void)ShowError(kUploadTitle, false);
        }
        StopTimer();
        step.close_code = caught.number;
        return Reaction::Absorb;
    };
    const auto missing = [&](const Caught& caught) {
        if (ConnectedDeviceGone()) {
            return closing(caught);  // no Retry: the node is not there to answer
        }
        restore();
        if (state_ == UploadState::Configuring) {
            // The node took the file but did not confirm: report the upload complete.
            (void)ShowMessage("No Configuration Confirmation", Icon::Exclamation, Buttons::OK,
                              "Firmware Upload");
            ActConfiguring(0, step);
            return Reaction::Absorb;
        }
        if (ShowRetry(kUploadTitle)) {
            return Reaction::Repeat;
        }
        StopTimer();
        step.close_code = caught.number;
        return Reaction::Absorb;
    };
    const auto local = [&](const Caught&) {
        restore();
        (void)ShowError(kPollTitle, false);
        StopTimer();
        UpdateButtons();
        return Reaction::Absorb;
    };
    const auto other = [&](const Caught& caught) {
        if (ConnectedDeviceGone()) {
            return closing(caught);
        }
        restore();
        StopTimer();
        (void)ShowError("Firmware Upload", false);
        state_ = UploadState::Failed;
        UpdateButtons();
        step.close_code = caught.number;
        return Reaction::Absorb;
    };
    (void)Handle(kPollTitle,
                 [&] {
                     // Reporting needs no value: after a confirmation that never came the job's
                     // state stays failed while it is polled, and the report must still follow.
                     std::int32_t value = 0;
                     if (state_ == UploadState::Idle || state_ == UploadState::Uploading ||
                         state_ == UploadState::Configuring) {
                         const Clock::time_point previous = std::exchange(last_read_, now_());
                         value = target.ProgState();
                         const bool late = now_() - previous >= kForgetTime;
                         if (value == 0 && job_failed_) {
                             Fail(step);
                             return;
                         }
                         if (value == 0 && late) {
                             // Success or a failure forgotten: the node's firmware tells.
                             unconfirmed_ = true;
                             state_ = UploadState::Reporting;
                             return;
                         }
                     }
                     Act(target, value, step);
                 },
                 {Case{{kErrConnection, kErrNoResponse}, missing},
                  Case{{kErrDisconnected, kErrFileCompat, kErrFileCorrupt}, closing},
                  Case{{kErrLocal}, local}, Case{{}, other}});
    return step;
}

}  // namespace kelt
