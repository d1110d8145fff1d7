// The D2XX driver functions over the registered backends, with a table of opaque handles.
#include "d2xx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend.h"

namespace kelt::d2xx {

using namespace std::chrono_literals;

// ---- Device ------------------------------------------------------------------------------

FT_STATUS Device::Fetch_Locked(std::chrono::milliseconds timeout) {
    // Every caller already holds mutex_. Bytes are moved into ahead_ even when Fetch also reports
    // FT_IO_ERROR, so what arrived before the link was lost is still handed out. That error sets
    // gone_, and after it Read, Write, Purge and the latency calls no longer reach the backend.
    std::vector<std::uint8_t> arrived;
    const FT_STATUS status = Fetch(timeout, arrived);
    ahead_.insert(ahead_.end(), arrived.begin(), arrived.end());
    if (status == FT_IO_ERROR) {
        gone_ = true;
    }
    return status;
}

FT_STATUS Device::Read(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& got) {
    std::lock_guard lock(mutex_);
    // A read first takes what an earlier Read or Queue_Status already buffered, and fetches only
    // for the rest.
    got = 0;
    const auto take = [&] {
        while (got < count && !ahead_.empty()) {
            buffer[got++] = ahead_.front();
            ahead_.pop_front();
        }
    };
    take();
    // A read timeout of zero sets no deadline, so the loop ends only when count bytes are in or
    // the link is gone.
    const bool unlimited = read_timeout_.count() == 0;
    const auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    while (got < count) {
        // gone_ is checked at the top of each round, after take() has kept the bytes fetched in
        // the round that failed. got still counts the bytes copied so far, and FT_Read reports
        // them with the error.
        if (gone_) {
            return FT_IO_ERROR;
        }
        // Wait in short slices so that a device that vanishes is noticed while waiting.
        std::chrono::milliseconds slice = 50ms;
        if (!unlimited) {
            // Rounding up keeps a remainder below one millisecond as a 1 ms slice, because a zero
            // slice would only collect what is already there. With a 120 ms timeout the slices are
            // about 50, 50 and 20 ms, then the loop breaks.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                break;  // time-out: FT_OK with fewer bytes, as the driver does
            }
            slice = std::min(slice, left);
        }
        const FT_STATUS status = Fetch_Locked(slice);
        take();
        // Any status other than these two ends the read at once. FT_IO_ERROR instead loops back so
        // that the gone_ check returns it.
        if (status != FT_OK && status != FT_IO_ERROR) {
            return status;
        }
    }
    return FT_OK;
}

// written is all or nothing: count on FT_OK, otherwise 0. write_timeout_ is passed as it is, so
// zero leaves the limit to the backend.
FT_STATUS Device::Write(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t& written) {
    std::lock_guard lock(mutex_);
    written = 0;
    if (gone_) {
        return FT_IO_ERROR;
    }
    const FT_STATUS status = Send(buffer, count, write_timeout_);
    if (status == FT_OK) {
        written = count;
    } else if (status == FT_IO_ERROR) {
        gone_ = true;
    }
    return status;
}

FT_STATUS Device::Queue_Status(std::uint32_t& rx_bytes) {
    std::lock_guard lock(mutex_);
    rx_bytes = 0;
    if (!gone_) {
        // A zero-timeout fetch makes the count include bytes the link already holds. Because they
        // now sit in ahead_, the next Read takes them without asking the link again.
        const FT_STATUS status = Fetch_Locked(0ms);
        if (status != FT_OK && status != FT_IO_ERROR) {
            return status;
        }
    }
    // Bytes the peer sent before it went away are still handed out; then the error shows.
    if (gone_ && ahead_.empty()) {
        return FT_IO_ERROR;
    }
    rx_bytes = static_cast<std::uint32_t>(ahead_.size());
    return FT_OK;
}

// ahead_ is cleared even on a gone device, so buffered bytes are dropped before the error is
// reported. The transmit flush runs only if the receive flush was not asked for or succeeded.
FT_STATUS Device::Purge(std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    if ((mask & FT_PURGE_RX) != 0) {
        ahead_.clear();
    }
    if (gone_) {
        return FT_IO_ERROR;
    }
    FT_STATUS status = FT_OK;
    if ((mask & FT_PURGE_RX) != 0) {
        status = Flush_Receive();
    }
    if ((mask & FT_PURGE_TX) != 0 && status == FT_OK) {
        status = Flush_Transmit();
    }
    if (status == FT_IO_ERROR) {
        gone_ = true;
    }
    return status;
}

