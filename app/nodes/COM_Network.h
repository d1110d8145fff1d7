// COM_Network: the network link binding (VORNNI32), built like the USB one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "nodes/LinkApi.h"

namespace kelt {

// Binds VORNNI32 by name at each routine's first call and offers the port operations over it.
// The network library has one port of a fixed name; OpenPort takes the node's IPv4 address
// (a.b.c.d as a * 2^24 + b * 2^16 + c * 2^8 + d). Link errors are raised as program errors
// 0x1000 + 256 + |r| with the sources "API-GetPortCount" and "COM_Network.<operation>".
// Texts are UTF-8. User-interface thread only.
class COM_Network {
public:
    // Binds VORNNI32 from `folder` (default: the program's own folder) and reads its version;
    // a library that cannot be loaded leaves Loaded() false and API_Version() " Not Loaded ".
    explicit COM_Network(const std::filesystem::path& folder = {});
    explicit COM_Network(std::shared_ptr<LinkApi> link);

    // The port count; kept for Ready(). A link error sets the kept count to 0 and raises.
    std::int32_t Count();
    [[nodiscard]] std::string Name(std::int32_t index);
    // Opens the link towards the node at the IPv4 address.
    void OpenPort(std::int32_t address);
    // Frees the port.
    void Disconnect();
    void ReProgram(const std::string& prog_file);
    [[nodiscard]] std::int32_t ProgState();
    // Sends the request held in `in_out` (8-bit bytes, `length` of them) and returns the
    // library's result unchanged, raising nothing. Afterwards `in_out` holds the buffer's
    // contents (at least its former size, longer when the reply is) and `length` the reply's
    // length.
    std::int32_t Command(std::string& in_out, std::int32_t& length);

    [[nodiscard]] const std::string& API_Version() const { return api_version_; }
    [[nodiscard]] std::string API_LastError();
    [[nodiscard]] bool Loaded() const { return loaded_; }
    // True when the last Count found at least one port.
    [[nodiscard]] bool Ready() const { return count_ > 0; }

    [[nodiscard]] static std::string DataClass() { return "COM_Network"; }

    [[nodiscard]] const std::shared_ptr<LinkApi>& Link() const { return link_; }

private:
    std::shared_ptr<LinkApi> link_;
    bool loaded_ = false;
    std::string api_version_;
    std::int16_t count_ = 0;
};

// a.b.c.d as the 32-bit node address the network library takes.
[[nodiscard]] std::int32_t NodeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                       std::uint8_t d);

}  // namespace kelt
