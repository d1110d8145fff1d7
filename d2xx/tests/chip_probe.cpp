// d2xx_chip_probe: opens each device through the d2xx layer as the USB link library does and
// prints its description and the latency timer read back from it (the vm stage's chip check).
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "d2xx.h"

int main(int argc, char** argv) {
    FT_DWORD count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) {
        std::fprintf(stderr, "d2xx_chip_probe: the devices cannot be listed\n");
        return 1;
    }
    int failures = 0;
    for (FT_DWORD index = 0; index < count; ++index) {
        char description[FT_DESCRIPTION_SIZE] = {};
        (void)FT_ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)),
                             description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        FT_HANDLE handle = nullptr;
        const FT_STATUS opened = FT_Open(static_cast<int>(index), &handle);
        if (opened != FT_OK) {
            std::printf("%u\t%s\topen failed (%u)\n", index, description, opened);
            ++failures;
            continue;
        }
        unsigned char ms = 0;
        const FT_STATUS read = FT_GetLatencyTimer(handle, &ms);
        const FT_STATUS purged = FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
        FT_DWORD queued = 0;
        const FT_STATUS queue = FT_GetQueueStatus(handle, &queued);
        if (read == FT_OK) {
            std::printf("%u\t%s\tlatency %u ms\tpurge %u\tqueue %u\n", index, description, ms,
                        purged, queue);
        } else {
            std::printf("%u\t%s\tlatency not read (%u)\n", index, description, read);
        }
        failures += read != FT_OK || purged != FT_OK || queue != FT_OK;
        (void)FT_Close(handle);
    }
    // --reload: the USB reset of every chip that is not open, as FT_Reload does for a node.
    if (argc > 1 && std::strcmp(argv[1], "--reload") == 0) {
        const FT_STATUS reloaded = FT_Reload(0x0403, 0x6001);
        std::printf("reload %u\n", reloaded);
        failures += reloaded != FT_OK;
    }
    return failures == 0 ? 0 : 1;
}
