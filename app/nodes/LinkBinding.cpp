// LinkBinding: loads a link library from the program's folder and binds its exports lazily.
#include "LinkBinding.h"

#include <array>
#include <system_error>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "nodes/DriverSerials.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The exports use the system's standard calling convention; on 32-bit Windows that is stdcall.
#if defined(_WIN32) && !defined(_WIN64)
#define KELT_LINK_CALL __stdcall
#else
#define KELT_LINK_CALL
#endif

namespace kelt {
namespace {

using TextFn = std::int32_t(KELT_LINK_CALL*)(char*, std::int32_t);
using VoidFn = std::int32_t(KELT_LINK_CALL*)();
using NameFn = std::int32_t(KELT_LINK_CALL*)(std::int32_t, char*, std::int32_t);
using PortFn = std::int32_t(KELT_LINK_CALL*)(std::int32_t);
using CommandFn = std::int32_t(KELT_LINK_CALL*)(std::uint8_t*, std::int32_t*);
using PathFn = std::int32_t(KELT_LINK_CALL*)(const char*);

// Export names without their prefix, in the order of BoundLink's slots.
constexpr std::array<const char*, 9> kNames = {"Version",  "LastError", "PortCount",
                                               "PortName", "OpenPort",  "FreePort",
                                               "Command",  "Reprogram", "ProgState"};

// Casts a bound export's untyped address to the routine type of its slot. The type must match the
// export's real signature and the calling convention set above; a mismatch is not detected here.
template <class Fn>
Fn As(void* address) {
    return reinterpret_cast<Fn>(address);
}

// Opens the library at a full path and returns the platform's handle as void*, or nullptr. When
// `why` is given and the open fails, it receives the platform's reason.
void* OpenLibrary(const std::filesystem::path& path, std::string* why) {
#ifdef _WIN32
    // A full path and LOAD_WITH_ALTERED_SEARCH_PATH: the library's own dependencies are searched
    // beside it, never in the current directory first.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The message carries only the system error number, read at once so that no other call can
    // overwrite it.
    if (module == nullptr && why != nullptr) {
        *why = "error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
#else
    // RTLD_NOW resolves every symbol when the library opens, so a missing dependency fails here
    // rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the global
    // namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && why != nullptr) {
        // dlerror can return null, so the reason falls back to an empty text.
        const char* text = dlerror();
        *why = text != nullptr ? text : "";
    }
    return handle;
#endif
}

// Returns nullptr when the name is not exported. Routine stores that nullptr and raises, and the
// lookup is tried again at the next call.
void* FindSymbol(void* handle, const std::string& name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name.c_str()));
#else
    return dlsym(handle, name.c_str());
#endif
}

}  // namespace

// The folder is taken from the executable's own path, never from the working directory.
std::filesystem::path ProgramFolder() {
    std::error_code error;
#ifdef _WIN32
    // 32768 wide characters is the longest extended Windows path. The string is then cut to the
    // length actually written; a failed call writes 0, which leaves an empty path.
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    std::filesystem::path exe(buffer);
#else
    // A failed read is reported through `error` instead of an exception and leaves `exe` empty,
    // which the next check turns into an empty folder.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    if (exe.empty()) {
        // Without a known program folder nothing is loaded rather than falling back to the
        // current directory.
        return {};
    }
    return exe.parent_path();
}

std::string LinkFilePath(const std::string& utf8_path) {
#ifdef _WIN32
    return SystemCpFromUtf8(utf8_path);
#else
    return utf8_path;
#endif
}

std::string LibraryFileName(const std::string& base) {
#if defined(_WIN32)
    return base + ".dll";
#elif defined(__APPLE__)
    return "lib" + base + ".dylib";
#else
    return "lib" + base + ".so";
#endif
}

