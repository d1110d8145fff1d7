// DriverSerials: the serial numbers of the USB devices as the FTDI driver lists them.
#pragma once

#include <string>
#include <vector>

namespace kelt {

// The serial number of each device the driver lists, in its order (port 1 first); an empty
// text for a device without one. Empty where the driver cannot be asked from the program.
[[nodiscard]] std::vector<std::string> DriverSerials();

}  // namespace kelt
