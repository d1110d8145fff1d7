// NETWORK: the UDP transport of the network link library, one socket towards one node.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "socket_kit.h"
#include "transport.h"

namespace netlink {

// The UDP port of both ends: the library's socket is bound to it and every datagram goes to it.
inline constexpr std::uint16_t Udp_Port = 17236;
inline constexpr std::size_t Receive_Buffer_Size = 1024;
inline constexpr std::string_view Network_Error_Caption = "Network Error";

// The text that a message box shows for a failed kit call.
[[nodiscard]] std::string Failure_Text(const Kit_Result& result);

// Received datagrams from the node are handed out as one byte stream: a datagram is taken from
// the socket only when the previous one is used up. Datagrams from any other address, and
// empty ones, are dropped; of a datagram longer than the receive buffer only its first 1024
// bytes count. Every kit failure is shown under "Network Error" and then raised as
// NETWORK.ERROR_PORTUNDEF; a call that needs a socket while none is open raises
// NETWORK.ERROR_PORTSTATUS without a message.
//
// The state is guarded: the reprogramming job's thread and the caller's thread both reach it.
// Message boxes are shown after the guard is released.
class NETWORK final : public linkcore::Transport {
public:
    // Reads this computer's name once; an empty show handler means the platform's message box.
    NETWORK(Socket_Kit& kit, linkcore::Show_Handler show);
    ~NETWORK() override;  // closes an open socket without messages
    NETWORK(const NETWORK&) = delete;
    NETWORK& operator=(const NETWORK&) = delete;

    // Closes an open socket, then opens one bound to local port 17236 towards node (a.b.c.d as
    // a*2^24 + b*2^16 + c*2^8 + d). Nothing is sent.
    void Open(Address node);
    // Closes the socket; nothing happens when none is open.
    void Close();
    [[nodiscard]] static constexpr std::int32_t Port_Count() noexcept { return 1; }

    void Write(std::span<const std::uint8_t> bytes) override;
    // Drops the unread rest of the current datagram; datagrams waiting in the socket stay.
    void Purge() noexcept override;
    [[nodiscard]] std::int32_t Bytes_Available() override;
    // With no byte within read_timeout_ms raises FRAME.ERROR_TIMEOUT and changes nothing.
    [[nodiscard]] std::uint8_t Read_Byte(std::int32_t read_timeout_ms) override;
    void Await_Data(std::int32_t timeout_ms) override;

    [[nodiscard]] bool Is_Open() const;
    [[nodiscard]] std::string Local_Name() const;
    // The address that the open socket is bound to.
    [[nodiscard]] Address Local_Address() const;

private:
    template <class Body>
    auto Locked(Body&& body) -> decltype(body());
    [[noreturn]] void Report(const std::string& text) const;

    void Require_Open() const;
    void Close_Locked();
    [[nodiscard]] Address Choose_Local_Address(Address node);
    // The size of the next datagram from the node, after dropping what comes before it.
    [[nodiscard]] std::int32_t Waiting_From_Node();
    void Drop_Next();

    Socket_Kit& kit_;
    linkcore::Show_Handler show_;
    mutable std::mutex mutex_;

    Kit_Result name_result_;
    std::string local_name_;
    bool open_ = false;
    Kit_Socket socket_ = -1;
    Address node_ = 0;
    Address local_ = 0;

    std::array<std::uint8_t, Receive_Buffer_Size> buffer_{};
    std::int32_t count_ = 0;  // bytes of the current datagram
    std::int32_t index_ = 0;  // bytes of it already handed out
};

}  // namespace netlink
