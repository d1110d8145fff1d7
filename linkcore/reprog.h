// REPROG: uploads a firmware data file to the node as a background job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "datafile.h"
#include "device.h"
#include "errors.h"
#include "variant.h"

namespace linkcore {

// Base time-outs of the two upload commands.
inline constexpr std::uint8_t Record_Command_Code = 0x41;
inline constexpr std::uint8_t Confirm_Command_Code = 0x42;
inline constexpr Ticks Record_Timeout = 1638;     // 0.1 s
inline constexpr Ticks Confirm_Timeout = 163840;  // 10.0 s

// A job state of 0 or below is dropped once this long has passed without a Prog_State call
// (or a report from the job); Prog_State then reads 0.
inline constexpr std::chrono::milliseconds Job_State_Lifetime{1000};

// One job at a time: a worker thread sends the records and the confirmation and reports its
// progress into a guarded state that Prog_State reads.
class REPROG {
public:
    REPROG(Variant variant, DEVICE& device, DATAFILE& datafile, ERRORS& errors);
    ~REPROG();  // waits for a running job's worker thread
    REPROG(const REPROG&) = delete;
    REPROG& operator=(const REPROG&) = delete;

    // Loads the file and starts the job; returns once it runs. Passes on the failures of
    // Load_File; raises REPROG.ERROR_INCOMPATIBLE when the file's header was refused and
    // ERRORS.ERROR_CALLTOAPI while an earlier job still runs (that job goes on untouched).
    void Reprogram(const std::string& path);
    // 1..99 progress, 100 confirming, 0 done (or no job), negative: the failure's code.
    [[nodiscard]] std::int32_t Prog_State();

private:
    using Clock = std::chrono::steady_clock;

    void Program();
    // The job's part of the state: a new value, and whether the job has ended with it.
    void Report(std::int32_t value, bool finished);
    // Sends one command and returns the node's status byte.
    [[nodiscard]] std::uint8_t Send(std::span<const std::uint8_t> command, Ticks base_timeout);

    Variant variant_;
    DEVICE& device_;
    DATAFILE& datafile_;
    ERRORS& errors_;

    // Held through Reprogram, so two callers cannot both start a job.
    std::mutex start_mutex_;
    // Guards the job state, which the worker writes and Prog_State reads.
    std::mutex mutex_;
    bool job_exists_ = false;  // a state is readable (the job runs or ended not long ago)
    bool running_ = false;     // the worker has not reported its end yet
    std::int32_t state_ = 0;
    Clock::time_point last_call_{};

    // Set by the destructor: the worker stops before its next command.
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

}  // namespace linkcore
