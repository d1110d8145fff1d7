// ReadingsRecorder: the ring of readings samples, the sampling of a status block and the archive.
#include "readings/ReadingsRecorder.h"

#include <algorithm>
#include <list>

#include "controller/TOR_Temp.h"

namespace kelt {
namespace {

// One row per Channel, indexed by the channel's value, so the rows must follow the enum's order.
// The name is the column name that rule files and the tests look channels up by.
constexpr std::array<ChannelInfo, kChannelCount> kChannels{{
    {"mains_voltage", "V", "Mains voltage", 1},
    {"load_current", "A", "Load current", 1},
    {"circuit_temperature", "\u00B0C", "Circuit", 1},
    {"outside_temperature", "\u00B0C", "Outside", 1},
    {"inside_temperature", "\u00B0C", "Inside", 1},
    {"inside_aux_temperature", "\u00B0C", "Inside aux", 1},
    {"humidity", "%", "Humidity", 1},
    {"humidity_aux", "%", "Humidity aux", 1},
    {"fan1_speed", "rpm", "Fan 1", 0},
    {"fan2_speed", "rpm", "Fan 2", 0},
    {"fan3_speed", "rpm", "Fan 3", 0},
    {"fan4_speed", "rpm", "Fan 4", 0},
    {"fan_drive", "%", "Fan drive", 0},
    {"relay_auto", "", "Relay auto", 0},
    {"power_on", "", "Power on", 0},
    {"lamp_on", "", "Lamp on", 0},
}};
// Ties the table to the enum: a channel added after LampOn without a row, or a row too many, stops
// the build.
static_assert(static_cast<std::size_t>(Channel::LampOn) + 1 == kChannelCount);

// The status tag of each measured channel, in channel order up to the fan drive.
constexpr std::array<std::uint8_t, 13> kTags{0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
                                             0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C};
// SampleOf fills values[0] to values[12] through these tags; the three channels after FanDrive
// come from the relay state instead.
static_assert(kTags.size() == static_cast<std::size_t>(Channel::FanDrive) + 1);

// States are stored as 1 or 0 in the same float array, so they chart and reduce like any reading.
float State(bool on) {
    return on ? 1.0F : 0.0F;
}

}  // namespace

const ChannelInfo& InfoOf(Channel channel) {
    return kChannels[static_cast<std::size_t>(channel)];
}

// A tag the block lacks becomes a gap, not a zero. The three states come from one relay code: 1
// gives enabled and power on; 2 gives all three on; 3 gives enabled only; any other code gives all
// 0. No relay state at all gives three gaps.
ReadingsSample SampleOf(const TOR_Temp& tor, ReadingsSample::Clock::time_point time) {
    ReadingsSample sample;
    sample.time = time;
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        const auto value = tor.Value(kTags[i]);
        sample.values[i] = value ? static_cast<float>(*value) : ReadingsSample::kGap;
    }
    if (const auto relay = tor.RelayState()) {
        sample[Channel::RelayEnabled] = State(*relay >= 1 && *relay <= 3);
        sample[Channel::PowerOn] = State(*relay == 1 || *relay == 2);
        sample[Channel::LampOn] = State(*relay == 2);
    } else {
        sample[Channel::RelayEnabled] = ReadingsSample::kGap;
        sample[Channel::PowerOn] = ReadingsSample::kGap;
        sample[Channel::LampOn] = ReadingsSample::kGap;
    }
    return sample;
}

// A capacity of 0 is raised to 1, so the modulus in Record is never zero.
ReadingsRecorder::ReadingsRecorder(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Until the ring is full, samples are appended and first_ stays 0; after that each one overwrites
// the oldest slot and first_ moves on. With capacity 3 holding a, b, c, recording d gives [d, b,
// c] with first_ 1, so At(0) is b and At(2) is d.
void ReadingsRecorder::Record(const ReadingsSample& sample) {
    if (ring_.size() < capacity_) {
        ring_.push_back(sample);
    } else {
        ring_[first_] = sample;
        first_ = (first_ + 1) % capacity_;
    }
    // Raised also when the size stays at capacity, so a view can tell a new sample from none.
    ++revision_;
}

// The capacity is kept; the revision still rises so a view redraws the emptied history.
void ReadingsRecorder::Clear() {
    ring_.clear();
    first_ = 0;
    ++revision_;
}

// Binary search over logical indices through At, so the wrap is invisible. With times 10, 20, 30
// s, a time of 20 s gives 1 and 35 s gives 3.
std::size_t ReadingsRecorder::LowerBound(ReadingsSample::Clock::time_point time) const {
    std::size_t low = 0;
    std::size_t high = ring_.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (At(mid).time < time) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

namespace {

// Shared ownership: a window holding a recorder keeps its samples after the archive drops the
// entry.
struct ArchiveEntry {
    std::string key;
    std::shared_ptr<ReadingsRecorder> recorder;
};

// Most recently used first. User-interface thread only, like the windows that use it.
std::list<ArchiveEntry>& Entries() {
    static std::list<ArchiveEntry> entries;
    return entries;
}

}  // namespace

// A found entry is spliced to the front without copying, marking it most recently used. An unknown
// key gets a new recorder of default capacity at the front; when that makes five entries, the back
// one, used longest ago, is dropped, and a later For of its key starts an empty history.
std::shared_ptr<ReadingsRecorder> ReadingsArchive::For(const std::string& key) {
    auto& entries = Entries();
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&key](const ArchiveEntry& e) { return e.key == key; });
    if (found != entries.end()) {
        entries.splice(entries.begin(), entries, found);
        return entries.front().recorder;
    }
    entries.push_front({key, std::make_shared<ReadingsRecorder>()});
    if (entries.size() > kMaxNodes) {
        entries.pop_back();
    }
    return entries.front().recorder;
}

void ReadingsArchive::Reset() {
    Entries().clear();
}

}  // namespace kelt
