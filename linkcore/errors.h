// ERRORS: the failure kinds of the link libraries, their result codes and the last error text.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "variant.h"

namespace linkcore {

// Every failure a link library can raise. The full name (Kind_Name) is the text that reaches
// the caller; the result code comes from Result_Code.
enum class Kind : std::uint8_t {
    BYTES_DATA_ERROR,
    ERRORS_ERROR_CALLTOAPI,
    FRAME_ERROR_TIMEOUT,
    FRAME_ERROR_REPLYLENGTH,
    FRAME_ERROR_FRAMEFORMAT,
    FRAME_ERROR_MISMATCH,
    USB_IO_ERROR_PORTNUMBER,
    USB_IO_ERROR_PORTSTATUS,
    USB_IO_ERROR_PORTSEARCH,
    USB_IO_ERROR_PORTHANDLE,
    USB_IO_ERROR_PORTLOCKED,
    USB_IO_ERROR_PORTDATAIO,
    USB_IO_ERROR_PORTUNDEF,
    NETWORK_ERROR_PORTSTATUS,
    NETWORK_ERROR_PORTUNDEF,
    DEVICE_ERROR_MISMATCH,
    DATAFILE_PATH_ERROR,
    DATAFILE_ERROR_RECORDMISSING,
    REPROG_ERROR_INCOMPATIBLE,
    REPROG_ERROR_DATACHECKSUM,
    REPROG_ERROR_SYSTEMSTATE,
    REPROG_ERROR_UNKNOWN,
    CONSTRAINT_ERROR,
    PROGRAM_ERROR,
    STORAGE_ERROR,
    TASKING_ERROR,
};
inline constexpr int Kind_Count = static_cast<int>(Kind::TASKING_ERROR) + 1;

// "FRAME.ERROR_TIMEOUT", "CONSTRAINT_ERROR", ...
[[nodiscard]] std::string_view Kind_Name(Kind kind) noexcept;

// The result code that an export returns for a failure of this kind (-100 for the rest).
[[nodiscard]] std::int32_t Result_Code(Kind kind) noexcept;

// The one exception type inside the link libraries.
class LinkError : public std::exception {
public:
    explicit LinkError(Kind kind) noexcept : kind_(kind) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const char* what() const noexcept override;

private:
    Kind kind_;
};

[[noreturn]] void Raise(Kind kind);

// Shows a modal message (text, caption) and returns when the user has closed it.
using Show_Handler = std::function<void(std::string_view text, std::string_view caption)>;

// The process-wide error state of one link library: the last error text and the message box.
// The export frames on the caller's thread and the reprogramming job both write it, so it is
// guarded; the last writer wins.
class ERRORS {
public:
    explicit ERRORS(Show_Handler show = {});

    // Stores "NAME" LF CR label as the last error and returns the failure's result code.
    std::int32_t Code(Kind kind, std::string_view label);

    // The same for whatever an export body let escape: LinkError keeps its kind, a
    // std::length_error / std::out_of_range is CONSTRAINT_ERROR, std::bad_alloc STORAGE_ERROR,
    // everything else PROGRAM_ERROR. Call it from inside a catch block.
    std::int32_t Code_Current_Exception(std::string_view label);

    [[nodiscard]] std::string Last_Error() const;

    // Shows a message box through the installed handler (the platform's box by default).
    void Show(std::string_view text, std::string_view caption) const;

private:
    mutable std::mutex mutex_;
    std::string last_error_;
    Show_Handler show_;
};

// The platform's message box: MessageBoxA without owner on Windows; elsewhere the host
// program's handler if it provides one (see message_box.cpp), otherwise standard error.
void Platform_Show(std::string_view text, std::string_view caption);

}  // namespace linkcore
