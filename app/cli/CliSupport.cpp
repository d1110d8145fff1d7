// CliSupport: error texts, the command line's platform, node selection and sessions.
#include "cli/CliSupport.h"
#include "cli/Console.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Network.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"

namespace kelt::cli {
namespace {

// Line breaks (and the carriage returns of link failure texts) become single blanks.
std::string OneLine(std::string_view text) {
    // "a\r\nb\n" becomes "a b": a run of breaks adds one blank, none at the start, and blanks at
    // the end are dropped.
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// Set by FailOnWarnings and read on every Show.
bool g_warnings_fail = false;

class CliMessageBoxes final : public MessageBoxes {
public:
    Answer Show(const MessageRequest& request) override {
        // Only a warning box with just an OK button becomes a NodeFailure. Every other box is
        // printed through Err and answered with CautiousAnswer's choice for its buttons.
        if (g_warnings_fail && request.icon == Icon::Exclamation &&
            request.buttons == Buttons::OK) {
            throw NodeFailure(request.caption + ": " + OneLine(request.text));
        }
        Err("kelt-cli: %s: %s\n", request.caption.c_str(), OneLine(request.text).c_str());
        return CautiousAnswer(request.buttons);
    }
};

class ThrowingExit final : public ProgramExit {
public:
    // The exit code travels up as ProgramEnded, so the stack unwinds and destructors such as
    // Session's run, instead of the process ending here.
    [[noreturn]] void End(int exit_code) override { throw ProgramEnded{exit_code}; }
};

}  // namespace

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled; with none, std::terminate is called. Exceptions not derived from std::exception pass on
// to the caller.
std::string CaughtErrorText() {
    try {
        throw;
    } catch (const ProgramError& e) {
        // When CatchError gives a number that IsProgramError accepts, that number's message is
        // used; otherwise the exception's own description is.
        const std::int32_t number = CatchError();
        if (IsProgramError(number)) {
            return OneLine(ErrorMessage(number));
        }
        return OneLine(e.description());
    } catch (const std::exception& e) {
        return OneLine(e.what());
    }
}

void InstallCliPlatform() {
    (void)InstallMessageBoxes(std::make_unique<CliMessageBoxes>());
    (void)InstallProgramExit(std::make_unique<ThrowingExit>());
}

void FailOnWarnings() {
    g_warnings_fail = true;
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::uint32_t part = 0;
        std::size_t digits = 0;
        // Reading stops after a fourth digit, so a long run of digits cannot overflow part; digits
        // > 3 then refuses it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || part > 255) {
            return std::nullopt;
        }
        address = (address << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // When no comma is left, comma - start wraps to a huge count and substr takes the rest. So
        // "a,,b" gives three pieces with an empty middle one, and "" gives one empty piece.
        parts.emplace_back(TrimBlanks(text.substr(start, comma - start)));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

std::vector<UsbPort> ListUsbPorts(COM_World& world) {
    std::vector<UsbPort> ports;
    if (!world.Loaded()) {
        return ports;
    }
    const std::int32_t n = world.NodesFound();
    // Ports are numbered from 1, as the world's node numbers are. Serials are paired by position,
    // and ports beyond the serials list keep their default serial. NodeSerials is asked only when
    // a port was found.
    for (std::int32_t i = 1; i <= n; ++i) {
        ports.push_back({i, world.NodeName(i)});
    }
    const std::vector<std::string> serials =
        n > 0 ? world.NodeSerials() : std::vector<std::string>{};
    for (std::size_t i = 0; i < ports.size() && i < serials.size(); ++i) {
        ports[i].serial = serials[i];
    }
    return ports;
}

UsbPort ResolveUsbPort(COM_World& world, const Selection& selection) {
    const std::vector<UsbPort> ports = ListUsbPorts(world);
    // The choice goes by serial first, then port number, then name, then the port remembered in
    // the NodeUsed setting.
    if (selection.serial) {
        // Its own number first: another chip may carry the same serial only by mistake.
        const auto has = [&](const UsbPort& port) { return port.serial == *selection.serial; };
        // The port number is range-checked before indexing. If that port does not carry the
        // serial, the first port that does is taken instead.
        if (selection.port && *selection.port >= 1 &&
            *selection.port <= static_cast<int>(ports.size()) &&
            has(ports[static_cast<std::size_t>(*selection.port - 1)])) {
            return ports[static_cast<std::size_t>(*selection.port - 1)];
        }
        for (const UsbPort& port : ports) {
            if (has(port)) {
                return port;
            }
        }
        throw UsageError("the chip with serial " + *selection.serial + " is not attached");
    }
    if (selection.port) {
        const int p = *selection.port;
        if (p < 1 || p > static_cast<int>(ports.size())) {
            throw UsageError("USB port " + std::to_string(p) + " does not exist (" +
                             std::to_string(ports.size()) + " found; see 'kelt-cli ports')");
        }
        return ports[static_cast<std::size_t>(p - 1)];
    }
    const std::string wanted =
        selection.name ? *selection.name : ReadTextSetting("NodeUsed", std::string());
    if (!selection.name && wanted.empty()) {
        throw UsageError("no port was used last: choose one with --port, --name or --net");
    }
    // An explicit name passes an empty chip text to SameChip. The remembered port is checked
    // against the chip serial remembered for its name.
    const std::string chip = selection.name ? std::string() : RememberedSerial(wanted);
    for (const UsbPort& port : ports) {
        if (port.name == wanted && SameChip(chip, port.serial)) {
            return port;
        }
    }
    if (selection.name) {
        throw UsageError("no USB port is named \"" + wanted + "\" (see 'kelt-cli ports')");
    }
    throw UsageError("the port used last, \"" + wanted +
                     "\", is not attached: choose one with --port, --name or --net");
}

std::vector<UsbPort> ChosenUsbPorts(const RigChoice& choice) {
    std::vector<UsbPort> chosen;
    // When nothing is chosen, an empty list is returned without loading the USB library.
    if (!choice.all && choice.ports.empty() && choice.names.empty()) {
        return chosen;
    }
    COM_World world;
    if (!world.Loaded()) {
        throw NodeFailure("the USB link library " + LibraryFileName("VORNDI32") +
                          " cannot be loaded (see 'kelt-cli doctor')");
    }
    auto add = [&chosen](UsbPort port) {
        // Each port number is kept once, the first occurrence winning, in the order all, numbers,
        // names. So choosing all ports plus port 2 lists port 2 once, in its place from the full
        // list.
        const bool twice = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const UsbPort& p) { return p.number == port.number; });
        if (!twice) {
            chosen.push_back(std::move(port));
        }
    };
    if (choice.all) {
        for (UsbPort& port : ListUsbPorts(world)) {
            add(std::move(port));
        }
    }
    for (const int port : choice.ports) {
        add(ResolveUsbPort(world, Selection{port, {}, {}}));
    }
    for (const std::string& name : choice.names) {
        add(ResolveUsbPort(world, Selection{{}, name, {}}));
    }
    return chosen;
}

// Hands the network binding's last failure text to UseWorld through LastFailureSource.
class Session::NetworkFailures final : public LastFailureSource {
public:
    explicit NetworkFailures(COM_Network& network) : network_(network) {}
    [[nodiscard]] std::string API_LastError() override { return network_.API_LastError(); }

private:
    COM_Network& network_;
};

std::unique_ptr<Session> Session::Open(const Selection& chosen, bool remember) {
    std::unique_ptr<Session> session(new Session());
    Selection selection = chosen;
    // With nothing chosen, a network address remembered in NodeUsed is tried first. Any other
    // remembered text falls through to the USB path, where ResolveUsbPort reads the setting again.
    if (!selection.port && !selection.name && !selection.net) {
        if (const auto used = NetworkNodeOf(ReadTextSetting("NodeUsed", std::string()))) {
            selection.net = AddressText(*used);
        }
    }
    if (selection.net) {
        const auto address = ParseIpv4(*selection.net);
        if (!address) {
            throw UsageError("not an IPv4 address: \"" + *selection.net + "\"");
        }
        session->network_ = std::make_unique<COM_Network>();
        session->network_failures_ = std::make_unique<NetworkFailures>(*session->network_);
        UseWorld(session->network_failures_.get());
        if (!session->network_->Loaded()) {
            throw NodeFailure("the network link library " + LibraryFileName("VORNNI32") +
                              " cannot be loaded (see 'kelt-cli doctor')");
        }
        session->network_->OpenPort(static_cast<std::int32_t>(*address));
        session->node_ = std::make_shared<COM_Node>(session->network_->Link());
        session->description_ = "net " + *selection.net;
        // The setting is written only when it changes, and a network session remembers no chip
        // serial.
        if (remember && ReadTextSetting("NodeUsed", std::string()) != NetworkNodeUsed(*address)) {
            WriteTextSetting("NodeUsed", NetworkNodeUsed(*address));
        }
        return session;
    }
    session->world_ = std::make_unique<COM_World>();
    UseWorld(session->world_.get());
    if (!session->world_->Loaded()) {
        throw NodeFailure("the USB link library " + LibraryFileName("VORNDI32") +
                          " cannot be loaded (see 'kelt-cli doctor')");
    }
    const UsbPort port = ResolveUsbPort(*session->world_, selection);
    session->world_->NodeLock(port.number);
    session->node_ = session->world_->NodeItem(1);
    session->description_ = "USB " + std::to_string(port.number) + " (" + port.name + ")";
    if (remember && ReadTextSetting("NodeUsed", std::string()) != port.name) {
        WriteTextSetting("NodeUsed", port.name);
    }
    if (remember) {
        // RememberSerial pairs the port's name with its chip serial, which ResolveUsbPort later
        // checks when that name is used from memory.
        RememberSerial(port.name, port.serial);
    }
    return session;
}

Session::~Session() {
    // A destructor is noexcept, so an exception escaping it would call std::terminate; every
    // failure here is swallowed.
    try {
        if (world_ && world_->NodeCount() > 0) {
            world_->NodeFree();
        }
        if (network_ && node_) {
            network_->Disconnect();
        }
    } catch (...) {
        // The process ends next; a port that cannot be freed is freed by the system.
    }
    // The error trap keeps pointing at the binding: an error that ended the session is
    // reported after it, and message 0x1164 then asks the library for its last failure.
    static std::vector<std::shared_ptr<void>> retired;
    // Each unique_ptr becomes a shared_ptr<void> that keeps its own deleter. The objects then live
    // until static destruction at exit, with three entries, some possibly null, added per session.
    retired.emplace_back(std::move(world_));
    retired.emplace_back(std::move(network_failures_));
    retired.emplace_back(std::move(network_));
}

void RequireController(COM_Node& node) {
    const std::int32_t plate = node.ModelPlate();
    if (plate != kControllerPlate) {
        char hex[16];
        // The prefix and eight hex digits, for example 0x0000001A, fit in the 16 bytes with the
        // terminator.
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(plate));
        throw NodeFailure("the node is not a lamp controller (model plate " + std::string(hex) +
                          ", " + node.ModelName() + ")");
    }
}

