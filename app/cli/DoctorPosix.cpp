// Doctor on POSIX: FTDI chips on the USB bus and their permissions, the serial driver, virtual
// devices, the local address and port of the network library, the settings file.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/CliSupport.h"
#include "cli/DoctorChecks.h"
#include "core/SettingsBackend.h"
#include "core/SettingsFile.h"
#include "core/SettingsStore.h"

namespace kelt::cli {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty line, so absent attributes compare unequal and are
// skipped.
std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

struct UsbDevice {
    std::string node;  // /dev/bus/usb/BBB/DDD
    std::string product;
    fs::path sysfs;  // /sys/bus/usb/devices/B-P
};

// Entries under the sysfs USB folder that have no idVendor file read as empty and never match.
std::vector<UsbDevice> FtdiDevices() {
    std::vector<UsbDevice> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        if (ReadLine(entry.path() / "idVendor") != "0403") {
            continue;
        }
        char node[64];
        // Bus and device numbers are zero-padded to three digits, e.g. bus 1 device 7 gives
        // /dev/bus/usb/001/007.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                      std::atoi(ReadLine(entry.path() / "busnum").c_str()),
                      std::atoi(ReadLine(entry.path() / "devnum").c_str()));
        found.push_back({node, ReadLine(entry.path() / "product"), entry.path()});
    }
    return found;
}

// Where udev reads rules from, the project's rule installed by hand or by the package.
std::string InstalledRule() {
    std::error_code ec;
    // The folders are searched in this order and the first rule found is returned; an empty text
    // means none.
    for (const char* folder :
         {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
          "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        const fs::path rule = fs::path(folder) / "70-kelt-ftdi.rules";
        if (fs::exists(rule, ec)) {
            return rule.string();
        }
    }
    return {};
}

// The latency timer that ftdi_sio keeps for the chip's port while it is bound, or "".
std::string KernelLatency(const fs::path& sysfs) {
    std::error_code ec;
    // The device's interface directory is its sysfs path with ":1.0" appended, e.g. 1-2 becomes
    // 1-2:1.0. A ttyUSB entry exists there only while ftdi_sio is bound.
    const fs::path interface = sysfs.string() + ":1.0";
    for (const auto& entry : fs::directory_iterator(interface, ec)) {
        if (entry.path().filename().string().starts_with("ttyUSB")) {
            return ReadLine(entry.path() / "latency_timer");
        }
    }
    return {};
}

// The value the D2XX layer sets on opening a chip: KELT_FTDI_LATENCY_MS when it is a whole
// number 1 to 255, else 1 (d2xx's Parse_Latency_Ms, which kelt-cli does not link).
int OpeningLatency() {
    const char* text = std::getenv("KELT_FTDI_LATENCY_MS");
    // The leading-digit test turns away signs and blanks, which strtoul would otherwise accept.
    if (text == nullptr || *text < '0' || *text > '9') {
        return 1;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Any trailing text or a value outside 1 to 255 gives 1, e.g. "20" gives 20, while "20ms", "0"
    // and "300" give 1.
    return *end != '\0' || value < 1 || value > 255 ? 1 : static_cast<int>(value);
}

}  // namespace

std::string UdevFix(const std::filesystem::path& packaged_rules) {
    constexpr const char* kReload =
        "sudo udevadm control --reload-rules && sudo udevadm trigger, then plug the node in again";
    const fs::path rule = packaged_rules / "70-kelt-ftdi.rules";
    std::error_code ec;
    // With the package's rule present, the fix only reloads it and does not copy it.
    if (fs::exists(rule, ec)) {
        // A copy in /etc would hide the package's later versions of the rule.
        return "the Debian package installed the udev rule " + rule.string() + ": " + kReload +
               " (log in at the computer or join the group plugdev; leave /etc/udev/rules.d "
               "alone)";
    }
    return std::string(
               "the Debian package installs the udev rule itself; without the package: "
               "sudo install -m 644 d2xx/70-kelt-ftdi.rules /etc/udev/rules.d/ && ") +
           kReload;
}

const char* LibraryFix() {
    return "build it beside kelt-cli: make build";
}

void CheckUsb(std::vector<Finding>& out) {
    const auto devices = FtdiDevices();
    const char* virtual_list = std::getenv("KELT_VIRTUAL_FTDI");
    const bool has_virtual = virtual_list != nullptr && *virtual_list != '\0';
    if (devices.empty()) {
        // Having no chip is a problem only when no virtual devices are configured either.
        out.push_back({"FTDI chips", has_virtual, "none seen on the USB bus",
                       has_virtual ? "" : "attach a node through its FTDI USB interface"});
    } else {
        out.push_back({"FTDI chips", true, std::to_string(devices.size()) + " on the USB bus", ""});
    }
    const std::string rule = InstalledRule();
    // Without it only root opens a chip; with no chip attached that is no problem yet.
    out.push_back({"udev rule", !rule.empty() || devices.empty(),
                   rule.empty() ? "70-kelt-ftdi.rules is not installed" : rule + " present",
                   rule.empty() ? UdevFix(kPackagedUdevRules) : ""});
    const int opening = OpeningLatency();
    for (const UsbDevice& d : devices) {
        // access tests the real user's read and write rights on the device node.
        const bool can = ::access(d.node.c_str(), R_OK | W_OK) == 0;
        out.push_back({"permission " + d.node, can,
                       can ? "may be opened" + (d.product.empty() ? "" : " (" + d.product + ")")
                           : "this user may not open it",
                       can ? "" : UdevFix(kPackagedUdevRules)});
        const std::string kernel = KernelLatency(d.sysfs);
        // The latency finding is always OK; it only reports both values side by side.
        out.push_back({"latency " + d.node, true,
                       "Kelt sets " + std::to_string(opening) + " ms on opening" +
                           (kernel.empty() ? "" : "; ftdi_sio holds " + kernel + " ms now"),
                       ""});
    }
    std::error_code ec;
    // This is only a report: the driver's presence never counts as a problem.
    const bool sio = fs::exists("/sys/module/ftdi_sio", ec);
    out.push_back({"serial driver", true,
                   sio ? "ftdi_sio loaded: it is detached from a chip while Kelt holds its port"
                       : "ftdi_sio not loaded: nothing to detach",
                   ""});
    if (!has_virtual) {
        out.push_back({"virtual devices", true, "KELT_VIRTUAL_FTDI not set", ""});
        return;
    }
    std::string list(virtual_list);
    std::size_t start = 0;
    // The loop runs while start is at most the size, so the last entry is read even without a
    // trailing ';'. find's npos is clamped to the size. Example: "a=/s1;;b=/s2" yields "a=/s1", an
    // empty entry that is skipped, then "b=/s2".
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::string entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        // Only the first '=' splits an entry: the name is the part before it and the socket path
        // is everything after it.
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            out.push_back({"virtual device", false, "\"" + entry + "\" has no '='",
                           "write entries as description=socket-path, separated by ';'"});
            continue;
        }
        const std::string path = entry.substr(eq + 1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        bool listening = false;
        // The path must leave room for its terminating zero in sun_path. A longer path is never
        // tried and is reported as having no peer.
        if (path.size() < sizeof addr.sun_path) {
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A successful connect on the stream socket means some process is listening at the
            // path. The socket is closed at once.
            listening =
                fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
        }
        out.push_back({"virtual device " + entry.substr(0, eq), listening,
                       listening ? "a peer answers at " + path : "no peer listens at " + path,
                       listening ? "" : "start one: vorn-nodesim --usb " + path});
    }
}

