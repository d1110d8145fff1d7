// VORNDI32: the ten exports of the USB link library, each a call frame over the one Link.
#define VORNDI32_BUILDING
#include "VORNDI32.h"

#include <string>

#include "USB_IO.h"
#include "callframe.h"
#include "link.h"

namespace {

constexpr const char* Version = "0.02.005";

// The library's whole process-wide state: the open port and the link core over it.
struct Library {
    usblink::USB_IO io{usblink::Platform_Driver(), linkcore::Platform_Show};
    linkcore::Link link{linkcore::Variant::Usb, io, linkcore::Platform_Show};
};

Library& The_Library() {
    static Library library;
    return library;
}

template <class Body>
int32_t Frame(const char* label, Body&& body) {
    Library& library = The_Library();
    return linkcore::Call_Frame(library.link.errors, label, [&] { return body(library); });
}

}  // namespace

extern "C" {

VDI_EXPORT int32_t VDI_CALL VDI_Command(uint8_t* buffer, int32_t* length) {
    Library& library = The_Library();
    return linkcore::Command_Export(library.link.errors, library.link.device, buffer, length);
}

VDI_EXPORT int32_t VDI_CALL VDI_FreePort(void) {
    return Frame("FreePort", [](Library& l) {
        l.io.Close();
        return 0;
    });
}

VDI_EXPORT int32_t VDI_CALL VDI_LastError(char* buffer, int32_t size) {
    return linkcore::Last_Error_Export(The_Library().link.errors, buffer, size);
}

VDI_EXPORT int32_t VDI_CALL VDI_OpenPort(int32_t port) {
    return Frame("OpenPort", [port](Library& l) {
        l.io.Open(port);
        return 1;
    });
}

VDI_EXPORT int32_t VDI_CALL VDI_PortCount(void) {
    return Frame("Port Count", [](Library& l) { return l.io.Port_Count(); });
}

VDI_EXPORT int32_t VDI_CALL VDI_PortName(int32_t port, char* buffer, int32_t size) {
    return Frame("PortName", [&](Library& l) {
        return linkcore::To_C_String(l.io.Port_Name(port), buffer, size);
    });
}

VDI_EXPORT int32_t VDI_CALL VDI_ProgState(void) {
    return Frame("VDI_ProgState", [](Library& l) { return l.link.reprog.Prog_State(); });
}

VDI_EXPORT int32_t VDI_CALL VDI_Reprogram(const char* path) {
    return Frame("VDI_Reprogram", [path](Library& l) {
        if (path == nullptr) {
            linkcore::Raise(linkcore::Kind::DATAFILE_PATH_ERROR);  // no file to open
        }
        l.link.reprog.Reprogram(path);
        return 0;
    });
}

VDI_EXPORT int32_t VDI_CALL VDI_Reset(void) {
    return Frame("Reset", [](Library& l) {
        l.io.Close();  // the same as FreePort; nothing goes to the node
        return 0;
    });
}

VDI_EXPORT int32_t VDI_CALL VDI_Version(char* buffer, int32_t size) {
    // The label ends in the degree sign of the Windows Latin-1 code page.
    return Frame("Version N\xB0",
                 [&](Library&) { return linkcore::To_C_String(Version, buffer, size); });
}

}  // extern "C"
