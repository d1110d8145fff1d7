// The built VORNDI32 loaded with dlopen and its ten exports bound by name, as the program binds them.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "VORNDI32.h"

namespace usblink::testing {

struct Vdi_Api {
    decltype(&VDI_Command) Command;
    decltype(&VDI_FreePort) FreePort;
    decltype(&VDI_LastError) LastError;
    decltype(&VDI_OpenPort) OpenPort;
    decltype(&VDI_PortCount) PortCount;
    decltype(&VDI_PortName) PortName;
    decltype(&VDI_ProgState) ProgState;
    decltype(&VDI_Reprogram) Reprogram;
    decltype(&VDI_Reset) Reset;
    decltype(&VDI_Version) Version;
};

// Loads the library at path once per process; a missing library or export ends the test
// program at once, since nothing else can be tested then.
inline const Vdi_Api& Bind_Vdi(const char* path) {
    static const Vdi_Api api = [path] {
        void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            std::abort();
        }
        const auto bind = [library](const char* name) {
            void* symbol = ::dlsym(library, name);
            if (symbol == nullptr) {
                std::fprintf(stderr, "missing export %s\n", name);
                std::abort();
            }
            return symbol;
        };
        Vdi_Api a{};
        a.Command = reinterpret_cast<decltype(a.Command)>(bind("VDI_Command"));
        a.FreePort = reinterpret_cast<decltype(a.FreePort)>(bind("VDI_FreePort"));
        a.LastError = reinterpret_cast<decltype(a.LastError)>(bind("VDI_LastError"));
        a.OpenPort = reinterpret_cast<decltype(a.OpenPort)>(bind("VDI_OpenPort"));
        a.PortCount = reinterpret_cast<decltype(a.PortCount)>(bind("VDI_PortCount"));
        a.PortName = reinterpret_cast<decltype(a.PortName)>(bind("VDI_PortName"));
        a.ProgState = reinterpret_cast<decltype(a.ProgState)>(bind("VDI_ProgState"));
        a.Reprogram = reinterpret_cast<decltype(a.Reprogram)>(bind("VDI_Reprogram"));
        a.Reset = reinterpret_cast<decltype(a.Reset)>(bind("VDI_Reset"));
        a.Version = reinterpret_cast<decltype(a.Version)>(bind("VDI_Version"));
        return a;
    }();
    return api;
}

}  // namespace usblink::testing
