// UploadCycle: the firmware upload window's poll cycle: each poll's value or error in, what the
// window shows and does out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelt {

class COM_Node;

// What the cycle asks of the node while it polls. COM_Node through NodeProgTarget; tests script
// values and errors (errors are raised as ProgramError, as the node object raises them).
class ProgTarget {
public:
    virtual ~ProgTarget() = default;
    [[nodiscard]] virtual std::int32_t ProgState() = 0;
    [[nodiscard]] virtual std::string FirmwareVer() = 0;
    [[nodiscard]] virtual std::int32_t FirmwareBuild() = 0;

protected:
    ProgTarget() = default;
    ProgTarget(const ProgTarget&) = default;
    ProgTarget& operator=(const ProgTarget&) = default;
};

// The node object as a ProgTarget; works over either link library.
class NodeProgTarget final : public ProgTarget {
public:
    explicit NodeProgTarget(COM_Node& node) : node_(node) {}
    [[nodiscard]] std::int32_t ProgState() override;
    [[nodiscard]] std::string FirmwareVer() override;
    [[nodiscard]] std::int32_t FirmwareBuild() override;

private:
    COM_Node& node_;
};

// The node's firmware as it reported it: revision text and build number.
struct FirmwareSeen {
    std::string version;
    std::int32_t build = 0;
    bool operator==(const FirmwareSeen&) const = default;
    // False for what the node object gives when the node does not say: a build of -1 (the build
    // query refused) or an empty revision (an empty reply). Such a read tells nothing about
    // which firmware runs.
    [[nodiscard]] bool Known() const { return build >= 0 && !version.empty(); }
};

enum class UploadState : std::uint8_t { Idle, Uploading, Configuring, Reporting, Done, Failed };

// Everything the window draws, as the cycle leaves it after each step.
struct UploadView {
    std::string status = " Select a file load";  // LabelStatus
    bool status_visible = true;
    bool status_centred = true;    // false: left-aligned
    bool bar_visible = false;      // Shape_Inner
    std::int32_t bar_width = 0;    // twips, (frame width - 10) * percent / 100
    bool success_visible = false;  // ImageSuccess
    bool busy_cursor = false;      // the hourglass
    bool timer_running = false;    // TimerUpdate
    bool leave_enabled = true;     // Label_Button(0)
    bool file_enabled = true;      // Label_Button(1)

    bool operator==(const UploadView&) const = default;
};

// What one step asks the window to do beyond drawing the view.
struct UploadStep {
    bool beep = false;                       // sound the system beep
    std::optional<std::int32_t> close_code;  // record this code with the host and close
};

// The cycle. Error boxes go through the error trap and the installed message boxes, so the
// failure table is tested with scripted boxes. User-interface thread only.
class UploadCycle {
public:
    using Clock = std::chrono::steady_clock;

    // `frame_width_twips`: the width of the progress bar's frame (Shape_Outer); `now` gives the
    // time of each poll (tests script it).
    explicit UploadCycle(std::int32_t frame_width_twips,
                         std::function<Clock::time_point()> now = Clock::now);

    // A file was chosen: the previous upload's result (text, bar, success mark) goes before
    // anything is asked of the node, so that a failure of the new file never shows beside it.
    // Back to Idle; the timer stays off.
    void Clear();
    // The upload started: cleared, and the timer runs. `before` is the node's firmware read just
    // before the upload, when it was read; the report says when the firmware afterwards is the
    // same.
    void Start(std::optional<FirmwareSeen> before = std::nullopt);
    // "Leave" is enabled exactly while the timer is off; "File" too, but only in Idle and Done.
    void UpdateButtons();
    // One tick of the timer: reads the programming state from `target` and acts on it; errors
    // are handled here (the failure table) and never leave.
    UploadStep Poll(ProgTarget& target);

    [[nodiscard]] const UploadView& View() const { return view_; }
    [[nodiscard]] UploadState State() const { return state_; }
    [[nodiscard]] std::int32_t FrameWidth() const { return frame_width_; }

    // The title of the poll's local errors.
    static constexpr const char* kPollTitle = "Node_Prog.TimerUpdate_Timer";
    // The link library drops a finished job's state (success or failure alike) once a second
    // passes without a read, and then reads 0. A 0 read this long or longer after the previous
    // read may be such a forgotten job, so it is no proof of success: only a firmware that
    // differs from the one read before, both read for certain (FirmwareSeen::Known), shows it.
    // The margin covers the time between the library's clock readings and ours.
    static constexpr std::chrono::milliseconds kForgetTime{900};
    // What the window shows for an upload whose job failed or was forgotten.
    static constexpr const char* kFailedText = "Upload Failed";
    static constexpr const char* kUnchangedText = "Upload Complete - Firmware Unchanged";
    // Added to "Controller has been disconnected" when the node went away during the upload.
    static constexpr const char* kUnpluggedText =
        "The node was unplugged during the upload: the upload must be repeated";

private:
    // One step with the value read; false when the poll finished.
    void Act(ProgTarget& target, std::int32_t value, UploadStep& step);
    void ActConfiguring(std::int32_t value, UploadStep& step);
    void ShowProgress(std::int32_t percent);
    void Finish(UploadStep& step);
    // Ends an upload whose outcome the job can no longer tell: shown as a failure.
    void Fail(UploadStep& step);
    void StopTimer();

    std::int32_t frame_width_;
    UploadView view_;
    UploadState state_ = UploadState::Idle;
    std::uint16_t repeat_ = 0;
    std::int32_t last_value_ = 0;
    std::function<Clock::time_point()> now_;
    Clock::time_point last_read_{};  // when the previous programming state was asked for
    bool job_failed_ = false;        // a poll of this upload raised an error
    bool unconfirmed_ = false;       // Reporting after a 0 that may be a forgotten job
    std::optional<FirmwareSeen> before_;
};

}  // namespace kelt
