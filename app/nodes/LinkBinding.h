// LinkBinding: binds a link library's exports by name at their first call.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "LinkApi.h"

namespace kelt {

// Platform error numbers raised when a library or one of its routines cannot be bound; they lie
// outside the program's own range, so they are shown with their description.
inline constexpr std::int32_t kErrFileNotFound = 53;    // "File not found: VORNDI32"
inline constexpr std::int32_t kErrLoadingLibrary = 48;  // present, but refused to load
inline constexpr std::int32_t kErrEntryPoint = 453;     // the routine is not exported

// The folder the running program was started from (its executable's folder).
[[nodiscard]] std::filesystem::path ProgramFolder();

// The file name a library base name has on this platform: VORNDI32 -> libVORNDI32.so.
[[nodiscard]] std::string LibraryFileName(const std::string& base);

// A file path as the link library opens it: the file system's bytes on Linux, the 8-bit system
// code page on Windows (the program's texts are UTF-8).
[[nodiscard]] std::string LinkFilePath(const std::string& utf8_path);

// A link library bound by name. The library is loaded from `folder` only (by default the
// program's own folder, never the current directory) when the first routine is called, and
// each routine is looked up when it is first called. A library or routine that cannot be
// bound raises a platform error at every call until it can be; the library, once loaded, stays
// loaded for the life of the process, as its state (open port, running upload) is process-wide.
class BoundLink final : public LinkApi {
public:
    // base: "VORNDI32" or "VORNNI32"; prefix: "VDI_" or "VNI_".
    BoundLink(std::string base, std::string prefix, std::filesystem::path folder = {});
    ~BoundLink() override;
    BoundLink(const BoundLink&) = delete;
    BoundLink& operator=(const BoundLink&) = delete;

    std::int32_t Version(char* buffer, std::int32_t size) override;
    std::int32_t LastError(char* buffer, std::int32_t size) override;
    std::int32_t PortCount() override;
    std::int32_t PortName(std::int32_t port, char* buffer, std::int32_t size) override;
    std::int32_t OpenPort(std::int32_t port) override;
    std::int32_t FreePort() override;
    std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) override;
    std::int32_t Reprogram(const char* path) override;
    std::int32_t ProgState() override;
    // For the USB library: the driver's serials, asked of the driver in this process (it lists
    // the devices in the same order as the library's copy of it); none for another library.
    [[nodiscard]] std::vector<std::string> PortSerials() override;

    // The address of an optional export, or nullptr when the library or the name is missing.
    // Raises nothing.
    [[nodiscard]] void* FindOptional(const std::string& name);

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

private:
    enum Slot {
        kVersion,
        kLastError,
        kPortCount,
        kPortName,
        kOpenPort,
        kFreePort,
        kCommand,
        kReprogram,
        kProgState,
        kSlots
    };
    void* Routine(Slot slot);  // loads and binds on demand; raises when it cannot
    bool TryLoad(std::string* why);

    std::string base_;
    std::string prefix_;
    std::filesystem::path path_;
    std::mutex mutex_;  // guards the handle and the bound routines
    void* handle_ = nullptr;
    void* routines_[kSlots] = {};
};

}  // namespace kelt
