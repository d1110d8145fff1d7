// COM_World: binds VORNDI32, lists and opens its ports and keeps the node of the open port.
#include "nodes/COM_World.h"

#include <algorithm>
#include <array>

#include "core/Codepage.h"
#include "nodes/COM_Network.h"
#include "nodes/COM_Node.h"
#include "nodes/LinkBinding.h"

namespace kelt {

bool IsUnboundError(std::int32_t number) {
    return number == kErrFileNotFound || number == kErrLoadingLibrary || number == kErrEntryPoint;
}

namespace {

// The first `count` characters of a text buffer, the count kept within the buffer.
std::string TextOf(const char* buffer, std::int32_t count, std::int32_t capacity) {
    const auto n = static_cast<std::size_t>(std::clamp(count, 0, capacity));
    return Utf8FromSystemCp(std::string_view(buffer, n));
}

// A negative result r as the code |r| with the 0x100 bit set.
std::int32_t PortErrorCode(std::int32_t r) {
    return static_cast<std::int32_t>((-static_cast<std::int64_t>(r)) | 0x100);
}

}  // namespace

LinkVersion QueryLinkVersion(LinkApi& link) {
    LinkVersion version;
    std::array<char, kTextBufferSize> buffer{};
    // Only a library that cannot be bound is answered here; a failing query is the caller's.
    const auto result = Handle("", [&] { return link.Version(buffer.data(), kTextBufferSize); },
                               {Case{{kErrFileNotFound, kErrLoadingLibrary, kErrEntryPoint},
                                     [](const Caught&) { return Reaction::Absorb; }},
                                PassOn({})});
    if (!result) {
        version.text = kNotLoaded;
        return version;
    }
    if (*result < 0) {
        RaiseCode(LinkResultError(*result), {});
    }
    version.text = TextOf(buffer.data(), *result, kTextBufferSize);
    version.loaded = true;
    return version;
}

std::string QueryLastError(LinkApi& link) {
    std::array<char, kTextBufferSize> buffer{};
    const std::int32_t n = link.LastError(buffer.data(), kTextBufferSize);
    return TextOf(buffer.data(), n, kTextBufferSize);
}

COM_World::COM_World(const std::filesystem::path& folder)
    : COM_World(std::make_shared<BoundLink>("VORNDI32", "VDI_", folder)) {
    folder_ = folder;
}

COM_World::COM_World(std::shared_ptr<LinkApi> link, std::shared_ptr<LinkApi> network)
    : link_(std::move(link)), network_link_(std::move(network)) {
    const LinkVersion version = QueryLinkVersion(*link_);
    loaded_ = version.loaded;
    api_version_ = version.text;
}

COM_World::~COM_World() = default;

std::string COM_World::API_LastError() {
    return network_in_use_ ? Network().API_LastError() : QueryLastError(*link_);
}

COM_Network& COM_World::Network() {
    if (!network_) {
        network_ = network_link_ ? std::make_unique<COM_Network>(network_link_)
                                 : std::make_unique<COM_Network>(folder_);
    }
    return *network_;
}

std::int32_t COM_World::NodesFound() {
    const std::int32_t n = link_->PortCount();
    if (n < 0) {
        RaiseCode(PortErrorCode(n), "COM_Serial.Count");
    }
    return n;
}

std::string COM_World::NodeName(std::int32_t index) {
    std::array<char, kTextBufferSize> buffer{};
    const std::int32_t n = link_->PortName(index, buffer.data(), kUsbPortNameCapacity);
    if (n < 0) {
        RaiseCode(PortErrorCode(n), "COM_World.Name");
    }
    return TextOf(buffer.data(), n, kUsbPortNameCapacity);
}

std::vector<std::string> COM_World::NodeSerials() {
    try {
        return link_->PortSerials();
    } catch (...) {
        return {};  // serials only help to tell ports apart; the names still do
    }
}

void COM_World::NodeLock(std::int32_t node_ref) {
    network_in_use_ = false;
    const std::int32_t r = link_->OpenPort(node_ref);
    if (r < 0) {
        nodes_.clear();
        RaiseCode(LinkResultError(r), "COM_World.OpenPort");
    }
    nodes_.push_back(std::make_shared<COM_Node>(link_));
}

void COM_World::NetworkLock(std::uint32_t address) {
    COM_Network& network = Network();
    network_in_use_ = true;  // a failure's text is the network library's
    try {
        network.OpenPort(static_cast<std::int32_t>(address));
    } catch (...) {
        nodes_.clear();
        throw;
    }
    nodes_.push_back(std::make_shared<COM_Node>(network.Link(), LinkKind::Network));
}

void COM_World::NodeFree() {
    if (network_in_use_) {
        // A network library that could not be loaded has no port to free.
        if (Network().Loaded()) {
            Network().Disconnect();
        }
    } else if (const std::int32_t r = link_->FreePort(); r < 0) {
        RaiseCode(LinkResultError(r), "COM_World.Disconnect");
    }
    nodes_.clear();
}

std::shared_ptr<COM_Node> COM_World::NodeItem(std::int32_t node_id) const {
    if (node_id < 1 || node_id > NodeCount()) {
        RaiseRuntime(kErrSubscript, {}, "Subscript out of range");
    }
    return nodes_[static_cast<std::size_t>(node_id - 1)];
}

std::int32_t COM_World::NodeCount() const {
    return static_cast<std::int32_t>(nodes_.size());
}

void COM_World::DiscoverAll() {
    for (const auto& node : nodes_) {
        node->DiscoverAll();
    }
}

void COM_World::Disconnect() {
    for (const auto& node : nodes_) {
        node->Disconnect();
    }
}

void COM_World::RetryCount(std::int32_t /*count*/) {}

}  // namespace kelt