// The timeouts are stored even on a gone device, and the status only reports the loss. They apply
// to the next Read or Write.
FT_STATUS Device::Set_Timeouts(std::uint32_t read_ms, std::uint32_t write_ms) {
    std::lock_guard lock(mutex_);
    read_timeout_ = std::chrono::milliseconds(read_ms);
    write_timeout_ = std::chrono::milliseconds(write_ms);
    return gone_ ? FT_IO_ERROR : FT_OK;
}

FT_STATUS Device::Set_Latency_Timer(std::uint8_t ms) {
    std::lock_guard lock(mutex_);
    if (gone_) {
        return FT_IO_ERROR;
    }
    // latency_ changes only when the backend accepts the value. Latency_Timer and the default
    // Query_Latency_Timer then return the last accepted value.
    const FT_STATUS status = Apply_Latency_Timer(ms);
    if (status == FT_OK) {
        latency_ = ms;
    }
    return status;
}

// Reads only the cached value and never touches the link, so it also answers for a gone device.
std::uint8_t Device::Latency_Timer() {
    std::lock_guard lock(mutex_);
    return latency_;
}

FT_STATUS Device::Get_Latency_Timer(std::uint8_t& ms) {
    std::lock_guard lock(mutex_);
    if (gone_) {
        return FT_IO_ERROR;
    }
    // Unlike Latency_Timer, this asks the backend. A backend that does not override
    // Query_Latency_Timer answers with latency_.
    const FT_STATUS status = Query_Latency_Timer(ms);
    if (status == FT_IO_ERROR) {
        gone_ = true;
    }
    return status;
}

std::uint8_t Parse_Latency_Ms(const char* text) {
    // The first-character check rejects an empty text, a sign and leading blanks, which strtoul
    // would otherwise accept. The end check rejects trailing text. "8" gives 8, while "0", "256",
    // "-3" and "8ms" all give Opening_Latency_Ms.
    if (text == nullptr || *text < '0' || *text > '9') {
        return Opening_Latency_Ms;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 255) {
        return Opening_Latency_Ms;
    }
    return static_cast<std::uint8_t>(value);
}

std::uint8_t Chosen_Latency_Ms() {
    // The variable is read on every open, so changing it affects devices opened later.
    return Parse_Latency_Ms(std::getenv("KELT_FTDI_LATENCY_MS"));
}

// ---- Handles and backends ----------------------------------------------------------------

namespace {

// Owns the backends, which are fixed once built, and the open handles. Only devices_ and next_id_
// are guarded by mutex_.
class Registry {
public:
    Registry() {
        // Real devices are listed first, virtual ones after them.
        if (auto ftdi = Make_Ftdi_Backend()) {
            backends_.push_back(std::move(ftdi));
        }
        backends_.push_back(Make_Virtual_Backend());
    }

    [[nodiscard]] const std::vector<std::unique_ptr<Backend>>& Backends() const {
        return backends_;
    }

    FT_HANDLE Add(std::unique_ptr<Device> device) {
        std::lock_guard lock(mutex_);
        // A handle is this number cast to a pointer, not an address. The counter only grows, under
        // the lock.
        const std::uintptr_t id = next_id_++;
        devices_.emplace(id, std::shared_ptr<Device>(std::move(device)));
        return reinterpret_cast<FT_HANDLE>(id);
    }

    // The device behind a handle, or nullptr for a handle that is not open. The shared
    // pointer keeps the device alive while a call on it runs, even if another thread closes.
    [[nodiscard]] std::shared_ptr<Device> Find(FT_HANDLE handle) {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == devices_.end() ? nullptr : it->second;
    }

