// ClockCounter: counting the shown time, the needles of the face and the clock's failure tables.
#include "tools/ClockCounter.h"

#include <ctime>
#include <string_view>
#include <vector>

#include "controller/TOR_Temp.h"
#include "core/ErrTrap.h"
#include "core/platform.h"

namespace kelt {
namespace {

using namespace std::chrono;

constexpr std::int32_t kMissingResponse = 0x1018;  // ErrRDM_Response_Missing
constexpr std::int32_t kConnection = 0x1101;       // ErrAPI_Connection
constexpr std::int32_t kNotResponding = 0x1103;    // ErrAPI_Response_Missing

// The failure table of both exchanges: Retry for missing replies and link faults, Cancel
// raises the program's own code for them.
std::vector<Case> ClockCases(const std::string& retry_title) {
    return {RetryOrRaise({kMissingResponse}, retry_title, kErrDevice),
            RetryOrRaise({kConnection, kNotResponding}, retry_title, kErrComms)};
}

std::string Title(std::string_view operation) {
    return std::string(ClockCounter::kFormName) + "." + std::string(operation);
}

}  // namespace

ClockFace FaceOf(local_seconds t) {
    const local_days day = floor<days>(t);
    const auto s = static_cast<int>((t - day).count());  // seconds since midnight
    const int m = s / 60;                                // minutes since midnight
    ClockFace face;
    face.time = t;
    face.seconds = s % 60;
    face.minutes = m % 60;
    face.pm = m > 720;
    face.hours = static_cast<double>(m % 720) / 60.0;
    return face;
}

local_seconds PcNow() {
    const std::time_t now = system_clock::to_time_t(Now());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    const local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    return day + hours(local.tm_hour) + minutes(local.tm_min) +
           seconds(local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second stays in its minute
}

bool ClockCounter::Initialise(TOR_Temp& tor) {
    return Handle(
        Title("Initialise"),
        [this, &tor] {
            const TOR_Temp::ClockTime read = tor.Clock();
            counter_ = 0;
            not_set_ = !read.has_value();
            reply_rejected_ = tor.ClockRejected();
            base_ = read.has_value() ? *read : PcNow();
            initialised_ = true;
        },
        ClockCases("Real Time Clock"));
}

bool ClockCounter::Tick() {
    if (!initialised_) {
        return false;
    }
    ++counter_;
    if (not_set_) {
        not_set_ = false;
        // Not after the warning that the clock's reply was malformed: the same failure.
        if (!reply_rejected_) {
            ShowNodeWarning("Device Clock is not set", Icon::None, {});
        }
        return false;
    }
    return true;
}

void ClockCounter::SetFromPc() {
    base_ = PcNow();
    counter_ = 0;
}

ClockFace ClockCounter::Typed(local_seconds value) {
    base_ = value;
    counter_ = 0;
    return Face();
}

void ClockCounter::ApplyTime(TOR_Temp& tor) {
    if (!initialised_) {
        return;
    }
    (void)Handle(
        Title("Set Clock"), [this, &tor] { tor.Clock(Shown()); }, ClockCases("Set Time Clock"));
}

}  // namespace kelt
