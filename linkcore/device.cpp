// DEVICE: one node command as one frame exchange with address 0x58, echo checked.
#include "device.h"

namespace linkcore {

DEVICE::DEVICE(FRAME& frame) : frame_(frame) {}

std::vector<std::uint8_t> DEVICE::Exchange(std::span<const std::uint8_t> command,
                                           Ticks base_timeout) {
    // Without a command code there is nothing to send or to compare.
    if (command.empty()) {
        Raise(Kind::CONSTRAINT_ERROR);
    }
    const std::uint8_t code = command.front();
    if (code == Slow_Command_Code) {
        base_timeout = Slow_Command_Timeout;
    }
    std::vector<std::uint8_t> reply = frame_.Transact(Device_Address, command, base_timeout);
    // An empty reply has no echo; one with the echo alone lacks its status byte.
    if (reply.empty() || reply.front() != code) {
        Raise(Kind::DEVICE_ERROR_MISMATCH);
    }
    if (reply.size() < 2) {
        Raise(Kind::FRAME_ERROR_REPLYLENGTH);
    }
    reply.erase(reply.begin());
    return reply;
}

}  // namespace linkcore
