// Doctor on Windows: FTDI's D2XX driver library and the devices it lists (with each chip's
// latency timer where the driver reports it), the local address and port of the network
// library over Winsock, the settings in the registry.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock's headers come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then the rest of the system's.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cli/CliSupport.h"
#include "cli/DoctorChecks.h"
#include "core/Codepage.h"
#include "core/SettingsBackend.h"
#include "core/SettingsStore.h"

namespace kelt::cli {
namespace {

// The D2XX calls the checks make (FTDI's own signatures; WINAPI is __stdcall on 32-bit).
using FtStatus = unsigned long;
using FtHandle = void*;
using ListDevicesFn = FtStatus(WINAPI*)(void*, void*, DWORD);
using OpenFn = FtStatus(WINAPI*)(int, FtHandle*);
using CloseFn = FtStatus(WINAPI*)(FtHandle);
using GetLatencyTimerFn = FtStatus(WINAPI*)(FtHandle, UCHAR*);
using GetLibraryVersionFn = FtStatus(WINAPI*)(DWORD*);
// Every D2XX call returns an FtStatus, and the checks treat only zero as success; all other codes
// count as one and the same failure.
constexpr FtStatus kFtOk = 0;
// Flag values for FT_ListDevices. Number-only makes the first argument receive the device count.
// By-index combined with the description flag fills a buffer with the description of the device
// whose index is passed.
constexpr DWORD kListNumberOnly = 0x80000000;
constexpr DWORD kListByIndex = 0x40000000;
constexpr DWORD kOpenByDescription = 2;

// Fix text attached to any device whose latency timer reads above 1 ms.
constexpr const char* kLatencyFix =
    "Device Manager, \"Ports (COM & LPT)\", the node's \"USB Serial Port (COMn)\", Properties, "
    "\"Port Settings\", \"Advanced...\": set \"Latency Timer (msec)\" to 1, OK, and plug the node "
    "in again";

// Looks up an export by name and converts it to the requested function-pointer type. A missing
// export yields null, which each caller tests before calling. The conversion goes through void*
// rather than straight from one function pointer type to another.
template <class Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// wchar_t is 16 bits on Windows, so each unit is copied unchanged into the u16string and surrogate
// pairs reach the UTF-16 conversion intact.
std::string Utf8FromWide(const std::wstring& text) {
    return Utf8FromUtf16(std::u16string(text.begin(), text.end()));
}

std::string ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    // GetModuleFileNameW returns the count of characters written, without the terminator. Resizing
    // to it trims the zero padding, and a failed call (0) leaves an empty path.
    path.resize(n);
    return Utf8FromWide(path);
}

// "2.12.36.4" from the file's version resource; empty when it has none.
std::string FileVersion(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
    DWORD ignored = 0;
    // A result of 0 means no version resource could be found or read, and the function gives the
    // empty string. The handle argument is required by the call but not used.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    // The string is only a raw byte buffer for the version block. VerQueryValueW hands back a
    // pointer into it, so info is valid only while block lives.
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        info == nullptr) {
        return {};
    }
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{HIWORD(info->dwFileVersionMS)},
                  unsigned{LOWORD(info->dwFileVersionMS)}, unsigned{HIWORD(info->dwFileVersionLS)},
                  unsigned{LOWORD(info->dwFileVersionLS)});
    return text;
}

