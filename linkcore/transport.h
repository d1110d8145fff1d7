// Transport: what the frame layer needs from a byte link (USB_IO or NETWORK).
#pragma once

#include <cstdint>
#include <span>

namespace linkcore {

class Transport {
public:
    virtual ~Transport() = default;

    // Sends a whole frame (for the network library: a whole datagram) in one call.
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    // Empties the receive and transmit queues; reports nothing, also without an open port.
    virtual void Purge() noexcept = 0;
    // How many received bytes wait to be read.
    [[nodiscard]] virtual std::int32_t Bytes_Available() = 0;
    // One received byte; the frame layer calls it with 0 and only after Bytes_Available > 0.
    [[nodiscard]] virtual std::uint8_t Read_Byte(std::int32_t read_timeout_ms) = 0;

    // Blocks for at most timeout_ms until bytes may be waiting, instead of a sleep between two
    // polls. Transports that cannot wait on their link return at once and the frame layer
    // backs off with short sleeps.
    virtual void Await_Data(std::int32_t timeout_ms) { (void)timeout_ms; }
};

}  // namespace linkcore
