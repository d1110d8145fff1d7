// VORNNI32: the network link library's ten exports over one process-wide link.
#include "VORNNI32.h"

#include <memory>
#include <string>

#include "callframe.h"
#include "link.h"
#include "network.h"
#include "socket_kit.h"

namespace {

using linkcore::Call_Frame;

// Fixed texts returned by VNI_Version and VNI_PortName, each copied into the caller's buffer
// through To_C_String.
constexpr std::string_view Version_Text = "0.00.007";
constexpr std::string_view Port_Name_Text = "Any Old Port";

// The library's whole state: made when the library is loaded, used by every export.
struct Library {
    // Members are built in declaration order, so kit exists before network binds to *kit, and
    // network exists before link binds to it; reordering these fields would bind to objects not
    // yet constructed.
    std::unique_ptr<netlink::Socket_Kit> kit = netlink::Make_Platform_Kit();
    netlink::NETWORK network{*kit, linkcore::Platform_Show};
    linkcore::Link link{linkcore::Variant::Network, network, linkcore::Platform_Show};
};

// A function-local static is built once, on the first call, with thread-safe initialization, so
// every export shares this one Library.
Library& The_Library() {
    static Library library;
    return library;
}

// Makes the library's state while it is loaded, so the computer's name is read then.
[[maybe_unused]] const bool Loaded = (The_Library(), true);

}  // namespace

extern "C" {

// Commands go to the link's device, and any failure is recorded in the same error record that
// VNI_LastError reads.
VNI_API int32_t VNI_CALL VNI_Command(uint8_t* buffer, int32_t* length) {
    Library& l = The_Library();
    return linkcore::Command_Export(l.link.errors, l.link.device, buffer, length);
}

// Only closes the network; VNI_Reset does exactly the same.
VNI_API int32_t VNI_CALL VNI_FreePort(void) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "FreePort", [&] {
        l.network.Close();
        return 0;
    });
}

VNI_API int32_t VNI_CALL VNI_LastError(char* buffer, int32_t size) {
    return linkcore::Last_Error_Export(The_Library().link.errors, buffer, size);
}

// The lambda returns 1 once Open returns without raising.
VNI_API int32_t VNI_CALL VNI_OpenPort(int32_t address) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "OpenPort", [&] {
        l.network.Open(static_cast<netlink::Address>(address));
        return 1;
    });
}

VNI_API int32_t VNI_CALL VNI_PortCount(void) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "Port Count", [] { return netlink::NETWORK::Port_Count(); });
}

VNI_API int32_t VNI_CALL VNI_PortName(int32_t port, char* buffer, int32_t size) {
    (void)port;  // there is one port, whatever its number
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "PortName",
                      [&] { return linkcore::To_C_String(Port_Name_Text, buffer, size); });
}

// Reads the state kept by the link's reprog part, which VNI_Reprogram drives.
VNI_API int32_t VNI_CALL VNI_ProgState(void) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "VDI_ProgState", [&] { return l.link.reprog.Prog_State(); });
}

VNI_API int32_t VNI_CALL VNI_Reprogram(const char* path) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "VDI_Reprogram", [&] {
        // This check must come before the std::string is built, because building a std::string
        // from a null pointer is undefined behaviour.
        if (path == nullptr) {
            linkcore::Raise(linkcore::Kind::DATAFILE_PATH_ERROR);  // no file to open
        }
        l.link.reprog.Reprogram(std::string(path));
        return 0;
    });
}

VNI_API int32_t VNI_CALL VNI_Reset(void) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "Reset", [&] {
        l.network.Close();
        return 0;
    });
}

VNI_API int32_t VNI_CALL VNI_Version(char* buffer, int32_t size) {
    Library& l = The_Library();
    return Call_Frame(l.link.errors, "Version N\xB0",
                      [&] { return linkcore::To_C_String(Version_Text, buffer, size); });
}

}  // extern "C"
