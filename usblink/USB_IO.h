// USB_IO: the USB transport over the FTDI driver functions, with the locked-port recovery.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "d2xx.h"
#include "errors.h"
#include "transport.h"

namespace usblink {

// The driver functions that USB_IO calls, one method per function with the driver's
// arguments. The library uses Platform_Driver(); tests hand in a fake.
class D2XX_Driver {
public:
    virtual ~D2XX_Driver() = default;
    virtual FT_STATUS ListDevices(void* arg1, void* arg2, FT_DWORD flags) = 0;
    virtual FT_STATUS Open(int device_index, FT_HANDLE* handle) = 0;
    virtual FT_STATUS Close(FT_HANDLE handle) = 0;
    virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* returned) = 0;
    virtual FT_STATUS Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) = 0;
    virtual FT_STATUS Purge(FT_HANDLE handle, FT_DWORD mask) = 0;
    virtual FT_STATUS SetTimeouts(FT_HANDLE handle, FT_DWORD read_ms, FT_DWORD write_ms) = 0;
    virtual FT_STATUS GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) = 0;
    virtual FT_STATUS Reload(FT_WORD vendor_id, FT_WORD product_id) = 0;
};

// FTDI's driver on Windows, the d2xx layer elsewhere.
[[nodiscard]] D2XX_Driver& Platform_Driver();

// The vendor and product id that the locked-port recovery has the driver reload.
inline constexpr FT_WORD Reload_Vendor_Id = 0x0403;
inline constexpr FT_WORD Reload_Product_Id = 0x6001;

class USB_IO final : public linkcore::Transport {
public:
    USB_IO(D2XX_Driver& driver, linkcore::Show_Handler show);

    // Number of FTDI devices the driver lists; port p is the driver's device p - 1.
    [[nodiscard]] std::int32_t Port_Count();
    // The device's description; only while no port is open.
    [[nodiscard]] std::string Port_Name(std::int32_t port);
    // Opens port p, closing the open one first; an invalid handle is tried four times.
    void Open(std::int32_t port);
    // Forgets the open port; closing none does nothing.
    void Close();

    void Write(std::span<const std::uint8_t> bytes) override;
    void Purge() noexcept override;
    [[nodiscard]] std::int32_t Bytes_Available() override;
    [[nodiscard]] std::uint8_t Read_Byte(std::int32_t read_timeout_ms) override;

    [[nodiscard]] std::int32_t Current_Port() const;

private:
    void Check_Status(FT_STATUS status);
    void Reset_Locked_Port();
    void Recover_If_Locked();
    [[nodiscard]] std::string Name_Once(std::int32_t port, std::int32_t count);
    void Open_Once(std::int32_t port, std::int32_t count);
    void Show(const char* text, const char* caption) const;

    D2XX_Driver& driver_;
    linkcore::Show_Handler show_;

    // One caller at a time uses the port (the program's thread, or the reprogramming job);
    // the lock keeps a caller that breaks that rule from corrupting this state.
    mutable std::recursive_mutex mutex_;
    FT_HANDLE handle_ = nullptr;
    std::int32_t current_port_ = 0;
    bool first_use_ = true;     // no opening tried, no locked port reported since load
    bool port_locked_ = false;  // an I/O error was seen: recover before the next port use
};

}  // namespace usblink
