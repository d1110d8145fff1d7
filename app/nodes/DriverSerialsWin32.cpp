// DriverSerials on Windows: not asked yet (ports are not watched there), so ports are told
// apart by their names only.
#include "nodes/DriverSerials.h"

namespace kelt {

std::vector<std::string> DriverSerials() {
    return {};
}

}  // namespace kelt