// The library's own version (0x00MMmmbb as "M.mm.bb"), else the file's.
std::string DriverVersion(HMODULE module) {
    if (const auto version = Bind<GetLibraryVersionFn>(module, "FT_GetLibraryVersion")) {
        DWORD v = 0;
        if (version(&v) == kFtOk) {
            char text[32];
            // The three bytes are printed in hex, the first unpadded and the others padded to two
            // digits. For example, v = 0x00021224 prints as "2.12.24".
            std::snprintf(text, sizeof text, "%lX.%02lX.%02lX", (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                          v & 0xFF);
            return text;
        }
    }
    // Used when the export is missing or the call fails.
    return FileVersion(module);
}

// Adds one Finding for the device count, then one per listed index. Listing, opening, reading and
// closing all go by the same zero-based index. Devices whose timer cannot be read still get a
// passing Finding, because only a timer that is read and too high fails.
void CheckDevices(HMODULE module, std::vector<Finding>& out) {
    const auto list = Bind<ListDevicesFn>(module, "FT_ListDevices");
    const auto open = Bind<OpenFn>(module, "FT_Open");
    const auto close = Bind<CloseFn>(module, "FT_Close");
    const auto latency = Bind<GetLatencyTimerFn>(module, "FT_GetLatencyTimer");
    DWORD count = 0;
    // A missing export and a failed count call give the same failing Finding, and no per-device
    // entries follow.
    if (list == nullptr || list(&count, nullptr, kListNumberOnly) != kFtOk) {
        out.push_back({"FTDI devices", false, "the driver does not list its devices",
                       "install FTDI's D2XX driver again"});
        return;
    }
    // A count of zero fails with a fix to attach a node; any other count passes with an empty fix.
    out.push_back({"FTDI devices", count > 0,
                   count == 0 ? "the driver lists none" : std::to_string(count) + " listed",
                   count == 0 ? "attach a node through its FTDI USB interface" : ""});
    for (DWORD i = 0; i < count; ++i) {
        char description[64] = {};
        // In by-index mode the index itself travels in the pointer argument, widened through
        // uintptr_t.
        const bool named = list(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)),
                                description, kListByIndex | kOpenByDescription) == kFtOk;
        // Forcing the last byte to zero keeps the text terminated even when a description fills
        // all 64 bytes.
        description[sizeof description - 1] = '\0';
        // Items are numbered from 1, so index 0 shows as "device 1 (…)". The description is
        // converted from the system code page to UTF-8, and is left out when listing it failed.
        const std::string item = "device " + std::to_string(i + 1) +
                                 (named ? " (" + Utf8FromSystemCp(description) + ")" : "");
        if (latency == nullptr || open == nullptr || close == nullptr) {
            out.push_back({item, true, "the driver does not report its latency timer", ""});
            continue;
        }
        FtHandle handle = nullptr;
        // A device that will not open is marked passing, since a port held elsewhere says nothing
        // about its timer.
        if (open(static_cast<int>(i), &handle) != kFtOk) {
            out.push_back(
                {item, true, "in use by another program: its latency timer not read", ""});
            continue;
        }
        UCHAR ms = 0;
        const bool read = latency(handle, &ms) == kFtOk;
        // The handle is closed before the result is looked at, so every device opened here is
        // closed again whatever the read returned.
        close(handle);
        if (!read) {
            out.push_back({item, true, "the driver does not report its latency timer", ""});
        } else {
            // Only 0 or 1 ms passes. For example, 16 ms fails with "latency timer 16 ms: every
            // short reply waits that long" and the Device Manager steps as its fix.
            const bool fast = ms <= 1;
            out.push_back({item, fast,
                           "latency timer " + std::to_string(ms) + " ms" +
                               (fast ? "" : ": every short reply waits that long"),
                           fast ? "" : kLatencyFix});
        }
    }
}

// Resolves the machine's own host name to its first IPv4 address, in host byte order, and returns
// the name through host. Gives nothing when either step fails.
std::optional<std::uint32_t> HostAddress(std::string* host) {
    char name[256] = {};
    // One byte is held back from gethostname, so the zeroed array always ends in a terminator.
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
    // Only AF_INET was asked for, so ai_addr is a sockaddr_in. The first address is copied out
    // before freeaddrinfo releases the list.
    const in_addr a = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return ntohl(a.s_addr);
}

// Finds the local IPv4 address the system would send from to reach node (host byte order).
// Connecting a UDP socket sends nothing but fixes a route and local address, which getsockname
// then reads.
std::optional<std::uint32_t> RouteAddress(std::uint32_t node) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kNetworkPort);
    to.sin_addr.s_addr = htonl(node);
    // Stays empty when connect or getsockname fails; the socket is closed on both paths.
    std::optional<std::uint32_t> found;
    sockaddr_in local{};
    int size = sizeof local;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        found = ntohl(local.sin_addr.s_addr);
    }
    ::closesocket(s);
    return found;
}

