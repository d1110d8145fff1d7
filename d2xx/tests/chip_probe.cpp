// d2xx_chip_probe: opens each device through the d2xx layer as the USB link library does (by
// serial number, and the first by description too) and prints its description, serial and the
// latency timer read back from it (the vm stage's chip check).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "d2xx.h"

namespace {

void* Index(FT_DWORD index) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
}

// Reads the latency timer back, purges and asks the queue; prints one line; true when all went.
bool Probe(FT_HANDLE handle, const char* how, FT_DWORD index, const char* description,
           const char* serial) {
    unsigned char ms = 0;
    const FT_STATUS read = FT_GetLatencyTimer(handle, &ms);
    const FT_STATUS purged = FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    FT_DWORD queued = 0;
    const FT_STATUS queue = FT_GetQueueStatus(handle, &queued);
    if (read == FT_OK) {
        std::printf("%u\t%s\t%s\tby %s\tlatency %u ms\tpurge %u\tqueue %u\n", index, description,
                    serial, how, ms, purged, queue);
    } else {
        std::printf("%u\t%s\t%s\tby %s\tlatency not read (%u)\n", index, description, serial, how,
                    read);
    }
    (void)FT_Close(handle);
    return read == FT_OK && purged == FT_OK && queue == FT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    FT_DWORD count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) {
        std::fprintf(stderr, "d2xx_chip_probe: the devices cannot be listed\n");
        return 1;
    }
    int failures = 0;
    for (FT_DWORD index = 0; index < count; ++index) {
        char description[FT_DESCRIPTION_SIZE] = {};
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        (void)FT_ListDevices(Index(index), description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        (void)FT_ListDevices(Index(index), serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
        FT_HANDLE handle = nullptr;
        const FT_STATUS opened = FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle);
        if (opened != FT_OK) {
            std::printf("%u\t%s\t%s\topen by serial failed (%u)\n", index, description, serial,
                        opened);
            ++failures;
            continue;
        }
        failures += !Probe(handle, "serial", index, description, serial);
        if (index == 0) {
            if (FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle) == FT_OK) {
                failures += !Probe(handle, "description", index, description, serial);
            } else {
                std::printf("%u\t%s\t%s\topen by description failed\n", index, description, serial);
                ++failures;
            }
        }
    }
    // --reload: the USB reset of every chip that is not open, as FT_Reload does for a node.
    if (argc > 1 && std::strcmp(argv[1], "--reload") == 0) {
        const FT_STATUS reloaded = FT_Reload(0x0403, 0x6001);
        std::printf("reload %u\n", reloaded);
        failures += reloaded != FT_OK;
    }
    return failures == 0 ? 0 : 1;
}
