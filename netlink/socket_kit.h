// Socket_Kit: the few UDP socket calls that NETWORK needs, with one backend per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace netlink {

// IPv4 addresses are held as integers with the first octet in the most significant byte.
using Address = std::uint32_t;

// Failure codes of the kit. Each one has its own text in NETWORK's failure table; a failure of
// the socket layer that fits none of them is Unhandled and carries the system's error number.
enum class Kit_Code : std::int32_t {
    Eof = -1,
    Aborted = -2,
    Accept_Error = -3,
    Cannot_Comply = -5,
    No_Such_Socket = -6,
    Connect_Error = -7,
    Listen_Error = -8,
    No_Such_Host = -9,
    Null_Argument = -11,
    Null_Pointer = -12,
    No_Memory = -13,
    Buffer_Size = -14,
    Packet_Crc = -15,
    File_Format = -19,
    File_Name_Only = -20,
    Packet_Timeout = -21,
    Packet_Error = -22,
    Transfer_Cancelled = -23,
    File_Too_Large = -24,
    No_Listen_Socket = -25,
    Out_Of_Range = -26,
    Buffer_Too_Large = -27,
    Connect_Timeout = -28,
    Packet_Size = -29,
    Cannot_Resolve = -30,
    Unhandled = -1000,
};

// What one kit call gives back: a value of 0 or more, or a failure.
struct Kit_Result {
    std::int32_t value = 0;         // the call's result, or a negative Kit_Code
    std::int32_t system_error = 0;  // for Kit_Code::Unhandled: the socket layer's error number

    [[nodiscard]] bool Failed() const noexcept { return value < 0; }
    [[nodiscard]] static Kit_Result Ok(std::int32_t v) noexcept { return {v, 0}; }
    [[nodiscard]] static Kit_Result Fail(Kit_Code code, std::int32_t system = 0) noexcept {
        return {static_cast<std::int32_t>(code), system};
    }
};

// The next datagram waiting in a socket, looked at without taking it.
struct Waiting_Datagram {
    bool present = false;
    Address source = 0;
    std::uint16_t source_port = 0;
    std::int32_t size = 0;  // its full length, also when it is longer than a receive buffer
};

// A handle of an open kit socket (0 or more).
using Kit_Socket = std::int32_t;

class Socket_Kit {
public:
    virtual ~Socket_Kit() = default;

    // This computer's name.
    [[nodiscard]] virtual Kit_Result Host_Name(std::string& name) = 0;
    // The IPv4 addresses that a host name resolves to, in the resolver's order.
    [[nodiscard]] virtual Kit_Result Resolve(const std::string& name,
                                             std::vector<Address>& addresses) = 0;
    // The local address of the route to a destination; sends nothing.
    [[nodiscard]] virtual Kit_Result Route_Source(Address destination, Address& local) = 0;
    // A new UDP socket bound to local:port; the value is the socket.
    [[nodiscard]] virtual Kit_Result Create_UDP(Address local, std::uint16_t port) = 0;
    // Sends bytes as one datagram; the value is the count sent.
    [[nodiscard]] virtual Kit_Result Send_To(Kit_Socket socket, std::span<const std::uint8_t> bytes,
                                             Address destination, std::uint16_t port) = 0;
    // Waits at most timeout_ms for a datagram to arrive: 1 when one waits, 0 on time-out.
    [[nodiscard]] virtual Kit_Result Await_Data(Kit_Socket socket, std::int32_t timeout_ms) = 0;
    // Describes the next waiting datagram without taking it or waiting for one.
    [[nodiscard]] virtual Kit_Result Peek(Kit_Socket socket, Waiting_Datagram& next) = 0;
    // Takes the next datagram without waiting: at most buffer.size() bytes of it are copied and
    // the rest is dropped. The value is the count copied; 0 also when none was waiting (then
    // next.present is false).
    [[nodiscard]] virtual Kit_Result Receive(Kit_Socket socket, std::span<std::uint8_t> buffer,
                                             Waiting_Datagram& taken) = 0;
    [[nodiscard]] virtual Kit_Result Close(Kit_Socket socket) = 0;
};

// The platform's own sockets (POSIX, or Winsock on Windows).
[[nodiscard]] std::unique_ptr<Socket_Kit> Make_Platform_Kit();

}  // namespace netlink
