// DriverSerials over the d2xx layer (Linux): the same listing the USB library makes.
#include <cstdint>

#include "d2xx.h"
#include "nodes/DriverSerials.h"

namespace kelt {

std::vector<std::string> DriverSerials() {
    FT_DWORD count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) {
        return {};
    }
    std::vector<std::string> serials;
    for (FT_DWORD i = 0; i < count; ++i) {
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        if (FT_ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)), serial,
                           FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) != FT_OK) {
            return {};  // the devices changed meanwhile: the list cannot be trusted
        }
        serials.emplace_back(serial);
    }
    return serials;
}

}  // namespace kelt