namespace {

std::optional<std::uint32_t> HostAddress(std::string* host) {
    char name[256] = {};
    // One byte is held back so the name stays terminated even if gethostname truncates it. The
    // name is stored only after the call succeeds.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    *host = name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    // Only the first IPv4 result is used; it is converted to host order.
    const in_addr a = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return ntohl(a.s_addr);
}

std::optional<std::uint32_t> RouteAddress(std::uint32_t node) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kNetworkPort);
    to.sin_addr.s_addr = htonl(node);
    std::optional<std::uint32_t> found;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Connecting a UDP socket sends nothing. It only lets the kernel choose the route, whose local
    // address getsockname then reads.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        found = ntohl(local.sin_addr.s_addr);
    }
    ::close(fd);
    return found;
}

bool BindPort(std::uint32_t address, std::string* why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kNetworkPort);
    local.sin_addr.s_addr = htonl(address);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    // errno is saved before close, which could overwrite it. If socket failed, the reason given is
    // the socket's error.
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!free) {
        *why = std::string(": ") + std::strerror(error);
    }
    return free;
}

}  // namespace

void CheckNetwork(std::vector<Finding>& out, const std::optional<std::string>& net) {
    // The texts passed here fill the fix and note fields that ReportNetwork attaches to each
    // finding.
    ReportNetwork(out, net,
                  {HostAddress, RouteAddress, BindPort, "add it to /etc/hosts",
                   " (loopback: towards a node elsewhere the library binds the local address of "
                   "the route to it)",
                   "end the program that holds it (another kelt or kelt-cli with a network node "
                   "open, or a node simulator on that address)"});
}

// The settings file read as the program reads it: a file it cannot open or read (a folder in
// its place, no permission) or a damaged one is a problem, and so is a folder the program cannot
// replace the file in.
void CheckSettings(std::vector<Finding>& out) {
    const fs::path file = DefaultSettingsFile();
    SettingsFile settings(file);
    // Reading the NodeUsed key forces a real read, so an open failure or a notice about a damaged
    // file shows up.
    const auto read = settings.Read(RegKeySection(), "NodeUsed");
    const std::string notice = settings.TakeNotice();
    std::error_code ec;
    // symlink_status counts a dangling link as present, where exists would follow it and report
    // nothing.
    const bool exists = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
    const fs::path folder = file.parent_path();
    // The branches run in order: an open failure first, then a damage notice, then whether the
    // folder can be written. Only when neither the file nor its folder exists is everything OK.
    if (read.status == SettingsBackend::ReadResult::Status::OpenFailed) {
        out.push_back({"settings", false, file.string() + " cannot be read: " + read.description,
                       fs::is_directory(file, ec) ? "a folder stands in its place: move it away"
                                                  : "give this user read and write access to it"});
    } else if (!notice.empty()) {
        out.push_back({"settings", false, notice,
                       "remove the file, or let Kelt keep it aside when it next saves a setting"});
    } else if (exists || fs::exists(folder, ec)) {
        // Replacing a file in the folder needs write and search rights on the folder itself.
        const bool writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
        out.push_back(
            {"settings", writable,
             file.string() + (exists ? " readable" : " not written yet") +
                 (writable ? "" : "; its folder " + folder.string() + " cannot be written"),
             writable ? "" : "give this user write access to " + folder.string()});
    } else {
        out.push_back({"settings", true, file.string() + " not written yet", ""});
    }
}

}  // namespace kelt::cli
