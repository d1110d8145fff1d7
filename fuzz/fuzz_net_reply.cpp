// Fuzz target: the network library's reply assembly (FRAME and DEVICE over NETWORK) with
// datagram boundaries, foreign senders and silences.
//
// Input: one control byte (bits 0-1: the command, bits 2-4: exchanges - 1, bit 7: one kit call
// fails, the next byte naming which one and the one after it the failure code), then
// datagrams. Each starts with a byte: bits 0-1 the silence before it (none, 3 ms, 0.9 s, 3 s),
// bit 2 set for a sender other than the node, bits 3-7 its length (31: plus 4 times the next
// byte, so a datagram may be longer than the receive buffer).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "errors.h"
#include "frame.h"
#include "fuzz_input.h"
#include "stepped_clock.h"
#include "network.h"
#include "socket_kit.h"
#include "wait_clock.h"

namespace {

using namespace std::chrono_literals;
using kelt::fuzz::Check;
using kelt::fuzz::Stepped_Clock;
using linkcore::Kind;
using netlink::Address;
using netlink::Kit_Result;

// Bit 2 of a datagram's head byte picks the node or the stranger as its sender.
constexpr Address Node = 0x7F000002;
constexpr Address Stranger = 0x7F000003;

// The silence is counted from the moment the previous datagram was released, or from the kit's
// construction for the first one.
struct Datagram {
    std::chrono::milliseconds silence;
    Address source;
    std::vector<std::uint8_t> bytes;
};

// A socket whose datagrams arrive once their silence has passed after the previous one.
class Datagram_Kit final : public netlink::Socket_Kit {
public:
    Datagram_Kit(Stepped_Clock& clock, std::deque<Datagram> script, int fail_at, int fail_code)
        : clock_(clock), script_(std::move(script)), fail_at_(fail_at), fail_code_(fail_code) {
        // Sets the due time of the first datagram from the clock's time at construction.
        Arm();
    }

    // Only Send_To, Await_Data, Peek and Receive go through Fail, so fail_at counts calls of those
    // four alone.
    Kit_Result Host_Name(std::string& name) override {
        name = "fuzzhost";
        return Kit_Result::Ok(static_cast<std::int32_t>(name.size()));
    }
    Kit_Result Resolve(const std::string&, std::vector<Address>& addresses) override {
        addresses = {0x7F000001};
        return Kit_Result::Ok(1);
    }
    Kit_Result Route_Source(Address, Address& local) override {
        local = 0x7F000001;
        return Kit_Result::Ok(0);
    }
    Kit_Result Create_UDP(Address, std::uint16_t) override { return Kit_Result::Ok(3); }
    Kit_Result Send_To(netlink::Kit_Socket, std::span<const std::uint8_t> bytes, Address,
                       std::uint16_t) override {
        if (auto f = Fail()) {
            return *f;
        }
        return Kit_Result::Ok(static_cast<std::int32_t>(bytes.size()));
    }
    // Ignores its wait argument. It reports 1 when a datagram is due by the clock's current time
    // and 0 otherwise; it never moves the clock itself.
    Kit_Result Await_Data(netlink::Kit_Socket, std::int32_t) override {
        if (auto f = Fail()) {
            return *f;
        }
        Release();
        return Kit_Result::Ok(waiting_.empty() ? 0 : 1);
    }
    // Leaves the datagram queued and reports its full size, which may exceed the receive buffer.
    Kit_Result Peek(netlink::Kit_Socket, netlink::Waiting_Datagram& next) override {
        next = {};
        if (auto f = Fail()) {
            return *f;
        }
        Release();
        if (waiting_.empty()) {
            return Kit_Result::Ok(0);
        }
        next.present = true;
        next.source = waiting_.front().source;
        next.source_port = 17236;
        next.size = static_cast<std::int32_t>(waiting_.front().bytes.size());
        return Kit_Result::Ok(next.size);
    }
    Kit_Result Receive(netlink::Kit_Socket, std::span<std::uint8_t> buffer,
                       netlink::Waiting_Datagram& taken) override {
        taken = {};
        if (auto f = Fail()) {
            return *f;
        }
        Release();
        if (waiting_.empty()) {
            return Kit_Result::Ok(0);
        }
        const Datagram d = std::move(waiting_.front());
        waiting_.pop_front();
        // A datagram longer than the buffer is cut short and its rest is lost. For example, 200
        // bytes into a 100-byte buffer give 100, and the other 100 are dropped.
        const std::size_t n = std::min(buffer.size(), d.bytes.size());
        std::copy_n(d.bytes.begin(), n, buffer.begin());
        taken.present = true;
        taken.source = d.source;
        taken.source_port = 17236;
        taken.size = static_cast<std::int32_t>(n);
        return Kit_Result::Ok(taken.size);
    }
    Kit_Result Close(netlink::Kit_Socket) override { return Kit_Result::Ok(0); }

    [[nodiscard]] bool Drained() const { return script_.empty() && waiting_.empty(); }
    // A fail_at of 0 means no call ever fails.
    [[nodiscard]] bool Failed() const { return calls_ >= fail_at_ && fail_at_ > 0; }

private:
    std::optional<Kit_Result> Fail() {
        // Every call is counted, including those after the failure. Only the fail_at-th call
        // returns fail_code, together with 10054.
        if (++calls_ == fail_at_) {
            return Kit_Result{fail_code_, 10054};
        }
        return std::nullopt;
    }
    void Arm() {
        if (!script_.empty()) {
            // The due time is measured from now. Because Release calls this after each move, a
            // following datagram with no silence is released in the same loop.
            due_ = clock_.Now() + script_.front().silence;
        }
    }
    void Release() {
        while (!script_.empty() && clock_.Now() >= due_) {
            waiting_.push_back(std::move(script_.front()));
            script_.pop_front();
            Arm();
        }
    }

