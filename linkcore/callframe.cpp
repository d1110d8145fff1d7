// The export call frame: text copies, the command export and the last error export.
#include "callframe.h"

#include <algorithm>
#include <vector>

namespace linkcore {
namespace {

constexpr std::string_view Command_Label = "VDI_Command";
// The part of a reply after the echo that fits the caller's buffer: status and 527 data bytes.
constexpr std::size_t Longest_Reply = 528;

}  // namespace

std::int32_t To_C_String(std::string_view text, char* buffer, std::int32_t size) {
    if (buffer == nullptr || size <= 0 || static_cast<std::size_t>(size) <= text.size()) {
        Raise(Kind::ERRORS_ERROR_CALLTOAPI);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    return static_cast<std::int32_t>(text.size());
}

std::int32_t Command_Body(DEVICE& device, std::uint8_t* buffer, std::int32_t* length) {
    // A request needs at least its command code.
    if (buffer == nullptr || length == nullptr || *length < 1) {
        Raise(Kind::ERRORS_ERROR_CALLTOAPI);
    }
    const std::vector<std::uint8_t> request(buffer, buffer + *length);
    const std::vector<std::uint8_t> reply = device.Exchange(request, Command_Timeout);
    if (reply.size() > Longest_Reply) {
        Raise(Kind::CONSTRAINT_ERROR);
    }
    // Nothing is written to the caller's buffer before the reply has passed every check.
    std::copy(reply.begin() + 1, reply.end(), buffer);
    *length = static_cast<std::int32_t>(reply.size() - 1);
    return reply.front();
}

std::int32_t Command_Export(ERRORS& errors, DEVICE& device, std::uint8_t* buffer,
                            std::int32_t* length) noexcept {
    return Call_Frame(errors, Command_Label, [&]() -> std::int32_t {
        try {
            return Command_Body(device, buffer, length);
        } catch (...) {
            if (length != nullptr) {
                *length = 0;
            }
            throw;
        }
    });
}

std::int32_t Last_Error_Export(const ERRORS& errors, char* buffer, std::int32_t size) noexcept {
    try {
        return To_C_String(errors.Last_Error(), buffer, size);
    } catch (const LinkError& error) {
        // No frame: the stored text stays for a retry with a larger buffer.
        return Result_Code(error.kind());
    } catch (...) {
        return Result_Code(Kind::PROGRAM_ERROR);
    }
}

}  // namespace linkcore
