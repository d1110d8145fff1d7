// NETWORK: the UDP transport of the network link library.
#include "network.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace netlink {
namespace {

using linkcore::Kind;

struct Failure_Entry {
    Kit_Code code;
    std::string_view text;
};

// Texts as the users of the original kit know them, misspellings included.
constexpr std::array<Failure_Entry, 25> Failure_Table{{
    {Kit_Code::Eof, "EOF"},
    {Kit_Code::Aborted, "CSC Aborted"},
    {Kit_Code::Accept_Error, "CSC aacpet error"},
    {Kit_Code::Cannot_Comply, "Cannot comply"},
    {Kit_Code::No_Such_Socket, "No such socket"},
    {Kit_Code::Connect_Error, "Connect error"},
    {Kit_Code::Listen_Error, "Listen error"},
    {Kit_Code::No_Such_Host, "No such host"},
    {Kit_Code::Null_Argument, "NULL argument"},
    {Kit_Code::Null_Pointer, "Null pointer"},
    {Kit_Code::No_Memory, "Cannot allocate memory"},
    {Kit_Code::Buffer_Size, "Buffer size error"},
    {Kit_Code::Packet_Crc, "Packet CRC error"},
    {Kit_Code::File_Format, "File format protocol error"},
    {Kit_Code::File_Name_Only, "File name only"},
    {Kit_Code::Packet_Timeout, "Packet timeout"},
    {Kit_Code::Packet_Error, "Packet error"},
    {Kit_Code::Transfer_Cancelled, "Transfer cancelled"},
    {Kit_Code::File_Too_Large, "File too large"},
    {Kit_Code::No_Listen_Socket, "No listen socket"},
    {Kit_Code::Out_Of_Range, "Argument out of range"},
    {Kit_Code::Buffer_Too_Large, "Buffer size too large"},
    {Kit_Code::Connect_Timeout, "Connect timeout"},
    {Kit_Code::Packet_Size, "Packet size error"},
    {Kit_Code::Cannot_Resolve, "Cannot resolve host"},
}};

// A failed kit call on its way out of the guarded section, where its message is shown.
struct Kit_Failure {
    std::string text;
};

void Check_Result(const Kit_Result& result) {
    if (result.Failed()) {
        throw Kit_Failure{Failure_Text(result)};
    }
}

constexpr bool Is_Loopback(Address a) noexcept {
    return (a >> 24) == 127;
}

}  // namespace

std::string Failure_Text(const Kit_Result& result) {
    for (const Failure_Entry& e : Failure_Table) {
        if (static_cast<std::int32_t>(e.code) == result.value) {
            return std::string(e.text);
        }
    }
    // The system's own number where the kit has one, else the kit's result; without blanks.
    const std::int64_t number = result.value == static_cast<std::int32_t>(Kit_Code::Unhandled)
                                    ? result.system_error
                                    : result.value;
    return "Unhandled Error #" + std::to_string(number < 0 ? -number : number);
}

NETWORK::NETWORK(Socket_Kit& kit, linkcore::Show_Handler show) : kit_(kit), show_(std::move(show)) {
    // A name that cannot be read is reported by the first Open, not while the library loads.
    name_result_ = kit_.Host_Name(local_name_);
}

NETWORK::~NETWORK() {
    if (open_) {
        (void)kit_.Close(socket_);
    }
}

template <class Body>
auto NETWORK::Locked(Body&& body) -> decltype(body()) {
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        try {
            return body();
        } catch (const Kit_Failure& f) {
            failure = f.text;
        }
    }
    Report(failure);
}

void NETWORK::Report(const std::string& text) const {
    if (show_) {
        show_(text, Network_Error_Caption);
    } else {
        linkcore::Platform_Show(text, Network_Error_Caption);
    }
    linkcore::Raise(Kind::NETWORK_ERROR_PORTUNDEF);
}

void NETWORK::Require_Open() const {
    if (!open_) {
        linkcore::Raise(Kind::NETWORK_ERROR_PORTSTATUS);
    }
}