    Stepped_Clock& clock_;
    std::deque<Datagram> script_;
    std::deque<Datagram> waiting_;
    linkcore::Wait_Clock::Time due_{};
    int calls_ = 0;
    int fail_at_;
    std::int32_t fail_code_;
};

// Picks one of four fixed command byte sequences; the control byte's bits 0 and 1 choose which.
std::vector<std::uint8_t> Command(int kind) {
    switch (kind) {
        case 0:
            return {0x02};
        case 1:
            return {0x28, 0x01};
        case 2:
            return std::vector<std::uint8_t>(69, 0x41);
        default:
            return std::vector<std::uint8_t>(300, 0xE7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelt::fuzz::Fuzz_Input input(data, size);
    // Byte gives 0 on empty input, so an empty input runs one exchange of command 0 with no
    // datagrams.
    const std::uint8_t control = input.Byte();
    // Bits 2 to 4 plus one give 1 to 8 exchanges.
    const int exchanges = 1 + ((control >> 2) & 7);
    int fail_at = 0;
    std::int32_t fail_code = -1;
    if ((control & 0x80) != 0) {
        // The failing call ranges from 1 to 256, and the code from -1 to -40.
        fail_at = 1 + input.Byte();
        fail_code = -1 - static_cast<std::int32_t>(input.Byte() % 40);
    }

    static constexpr std::chrono::milliseconds Silences[] = {0ms, 3ms, 900ms, 3000ms};
    std::deque<Datagram> script;
    while (!input.Empty()) {
        const std::uint8_t head = input.Byte();
        // The length runs from 0 to 31. At 31 the next byte adds 4 times its value, up to 31 +
        // 1020 = 1051 bytes. Bytes gives fewer when the input runs out.
        std::size_t length = head >> 3;
        if (length == 31) {
            length += 4u * input.Byte();
        }
        script.push_back(
            Datagram{Silences[head & 3], (head & 4) != 0 ? Stranger : Node, input.Bytes(length)});
    }

    Stepped_Clock clock;
    Datagram_Kit kit(clock, std::move(script), fail_at, fail_code);
    std::vector<std::string> boxes;  // captions of the boxes shown
    // Records every caption shown; a trace shown under the frame-length caption must have an even
    // length.
    const linkcore::Show_Handler show = [&boxes](std::string_view text, std::string_view caption) {
        if (caption == linkcore::Frame_Length_Caption) {
            Check(text.size() % 2 == 0, "the reply trace is whole hexadecimal pairs");
        }
        boxes.emplace_back(caption);
    };
    netlink::NETWORK network(kit, show);
    linkcore::ERRORS errors(show);
    linkcore::FRAME frame(linkcore::Variant::Network, network, errors, clock);
    linkcore::DEVICE device(frame);
    // A failed open ends the run with no checks.
    try {
        network.Open(Node);
    } catch (const linkcore::LinkError&) {
        return 0;
    }
    const std::vector<std::uint8_t> command = Command(control & 3);

    for (int i = 0; i < exchanges; ++i) {
        const std::size_t boxes_before = boxes.size();
        // Lets the PORTUNDEF case require that the failing kit call happened during this exchange
        // and not an earlier one.
        const bool failed_before = kit.Failed();
        try {
            const auto reply = device.Exchange(command, linkcore::Command_Timeout);
            Check(!reply.empty(), "a reply carries its status");
            Check(reply.size() <= 598, "a reply fits the assembly buffer");
            Check(boxes.size() == boxes_before, "a good exchange shows no box");
        } catch (const linkcore::LinkError& e) {
            // Each kind an exchange may raise gets its own check; any other kind aborts the run.
            switch (e.kind()) {
                case Kind::FRAME_ERROR_TIMEOUT:
                case Kind::FRAME_ERROR_MISMATCH:
                    Check(frame.Resync(), "a time-out or a mismatch purges before the next frame");
                    break;
                case Kind::FRAME_ERROR_REPLYLENGTH:
                    // A cut-short frame shows its trace; an echo without a status shows nothing.
                    Check(boxes.size() <= boxes_before + 1, "at most one box per exchange");
                    break;
                case Kind::NETWORK_ERROR_PORTUNDEF:
                    Check(kit.Failed() && !failed_before, "only a failed kit call is PORTUNDEF");
                    Check(boxes.size() == boxes_before + 1 &&
                              boxes.back() == netlink::Network_Error_Caption,
                          "a kit failure shows its box first");
                    break;
                case Kind::FRAME_ERROR_FRAMEFORMAT:
                case Kind::DEVICE_ERROR_MISMATCH:
                case Kind::CONSTRAINT_ERROR:
                    break;
                default:
                    kelt::fuzz::Broken("an exchange raised a kind it cannot raise");
            }
        }
        // Once every scripted datagram has been received, no further exchange is run.
        if (kit.Drained()) {
            break;
        }
    }
    return 0;
}
