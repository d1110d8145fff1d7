// The export call frame: runs an export's body and turns any failure into its result code.
#pragma once

#include <cstdint>
#include <string_view>

#include "device.h"
#include "errors.h"

namespace linkcore {

// Runs body on the caller's thread. Its result passes; any failure becomes
// errors.Code(failure, label). No exception leaves this function.
template <class Body>
std::int32_t Call_Frame(ERRORS& errors, std::string_view label, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return errors.Code_Current_Exception(label);
    }
}

// Copies text and a NUL into buffer; raises ERRORS.ERROR_CALLTOAPI (writing nothing) unless
// size > text length. Returns the text's length.
std::int32_t To_C_String(std::string_view text, char* buffer, std::int32_t size);

// The body of VDI_Command / VNI_Command: request in buffer[0 .. *length-1], the node's status
// as result, the reply data in buffer and its count in *length.
std::int32_t Command_Body(DEVICE& device, std::uint8_t* buffer, std::int32_t* length);

// VDI_Command / VNI_Command as a whole: the frame around Command_Body, *length 0 on failure.
std::int32_t Command_Export(ERRORS& errors, DEVICE& device, std::uint8_t* buffer,
                            std::int32_t* length) noexcept;

// VDI_LastError / VNI_LastError (no frame).
std::int32_t Last_Error_Export(const ERRORS& errors, char* buffer, std::int32_t size) noexcept;

}  // namespace linkcore