    // Erasing the entry makes the handle unknown at once. The moved-out pointer is released when
    // the function returns, after the lock, and the device is destroyed there only if no
    // With_Device call still holds it.
    [[nodiscard]] bool Remove(FT_HANDLE handle) {
        std::shared_ptr<Device> device;
        {
            std::lock_guard lock(mutex_);
            const auto it = devices_.find(reinterpret_cast<std::uintptr_t>(handle));
            if (it == devices_.end()) {
                return false;
            }
            device = std::move(it->second);
            devices_.erase(it);
        }
        return true;  // the device closes when the last user lets it go
    }

private:
    std::vector<std::unique_ptr<Backend>> backends_;
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Device>> devices_;
    std::uintptr_t next_id_ = 0x4b01;  // handles are never 0 and never reused
};

Registry& The_Registry() {
    // A function-local static, so it is built on the first driver call and its initialisation is
    // thread-safe.
    static Registry registry;
    return registry;
}

// Copies a listed text into a driver field of `size` bytes, cut to fit, NUL-terminated.
void Fill(const std::string& text, char* buffer, std::size_t size) {
    // size must be at least 1. A 70-byte text put into a 64-byte field becomes 63 bytes followed
    // by NULs.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
}

// The device at a driver index (the real chips first, then the virtual ones): its backend and
// its index there, or no backend.
struct Located {
    Backend* backend = nullptr;
    std::size_t index = 0;
    Listed_Device listed;
};

// Lists backend after backend and subtracts each count until the index falls inside one. With 2
// real chips and 3 virtual devices, index 3 is virtual index 1, and index 5 gives no backend.
Located Locate(std::size_t index) {
    for (const auto& backend : The_Registry().Backends()) {
        std::vector<Listed_Device> listed = backend->List();
        if (index < listed.size()) {
            return {backend.get(), index, std::move(listed[index])};
        }
        index -= listed.size();
    }
    return {};
}

// Opens the device a backend lists at `index` and registers its handle.
FT_STATUS Open_Listed(Backend& backend, std::size_t index, FT_HANDLE* handle) {
    std::unique_ptr<Device> device;
    const FT_STATUS status = backend.Open(index, device);
    if (status != FT_OK) {
        return status;
    }
    // Short replies would otherwise wait for the chip's 16 ms timer each time. A chip that
    // refuses keeps its own value and is still usable.
    (void)device->Set_Latency_Timer(Chosen_Latency_Ms());
    *handle = The_Registry().Add(std::move(device));
    return FT_OK;
}

template <class Call>
FT_STATUS With_Device(FT_HANDLE handle, Call&& call) {
    // The shared pointer is held for the whole call, so a concurrent FT_Close cannot destroy the
    // device underneath it. An unknown handle, nullptr included, gives FT_INVALID_HANDLE before
    // any argument is checked.
    const std::shared_ptr<Device> device = The_Registry().Find(handle);
    if (!device) {
        return FT_INVALID_HANDLE;
    }
    return call(*device);
}

}  // namespace

int Latency_Timer_Of(FT_HANDLE handle) {
    const std::shared_ptr<Device> device = The_Registry().Find(handle);
    // Gives -1 for a handle that is not open. For an open one it gives the cached value and does
    // not touch the link.
    return device ? device->Latency_Timer() : -1;
}

}  // namespace kelt::d2xx

using kelt::d2xx::Device;
using kelt::d2xx::The_Registry;

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    try {
        // FT_LIST_NUMBER_ONLY wins over the other bits. arg1 is then a DWORD out-pointer that
        // receives the sum of the backends' counts.
        if ((flags & FT_LIST_NUMBER_ONLY) != 0) {
            if (arg1 == nullptr) {
                return FT_INVALID_PARAMETER;
            }
            std::size_t count = 0;
            for (const auto& backend : The_Registry().Backends()) {
                count += backend->Count();
            }
            *static_cast<FT_DWORD*>(arg1) = static_cast<FT_DWORD>(count);
            return FT_OK;
        }
        const FT_DWORD by = flags & (FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_SERIAL_NUMBER);
        // Exactly one of the two "by" flags must be set. With both set, neither comparison holds
        // and the call falls through to FT_INVALID_PARAMETER.
        if ((flags & FT_LIST_BY_INDEX) != 0 &&
            (by == FT_OPEN_BY_DESCRIPTION || by == FT_OPEN_BY_SERIAL_NUMBER)) {
            if (arg2 == nullptr) {
                return FT_INVALID_PARAMETER;
            }
            // In this form arg1 carries the index in its own pointer value; it points to nothing.
            // arg2 is the output buffer.
            const auto index = static_cast<FT_DWORD>(reinterpret_cast<std::uintptr_t>(arg1));
            const kelt::d2xx::Located at = kelt::d2xx::Locate(index);
            if (at.backend == nullptr) {
                return FT_DEVICE_NOT_FOUND;
            }
            if (by == FT_OPEN_BY_DESCRIPTION) {
                kelt::d2xx::Fill(at.listed.description, static_cast<char*>(arg2),
                                 FT_DESCRIPTION_SIZE);
            } else {
                kelt::d2xx::Fill(at.listed.serial, static_cast<char*>(arg2), FT_SERIAL_NUMBER_SIZE);
            }
            return FT_OK;
        }
        return FT_INVALID_PARAMETER;  // only the listings above are provided
    } catch (...) {
        // No exception may cross the C boundary, so each one becomes FT_INSUFFICIENT_RESOURCES.
        return FT_INSUFFICIENT_RESOURCES;
    }
}

