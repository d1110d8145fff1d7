// REPROG: the firmware upload job, its worker thread and its readable state.
#include "reprog.h"

#include <algorithm>
#include <array>

namespace linkcore {

namespace {

constexpr std::string_view Job_Label = "Reprogram Device";

// The failure a refusing status of the node stands for.
[[nodiscard]] Kind Refusal_Kind(Variant variant, std::uint8_t status) noexcept {
    switch (status) {
        case 7:
            // The network library has no system-state failure of its own.
            return variant == Variant::Usb ? Kind::REPROG_ERROR_SYSTEMSTATE
                                           : Kind::REPROG_ERROR_UNKNOWN;
        case 10:
            return Kind::REPROG_ERROR_DATACHECKSUM;
        case 11:
            return Kind::REPROG_ERROR_INCOMPATIBLE;
        default:
            return Kind::REPROG_ERROR_UNKNOWN;
    }
}

// Percentage after record i of 0 .. last: 100 only for the last record, else 1 to 99.
[[nodiscard]] std::int32_t Progress(std::uint32_t i, std::uint32_t last) noexcept {
    if (i == last) {
        return 100;
    }
    return std::clamp<std::int32_t>(static_cast<std::int32_t>(i * 100 / last), 1, 99);
}

}  // namespace

REPROG::REPROG(Variant variant, DEVICE& device, DATAFILE& datafile, ERRORS& errors)
    : variant_(variant), device_(device), datafile_(datafile), errors_(errors) {}

REPROG::~REPROG() {
    stopping_ = true;
    if (worker_.joinable()) {
        worker_.join();
    }
}

void REPROG::Reprogram(const std::string& path) {
    const std::lock_guard start(start_mutex_);
    {
        const std::lock_guard lock(mutex_);
        if (running_) {
            // Loading would swap the file under the running job.
            Raise(Kind::ERRORS_ERROR_CALLTOAPI);
        }
    }
    // The earlier worker has reported its end; collect its thread.
    if (worker_.joinable()) {
        worker_.join();
    }

    datafile_.Load_File(path);
    if (!datafile_.File_Ready()) {
        // The header's revision was refused: there is no record count to send by.
        Raise(Kind::REPROG_ERROR_INCOMPATIBLE);
    }

    std::unique_lock lock(mutex_);
    const bool had_job = job_exists_;
    const std::int32_t old_state = state_;
    const Clock::time_point old_call = last_call_;
    job_exists_ = true;
    running_ = true;
    state_ = 1;
    last_call_ = Clock::now();
    lock.unlock();
    try {
        worker_ = std::thread([this] { Program(); });
    } catch (...) {
        lock.lock();
        job_exists_ = had_job;
        running_ = false;
        state_ = old_state;
        last_call_ = old_call;
        throw;
    }
}

std::int32_t REPROG::Prog_State() {
    const std::lock_guard lock(mutex_);
    if (!job_exists_) {
        return 0;
    }
    const Clock::time_point now = Clock::now();
    if (state_ <= 0 && now - last_call_ >= Job_State_Lifetime) {
        // A finished job's state lives only while someone keeps asking for it.
        job_exists_ = false;
        return 0;
    }
    last_call_ = now;
    return state_;
}

void REPROG::Report(std::int32_t value, bool finished) {
    const std::lock_guard lock(mutex_);
    state_ = value;
    last_call_ = Clock::now();
    if (finished) {
        running_ = false;
    }
}

std::uint8_t REPROG::Send(std::span<const std::uint8_t> command, Ticks base_timeout) {
    const std::vector<std::uint8_t> reply = device_.Exchange(command, base_timeout);
    if (reply.empty()) {
        // The echo came without a status byte.
        Raise(Kind::FRAME_ERROR_REPLYLENGTH);
    }
    return reply[0];
}

void REPROG::Program() {
    try {
        const std::uint32_t last = datafile_.Last_Record();
        std::uint8_t status = 0;
        std::array<std::uint8_t, 1 + std::tuple_size_v<Record>> record_command{};
        record_command[0] = Record_Command_Code;

        for (std::uint32_t i = 0; i <= last; ++i) {
            std::this_thread::yield();
            if (stopping_) {
                return;
            }
            const Record record = datafile_.Find_Record(static_cast<std::uint16_t>(i));
            std::copy(record.begin(), record.end(), record_command.begin() + 1);
            status = Send(record_command, Record_Timeout);
            if (status != 0) {
                break;
            }
            Report(Progress(i, last), false);
        }

        if (status == 0) {
            // The USB node wants a moment after the last record before it confirms.
            if (variant_ == Variant::Usb) {
                std::this_thread::sleep_for(To_Milliseconds(1638));
            } else {
                std::this_thread::yield();
            }
            if (stopping_) {
                return;
            }
            const std::array<std::uint8_t, 1> confirm_command{Confirm_Command_Code};
            status = Send(confirm_command, Confirm_Timeout);
        }

        if (status != 0) {
            Raise(Refusal_Kind(variant_, status));
        }
        Report(0, true);
    } catch (...) {
        Report(errors_.Code_Current_Exception(Job_Label), true);
    }
}

}  // namespace linkcore
