// ftd2xx.dll test double for Windows runs: the scripted Fake_D2XX behind the driver's exports,
// with a few extra exports through which a test scripts statuses and replies and reads the log.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_d2xx.h"

namespace {

struct Double {
    std::mutex mutex;
    usblink::testing::Fake_D2XX fake;
    std::vector<std::uint8_t> reply;  // received after the next FT_Write
};

Double& The_Double() {
    static Double instance;
    return instance;
}

template <class Call>
FT_STATUS Locked(Call&& call) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    return call(d);
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    return Locked([&](Double& d) { return d.fake.ListDevices(arg1, arg2, flags); });
}
FT_STATUS FT_API FT_Open(int device_index, FT_HANDLE* handle) {
    return Locked([&](Double& d) { return d.fake.Open(device_index, handle); });
}
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    return Locked([&](Double& d) { return d.fake.Close(handle); });
}
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* returned) {
    return Locked([&](Double& d) { return d.fake.Read(handle, buffer, count, returned); });
}
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
    return Locked([&](Double& d) {
        const FT_STATUS status = d.fake.Write(handle, buffer, count, written);
        d.fake.received.insert(d.fake.received.end(), d.reply.begin(), d.reply.end());
        d.reply.clear();
        return status;
    });
}
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    return Locked([&](Double& d) { return d.fake.Purge(handle, mask); });
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD read_timeout, FT_DWORD write_timeout) {
    return Locked(
        [&](Double& d) { return d.fake.SetTimeouts(handle, read_timeout, write_timeout); });
}
FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) {
    return Locked([&](Double& d) { return d.fake.GetQueueStatus(handle, rx_bytes); });
}
FT_STATUS FT_API FT_Reload(FT_WORD vendor_id, FT_WORD product_id) {
    return Locked([&](Double& d) { return d.fake.Reload(vendor_id, product_id); });
}

// A fresh driver: two devices, nothing scripted, an empty log.
__declspec(dllexport) void Fake_Reset() {
    Locked([](Double& d) {
        d.fake = usblink::testing::Fake_D2XX{};
        d.reply.clear();
        return FT_STATUS{FT_OK};
    });
}

// The statuses that the next calls of one driver function return, in order.
__declspec(dllexport) void Fake_Script(const char* function, const FT_STATUS* statuses, int count) {
    Locked([&](Double& d) {
        d.fake.Script(function, std::vector<FT_STATUS>(statuses, statuses + count));
        return FT_STATUS{FT_OK};
    });
}

// Bytes that the device sends once the next frame has been written.
__declspec(dllexport) void Fake_Reply(const std::uint8_t* bytes, int count) {
    Locked([&](Double& d) {
        d.reply.assign(bytes, bytes + count);
        return FT_STATUS{FT_OK};
    });
}

// The calls so far, one a line; returns the length of the whole log (buffer cut to size - 1).
__declspec(dllexport) int Fake_Log(char* buffer, int size) {
    std::string text;
    Locked([&](Double& d) {
        for (const std::string& line : d.fake.log) {
            text += line + "\n";
        }
        return FT_STATUS{FT_OK};
    });
    if (size > 0) {
        const std::size_t n =
            std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
}

}  // extern "C"
