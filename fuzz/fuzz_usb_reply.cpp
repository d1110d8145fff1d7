// Fuzz target: the USB library's reply assembly (FRAME and DEVICE) over a byte stream with pauses.
//
// Input: one control byte (bits 0-1: the command, bits 2-4: exchanges - 1, bit 7: the transport
// fails once, at the queue query numbered by the next byte), then segments of received bytes.
// Each segment starts with a byte: bits 0-1 the silence before it (none, 3 ms, 0.9 s, 3 s),
// bits 2-7 its length (63: plus 8 times the next byte).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "device.h"
#include "errors.h"
#include "frame.h"
#include "fuzz_input.h"
#include "stepped_clock.h"
#include "transport.h"
#include "wait_clock.h"

namespace {

using namespace std::chrono_literals;
using kelt::fuzz::Check;
using kelt::fuzz::Stepped_Clock;
using linkcore::Kind;

// One piece of the incoming byte stream: how much clock time must pass after the previous piece is
// released, and the bytes then added to the read queue.
struct Segment {
    std::chrono::milliseconds silence;
    std::vector<std::uint8_t> bytes;
};

// Releases each segment once its silence has passed after the previous one.
class Segment_Transport final : public linkcore::Transport {
public:
    // Arm runs here, so the first segment's silence is counted from the clock's time at
    // construction.
    Segment_Transport(Stepped_Clock& clock, std::deque<Segment> segments, int fail_at)
        : clock_(clock), segments_(std::move(segments)), fail_at_(fail_at) {
        Arm();
    }

    // Written frames are only checked, never answered; every reply byte comes from the segments.
    void Write(std::span<const std::uint8_t> bytes) override {
        Check(bytes.size() >= 5, "a frame has at least five bytes");
        Check(bytes.front() == 0x7E && bytes.back() == 0xE7, "a frame has its markers");
    }
    // Only released bytes are dropped; segments whose silence has not yet passed still arrive
    // after a purge.
    void Purge() noexcept override { queue_.clear(); }
    // The count is raised before the comparison, so the first query is number 1 and a fail_at of 0
    // never fires. Segments are released only here, so bytes appear as the frame layer polls and
    // its sleeps move the clock forward.
    [[nodiscard]] std::int32_t Bytes_Available() override {
        if (++queries_ == fail_at_) {
            throw linkcore::LinkError(Kind::USB_IO_ERROR_PORTDATAIO);
        }
        Release();
        return static_cast<std::int32_t>(queue_.size());
    }
    // The frame layer may read only as many bytes as Bytes_Available reported; the argument is not
    // used.
    [[nodiscard]] std::uint8_t Read_Byte(std::int32_t) override {
        Check(!queue_.empty(), "a byte is read only while one waits");
        const std::uint8_t b = queue_.front();
        queue_.pop_front();
        return b;
    }
    // True once every segment has been released and read; the exchange loop stops there.
    [[nodiscard]] bool Drained() const { return segments_.empty() && queue_.empty(); }

private:
    // The due time counts from the clock when the previous segment was released, not from its due
    // time: if a 3 ms segment comes out at 40 ms, a following 900 ms segment is due at 940 ms.
    void Arm() {
        if (!segments_.empty()) {
            due_ = clock_.Now() + segments_.front().silence;
        }
    }
    // Several segments can come out in one query, since each Arm uses the current time; segments
    // with no silence all join the queue together.
    void Release() {
        while (!segments_.empty() && clock_.Now() >= due_) {
            queue_.insert(queue_.end(), segments_.front().bytes.begin(),
                          segments_.front().bytes.end());
            segments_.pop_front();
            Arm();
        }
    }

    Stepped_Clock& clock_;
    std::deque<Segment> segments_;
    std::deque<std::uint8_t> queue_;
    linkcore::Wait_Clock::Time due_{};
    int queries_ = 0;
    int fail_at_;
};

// Kind 1 is 0x28, which DEVICE sends with its longer 1.1 s time-out; kind 3 is made of 300 bytes
// equal to the frame's start marker.
std::vector<std::uint8_t> Command(int kind) {
    switch (kind) {
        case 0:
            return {0x02};
        case 1:
            return {0x28, 0x01};  // the slow command
        case 2:
            return std::vector<std::uint8_t>(69, 0x41);
        default:
            return std::vector<std::uint8_t>(300, 0x7E);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelt::fuzz::Fuzz_Input input(data, size);
    const std::uint8_t control = input.Byte();
    // Bits 2-4 plus one give 1 to 8 exchanges: a control byte of 0x1C gives (0x1C >> 2) & 7 = 7,
    // so 8 exchanges.
    const int exchanges = 1 + ((control >> 2) & 7);
    // The failing query is 1 to 256; 0 means no failure, because query numbers start at 1.
    const int fail_at = (control & 0x80) != 0 ? 1 + input.Byte() : 0;

    static constexpr std::chrono::milliseconds Silences[] = {0ms, 3ms, 900ms, 3000ms};
    std::deque<Segment> segments;
    while (!input.Empty()) {
        const std::uint8_t head = input.Byte();
        // A head of 0xFD gives silence index 1 (3 ms) and length 63, so the next byte 0x02 makes
        // it 63 + 16 = 79 bytes.
        std::size_t length = head >> 2;
        if (length == 63) {
            length += 8u * input.Byte();
        }
        segments.push_back(Segment{Silences[head & 3], input.Bytes(length)});
    }

    // The transport and the frame share one clock, so the frame's sleeps are what let segments
    // through.
    Stepped_Clock clock;
    Segment_Transport transport(clock, std::move(segments), fail_at);
    // A handler that does nothing keeps messages from reaching the platform's display.
    linkcore::ERRORS errors([](std::string_view, std::string_view) {});
    linkcore::FRAME frame(linkcore::Variant::Usb, transport, errors, clock);
    linkcore::DEVICE device(frame);
    const std::vector<std::uint8_t> command = Command(control & 3);

    for (int i = 0; i < exchanges; ++i) {
        try {
            // For kind 1 DEVICE replaces this time-out with its slow-command time-out.
            const auto reply = device.Exchange(command, linkcore::Command_Timeout);
            // DEVICE strips the echo only after checking for at least two bytes, so the status
            // byte always remains.
            Check(!reply.empty(), "a reply carries its status");
            Check(reply.size() <= 598, "a reply fits the assembly buffer");
            Check(!frame.Resync(), "a good exchange leaves no purge pending");
        } catch (const linkcore::LinkError& e) {
            // Only a time-out or a mismatch must leave a purge pending; the transport's injected
            // failure arrives as USB_IO_ERROR_PORTDATAIO.
            switch (e.kind()) {
                case Kind::FRAME_ERROR_TIMEOUT:
                case Kind::FRAME_ERROR_MISMATCH:
                    Check(frame.Resync(), "a time-out or a mismatch purges before the next frame");
                    break;
                case Kind::FRAME_ERROR_REPLYLENGTH:
                case Kind::FRAME_ERROR_FRAMEFORMAT:
                case Kind::DEVICE_ERROR_MISMATCH:
                case Kind::CONSTRAINT_ERROR:
                case Kind::USB_IO_ERROR_PORTDATAIO:
                    break;
                default:
                    kelt::fuzz::Broken("an exchange raised a kind it cannot raise");
            }
        }
        // With nothing left to read, later exchanges could only time out.
        if (transport.Drained()) {
            break;
        }
    }
    return 0;
}
