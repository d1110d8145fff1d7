// Inside of the d2xx layer: opened devices with their read-ahead buffer, and device backends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx.h"
#include "virtual_list.h"

namespace kelt::d2xx {

// A fresh FTDI chip's latency timer, and what opening a device sets unless
// KELT_FTDI_LATENCY_MS chooses another value (1 to 255), as the kernel's own driver does.
inline constexpr std::uint8_t Default_Latency_Ms = 16;
inline constexpr std::uint8_t Opening_Latency_Ms = 1;
// Bytes of data in one USB packet of the chip (64 bytes, two of them status).
inline constexpr std::size_t Packet_Data_Size = 62;

// The latency timer a text chooses: a whole number 1 to 255, else Opening_Latency_Ms.
[[nodiscard]] std::uint8_t Parse_Latency_Ms(const char* text);
// The value KELT_FTDI_LATENCY_MS chooses now.
[[nodiscard]] std::uint8_t Chosen_Latency_Ms();

// One opened device. The driver functions are written here once; a backend supplies only
// the raw link operations. Received bytes are moved into a read-ahead buffer, so the queue
// status is exact and a read takes bytes that an earlier queue query already fetched.
class Device {
public:
    Device() = default;
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    FT_STATUS Read(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got);
    FT_STATUS Write(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t& written);
    FT_STATUS Queue_Status(std::uint32_t& rx_bytes);
    FT_STATUS Purge(std::uint32_t mask);
    FT_STATUS Set_Timeouts(std::uint32_t read_ms, std::uint32_t write_ms);
    // Sets the chip's latency timer: how long it holds received bytes that do not fill a USB
    // packet before it sends them. A failure leaves the chip at its own value.
    FT_STATUS Set_Latency_Timer(std::uint8_t ms);
    [[nodiscard]] std::uint8_t Latency_Timer();
    // Asks the link for its latency timer (a chip answers with its own value).
    FT_STATUS Get_Latency_Timer(std::uint8_t& ms);

protected:
    // Appends what arrives within timeout (zero: only what is already there) to into.
    // FT_OK also when nothing came; FT_IO_ERROR once the link is gone.
    virtual FT_STATUS Fetch(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& into) = 0;
    // Sends all bytes; timeout zero means the backend's own limit.
    virtual FT_STATUS Send(const std::uint8_t* buffer, std::size_t count,
                           std::chrono::milliseconds timeout) = 0;
    // Drops what the link itself still holds in either direction.
    virtual FT_STATUS Flush_Receive() = 0;
    virtual FT_STATUS Flush_Transmit() = 0;
    virtual FT_STATUS Apply_Latency_Timer(std::uint8_t ms) = 0;
    // The timer as the link reports it; a link that keeps none reports the value last set.
    virtual FT_STATUS Query_Latency_Timer(std::uint8_t& ms) {
        ms = latency_;
        return FT_OK;
    }

private:
    FT_STATUS Fetch_Locked(std::chrono::milliseconds timeout);

    std::mutex mutex_;
    std::deque<std::uint8_t> ahead_;
    bool gone_ = false;
    std::chrono::milliseconds read_timeout_{0};
    std::chrono::milliseconds write_timeout_{0};
    std::uint8_t latency_ = Default_Latency_Ms;
};

// A listed device: its description and its serial number (empty when it has none).
struct Listed_Device {
    std::string description;
    std::string serial;
};

// A family of devices: the real chips, or the virtual ones. Devices are numbered per backend
// from 0 in the order List gives them.
class Backend {
public:
    virtual ~Backend() = default;
    // The devices present now (at most FT_DESCRIPTION_SIZE - 1 bytes of a description and
    // FT_SERIAL_NUMBER_SIZE - 1 of a serial count).
    [[nodiscard]] virtual std::vector<Listed_Device> List() = 0;
    [[nodiscard]] virtual std::size_t Count() { return List().size(); }
    virtual FT_STATUS Open(std::size_t index, std::unique_ptr<Device>& device) = 0;
    virtual FT_STATUS Reload(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
};

// The virtual devices that KELT_VIRTUAL_FTDI names ("description=socket-path;...", a serial
// as "description#serial=socket-path").
std::unique_ptr<Backend> Make_Virtual_Backend();
// Real FTDI chips through libftdi1, or nullptr where it was not built in.
std::unique_ptr<Backend> Make_Ftdi_Backend();

// The latency timer of an open device, or -1 for a handle that is not open (for tests).
[[nodiscard]] int Latency_Timer_Of(FT_HANDLE handle);

}  // namespace kelt::d2xx
