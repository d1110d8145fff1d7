// ftd2xx.dll test double that serves simulated nodes in-process (the simulator's node model and
// frames), so that whole programs run under Wine against "USB" nodes. KELT_TEST_FTDI_NODES sets
// how many devices it lists (default 1); KELT_TEST_FTDI_FAULT="K:fault" gives device K a fault
// in the simulator's --fault form; KELT_TEST_FTDI_LATENCY the latency timer each reports (16);
// KELT_TEST_FTDI_NAME the devices' description before their number ("Vorn Node Simulator").
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx.h"
#include "faults.h"
#include "node_frame.h"
#include "node_model.h"

namespace {

// One simulated node per listed device: its model answers requests, its reader builds frames from
// written bytes across writes, its faults shape the replies, and received holds reply bytes until
// FT_Read takes them.
struct Device {
    explicit Device(int k) : model(Config(k)) {}
    static nodesim::NodeConfig Config(int k) {
        nodesim::NodeConfig config;
        config.device_number = static_cast<std::uint8_t>(k);
        // Serial numbers count up from k, so device 1 is "400217" and is labelled "Truss 1".
        config.serial = std::to_string(400216 + k);
        config.label = "Truss " + std::to_string(k);
        return config;
    }
    nodesim::NodeModel model;
    nodesim::FrameReader reader;
    std::vector<nodesim::Fault> faults;
    // Filled by Answer during FT_Write and drained by FT_Read; cleared by FT_Open and FT_Purge but
    // kept over FT_Close.
    std::deque<std::uint8_t> received;
    // Read through DeviceOf: a closed device's handle fails every call, a second FT_Close
    // included.
    bool open = false;
};

// Reads the environment once, when The_Double first builds it, so changing the variables later in
// the process changes nothing.
struct Double {
    Double() {
        const char* nodes = std::getenv("KELT_TEST_FTDI_NODES");
        // atoi gives 0 for text that is not a number, so such a value, like zero or a negative
        // count, lists no devices; the loop also stops at 16.
        const int count = nodes != nullptr ? std::atoi(nodes) : 1;
        for (int k = 1; k <= count && k <= 16; ++k) {
            devices.push_back(std::make_unique<Device>(k));
        }
        if (const char* fault = std::getenv("KELT_TEST_FTDI_FAULT")) {
            const std::string text(fault);
            // Only the first colon splits, so "2:x:y" gives device 2 the fault text "x:y"; with no
            // colon no fault is set.
            const std::size_t colon = text.find(':');
            const int k = std::atoi(text.substr(0, colon).c_str());
            std::string error;
            const auto parsed = colon == std::string::npos
                                    ? std::nullopt
                                    : nodesim::ParseFault(text.substr(colon + 1), &error);
            // An unparsable fault or a K outside 1 to the device count is dropped without a
            // message, and this variable sets at most one fault.
            if (parsed && k >= 1 && k <= static_cast<int>(devices.size())) {
                devices[static_cast<std::size_t>(k - 1)]->faults.push_back(*parsed);
            }
        }
        const char* ms = std::getenv("KELT_TEST_FTDI_LATENCY");
        // The cast keeps the low eight bits, so a value of 300 is reported as 44.
        latency = static_cast<std::uint8_t>(ms != nullptr ? std::atoi(ms) : 16);
        // As the driver gives it: bytes of the ANSI code page.
        if (const char* text = std::getenv("KELT_TEST_FTDI_NAME")) {
            name = text;
        }
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<Device>> devices;
    std::uint8_t latency = 16;
    std::string name = "Vorn Node Simulator";
};

// Function-local static: built on the first exported call, and C++ runs its initialisation once
// even if threads race to it.
Double& The_Double() {
    static Double instance;
    return instance;
}

// The device of a handle (its index plus one), or null.
Device* DeviceOf(Double& d, FT_HANDLE handle) {
    const auto index = reinterpret_cast<std::uintptr_t>(handle);
    // A null handle, one past the device count and a closed device all give null, which callers
    // report as FT_INVALID_HANDLE.
    if (index == 0 || index > d.devices.size() || !d.devices[index - 1]->open) {
        return nullptr;
    }
    return d.devices[index - 1].get();
}

void Answer(Device& device, const nodesim::Frame& frame) {
    // Frames to any other address get no reply at all.
    if (frame.address != nodesim::kNodeAddress) {
        return;
    }
    // The device's faults decide whether the model acts, whether a bare status replaces its
    // answer, and whether anything is sent.
    const nodesim::ReplyPlan plan = nodesim::PlanReply(device.faults, frame.payload);
    std::optional<nodesim::Bytes> payload;
    if (plan.act) {
        payload = device.model.Respond(frame.payload);
    } else if (plan.status && !frame.payload.empty()) {
        payload = nodesim::Bytes{frame.payload[0], *plan.status};
    }
    // A silent or closing plan queues nothing even when a payload was made.
    if (payload && !plan.silent && !plan.close) {
        const nodesim::Bytes reply = nodesim::ShapeReply(plan, *payload);
        device.received.insert(device.received.end(), reply.begin(), reply.end());
    }
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, FT_DWORD flags) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    // With FT_LIST_NUMBER_ONLY, arg1 points to a count; otherwise arg1 carries the zero-based
    // index itself and arg2 a description buffer.
    if ((flags & FT_LIST_NUMBER_ONLY) != 0) {
        *static_cast<FT_DWORD*>(arg1) = static_cast<FT_DWORD>(d.devices.size());
        return FT_OK;
    }
    const auto index = reinterpret_cast<std::uintptr_t>(arg1);
    // Only listing by index is served; any other mode, or an index at or above the count, gets
    // FT_DEVICE_NOT_FOUND.
    if ((flags & FT_LIST_BY_INDEX) == 0 || index >= d.devices.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    // By default index 0 is described as "Vorn Node Simulator 1"; cutting to FT_DESCRIPTION_SIZE -
    // 1 bytes after zeroing the whole buffer keeps a terminating NUL.
    const std::string name =
        (d.name + " " + std::to_string(index + 1)).substr(0, FT_DESCRIPTION_SIZE - 1);
    std::memset(arg2, 0, FT_DESCRIPTION_SIZE);
    std::memcpy(arg2, name.data(), name.size());
    return FT_OK;
}

FT_STATUS FT_API FT_Open(int device_index, FT_HANDLE* handle) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    *handle = nullptr;
    if (device_index < 0 || static_cast<std::size_t>(device_index) >= d.devices.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    Device& device = *d.devices[static_cast<std::size_t>(device_index)];
    // A device opens once at a time: a second FT_Open before FT_Close reports
    // FT_DEVICE_NOT_OPENED.
    if (device.open) {
        return FT_DEVICE_NOT_OPENED;
    }
    device.open = true;
    // Dropping queued replies and a half-read frame keeps one session's bytes out of the next.
    device.received.clear();
    device.reader.Reset();
    *handle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(device_index) + 1);
    return FT_OK;
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    Device* device = DeviceOf(d, handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    device->open = false;
    return FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    Device* device = DeviceOf(d, handle);
    *written = 0;
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Bytes are fed one at a time, so several frames in one write are each answered in order, and
    // a frame split across writes completes on the later one.
    for (FT_DWORD i = 0; i < count; ++i) {
        if (const auto frame = device->reader.Feed(bytes[i])) {
            Answer(*device, *frame);
        }
    }
    *written = count;
    return FT_OK;
}

// Replies are there at once: a read returns what there is, as a read that timed out would.
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* returned) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    Device* device = DeviceOf(d, handle);
    *returned = 0;
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Returns at most count bytes and never waits: with nothing queued the read succeeds with
    // *returned 0.
    while (*returned < count && !device->received.empty()) {
        out[(*returned)++] = device->received.front();
        device->received.pop_front();
    }
    return FT_OK;
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, FT_DWORD* rx_bytes) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    Device* device = DeviceOf(d, handle);
    *rx_bytes = 0;
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    *rx_bytes = static_cast<FT_DWORD>(device->received.size());
    return FT_OK;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    Device* device = DeviceOf(d, handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // The purge mask is ignored and only queued replies go; a partly received frame stays in the
    // reader.
    device->received.clear();
    return FT_OK;
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD, FT_DWORD) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    // Timeouts are accepted and ignored, since FT_Read never waits.
    return DeviceOf(d, handle) != nullptr ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FT_API FT_Reload(FT_WORD, FT_WORD) {
    // Succeeds for any IDs and touches no device or queue.
    return FT_OK;
}

// Not among the calls the link library makes: the doctor reads it where the driver has it.
__declspec(dllexport) FT_STATUS FT_API FT_GetLatencyTimer(FT_HANDLE handle, unsigned char* ms) {
    Double& d = The_Double();
    std::lock_guard lock(d.mutex);
    if (DeviceOf(d, handle) == nullptr) {
        return FT_INVALID_HANDLE;
    }
    *ms = d.latency;
    return FT_OK;
}

}  // extern "C"
