// ReadingsRecorder: the lamp controller's readings over time, kept in bounded memory.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

class TOR_Temp;

// The recorded readings. The order is the order of the CSV columns.
enum class Channel : std::uint8_t {
    LineVoltage,
    LampCurrent,
    CircuitTemp,
    OutsideTemp,
    InsideTemp,
    InsideAuxTemp,
    Humidity,
    HumidityAux,
    Fan1,
    Fan2,
    Fan3,
    Fan4,
    FanDrive,
    RelayEnabled,
    PowerOn,
    LampOn,
};
inline constexpr std::size_t kChannelCount = 16;

struct ChannelInfo {
    std::string_view name;   // column name, plain ASCII
    std::string_view unit;   // "V", "A", "°C", "%", "rpm", or "" for a state 0 or 1
    std::string_view title;  // label for people
    int decimals;            // shown with this many decimals
};
[[nodiscard]] const ChannelInfo& InfoOf(Channel channel);

// One refresh of the management window. A value that was absent, faulty or unreadable is NaN:
// a gap, never a zero.
struct ReadingsSample {
    using Clock = std::chrono::system_clock;
    Clock::time_point time{};
    std::array<float, kChannelCount> values{};

    [[nodiscard]] float operator[](Channel c) const { return values[static_cast<std::size_t>(c)]; }
    float& operator[](Channel c) { return values[static_cast<std::size_t>(c)]; }
    [[nodiscard]] static bool IsGap(float value) { return std::isnan(value); }
    static constexpr float kGap = std::numeric_limits<float>::quiet_NaN();
};

// The stored status block of `tor` as a sample taken at `time`; sends nothing.
[[nodiscard]] ReadingsSample SampleOf(const TOR_Temp& tor, ReadingsSample::Clock::time_point time);

// A ring of samples: when full, each new sample drops the oldest. Samples are kept in the order
// they were recorded. User-interface thread only.
class ReadingsRecorder {
public:
    // 24 hours at the management window's 500 ms refresh.
    static constexpr std::size_t kDefaultCapacity = 24 * 60 * 60 * 2;

    explicit ReadingsRecorder(std::size_t capacity = kDefaultCapacity);

    void Record(const ReadingsSample& sample);
    void Clear();

    [[nodiscard]] std::size_t Capacity() const { return capacity_; }
    [[nodiscard]] std::size_t Size() const { return ring_.size(); }
    [[nodiscard]] bool Empty() const { return ring_.empty(); }
    // The i-th sample, 0 the oldest kept.
    [[nodiscard]] const ReadingsSample& At(std::size_t i) const {
        return ring_[(first_ + i) % ring_.size()];
    }
    [[nodiscard]] const ReadingsSample& Newest() const { return At(ring_.size() - 1); }
    // Counts every sample ever recorded, also the dropped ones: a view redraws when it changes.
    [[nodiscard]] std::uint64_t Revision() const { return revision_; }
    // The index of the first sample at or after `time` (Size() when none); samples are taken to
    // be in time order.
    [[nodiscard]] std::size_t LowerBound(ReadingsSample::Clock::time_point time) const;

    [[nodiscard]] static std::string DataClass() { return "ReadingsRecorder"; }

private:
    std::size_t capacity_;
    std::vector<ReadingsSample> ring_;  // grows to capacity_, then wraps
    std::size_t first_ = 0;
    std::uint64_t revision_ = 0;
};

// The recorders of the controllers managed in this run, one per controller (keyed by its unique
// identifier), so that closing and reopening the management window keeps the history. At most
// kMaxNodes are kept; the one used longest ago is dropped first.
class ReadingsArchive {
public:
    static constexpr std::size_t kMaxNodes = 4;

    [[nodiscard]] static std::shared_ptr<ReadingsRecorder> For(const std::string& key);
    // Drops every recorder (tests).
    static void Reset();
};

}  // namespace kelt
