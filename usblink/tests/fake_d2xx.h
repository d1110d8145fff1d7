// A scripted D2XX driver for tests: returns queued statuses and logs every call with its arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "USB_IO.h"

namespace usblink::testing {

// Each D2XX call appends a line to log and takes its status from the script. The calls read or
// change the public fields a test sets and inspects: device_count, descriptions, received and
// sent.
class Fake_D2XX final : public D2XX_Driver {
public:
    // Statuses that the next calls of one function return, in order; FT_OK once used up.
    void Script(const std::string& function, std::vector<FT_STATUS> statuses) {
        // A function's queue is created on first use. New statuses are appended after any still
        // queued, not in place of them.
        auto& queue = script_[function];
        queue.insert(queue.end(), statuses.begin(), statuses.end());
    }

    std::vector<std::string> log;  // "FT_Open(0)", "FT_Close(h1)", ...
    FT_DWORD device_count = 2;
    std::vector<std::string> descriptions{"Vorn Node", "Second Node"};
    std::deque<std::uint8_t> received;  // what FT_Read and FT_GetQueueStatus see

    // A count query writes device_count even when the scripted status is a failure. Otherwise arg1
    // is the device index and arg2 the description field, which is filled only on FT_OK and for an
    // index within descriptions, and left untouched otherwise.
    FT_STATUS ListDevices(void* arg1, void* arg2, FT_DWORD flags) override {
        if ((flags & FT_LIST_NUMBER_ONLY) != 0) {
            log.push_back(arg2 == nullptr ? "FT_ListDevices(count)" : "FT_ListDevices(count,?)");
            *static_cast<FT_DWORD*>(arg1) = device_count;
            return Next("FT_ListDevices");
        }
        const auto index = reinterpret_cast<std::uintptr_t>(arg1);
        log.push_back("FT_ListDevices(" + std::to_string(index) + ",desc," + Hex(flags) + ")");
        const FT_STATUS status = Next("FT_ListDevices");
        if (status == FT_OK && index < descriptions.size()) {
            // The driver fills the whole field; a 64-byte name has no NUL.
            const std::string& text = descriptions[index];
            auto* out = static_cast<char*>(arg2);
            for (std::size_t i = 0; i < FT_DESCRIPTION_SIZE; ++i) {
                out[i] = i < text.size() ? text[i] : '\0';
            }
        }
        return status;
    }
    FT_STATUS Open(int device_index, FT_HANDLE* handle) override {
        log.push_back("FT_Open(" + std::to_string(device_index) + ")");
        const FT_STATUS status = Next("FT_Open");
        *handle = status == FT_OK ? reinterpret_cast<FT_HANDLE>(++handles_) : nullptr;
        return status;
    }
    FT_STATUS Close(FT_HANDLE handle) override {
        log.push_back("FT_Close(" + Name(handle) + ")");
        return Next("FT_Close");
    }
    // Bytes come out of received only when the status is FT_OK; a scripted failure returns 0 bytes
    // and leaves received as it was.
    FT_STATUS Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* returned) override {
        log.push_back("FT_Read(" + Name(handle) + "," + std::to_string(count) + ")");
        const FT_STATUS status = Next("FT_Read");
        *returned = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (status == FT_OK && *returned < count && !received.empty()) {
            out[(*returned)++] = received.front();
            received.pop_front();
        }
        return status;
    }
    // The bytes are recorded in sent and reported as fully written even when the scripted status
    // is a failure.
    FT_STATUS Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) override {
        log.push_back("FT_Write(" + Name(handle) + "," + std::to_string(count) + ")");
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        sent.insert(sent.end(), bytes, bytes + count);
        *written = count;
        return Next("FT_Write");
    }
    FT_STATUS Purge(FT_HANDLE handle, FT_DWORD mask) override {
        log.push_back("FT_Purge(" + Name(handle) + "," + std::to_string(mask) + ")");
        return Next("FT_Purge");
    }
    FT_STATUS SetTimeouts(FT_HANDLE handle, FT_DWORD read_ms, FT_DWORD write_ms) override {
        log.push_back("FT_SetTimeouts(" + Name(handle) + "," + std::to_string(read_ms) + "," +
                      std::to_string(write_ms) + ")");
        return Next("FT_SetTimeouts");
    }
    FT_STATUS GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) override {
        log.push_back("FT_GetQueueStatus(" + Name(handle) + ")");
        *rx_bytes = static_cast<FT_DWORD>(received.size());
        return Next("FT_GetQueueStatus");
    }
    FT_STATUS Reload(FT_WORD vendor_id, FT_WORD product_id) override {
        log.push_back("FT_Reload(" + Hex(vendor_id) + "," + Hex(product_id) + ")");
        return Next("FT_Reload");
    }

    std::vector<std::uint8_t> sent;

private:
    // Returns FT_OK once the queue is empty, so unscripted calls always succeed.
    FT_STATUS Next(const std::string& function) {
        auto& queue = script_[function];
        if (queue.empty()) {
            return FT_OK;
        }
        const FT_STATUS status = queue.front();
        queue.pop_front();
        return status;
    }
    // Handles are numbered in the order the fake gave them out: h1, h2, ...; h0 is none.
    static std::string Name(FT_HANDLE handle) {
        return "h" + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
    }
    // Four hex digits at least, for example 1027 shows as "0x0403".
    static std::string Hex(unsigned long value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04lX", value);
        return text;
    }

    std::map<std::string, std::deque<FT_STATUS>> script_;
    std::uintptr_t handles_ = 0;
};

}  // namespace usblink::testing