std::optional<std::string> LabelProblem(std::string_view label) {
    // The checks run in order: UTF-8, then a lossless round trip through the code page, then
    // controls, then length. Each message therefore names the first fault found.
    if (!IsValidUtf8(label)) {
        return "the label is not valid UTF-8";
    }
    const std::string bytes = SystemCpFromUtf8(label);
    if (Utf8FromSystemCp(bytes) != label) {
        return "the label has a character that the node's code page cannot hold";
    }
    // C0 and C1 controls; the code page's five undefined bytes come back as C1 controls.
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 ||
            b == 0x9D) {
            return "the label has a control character";
        }
    }
    // The length is counted in code-page bytes after conversion, not in UTF-8 bytes.
    if (bytes.size() > kMaxLabelLength) {
        return "a label takes at most " + std::to_string(kMaxLabelLength) + " characters";
    }
    return std::nullopt;
}

std::string BuildText(std::int32_t build) {
    // A negative build means there is none; 217 gives "217".
    return build < 0 ? std::string("No Build N\u00B0") : std::to_string(build);
}

std::string FirmwareWithBuild(const std::string& version, std::int32_t build) {
    // Version "1.4" with build 217 gives "1.4 (build 217)"; with a negative build it gives "1.4
    // (No Build N°)".
    return version + " (" + (build < 0 ? BuildText(build) : "build " + BuildText(build)) + ")";
}

}  // namespace kelt::cli
