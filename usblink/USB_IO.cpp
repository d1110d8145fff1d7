// USB_IO: the USB transport over the FTDI driver functions, with the locked-port recovery.
#include "USB_IO.h"

#include <cstring>
#include <limits>
#include <utility>

namespace usblink {

using linkcore::Kind;
using linkcore::LinkError;
using linkcore::Raise;

namespace {

// The driver's own functions, as d2xx.h declares them for this platform.
class Platform_D2XX final : public D2XX_Driver {
public:
    // The meaning of arg1 and arg2 depends on flags. Port_Count passes a count pointer and
    // nullptr. Name_Once passes a device index cast to a pointer and a description buffer.
    FT_STATUS ListDevices(void* arg1, void* arg2, FT_DWORD flags) override {
        return FT_ListDevices(arg1, arg2, flags);
    }
    FT_STATUS Open(int device_index, FT_HANDLE* handle) override {
        return FT_Open(device_index, handle);
    }
    FT_STATUS Close(FT_HANDLE handle) override { return FT_Close(handle); }
    FT_STATUS Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* returned) override {
        return FT_Read(handle, buffer, count, returned);
    }
    FT_STATUS Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) override {
        return FT_Write(handle, buffer, count, written);
    }
    FT_STATUS Purge(FT_HANDLE handle, FT_DWORD mask) override { return FT_Purge(handle, mask); }
    FT_STATUS SetTimeouts(FT_HANDLE handle, FT_DWORD read_ms, FT_DWORD write_ms) override {
        return FT_SetTimeouts(handle, read_ms, write_ms);
    }
    FT_STATUS GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) override {
        return FT_GetQueueStatus(handle, rx_bytes);
    }
    FT_STATUS Reload(FT_WORD vendor_id, FT_WORD product_id) override {
        return FT_Reload(vendor_id, product_id);
    }
};

// The write timeout that Read_Byte sets each time it sets its read timeout.
constexpr FT_DWORD Write_Timeout_Ms = 1000;

}  // namespace

// A function-local static, built on first call; every caller gets the same instance.
D2XX_Driver& Platform_Driver() {
    static Platform_D2XX driver;
    return driver;
}

USB_IO::USB_IO(D2XX_Driver& driver, linkcore::Show_Handler show)
    : driver_(driver), show_(std::move(show)) {}

void USB_IO::Show(const char* text, const char* caption) const {
    if (show_) {
        show_(text, caption);
    }
}

// Every status other than FT_OK ends in a Raise. FT_INVALID_HANDLE raises PORTLOCKED only the
// first time after load, then clears first_use_, so any later one is PORTHANDLE. FT_IO_ERROR sets
// port_locked_, so the next port use reloads the driver first.
void USB_IO::Check_Status(FT_STATUS status) {
    switch (status) {
        case FT_OK:
            return;
        case FT_INVALID_HANDLE:
            if (first_use_) {
                first_use_ = false;
                Raise(Kind::USB_IO_ERROR_PORTLOCKED);
            }
            Raise(Kind::USB_IO_ERROR_PORTHANDLE);
        case FT_DEVICE_NOT_FOUND:
            Raise(Kind::USB_IO_ERROR_PORTSEARCH);
        case FT_DEVICE_NOT_OPENED:
            Raise(Kind::USB_IO_ERROR_PORTSTATUS);
        case FT_IO_ERROR:
            port_locked_ = true;
            Raise(Kind::USB_IO_ERROR_PORTDATAIO);
        default:
            Raise(Kind::USB_IO_ERROR_PORTUNDEF);
    }
}

std::int32_t USB_IO::Port_Count() {
    std::lock_guard lock(mutex_);
    FT_DWORD count = 0;
    Check_Status(driver_.ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY));
    // Above the int32 maximum the count would not fit the return type, so it raises instead of
    // wrapping.
    if (count > static_cast<FT_DWORD>(std::numeric_limits<std::int32_t>::max())) {
        Raise(Kind::CONSTRAINT_ERROR);
    }
    return static_cast<std::int32_t>(count);
}

std::string USB_IO::Name_Once(std::int32_t port, std::int32_t count) {
    // Ports are 1-based, so valid values are 1 through count.
    if (port > count) {
        Raise(Kind::USB_IO_ERROR_PORTNUMBER);
    }
    if (handle_ != nullptr) {
        Raise(Kind::USB_IO_ERROR_PORTSTATUS);  // names are listed only while no port is open
    }
    Recover_If_Locked();
    char description[FT_DESCRIPTION_SIZE] = {};
    // With FT_LIST_BY_INDEX the driver takes the 0-based index as the pointer value itself.
    void* index = reinterpret_cast<void*>(static_cast<std::uintptr_t>(port - 1));
    Check_Status(
        driver_.ListDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION));
    // strnlen stops at the buffer's end if the driver filled all of it without a terminating zero.
    return std::string(description, ::strnlen(description, sizeof description));
}

std::string USB_IO::Port_Name(std::int32_t port) {
    // The mutex is recursive because Port_Count, Reset_Locked_Port and Close lock it again on this
    // thread.
    std::lock_guard lock(mutex_);
    if (port < 1) {
        Raise(Kind::USB_IO_ERROR_PORTNUMBER);  // no device has an index below 0
    }
    const std::int32_t count = Port_Count();
    // At most one retry is caused by a locked port, since the second invalid handle raises
    // PORTHANDLE and is rethrown.
    for (;;) {
        try {
            return Name_Once(port, count);
        } catch (const LinkError& error) {
            // Reported at most once per process: Check_Status cleared First_Use.
            if (error.kind() != Kind::USB_IO_ERROR_PORTLOCKED) {
                throw;
            }
        }
        Show("A Locked USB port has been detected. Attempting to clear", "USB connection");
        Reset_Locked_Port();
        Show("Locked USB port successfully reset.", "USB connection");
    }
}