// With no folder known, `path_` stays empty. TryLoad then never tries to open anything, and
// Routine raises "File not found" at every call.
BoundLink::BoundLink(std::string base, std::string prefix, std::filesystem::path folder)
    : base_(std::move(base)), prefix_(std::move(prefix)) {
    if (folder.empty()) {
        folder = ProgramFolder();
    }
    if (!folder.empty()) {
        path_ = folder / LibraryFileName(base_);
    }
}

// The library is deliberately not unloaded: its exports may have a background upload running
// and its process-wide state must outlive every binding.
BoundLink::~BoundLink() = default;

// Only opens while no handle is held, so a failed load is tried again at the next call and a
// loaded library is never opened twice. Callers hold `mutex_`.
bool BoundLink::TryLoad(std::string* why) {
    if (handle_ == nullptr && !path_.empty()) {
        handle_ = OpenLibrary(path_, why);
    }
    return handle_ != nullptr;
}

// Example: prefix "VDI_" and slot kCommand give "VDI_Command". The cache check, the load and the
// lookup all happen under `mutex_`, so two threads calling first never bind a slot twice.
void* BoundLink::Routine(Slot slot) {
    std::string name = prefix_ + kNames[slot];
    std::unique_lock lock(mutex_);
    if (routines_[slot] != nullptr) {
        return routines_[slot];
    }
    std::string why;
    if (!TryLoad(&why)) {
        // The mutex is released before raising, so nothing the raise does runs while the binding
        // is locked.
        lock.unlock();
        std::error_code error;
        // The error_code form of exists never throws. A missing file raises 53; a file that is
        // present but refuses to load raises 48 together with the platform's reason.
        if (path_.empty() || !std::filesystem::exists(path_, error)) {
            RaiseRuntime(kErrFileNotFound, {}, "File not found: " + base_);
        }
        RaiseRuntime(kErrLoadingLibrary, {}, "Error in loading DLL " + base_ + ": " + why);
    }
    routines_[slot] = FindSymbol(handle_, name);
    if (routines_[slot] == nullptr) {
        lock.unlock();
        RaiseRuntime(kErrEntryPoint, {}, "Can't find DLL entry point " + name + " in " + base_);
    }
    return routines_[slot];
}

// Unlike Routine, nothing is cached and nothing is raised: every call looks the name up again and
// returns nullptr on any failure.
void* BoundLink::FindOptional(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!TryLoad(nullptr)) {
        return nullptr;
    }
    return FindSymbol(handle_, name);
}

// Each wrapper goes through Routine on every call. Once the slot is bound, that costs only a
// locked look into the cache.
std::int32_t BoundLink::Version(char* buffer, std::int32_t size) {
    return As<TextFn>(Routine(kVersion))(buffer, size);
}

std::int32_t BoundLink::LastError(char* buffer, std::int32_t size) {
    return As<TextFn>(Routine(kLastError))(buffer, size);
}

std::int32_t BoundLink::PortCount() {
    return As<VoidFn>(Routine(kPortCount))();
}

std::int32_t BoundLink::PortName(std::int32_t port, char* buffer, std::int32_t size) {
    return As<NameFn>(Routine(kPortName))(port, buffer, size);
}

std::int32_t BoundLink::OpenPort(std::int32_t port) {
    return As<PortFn>(Routine(kOpenPort))(port);
}

std::int32_t BoundLink::FreePort() {
    return As<VoidFn>(Routine(kFreePort))();
}

std::int32_t BoundLink::Command(std::uint8_t* buffer, std::int32_t* length) {
    return As<CommandFn>(Routine(kCommand))(buffer, length);
}

std::int32_t BoundLink::Reprogram(const char* path) {
    return As<PathFn>(Routine(kReprogram))(path);
}

std::int32_t BoundLink::ProgState() {
    return As<VoidFn>(Routine(kProgState))();
}

// Only the library bound with prefix "VDI_" has driver serials. Every other binding reports none,
// so callers fall back to telling ports apart by name.
std::vector<std::string> BoundLink::PortSerials() {
    return prefix_ == "VDI_" ? DriverSerials() : std::vector<std::string>{};
}

}  // namespace kelt
