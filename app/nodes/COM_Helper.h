// COM_Helper: the connection selector (lists ports, elects one, opens and frees it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

class COM_World;

// The windows' view of the connection. States: not elected (Ready false), elected (Ready true,
// InUse false) and in use (both true). The elected node is a USB port (by its number) or a
// network node (by its IPv4 address). A USB port's chip is known by its serial number where the
// driver tells it, so that identical nodes (one name) stay apart. The port used last is
// remembered in the setting "NodeUsed": a USB port by its name (as older versions read it), a
// network node in the form of NetworkNodeUsed; a chip's serial beside it in "NodeUsedSerial" as
// "name#serial" (it counts only while its name is NodeUsed's). Operations follow the
// handling pattern under "COM_Helper.<operation>": the program's own refusals (0x1200) are shown
// and end the operation, other errors are shown and raised again. User-interface thread only.
class COM_Helper {
public:
    COM_Helper() = default;
    // When still in use, asks the world to disconnect its nodes; the port itself is freed by
    // the main window before the program quits.
    ~COM_Helper();
    COM_Helper(const COM_Helper&) = delete;
    COM_Helper& operator=(const COM_Helper&) = delete;

    // Keeps the world through which ports are listed and opened; it must outlive the selector.
    void Use(COM_World& world) { world_ = &world; }

    // Lists the USB ports afresh and returns their number; none clears Ready unless a network
    // node is elected. Without the library the list is empty; link errors are raised (0x110E
    // while a USB port is open).
    std::int32_t Items();
    // The name at position 1 to Items(); an empty text for any other position.
    [[nodiscard]] std::string Item(std::int32_t index) const;
    // The chip's serial at that position as Items() found it; empty when none or not told.
    [[nodiscard]] std::string ItemSerial(std::int32_t index) const;

    // Number of the elected USB port; 0 when none (or a network node) is elected.
    [[nodiscard]] std::int32_t Index() const { return index_; }
    // Elects USB port `ref_no`: refused while in use; 0 or the elected port change nothing.
    void Index(std::int32_t ref_no);
    // Elects the network node whose IPv4 address is typed as `text` (a.b.c.d). Refused while in
    // use, and for a text that is no node's address, with a message that says why (both shown
    // under "COM_Helper.Address (Let)"; nothing changes, nothing is written or sent). Electing
    // the elected node changes nothing.
    void Address(std::string_view text);
    // True when the elected node is a network node.
    [[nodiscard]] bool Network() const { return network_; }
    // Name of the elected port as the library reported it; a network node's dotted address.
    [[nodiscard]] const std::string& Name() const { return name_; }
    // The serial number of the elected port's chip; empty when it has none, when it cannot be
    // told, and for a network node.
    [[nodiscard]] const std::string& Serial() const { return serial_; }

    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] bool InUse() const { return in_use_; }
    [[nodiscard]] static bool HasSerial() { return false; }

    // Opens the elected port (the node appears at position 1 of the world) and remembers it as
    // "NodeUsed" the first time. 0x1101 is raised again without a message; 0x1201 is shown
    // under "Connection Node".
    void Seize();
    // Frees the open port; the elected port stays elected. 0x1101 is raised again without a
    // message; other failures are shown and raised.
    void Release();
    // Elects the port whose name is stored as "NodeUsed" and, where a serial is remembered with
    // it, whose chip has that serial (the lowest-numbered of equal names and serials; a port
    // whose serial cannot be told matches by its name), or the network node it names (no port is
    // listed for it and nothing is sent). Nothing changes and nothing is shown when none matches;
    // an empty name never matches and a missing library finds nothing. `mode` is ignored.
    void FindLast(std::string_view mode = {});

    // Finds the elected USB port again by its name and its chip's serial after its device was
    // away: its number may have changed, and a listing that found no port at all left it not
    // Ready. Another chip of the same name is not it; a port whose serial cannot be told is
    // matched by its name. Elects it by its number now (Name, Serial and Saved stay); false,
    // changing nothing, when no listed port is it, while in use, or for a network node. Link
    // errors are raised.
    bool Relocate();

    [[nodiscard]] static std::string DataClass() { return "COM_Helper"; }

private:
    COM_World& World() const;

    COM_World* world_ = nullptr;
    std::string name_;
    std::string serial_;
    std::int32_t index_ = 0;
    std::uint32_t address_ = 0;  // the network node's, while network_ is set
    bool network_ = false;
    bool ready_ = false;
    bool in_use_ = false;
    bool saved_ = false;
    std::vector<std::string> items_;
    std::vector<std::string> item_serials_;
};

// The chip's serial remembered with "NodeUsed" when that is `name` ("NodeUsedSerial" holds
// "name#serial"); empty when none is, or when it belongs to another name (NodeUsed was written
// since by a version that knows no serials).
[[nodiscard]] std::string RememberedSerial(const std::string& name);
// Remembers the chip of the port used last beside "NodeUsed" (an empty serial forgets it);
// writes only a change.
void RememberSerial(const std::string& name, const std::string& serial);
// Whether a listed port's chip is the one wanted: the same serial, or either not told.
[[nodiscard]] inline bool SameChip(const std::string& wanted, const std::string& listed) {
    return wanted.empty() || listed.empty() || wanted == listed;
}

// The texts a list of ports shows, where the user chooses one: each port by its name, and a
// name that more than one port has followed by the chip's serial, "Name (serial S1)", so that
// identical nodes can be told apart. `serials` may be shorter than `names` (not told).
[[nodiscard]] std::vector<std::string> PortLabels(const std::vector<std::string>& names,
                                                  const std::vector<std::string>& serials);

}  // namespace kelt
