// COM_Node: the node behind the open port, its command exchange and identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "nodes/LinkApi.h"

namespace kelt {

class NODE_Status;

// Which link library a node's commands go through.
enum class LinkKind : std::uint8_t { Usb, Network };

// The node status codes after which Command ends the program.
inline constexpr std::int32_t kFatalStatusCodes[] = {0x10, 0x11, 0x12, 0x16, 0x18};

// A node reached through a link library. Created by COM_World when a port opens; holders may
// keep it after the port was freed, its commands then fail with a link error. Node texts are
// bytes of the system code page and are returned as UTF-8. Link and node errors are raised as
// program errors (0x1000 + status, 0x1000 + 256 + |r| for a link result r); nothing is shown except
// for the fatal status codes. User-interface thread only.
class COM_Node {
public:
    explicit COM_Node(std::shared_ptr<LinkApi> link, LinkKind kind = LinkKind::Usb);
    ~COM_Node();
    COM_Node(const COM_Node&) = delete;
    COM_Node& operator=(const COM_Node&) = delete;

    // Sends command byte `ci` with no payload, one byte, or a byte sequence and returns the reply
    // data (one zero byte when the node returned none). A request above 521 bytes is refused
    // (error 9). The status codes 0x10, 0x11, 0x12, 0x16 and 0x18 show "Fatal Error", free the
    // port and end the program (EndProgram); any other failure raises 0x1000 + code.
    ByteSeq Command(std::uint8_t ci);
    ByteSeq Command(std::uint8_t ci, std::uint8_t payload);
    ByteSeq Command(std::uint8_t ci, const ByteSeq& payload);

    // Identity, asked afresh at every read (ModelPlate once). Older nodes answer with fallbacks:
    // HardwareVer and SerialNo "Not Supported", FirmwareBuild -1, ModelNumber 1 (status 5),
    // NodeUID the 26 UTF-16LE bytes of "Not Supported".
    [[nodiscard]] std::string ModelName();
    [[nodiscard]] std::int32_t ModelNumber();
    // High half: the identifier's first two bytes, least significant first; low half: the model
    // number. 0x4C540005 is the lamp controller.
    [[nodiscard]] std::int32_t ModelPlate();
    [[nodiscard]] std::string SerialNo();
    [[nodiscard]] std::string HardwareVer();
    [[nodiscard]] std::string FirmwareVer();
    // 0 for a negative build number; raises 0x1015 when the reply is not exactly 4 bytes.
    [[nodiscard]] std::int32_t FirmwareBuild();
    [[nodiscard]] ByteSeq NodeUID();

    // Starts reprogramming with the firmware file at `prog_file` (UTF-8 path); returns when the
    // library has started. A link error raises with the source "KIP_ReProgram"
    // ("COM_Network.ReProgram" for a network node).
    void ReProgram(const std::string& prog_file);
    // Progress 0 to 100; a link error raises with the source "KIP_ProgStatus"
    // ("COM_Network.ProgState" for a network node).
    [[nodiscard]] std::int32_t ProgState();

    // The node's status probe, created and bound on first request.
    NODE_Status& Status();

    // Accepted; they do nothing.
    void Disconnect() {}
    void DiscoverAll() {}

    [[nodiscard]] static std::string DataClass() { return "COM_Node"; }

    // The link the node's commands go through (the controller model sends its own commands).
    [[nodiscard]] const std::shared_ptr<LinkApi>& Link() const { return link_; }
    [[nodiscard]] LinkKind Kind() const { return kind_; }

private:
    ByteSeq Send(const ByteSeq& request);

    std::shared_ptr<LinkApi> link_;
    LinkKind kind_;
    std::int32_t model_plate_ = 0;
    std::unique_ptr<NODE_Status> status_;
};

// The error code RaiseCode takes for a non-zero command result c: c for a node status,
// 256 + |c| for a link failure (the error number is then 0x1000 + that code). A port fault (-1)
// while the open port's device is gone is 0x102 (the controller disconnected), and the loss is
// noted for the main window.
[[nodiscard]] std::int32_t CommandCode(std::int32_t c);

}  // namespace kelt