FT_STATUS FT_API FT_Open(int device_index, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (device_index < 0) {
        return FT_DEVICE_NOT_FOUND;
    }
    try {
        auto index = static_cast<std::size_t>(device_index);
        for (const auto& backend : The_Registry().Backends()) {
            const std::size_t count = backend->Count();
            if (index < count) {
                return kelt::d2xx::Open_Listed(*backend, index, handle);
            }
            index -= count;
        }
        return FT_DEVICE_NOT_FOUND;
    } catch (...) {
        return FT_INSUFFICIENT_RESOURCES;
    }
}

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    // flags must equal one of the two methods exactly, with no other bits set.
    if (arg == nullptr || (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION)) {
        return FT_INVALID_PARAMETER;
    }
    try {
        const std::string wanted(static_cast<const char*>(arg));
        for (const auto& backend : The_Registry().Backends()) {
            const std::vector<kelt::d2xx::Listed_Device> listed = backend->List();
            for (std::size_t i = 0; i < listed.size(); ++i) {
                const std::string& key =
                    flags == FT_OPEN_BY_SERIAL_NUMBER ? listed[i].serial : listed[i].description;
                // Devices with an empty key are skipped. The first exact match in registry order
                // is opened, so of two equal keys the earlier one wins.
                if (!key.empty() && key == wanted) {
                    return kelt::d2xx::Open_Listed(*backend, i, handle);
                }
            }
        }
        return FT_DEVICE_NOT_FOUND;
    } catch (...) {
        return FT_INSUFFICIENT_RESOURCES;
    }
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    // Ids are never reused, so closing the same handle twice gives FT_INVALID_HANDLE the second
    // time.
    return The_Registry().Remove(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD bytes_to_read,
                         FT_DWORD* bytes_returned) {
    return kelt::d2xx::With_Device(handle, [&](Device& device) -> FT_STATUS {
        if ((buffer == nullptr && bytes_to_read > 0) || bytes_returned == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        std::uint32_t got = 0;
        const FT_STATUS status =
            device.Read(static_cast<std::uint8_t*>(buffer), bytes_to_read, got);
        *bytes_returned = got;
        return status;
    });
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD bytes_to_write,
                          FT_DWORD* bytes_written) {
    return kelt::d2xx::With_Device(handle, [&](Device& device) -> FT_STATUS {
        if ((buffer == nullptr && bytes_to_write > 0) || bytes_written == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        std::uint32_t written = 0;
        const FT_STATUS status =
            device.Write(static_cast<const std::uint8_t*>(buffer), bytes_to_write, written);
        *bytes_written = written;
        return status;
    });
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    return kelt::d2xx::With_Device(handle, [&](Device& device) { return device.Purge(mask); });
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD read_timeout, FT_DWORD write_timeout) {
    return kelt::d2xx::With_Device(
        handle, [&](Device& device) { return device.Set_Timeouts(read_timeout, write_timeout); });
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) {
    return kelt::d2xx::With_Device(handle, [&](Device& device) -> FT_STATUS {
        if (rx_bytes == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        std::uint32_t count = 0;
        const FT_STATUS status = device.Queue_Status(count);
        *rx_bytes = count;
        return status;
    });
}

FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* ms) {
    return kelt::d2xx::With_Device(handle, [&](Device& device) -> FT_STATUS {
        if (ms == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        std::uint8_t value = 0;
        const FT_STATUS status = device.Get_Latency_Timer(value);
        if (status == FT_OK) {
            *ms = value;
        }
        return status;
    });
}

FT_STATUS FT_API FT_Reload(FT_WORD vendor_id, FT_WORD product_id) {
    try {
        FT_STATUS result = FT_OK;
        // Every backend is asked to reload even after one has failed. The result is the first
        // status that is not FT_OK, so a later backend's error is not reported while an earlier
        // one's is.
        for (const auto& backend : The_Registry().Backends()) {
            const FT_STATUS status = backend->Reload(vendor_id, product_id);
            if (result == FT_OK) {
                result = status;
            }
        }
        return result;
    } catch (...) {
        return FT_INSUFFICIENT_RESOURCES;
    }
}

}  // extern "C"
