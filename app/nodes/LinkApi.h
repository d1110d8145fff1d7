// LinkApi: the nine routines of a link library as the program calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelt {

// One link library (USB or network) as the program sees it. The bound implementation calls the
// library's exports; tests script results with a fake. Every routine returns the library's
// signed 32-bit result unchanged: 0 or more is success, a negative value a link failure.
// Buffers belong to the caller and are only written during the call.
class LinkApi {
public:
    virtual ~LinkApi() = default;

    virtual std::int32_t Version(char* buffer, std::int32_t size) = 0;
    virtual std::int32_t LastError(char* buffer, std::int32_t size) = 0;
    virtual std::int32_t PortCount() = 0;
    virtual std::int32_t PortName(std::int32_t port, char* buffer, std::int32_t size) = 0;
    // USB: the port number from 1; network: the node's IPv4 address, first octet highest.
    virtual std::int32_t OpenPort(std::int32_t port) = 0;
    virtual std::int32_t FreePort() = 0;
    // buffer: request in, reply data out; *length: request length in, reply length out.
    virtual std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) = 0;
    virtual std::int32_t Reprogram(const char* path) = 0;
    virtual std::int32_t ProgState() = 0;

    // Not a routine of the library: the serial numbers of the chips behind ports 1, 2, ... as
    // the driver the library lists them through reports them; empty where that cannot be told
    // (an empty serial: the chip has none).
    [[nodiscard]] virtual std::vector<std::string> PortSerials() { return {}; }
};

// Sizes the program uses when it calls a link library.
inline constexpr std::int32_t kTextBufferSize = 256;       // version and last-error texts
inline constexpr std::int32_t kUsbPortNameCapacity = 255;  // in a 256-byte buffer
inline constexpr std::int32_t kNetPortNameSize = 64;       // buffer and capacity
inline constexpr std::size_t kCommandBufferSize = 529;     // positions 0 to 528
inline constexpr std::size_t kRequestLimit = 521;          // command byte included

}  // namespace kelt