// Tests whether kNetworkPort can be bound on address by binding and closing at once. On failure,
// why receives the Winsock code with a leading space, ready to append to a message.
bool BindPort(std::uint32_t address, std::string* why) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kNetworkPort);
    local.sin_addr.s_addr = htonl(address);
    // Exclusive, as a port another program holds must show as taken.
    BOOL exclusive = TRUE;
    if (s != INVALID_SOCKET) {
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
    }
    const bool free =
        s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    // Read before closesocket so closing cannot overwrite it. When socket() itself failed, this is
    // that failure's code.
    const int error = ::WSAGetLastError();
    if (s != INVALID_SOCKET) {
        ::closesocket(s);
    }
    if (!free) {
        *why = " (Winsock error " + std::to_string(error) + ")";
    }
    return free;
}

// Winsock for the length of the checks.
struct Winsock {
    // ok records whether WSAStartup succeeded, and the destructor cleans up only then, so each
    // successful start gets exactly one cleanup. Copying is deleted so no copy can clean up the
    // same start twice.
    Winsock() { ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0; }
    ~Winsock() {
        if (ok) {
            ::WSACleanup();
        }
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
    WSADATA data{};
    bool ok = false;
};

}  // namespace

const char* LibraryFix() {
    return "put it in kelt-cli.exe's own folder, as the zip holds them";
}

// The library is loaded only for this check. Its path and version form the first Finding, the
// device findings follow, and FreeLibrary comes last, so every bound pointer is used only while
// the module is loaded.
void CheckUsb(std::vector<Finding>& out) {
    // Where the link library finds it: the program's folder or the system's.
    HMODULE module = ::LoadLibraryExW(
        L"ftd2xx.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Without the library, nothing about devices can be checked, so the device findings are
    // skipped.
    if (module == nullptr) {
        out.push_back({"D2XX driver", false, "ftd2xx.dll cannot be loaded",
                       "install FTDI's D2XX driver (CDM package) and plug the node in again"});
        return;
    }
    const std::string version = DriverVersion(module);
    out.push_back({"D2XX driver", true,
                   ModulePath(module) + (version.empty() ? "" : " version " + version), ""});
    CheckDevices(module, out);
    ::FreeLibrary(module);
}

// Winsock stays started for the whole ReportNetwork call, because the three probes passed to it
// use sockets and name resolution. The destructor cleans up on both returns.
void CheckNetwork(std::vector<Finding>& out, const std::optional<std::string>& net) {
    Winsock winsock;
    if (!winsock.ok) {
        out.push_back({"network", false, "Winsock cannot be started", "restart Windows"});
        return;
    }
    ReportNetwork(
        out, net,
        {HostAddress, RouteAddress, BindPort, "check the network connection's IPv4 settings", "",
         "end the program that holds it (another kelt or kelt-cli with a network node "
         "open)"});
}

// Reads the NodeUsed value only to learn whether the key opens. A missing key passes as not yet
// written, and a missing value counts like a found one, since the key itself opened.
void CheckSettings(std::vector<Finding>& out) {
    // The full key path is built for messages only; the backend is given the section alone.
    const std::string key = "HKEY_CURRENT_USER\\" + RegKeySection();
    auto registry = MakeRegistryBackend();
    const auto read = registry->Read(RegKeySection(), "NodeUsed");
    using Status = SettingsBackend::ReadResult::Status;
    switch (read.status) {
        case Status::OpenFailed:
            out.push_back({"settings", false, key + " cannot be read: " + read.description,
                           "give this user access to the key in the registry editor"});
            break;
        case Status::KeyMissing:
            out.push_back({"settings", true, key + " not written yet", ""});
            break;
        case Status::Found:
        case Status::ValueMissing:
            out.push_back({"settings", true, key + " readable", ""});
            break;
    }
}

}  // namespace kelt::cli