void NETWORK::Open(Address node) {
    Locked([&] {
        Close_Locked();
        node_ = node;
        if (node == 0) {
            Check_Result(Kit_Result::Fail(Kit_Code::Out_Of_Range));
        }
        const Address local = Choose_Local_Address(node);
        const Kit_Result created = kit_.Create_UDP(local, Udp_Port);
        Check_Result(created);
        socket_ = created.value;
        local_ = local;
        open_ = true;
    });
}

// The address that this computer's name resolves to, unless that address cannot reach the
// node: a loopback address (Debian maps the host name to 127.0.1.1) reaches only loopback
// nodes, so for any other node the source address of the route to it is taken. Where the name
// cannot be read or does not resolve (a minimal system), the route's address serves as well;
// only with neither is the name's failure reported.
Address NETWORK::Choose_Local_Address(Address node) {
    std::vector<Address> resolved;
    Kit_Result named = name_result_;
    if (!named.Failed()) {
        named = kit_.Resolve(local_name_, resolved);
    }
    Address route = 0;
    const bool routed = !kit_.Route_Source(node, route).Failed();
    if (named.Failed()) {
        if (routed) {
            return route;
        }
        Check_Result(named);
    }
    if (!routed) {
        return resolved.front();  // no route: sending will report it
    }
    if (std::find(resolved.begin(), resolved.end(), route) != resolved.end()) {
        return route;
    }
    const Address first = resolved.front();
    if (Is_Loopback(first) && !Is_Loopback(node)) {
        return route;
    }
    return first;
}

void NETWORK::Close() {
    Locked([&] { Close_Locked(); });
}

void NETWORK::Close_Locked() {
    if (!open_) {
        return;
    }
    // A failed close leaves the socket marked open.
    Check_Result(kit_.Close(socket_));
    open_ = false;
    socket_ = -1;
}

void NETWORK::Write(std::span<const std::uint8_t> bytes) {
    Locked([&] {
        Require_Open();
        Check_Result(kit_.Send_To(socket_, bytes, node_, Udp_Port));
    });
}

void NETWORK::Purge() noexcept {
    std::lock_guard lock(mutex_);
    count_ = 0;
    index_ = 0;
}

void NETWORK::Drop_Next() {
    std::array<std::uint8_t, 1> scratch{};
    Waiting_Datagram dropped;
    Check_Result(kit_.Receive(socket_, scratch, dropped));
}

std::int32_t NETWORK::Waiting_From_Node() {
    for (;;) {
        Waiting_Datagram next;
        Check_Result(kit_.Peek(socket_, next));
        if (!next.present) {
            return 0;
        }
        if (next.source == node_ && next.size > 0) {
            return std::min<std::int32_t>(next.size, Receive_Buffer_Size);
        }
        Drop_Next();
    }
}

std::int32_t NETWORK::Bytes_Available() {
    return Locked([&] {
        Require_Open();
        return (count_ - index_) + Waiting_From_Node();
    });
}

std::uint8_t NETWORK::Read_Byte(std::int32_t read_timeout_ms) {
    return Locked([&]() -> std::uint8_t {
        Require_Open();
        if (index_ < count_) {
            return buffer_[static_cast<std::size_t>(index_++)];
        }
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(0, read_timeout_ms));
        for (;;) {
            if (Waiting_From_Node() > 0) {
                Waiting_Datagram taken;
                const Kit_Result got = kit_.Receive(socket_, buffer_, taken);
                Check_Result(got);
                if (taken.present && taken.source == node_ && got.value > 0) {
                    count_ = got.value;
                    index_ = 1;
                    return buffer_[0];
                }
                continue;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                linkcore::Raise(Kind::FRAME_ERROR_TIMEOUT);
            }
            Check_Result(kit_.Await_Data(socket_, static_cast<std::int32_t>(left)));
        }
    });
}

void NETWORK::Await_Data(std::int32_t timeout_ms) {
    Locked([&] {
        if (!open_ || index_ < count_ || Waiting_From_Node() > 0) {
            return;
        }
        Check_Result(kit_.Await_Data(socket_, std::max<std::int32_t>(0, timeout_ms)));
    });
}

bool NETWORK::Is_Open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string NETWORK::Local_Name() const {
    std::lock_guard lock(mutex_);
    return local_name_;
}

Address NETWORK::Local_Address() const {
    std::lock_guard lock(mutex_);
    return local_;
}

}  // namespace netlink
