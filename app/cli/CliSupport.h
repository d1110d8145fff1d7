// CliSupport: kelt-cli's failures and exit codes, node selection and the open session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

class COM_Node;
class COM_World;
class COM_Network;

namespace cli {

// Exit codes: 0 done, 1 a node or link failure, 2 a usage error.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Bad input: reported before anything is sent, exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A node or link failure with the text to report, exit code 1.
struct NodeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The one-line text of a caught error: the program's own message for a program error (its
// lines joined by blanks, the link library's last failure text included for 0x1164), the
// description for any other. Call inside a catch block.
[[nodiscard]] std::string CaughtErrorText();

// Installs message boxes that write "kelt-cli: <caption>: <text>" to standard error and take
// the cautious answer, and a program exit that throws ProgramEnded instead of ending at once.
void InstallCliPlatform();

// From now on a warning box (the exclamation icon with OK alone: a malformed reply that the
// windows report and go past, such as a status block too short) is no longer printed and passed
// over: it raises a NodeFailure "<caption>: <text>", so that no made-up value follows it.
void FailOnWarnings();

// a.b.c.d with each part 0 to 255; nothing for anything else.
[[nodiscard]] std::optional<std::uint32_t> ParseIpv4(std::string_view text);
// "1,3,5" -> its parts, blanks trimmed; an empty part is kept as an empty text.
[[nodiscard]] std::vector<std::string> SplitList(std::string_view text);

// Which node a command addresses.
struct Selection {
    std::optional<int> port;          // --port N
    std::optional<std::string> name;  // --name TEXT
    std::optional<std::string> net;   // --net A.B.C.D
    // A chip's serial (a log worker's node): the port whose chip has it, whatever its number.
    std::optional<std::string> serial = {};
};

// A USB port as the library lists it.
struct UsbPort {
    int number = 0;
    std::string name;
    std::string serial = {};  // the chip's, where the driver tells it
};

// The USB ports the library sees (numbered from 1).
[[nodiscard]] std::vector<UsbPort> ListUsbPorts(COM_World& world);
// The port a selection names: a chip's serial must be listed, --port must exist,
// --name must match (the lowest number of equal names), otherwise the USB port stored as
// "NodeUsed" (with the chip remembered beside it, where the listing tells serials). UsageError
// when there is none.
[[nodiscard]] UsbPort ResolveUsbPort(COM_World& world, const Selection& selection);

// A set of nodes, as the rig commands take it: --all, --ports, --names, --net.
struct RigChoice {
    bool all = false;
    std::vector<int> ports;
    std::vector<std::string> names;
    std::vector<std::string> net;
};
// The USB ports a set names, each once, in the order named (all attached ones first with
// --all). None without a USB choice; NodeFailure when the USB library cannot be loaded.
[[nodiscard]] std::vector<UsbPort> ChosenUsbPorts(const RigChoice& choice);

// One open node: the binding, the port and the node behind it. The port is freed when the
// session ends.
class Session {
public:
    // Opens the selected node; without --port, --name or --net the node stored as "NodeUsed",
    // a USB port or a network node, as the program stores it. `remember` stores the node opened
    // as "NodeUsed". UsageError for a selection that names nothing; a link failure raises
    // ProgramError.
    static std::unique_ptr<Session> Open(const Selection& selection, bool remember = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] COM_Node& Node() { return *node_; }
    // "USB 2 (Vorn Node Simulator)" or "net 127.0.0.2".
    [[nodiscard]] const std::string& Description() const { return description_; }

private:
    Session() = default;

    class NetworkFailures;  // the network library's last failure for message 0x1164

    std::unique_ptr<COM_World> world_;
    std::unique_ptr<COM_Network> network_;
    std::unique_ptr<NetworkFailures> network_failures_;
    std::shared_ptr<COM_Node> node_;
    std::string description_;
};

// The model plate of the lamp controller.
inline constexpr std::int32_t kControllerPlate = 0x4C540005;
// NodeFailure unless the node is a lamp controller.
void RequireController(COM_Node& node);

// The longest label a controller takes, in characters of its code page.
inline constexpr std::size_t kMaxLabelLength = 32;
// What keeps the UTF-8 text `label` from being a controller's label as it was given: bytes that
// are not UTF-8, a control character, a character the node's code page cannot hold (it would
// arrive as '?'), or more than kMaxLabelLength characters. Nothing when it fits.
[[nodiscard]] std::optional<std::string> LabelProblem(std::string_view label);

// A firmware build number as every output but JSON shows it: "No Build N°" for a node that
// reports none (a negative number).
[[nodiscard]] std::string BuildText(std::int32_t build);
// "2.3.7 (build 20161)", or "2.3.7 (No Build N°)".
[[nodiscard]] std::string FirmwareWithBuild(const std::string& version, std::int32_t build);

}  // namespace cli
}  // namespace kelt
