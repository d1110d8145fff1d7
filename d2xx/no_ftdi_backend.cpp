// Stand-in for builds without libftdi1: no real chips, only virtual devices.
#include "backend.h"

namespace kelt::d2xx {

std::unique_ptr<Backend> Make_Ftdi_Backend() {
    return nullptr;
}

}  // namespace kelt::d2xx
