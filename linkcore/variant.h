// The two builds of the link core: the USB library and the network library.
#pragma once

namespace linkcore {

// The network library differs from the USB library in a few places (the datagram prefix of
// frames, the firmware file header, the reprogramming pause and status 7). Each package takes
// the variant when it is made and branches on it there, so there is one copy of the code.
enum class Variant { Usb, Network };

}  // namespace linkcore
