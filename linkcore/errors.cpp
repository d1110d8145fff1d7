// ERRORS: failure kinds, their names and result codes, the last error text and message boxes.
#include "errors.h"

#include <array>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ustrings.h"

namespace linkcore {
namespace {

// One row of the table: the kind, its dotted name and the result code an export returns for it.
struct Kind_Entry {
    Kind kind;
    std::string_view name;
    std::int32_t code;
};

// The shared code for every kind that has no code of its own.
constexpr std::int32_t Other_Failure = -100;

// The one table of names and result codes, in the order of the enumeration.
constexpr std::array<Kind_Entry, Kind_Count> Kinds{{
    {Kind::BYTES_DATA_ERROR, "BYTES.DATA_ERROR", Other_Failure},
    {Kind::ERRORS_ERROR_CALLTOAPI, "ERRORS.ERROR_CALLTOAPI", -12},
    {Kind::FRAME_ERROR_TIMEOUT, "FRAME.ERROR_TIMEOUT", -3},
    {Kind::FRAME_ERROR_REPLYLENGTH, "FRAME.ERROR_REPLYLENGTH", -4},
    {Kind::FRAME_ERROR_FRAMEFORMAT, "FRAME.ERROR_FRAMEFORMAT", Other_Failure},
    {Kind::FRAME_ERROR_MISMATCH, "FRAME.ERROR_MISMATCH", Other_Failure},
    {Kind::USB_IO_ERROR_PORTNUMBER, "USB_IO.ERROR_PORTNUMBER", -1},
    {Kind::USB_IO_ERROR_PORTSTATUS, "USB_IO.ERROR_PORTSTATUS", -14},
    {Kind::USB_IO_ERROR_PORTSEARCH, "USB_IO.ERROR_PORTSEARCH", -2},
    {Kind::USB_IO_ERROR_PORTHANDLE, "USB_IO.ERROR_PORTHANDLE", Other_Failure},
    {Kind::USB_IO_ERROR_PORTLOCKED, "USB_IO.ERROR_PORTLOCKED", Other_Failure},
    {Kind::USB_IO_ERROR_PORTDATAIO, "USB_IO.ERROR_PORTDATAIO", -1},
    {Kind::USB_IO_ERROR_PORTUNDEF, "USB_IO.ERROR_PORTUNDEF", Other_Failure},
    {Kind::NETWORK_ERROR_PORTSTATUS, "NETWORK.ERROR_PORTSTATUS", -14},
    {Kind::NETWORK_ERROR_PORTUNDEF, "NETWORK.ERROR_PORTUNDEF", Other_Failure},
    {Kind::DEVICE_ERROR_MISMATCH, "DEVICE.ERROR_MISMATCH", -6},
    {Kind::DATAFILE_PATH_ERROR, "DATAFILE.PATH_ERROR", Other_Failure},
    {Kind::DATAFILE_ERROR_RECORDMISSING, "DATAFILE.ERROR_RECORDMISSING", Other_Failure},
    {Kind::REPROG_ERROR_INCOMPATIBLE, "REPROG.ERROR_INCOMPATIBLE", -7},
    {Kind::REPROG_ERROR_DATACHECKSUM, "REPROG.ERROR_DATACHECKSUM", -8},
    {Kind::REPROG_ERROR_SYSTEMSTATE, "REPROG.ERROR_SYSTEMSTATE", Other_Failure},
    {Kind::REPROG_ERROR_UNKNOWN, "REPROG.ERROR_UNKNOWN", Other_Failure},
    {Kind::CONSTRAINT_ERROR, "CONSTRAINT_ERROR", -11},
    {Kind::PROGRAM_ERROR, "PROGRAM_ERROR", Other_Failure},
    {Kind::STORAGE_ERROR, "STORAGE_ERROR", Other_Failure},
    {Kind::TASKING_ERROR, "TASKING_ERROR", Other_Failure},
}};

// Together with Table_In_Order, this lets Entry index the table directly by the enumeration value.
static_assert(Kinds.size() == static_cast<std::size_t>(Kind_Count));

constexpr bool Table_In_Order() {
    for (std::size_t i = 0; i < Kinds.size(); ++i) {
        if (static_cast<std::size_t>(Kinds[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(Table_In_Order(), "the kind table must follow the order of enum Kind");

// A value outside the enumeration, such as one cast from an integer, gets PROGRAM_ERROR's row
// instead of a read past the table.
const Kind_Entry& Entry(Kind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < Kinds.size() ? Kinds[index]
                                : Kinds[static_cast<std::size_t>(Kind::PROGRAM_ERROR)];
}

// Classifies the exception that is being handled.
Kind Current_Kind() noexcept {
    // The bare rethrow needs an exception being handled; Code_Current_Exception is reached from
    // the catch-all of Call_Frame. Without an active exception, this throw would end the program.
    try {
        throw;
    } catch (const LinkError& error) {
        return error.kind();
    } catch (const std::bad_alloc&) {
        return Kind::STORAGE_ERROR;
    } catch (const std::length_error&) {
        return Kind::CONSTRAINT_ERROR;
    } catch (const std::out_of_range&) {
        return Kind::CONSTRAINT_ERROR;
    } catch (const std::system_error&) {
        // Threads, mutexes and condition variables are this library's only sources.
        return Kind::TASKING_ERROR;
    } catch (const std::future_error&) {
        return Kind::TASKING_ERROR;
    } catch (...) {
        return Kind::PROGRAM_ERROR;
    }
}

}  // namespace

std::string_view Kind_Name(Kind kind) noexcept {
    return Entry(kind).name;
}

std::int32_t Result_Code(Kind kind) noexcept {
    return Entry(kind).code;
}

const char* LinkError::what() const noexcept {
    // The names are literals, so the view ends at a NUL.
    return Kind_Name(kind_).data();
}

void Raise(Kind kind) {
    throw LinkError(kind);
}

ERRORS::ERRORS(Show_Handler show) : show_(std::move(show)) {}

// The text is the kind's name, then USTRINGS::New_Line(1), then the label. It is built in a local,
// so last_error_ changes only once it is complete. FRAME_ERROR_TIMEOUT with label "VDI_Command"
// stores that name and label and returns -3.
std::int32_t ERRORS::Code(Kind kind, std::string_view label) {
    const std::lock_guard lock(mutex_);
    try {
        std::string text(Kind_Name(kind));
        text += USTRINGS::New_Line(1);
        text += label;
        last_error_ = std::move(text);
    } catch (const std::bad_alloc&) {
        // Out of memory while reporting: keep no stale text, still give the code.
        last_error_.clear();
    }
    // The code comes from the table whether or not the text could be stored.
    return Result_Code(kind);
}

std::int32_t ERRORS::Code_Current_Exception(std::string_view label) {
    return Code(Current_Kind(), label);
}

// The copy is made under the lock, so the caller gets whole text even while another thread is
// reporting.
std::string ERRORS::Last_Error() const {
    const std::lock_guard lock(mutex_);
    return last_error_;
}

// A handler given at construction replaces the platform's display; an empty handler falls back to
// Platform_Show.
void ERRORS::Show(std::string_view text, std::string_view caption) const {
    if (show_) {
        show_(text, caption);
    } else {
        Platform_Show(text, caption);
    }
}

}  // namespace linkcore
