// COM_Node: command exchange with the node and the identity read from it.
#include "nodes/COM_Node.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/Codepage.h"
#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "core/platform.h"
#include "nodes/LinkBinding.h"
#include "nodes/NODE_Status.h"

namespace kelt {
namespace {

constexpr std::int32_t kErrCommandInst = 0x1002;  // the node does not offer the command
constexpr std::int32_t kErrDataTooLong = 0x1005;  // an older node that takes no payload
constexpr std::int32_t kCodeResponseFormat = 0x15;
constexpr const char* kNotSupported = "Not Supported";
constexpr std::int32_t kLinkPortFault = -1;         // the port's I/O failed
constexpr std::int32_t kLinkPortStatus = -14;       // the port is not open for commands
constexpr std::int32_t kCodeDeviceMissing = 0x102;  // ErrAPI_DeviceMissig

// Identity reads catch only the "not offered" answer; every other error reaches the caller.
const std::vector<Case>& FallbackOn(std::int32_t number) {
    static const std::vector<Case> on_command_inst = {Ignore({kErrCommandInst}), PassOn({})};
    static const std::vector<Case> on_too_long = {Ignore({kErrDataTooLong}), PassOn({})};
    return number == kErrCommandInst ? on_command_inst : on_too_long;
}

std::string Text(const ByteSeq& reply) {
    const auto& bytes = reply.bytes();
    return Utf8FromSystemCp(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The reply as text without one final zero byte.
std::string TextDroppingZero(const ByteSeq& reply) {
    // A view of the reply, no copy (g++ 12 -O3 also reported a false -Wfree-nonheap-object in
    // the inlined copy's destruction).
    const auto& bytes = reply.bytes();
    std::size_t n = bytes.size();
    if (n > 0 && bytes[n - 1] == 0) {
        --n;
    }
    return Utf8FromCp1252(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

bool IsFatal(std::int32_t result) {
    return std::find(std::begin(kFatalStatusCodes), std::end(kFatalStatusCodes), result) !=
           std::end(kFatalStatusCodes);
}

std::string FatalText(std::int32_t result) {
    if (result == 0x16 || result == 0x18) {
        return "Unexpected return code";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("Unexpected return code &H") + kHex[(result >> 4) & 0xF] +
           kHex[result & 0xF];
}

}  // namespace

std::int32_t CommandCode(std::int32_t c) {
    if ((c == kLinkPortFault || c == kLinkPortStatus) && ConnectedDeviceGone()) {
        // The port failed, or was left unusable by a failure, because its device was unplugged:
        // "Controller has been disconnected".
        NoteNodeLost();
        return kCodeDeviceMissing;
    }
    return c > 0 ? c : static_cast<std::int32_t>(256 - static_cast<std::int64_t>(c));
}

COM_Node::COM_Node(std::shared_ptr<LinkApi> link, LinkKind kind)
    : link_(std::move(link)), kind_(kind) {}

COM_Node::~COM_Node() = default;

ByteSeq COM_Node::Command(std::uint8_t ci) {
    return Send(Splice(ci));
}

ByteSeq COM_Node::Command(std::uint8_t ci, std::uint8_t payload) {
    return Send(Splice(ci, payload));
}

ByteSeq COM_Node::Command(std::uint8_t ci, const ByteSeq& payload) {
    return Send(Splice(ci, payload));
}

ByteSeq COM_Node::Send(const ByteSeq& request) {
    std::vector<std::uint8_t> buffer(kCommandBufferSize, 0);
    std::copy(request.bytes().begin(), request.bytes().end(), buffer.begin());
    std::int32_t length = ByteCount(request);
    const std::int32_t result = link_->Command(buffer.data(), &length);
    if (result == 0) {
        NodeAnswered();
        if (length <= 0) {
            return ByteSeq{0};
        }
        // The library never returns more than the buffer holds; a faulty one is cut off here.
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size());
        buffer.resize(n);
        return ByteSeq(std::move(buffer));
    }
    if (IsFatal(result)) {
        ShowMessage(FatalText(result) + "\nCOM_Node.OurCommand", Icon::Critical, Buttons::OK,
                    "Fatal Error");
        // The port is freed before the program ends; a failure to free it changes nothing now.
        (void)link_->FreePort();
        EndProgram(EXIT_FAILURE);
    }
    RaiseNodeFailure(CommandCode(result), {});
}

std::string COM_Node::ModelName() {
    return Text(Command(0x00, std::uint8_t{0x00}));
}

std::int32_t COM_Node::ModelNumber() {
    const auto number = Handle(
        "", [&] { return WordAt(Command(0x00, std::uint8_t{0x01}), 0, false, false); },
        FallbackOn(kErrDataTooLong));
    return number.value_or(1);
}

std::int32_t COM_Node::ModelPlate() {
    if (model_plate_ == 0) {
        const auto high = static_cast<std::uint32_t>(WordAt(NodeUID(), 0, false, false));
        const auto low = static_cast<std::uint32_t>(ModelNumber());
        model_plate_ = static_cast<std::int32_t>((high << 16) + low);
    }
    return model_plate_;
}

std::string COM_Node::SerialNo() {
    const auto text = Handle(
        "", [&] { return TextDroppingZero(Command(0x03, std::uint8_t{0x01})); },
        FallbackOn(kErrCommandInst));
    return text.value_or(kNotSupported);
}

std::string COM_Node::HardwareVer() {
    const auto text = Handle(
        "", [&] { return Text(Command(0x01)); }, FallbackOn(kErrCommandInst));
    return text.value_or(kNotSupported);
}

std::string COM_Node::FirmwareVer() {
    return TextDroppingZero(Command(0x02, std::uint8_t{0x01}));
}

std::int32_t COM_Node::FirmwareBuild() {
    const auto build = Handle(
        "",
        [&] {
            const ByteSeq reply = Command(0x4F);
            if (ByteCount(reply) != 4) {
                RaiseCode(kCodeResponseFormat, "Firmware Build Number");
            }
            return std::max(LongAt(reply, 0, false), 0);
        },
        FallbackOn(kErrCommandInst));
    return build.value_or(-1);
}

ByteSeq COM_Node::NodeUID() {
    const auto uid = Handle(
        "", [&] { return Command(0x04); }, FallbackOn(kErrCommandInst));
    if (uid) {
        return *uid;
    }
    std::vector<std::uint8_t> utf16;
    for (const char c : std::string(kNotSupported)) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(0);
    }
    return ByteSeq(std::move(utf16));
}

void COM_Node::ReProgram(const std::string& prog_file) {
    const std::string path = LinkFilePath(prog_file);
    const std::int32_t r = link_->Reprogram(path.c_str());
    if (r < 0) {
        RaiseCode(LinkResultError(r),
                  kind_ == LinkKind::Network ? "COM_Network.ReProgram" : "KIP_ReProgram");
    }
}

std::int32_t COM_Node::ProgState() {
    const std::int32_t r = link_->ProgState();
    if (r < 0) {
        RaiseNodeFailure(CommandCode(r),
                         kind_ == LinkKind::Network ? "COM_Network.ProgState" : "KIP_ProgStatus");
    }
    return r;
}

NODE_Status& COM_Node::Status() {
    if (!status_) {
        status_ = std::make_unique<NODE_Status>();
        status_->Use(*this);
    }
    return *status_;
}

}  // namespace kelt