void USB_IO::Open_Once(std::int32_t port, std::int32_t count) {
    if (port > count) {
        Raise(Kind::USB_IO_ERROR_PORTNUMBER);
    }
    if (handle_ != nullptr) {
        Close();
    }
    FT_HANDLE handle = nullptr;
    const FT_STATUS status = driver_.Open(port - 1, &handle);
    // handle_ takes the new handle only on FT_OK, so a failed open leaves no port open.
    // current_port_ changes only after Check_Status passes.
    handle_ = status == FT_OK ? handle : nullptr;
    Check_Status(status);
    current_port_ = port;
}

void USB_IO::Open(std::int32_t port) {
    std::lock_guard lock(mutex_);
    if (port < 1) {
        Raise(Kind::USB_IO_ERROR_PORTNUMBER);
    }
    const std::int32_t count = Port_Count();
    // Cleared before the first attempt, so an invalid handle here is PORTHANDLE, which the loop
    // retries, never PORTLOCKED.
    first_use_ = false;
    Recover_If_Locked();
    for (int attempts = 0;;) {
        try {
            Open_Once(port, count);
            return;
        } catch (const LinkError& error) {
            // An invalid handle is tried again at once, four attempts in all.
            if (error.kind() != Kind::USB_IO_ERROR_PORTHANDLE || ++attempts > 3) {
                throw;
            }
        }
    }
}

void USB_IO::Close() {
    std::lock_guard lock(mutex_);
    // The handle and port are cleared before the driver call, so they stay cleared even if closing
    // raises.
    FT_HANDLE handle = std::exchange(handle_, nullptr);
    current_port_ = 0;
    if (handle == nullptr) {
        return;
    }
    try {
        Check_Status(driver_.Close(handle));
    } catch (const LinkError& error) {
        if (error.kind() != Kind::USB_IO_ERROR_PORTHANDLE) {
            throw;
        }
        // An invalid handle on close is only shown; the port counts as closed anyway.
        Show("PortClose Handle Error", "USB_IO");
    }
}

void USB_IO::Reset_Locked_Port() {
    FT_HANDLE handle = std::exchange(handle_, nullptr);
    if (handle != nullptr) {
        Check_Status(driver_.Close(handle));
    }
    // Reload runs with the fixed ids from USB_IO.h. The port that was open is then opened again at
    // its same index.
    Check_Status(driver_.Reload(Reload_Vendor_Id, Reload_Product_Id));
    if (current_port_ > 0) {
        FT_HANDLE reopened = nullptr;
        const FT_STATUS status = driver_.Open(current_port_ - 1, &reopened);
        handle_ = status == FT_OK ? reopened : nullptr;
        Check_Status(status);
    }
    // Cleared only after every step passes. If one raises, the flag stays set and the next port
    // use tries the reset again.
    port_locked_ = false;
}

void USB_IO::Recover_If_Locked() {
    if (port_locked_) {
        Reset_Locked_Port();
    }
}

void USB_IO::Write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) {
        Raise(Kind::USB_IO_ERROR_PORTSTATUS);
    }
    Recover_If_Locked();
    FT_DWORD written = 0;
    // The driver takes a non-const pointer but only reads the block.
    void* data = const_cast<std::uint8_t*>(bytes.data());
    // The block's size is cast to FT_DWORD for the driver call.
    Check_Status(driver_.Write(handle_, data, static_cast<FT_DWORD>(bytes.size()), &written));
}

void USB_IO::Purge() noexcept {
    std::lock_guard lock(mutex_);
    (void)driver_.Purge(handle_, FT_PURGE_RX | FT_PURGE_TX);
}

std::int32_t USB_IO::Bytes_Available() {
    std::lock_guard lock(mutex_);
    if (handle_ == nullptr) {
        Raise(Kind::USB_IO_ERROR_PORTSTATUS);
    }
    Recover_If_Locked();
    FT_DWORD waiting = 0;
    Check_Status(driver_.GetQueueStatus(handle_, &waiting));
    constexpr auto most = static_cast<FT_DWORD>(std::numeric_limits<std::int32_t>::max());
    // Clamped so a queue above the int32 maximum reports that maximum instead of a negative
    // number.
    return static_cast<std::int32_t>(waiting > most ? most : waiting);
}

std::uint8_t USB_IO::Read_Byte(std::int32_t read_timeout_ms) {
    std::lock_guard lock(mutex_);
    Recover_If_Locked();
    // The read timeout is set again on each call before the one-byte read, so each call can use a
    // different timeout.
    Check_Status(
        driver_.SetTimeouts(handle_, static_cast<FT_DWORD>(read_timeout_ms), Write_Timeout_Ms));
    std::uint8_t byte = 0;
    FT_DWORD returned = 0;
    Check_Status(driver_.Read(handle_, &byte, 1, &returned));
    return byte;
}

std::int32_t USB_IO::Current_Port() const {
    std::lock_guard lock(mutex_);
    // 0 when no port is open.
    return current_port_;
}

}  // namespace usblink
