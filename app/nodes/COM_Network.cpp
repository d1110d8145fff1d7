// COM_Network: port, command and reprogramming calls through VORNNI32.
#include "nodes/COM_Network.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"

namespace kelt {

std::int32_t NodeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return static_cast<std::int32_t>((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) |
                                     (std::uint32_t{c} << 8) | std::uint32_t{d});
}

COM_Network::COM_Network(const std::filesystem::path& folder)
    : COM_Network(std::make_shared<BoundLink>("VORNNI32", "VNI_", folder)) {}

// The version is read once, here. A library that cannot be bound leaves loaded_ false instead of
// raising.
COM_Network::COM_Network(std::shared_ptr<LinkApi> link) : link_(std::move(link)) {
    const LinkVersion version = QueryLinkVersion(*link_);
    loaded_ = version.loaded;
    api_version_ = version.text;
}

std::string COM_Network::API_LastError() {
    return QueryLastError(*link_);
}

std::int32_t COM_Network::Count() {
    const std::int32_t n = link_->PortCount();
    // The kept count is cleared before raising, so Ready() turns false after a failing Count.
    if (n < 0) {
        count_ = 0;
        RaiseCode(LinkResultError(n), "API-GetPortCount");
    }
    // Counts above the int16 range are capped. For example, 40000 is kept and returned as 32767.
    count_ = static_cast<std::int16_t>(std::min<std::int32_t>(n, INT16_MAX));
    return count_;
}

std::string COM_Network::Name(std::int32_t index) {
    std::array<char, kNetPortNameSize> buffer{};
    const std::int32_t n = link_->PortName(index, buffer.data(), kNetPortNameSize);
    if (n < 0) {
        RaiseCode(LinkResultError(n), "COM_Network.Name");
    }
    // n is non-negative here, and a library reporting more than the buffer holds is cut to
    // kNetPortNameSize.
    return Utf8FromSystemCp(
        std::string_view(buffer.data(), static_cast<std::size_t>(std::min(n, kNetPortNameSize))));
}

void COM_Network::OpenPort(std::int32_t address) {
    const std::int32_t r = link_->OpenPort(address);
    if (r < 0) {
        RaiseCode(LinkResultError(r), "COM_Network.OpenPort");
    }
}

void COM_Network::Disconnect() {
    const std::int32_t r = link_->FreePort();
    if (r < 0) {
        RaiseCode(LinkResultError(r), "COM_Network.Disconnect");
    }
}

void COM_Network::ReProgram(const std::string& prog_file) {
    const std::string path = LinkFilePath(prog_file);
    const std::int32_t r = link_->Reprogram(path.c_str());
    if (r < 0) {
        RaiseCode(LinkResultError(r), "COM_Network.ReProgram");
    }
}

std::int32_t COM_Network::ProgState() {
    const std::int32_t r = link_->ProgState();
    if (r < 0) {
        RaiseCode(LinkResultError(r), "COM_Network.ProgState");
    }
    return r;
}

std::int32_t COM_Network::Command(std::string& in_out, std::int32_t& length) {
    // The library may write a whole reply whatever the caller's text holds, so the call gets a
    // full-size buffer and the text receives what came back.
    std::vector<std::uint8_t> buffer(std::max(kCommandBufferSize, in_out.size()), 0);
    // The buffer is at least as large as the text, so the copy always fits.
    std::copy(in_out.begin(), in_out.end(), buffer.begin());
    // length goes in as the request's byte count and comes back as the reply's. The result is
    // passed on unchecked.
    const std::int32_t result = link_->Command(buffer.data(), &length);
    // A negative reply length counts as 0, and a longer one is capped at the buffer size.
    const std::size_t returned =
        std::min(static_cast<std::size_t>(std::max(length, 0)), buffer.size());
    // The text never shrinks. For example, a 10-byte request with a 4-byte reply gives 10 bytes,
    // whose first 4 are the reply.
    in_out.assign(buffer.begin(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(std::max(in_out.size(), returned)));
    return result;
}

}  // namespace kelt
