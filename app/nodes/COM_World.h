// COM_World: the USB link binding and the collection of open nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrTrap.h"
#include "nodes/LinkApi.h"

namespace kelt {

class COM_Network;
class COM_Node;

// The program's single link to the equipment. It binds VORNDI32, lists the ports the library
// sees, opens and frees one, and holds the node behind the open port at position 1. A network
// node is opened through the network binding (VORNNI32, bound at its first use) instead; its
// node's commands, the freeing of its port and the last-failure text then go to that library.
// Texts are UTF-8; the library's texts (system code page) are converted here.
// All members run on the user-interface thread; link errors are raised (ProgramError), nothing
// is shown here.
class COM_World final : public LastFailureSource {
public:
    // Binds VORNDI32 from `folder` (default: the program's own folder) and reads its version.
    // A library that cannot be loaded leaves Loaded() false and API_Version() " Not Loaded ";
    // a negative version result is raised as link error 0x1000 + 256 + |r|.
    explicit COM_World(const std::filesystem::path& folder = {});
    // The same over any link (tests script one); the network binding over `network`, or
    // VORNNI32 from the program's folder when it is empty.
    explicit COM_World(std::shared_ptr<LinkApi> link, std::shared_ptr<LinkApi> network = {});
    ~COM_World() override;
    COM_World(const COM_World&) = delete;
    COM_World& operator=(const COM_World&) = delete;

    [[nodiscard]] bool Loaded() const { return loaded_; }
    [[nodiscard]] const std::string& API_Version() const { return api_version_; }
    // The library's last failure text (its line feed and carriage return kept).
    [[nodiscard]] std::string API_LastError() override;

    // Number of ports the library sees. A link error is raised with the source
    // "COM_Serial.Count".
    [[nodiscard]] std::int32_t NodesFound();
    // Name of port `index` (1 to NodesFound()), asked afresh; link errors raise with the source
    // "COM_World.Name" (0x110E while a port is open).
    [[nodiscard]] std::string NodeName(std::int32_t index);
    // The chips' serial numbers of ports 1, 2, ... where the driver tells them (an empty
    // text: the chip has none); empty when it cannot be told. Raises nothing.
    [[nodiscard]] std::vector<std::string> NodeSerials();
    // Opens port `node_ref` and appends a node; on a link error the collection is emptied and
    // the error raised with the source "COM_World.OpenPort".
    void NodeLock(std::int32_t node_ref);
    // Opens the link towards the network node at `address` (a.b.c.d as a * 2^24 + ... + d) and
    // appends a node; on a link error the collection is emptied and the error raised with the
    // source "COM_Network.OpenPort".
    void NetworkLock(std::uint32_t address);
    // Frees the port and empties the collection; on a link error (source "COM_World.Disconnect",
    // or "COM_Network.Disconnect" for a network node) the collection stays.
    void NodeFree();
    // True when the port opened last (open or not) is a network node's.
    [[nodiscard]] bool NetworkInUse() const { return network_in_use_; }
    // The network binding, made (and its library's version read) at the first call.
    [[nodiscard]] COM_Network& Network();
    // The node at position `node_id` (from 1); any other position raises error 9. The node stays
    // valid for its holder after NodeFree, but its commands then reach no port.
    [[nodiscard]] std::shared_ptr<COM_Node> NodeItem(std::int32_t node_id) const;
    // The highest position in use; 0 when no port is open.
    [[nodiscard]] std::int32_t NodeCount() const;
    // Passed on to every node; a node does nothing on either.
    void DiscoverAll();
    void Disconnect();
    // Accepted and not kept: no operation of the world repeats a link call.
    void RetryCount(std::int32_t count);

    [[nodiscard]] static std::string DataClass() { return "COM_World"; }

    // The bound library, shared with the nodes.
    [[nodiscard]] const std::shared_ptr<LinkApi>& Link() const { return link_; }

private:
    std::shared_ptr<LinkApi> link_;
    std::filesystem::path folder_;           // where VORNNI32 is bound from
    std::shared_ptr<LinkApi> network_link_;  // a scripted network link, if any
    std::unique_ptr<COM_Network> network_;   // made at its first use
    bool network_in_use_ = false;
    bool loaded_ = false;
    std::string api_version_;
    std::vector<std::shared_ptr<COM_Node>> nodes_;
};

// Shared by the bindings: the version text at creation (" Not Loaded " when the library or its
// version routine cannot be bound) and the last-failure text.
struct LinkVersion {
    bool loaded = false;
    std::string text;
};
[[nodiscard]] LinkVersion QueryLinkVersion(LinkApi& link);
[[nodiscard]] std::string QueryLastError(LinkApi& link);

// The text a binding shows when its library cannot be loaded.
inline constexpr const char* kNotLoaded = " Not Loaded ";

// True for the errors that mean a library or one of its routines cannot be bound.
[[nodiscard]] bool IsUnboundError(std::int32_t number);

}  // namespace kelt
