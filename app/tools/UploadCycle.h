// UploadCycle: the firmware upload window's poll cycle: each poll's value or error in, what the
// window shows and does out.
#pragma once

#include <cstdint>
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
    // `frame_width_twips`: the width of the progress bar's frame (Shape_Outer).
    explicit UploadCycle(std::int32_t frame_width_twips);

    // A file was chosen and the upload started: back to Idle, the timer runs.
    void Start();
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

private:
    // One step with the value read; false when the poll finished.
    void Act(ProgTarget& target, std::int32_t value, UploadStep& step);
    void ActConfiguring(std::int32_t value, UploadStep& step);
    void ShowProgress(std::int32_t percent);
    void Finish(UploadStep& step);
    void StopTimer();

    std::int32_t frame_width_;
    UploadView view_;
    UploadState state_ = UploadState::Idle;
    std::uint16_t repeat_ = 0;
    std::int32_t last_value_ = 0;
};

}  // namespace kelt
