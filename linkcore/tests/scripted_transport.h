// Scripted_Transport: a byte-script Transport for tests of the frame layer and above it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors.h"
#include "transport.h"
#include "wait_clock.h"

namespace linkcore::testing {

// A node frame: 0x7E, address, little-endian payload length, payload, 0xE7.
inline std::vector<std::uint8_t> Frame_Bytes(std::uint8_t address,
                                             const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 5);
    frame.push_back(0x7E);
    frame.push_back(address);
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF));
    for (const std::uint8_t b : payload) {
        frame.push_back(b);
    }
    frame.push_back(0xE7);
    return frame;
}

// Incoming bytes come from a script of chunks. A chunk is released once the transport has seen
// a given number of writes and, after that, once a delay has passed since the previous chunk's
// release (or since that write, whichever is later). Every Write and Purge is logged in order.
// Calls of Write, Bytes_Available and Read_Byte can be made to fail with a given kind.
// Thread safe, so a job's worker thread may use it while the test inspects it.
class Scripted_Transport : public Transport {
public:
    enum class Call { Write, Bytes_Available, Read_Byte };

    struct Event {
        enum class Type { Write, Purge } type;
        std::vector<std::uint8_t> bytes;  // what was written (empty for a purge)
        bool operator==(const Event&) const = default;
    };

    // clock measures the delays; the system's steady clock when none is given.
    explicit Scripted_Transport(Wait_Clock& clock = System_Clock())
        : clock_(clock), last_release_(clock.Now()) {}

    // Bytes released once `after_writes` writes have happened (0: at once), `delay` after the
    // previous chunk's release or that write, whichever is later.
    void Incoming(std::vector<std::uint8_t> bytes, int after_writes = 0,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        const std::lock_guard lock(mutex_);
        script_.push_back(Chunk{std::move(bytes), after_writes, delay});
    }
    // The reply to the next frame that has none scripted yet: released `delay` after that
    // frame's write.
    void Reply(std::vector<std::uint8_t> bytes,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        const std::lock_guard lock(mutex_);
        replies_ = std::max(replies_, writes_) + 1;
        script_.push_back(Chunk{std::move(bytes), replies_, delay});
    }
    // More bytes on the same condition as the last chunk, `delay` after it.
    void Then(std::vector<std::uint8_t> bytes, std::chrono::milliseconds delay) {
        const std::lock_guard lock(mutex_);
        const int after = script_.empty() ? replies_ : script_.back().after_writes;
        script_.push_back(Chunk{std::move(bytes), after, delay});
    }

    // The nth call (counted from 1) of `call` raises LinkError(kind).
    void Fail(Call call, int nth, Kind kind) {
        const std::lock_guard lock(mutex_);
        failures_[{call, nth}] = kind;
    }

    [[nodiscard]] std::vector<Event> Log() const {
        const std::lock_guard lock(mutex_);
        return log_;
    }
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> Writes() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::vector<std::uint8_t>> writes;
        for (const Event& event : log_) {
            if (event.type == Event::Type::Write) {
                writes.push_back(event.bytes);
            }
        }
        return writes;
    }
    // Released bytes not read yet.
    [[nodiscard]] std::vector<std::uint8_t> Unread() const {
        const std::lock_guard lock(mutex_);
        return {queue_.begin(), queue_.end()};
    }
    [[nodiscard]] int Calls(Call call) const {
        const std::lock_guard lock(mutex_);
        return calls_[static_cast<int>(call)];
    }

    void Write(std::span<const std::uint8_t> bytes) override {
        const std::lock_guard lock(mutex_);
        Count_Call(Call::Write);
        log_.push_back(Event{Event::Type::Write, {bytes.begin(), bytes.end()}});
        write_times_.push_back(clock_.Now());
        ++writes_;
    }
    void Purge() noexcept override {
        const std::lock_guard lock(mutex_);
        Release_Due();
        queue_.clear();
        log_.push_back(Event{Event::Type::Purge, {}});
    }
    [[nodiscard]] std::int32_t Bytes_Available() override {
        const std::lock_guard lock(mutex_);
        Count_Call(Call::Bytes_Available);
        Release_Due();
        return static_cast<std::int32_t>(queue_.size());
    }
    [[nodiscard]] std::uint8_t Read_Byte(std::int32_t /*read_timeout_ms*/) override {
        const std::lock_guard lock(mutex_);
        Count_Call(Call::Read_Byte);
        Release_Due();
        if (queue_.empty()) {
            throw std::logic_error("Read_Byte with no byte waiting");
        }
        const std::uint8_t b = queue_.front();
        queue_.pop_front();
        return b;
    }

private:
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        int after_writes;
        std::chrono::milliseconds delay;
    };

    void Count_Call(Call call) {
        const int n = ++calls_[static_cast<int>(call)];
        const auto failure = failures_.find({call, n});
        if (failure != failures_.end()) {
            throw LinkError(failure->second);
        }
    }

    void Release_Due() {
        const Wait_Clock::Time now = clock_.Now();
        while (!script_.empty()) {
            const Chunk& chunk = script_.front();
            if (writes_ < chunk.after_writes) {
                return;
            }
            Wait_Clock::Time from = last_release_;
            if (chunk.after_writes > 0) {
                from =
                    std::max(from, write_times_[static_cast<std::size_t>(chunk.after_writes - 1)]);
            }
            const Wait_Clock::Time due = from + chunk.delay;
            if (now < due) {
                return;
            }
            queue_.insert(queue_.end(), chunk.bytes.begin(), chunk.bytes.end());
            last_release_ = due;
            script_.pop_front();
        }
    }

    Wait_Clock& clock_;
    mutable std::mutex mutex_;
    Wait_Clock::Time last_release_;
    std::deque<Chunk> script_;
    std::deque<std::uint8_t> queue_;
    std::vector<Event> log_;
    std::vector<Wait_Clock::Time> write_times_;
    int writes_ = 0;
    int replies_ = 0;
    int calls_[3] = {0, 0, 0};
    std::map<std::pair<Call, int>, Kind> failures_;
};

}  // namespace linkcore::testing
