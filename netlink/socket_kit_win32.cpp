// The socket kit over Winsock 2.
// Winsock 2 first; the other two build on it.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>

#include "socket_kit.h"

namespace netlink {
namespace {

// The failure texts that fit Winsock's error numbers; the rest are shown with their number.
Kit_Result Failure(int error) {
    // Unlisted numbers become Unhandled with Winsock's own number, and Failure_Text shows that
    // number after "Unhandled Error #". WSAEINTR has its own mapping here, to Aborted.
    switch (error) {
        case WSAEBADF:
        case WSAENOTSOCK:
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        case WSA_NOT_ENOUGH_MEMORY:
        case WSAENOBUFS:
            return Kit_Result::Fail(Kit_Code::No_Memory);
        case WSAEMSGSIZE:
            return Kit_Result::Fail(Kit_Code::Packet_Size);
        case WSAEINVAL:
            return Kit_Result::Fail(Kit_Code::Out_Of_Range);
        case WSAEFAULT:
            return Kit_Result::Fail(Kit_Code::Null_Pointer);
        case WSAEADDRINUSE:
        case WSAEACCES:
            return Kit_Result::Fail(Kit_Code::Cannot_Comply);
        case WSAEADDRNOTAVAIL:
            return Kit_Result::Fail(Kit_Code::No_Such_Host);
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAECONNREFUSED:
            return Kit_Result::Fail(Kit_Code::Connect_Error);
        case WSAETIMEDOUT:
            return Kit_Result::Fail(Kit_Code::Connect_Timeout);
        case WSAEINTR:
            return Kit_Result::Fail(Kit_Code::Aborted);
        default:
            return Kit_Result::Fail(Kit_Code::Unhandled, error);
    }
}

// WSAGetLastError is kept per thread and changes with later calls, so it must follow the failing
// call directly. Create_UDP reads it before closesocket.
Kit_Result Last_Failure() {
    return Failure(WSAGetLastError());
}

sockaddr_in To_Sockaddr(Address address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

class Winsock_Kit final : public Socket_Kit {
public:
    // The constructor asks for Winsock 2.2. A failed start is not reported here; it surfaces when
    // later socket calls fail. started_ decides whether WSACleanup is called.
    Winsock_Kit() {
        WSADATA data{};
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock_Kit() override {
        // Sockets still held in the table are closed before WSACleanup, because socket calls stop
        // working after cleanup.
        for (SOCKET s : sockets_) {
            if (s != INVALID_SOCKET) {
                closesocket(s);
            }
        }
        if (started_) {
            WSACleanup();
        }
    }

    Kit_Result Host_Name(std::string& name) override {
        std::array<char, 256> buffer{};
        // As in the POSIX kit, size - 1 keeps the zero byte at the end, so even a shortened name
        // stays terminated.
        if (gethostname(buffer.data(), static_cast<int>(buffer.size() - 1)) != 0) {
            return Last_Failure();
        }
        name.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        return Kit_Result::Ok(static_cast<std::int32_t>(name.size()));
    }

    Kit_Result Resolve(const std::string& name, std::vector<Address>& addresses) override {
        // The vector is cleared first, so a failed lookup leaves it empty. Entries that are not
        // IPv4 are skipped.
        addresses.clear();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
            return Kit_Result::Fail(Kit_Code::Cannot_Resolve);
        }
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in a{};
                std::memcpy(&a, ai->ai_addr, sizeof a);
                addresses.push_back(ntohl(a.sin_addr.s_addr));
            }
        }
        freeaddrinfo(list);
        if (addresses.empty()) {
            return Kit_Result::Fail(Kit_Code::Cannot_Resolve);
        }
        return Kit_Result::Ok(static_cast<std::int32_t>(addresses.size()));
    }

    Kit_Result Route_Source(Address destination, Address& local) override {
        const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) {
            return Last_Failure();
        }
        // As in the POSIX kit, the port only satisfies connect; the destination address picks the
        // route.
        const sockaddr_in to = To_Sockaddr(destination, 9);
        sockaddr_in mine{};
        int length = sizeof mine;
        Kit_Result result = Kit_Result::Ok(0);
        // Connecting a UDP socket sends nothing; it fixes the route and binds the route's source
        // address, which getsockname then reads.
        if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
            result = Last_Failure();
        } else {
            local = ntohl(mine.sin_addr.s_addr);
        }
        closesocket(s);
        return result;
    }

    Kit_Result Create_UDP(Address local, std::uint16_t port) override {
        const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) {
            return Last_Failure();
        }
        // Exclusive use: no other process may bind this port beside us and take the replies.
        BOOL exclusive = TRUE;
        // SO_EXCLUSIVEADDRUSE has to be set before bind to take effect.
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
        // Without this, an ICMP "port unreachable" makes the next receive fail with
        // WSAECONNRESET although UDP has no connection.
        DWORD returned = 0;
        // FALSE switches off the reporting of ICMP "port unreachable" for this socket.
        BOOL report = FALSE;
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr);
        const sockaddr_in at = To_Sockaddr(local, port);
        if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            // The error is captured first, then the socket is closed, so a failed bind leaves
            // nothing open.
            const Kit_Result failure = Last_Failure();
            closesocket(s);
            return failure;
        }
        u_long nonblocking = 1;
        // The socket is made non-blocking so that Peek and Receive get WSAEWOULDBLOCK instead of
        // waiting, matching MSG_DONTWAIT in the POSIX kit.
        ioctlsocket(s, FIONBIO, &nonblocking);
        std::lock_guard lock(mutex_);
        // SOCKET is pointer-sized, so the kit hands out table indexes as Kit_Socket values and
        // reuses the lowest free slot. With a table [s0, free, s2], a new socket gets handle 1;
        // with a full table of three, it gets handle 3.
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if (sockets_[i] == INVALID_SOCKET) {
                sockets_[i] = s;
                return Kit_Result::Ok(static_cast<std::int32_t>(i));
            }
        }
        sockets_.push_back(s);
        return Kit_Result::Ok(static_cast<std::int32_t>(sockets_.size() - 1));
    }

    Kit_Result Send_To(Kit_Socket socket, std::span<const std::uint8_t> bytes, Address destination,
                       std::uint16_t port) override {
        // An unknown or closed handle fails as No_Such_Socket without any Winsock call being made.
        const SOCKET s = Lookup(socket);
        if (s == INVALID_SOCKET) {
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        }
        const sockaddr_in to = To_Sockaddr(destination, port);
        const int sent =
            sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                   0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == SOCKET_ERROR) {
            return Last_Failure();
        }
        return Kit_Result::Ok(sent);
    }

    Kit_Result Await_Data(Kit_Socket socket, std::int32_t timeout_ms) override {
        const SOCKET s = Lookup(socket);
        if (s == INVALID_SOCKET) {
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        }
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLRDNORM;
        // NETWORK passes only values of 0 or more; WSAPoll waits without limit on a negative one.
        const int n = WSAPoll(&p, 1, timeout_ms);
        if (n == SOCKET_ERROR) {
            return Last_Failure();
        }
        // Any polled event counts as 1, so errors reported by poll surface in the Peek or Receive
        // that follows.
        return Kit_Result::Ok(n > 0 ? 1 : 0);
    }

    Kit_Result Peek(Kit_Socket socket, Waiting_Datagram& next) override {
        next = Waiting_Datagram{};
        const SOCKET s = Lookup(socket);
        if (s == INVALID_SOCKET) {
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        }
        // One peek gives both the sender and the size: a datagram that arrives between two
        // calls (FIONREAD, then a peek) would otherwise be taken for an empty one. The buffer
        // holds the largest UDP datagram, so the count peeked is the datagram's length.
        std::lock_guard peek_lock(peek_mutex_);
        sockaddr_in from{};
        int length = sizeof from;
        // MSG_PEEK leaves the datagram queued. peek_buffer_ is shared by all Peek calls, which is
        // why peek_mutex_ is held around this call.
        const int n = recvfrom(s, peek_buffer_.data(), static_cast<int>(peek_buffer_.size()),
                               MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &length);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            // Because the socket is non-blocking, WSAEWOULDBLOCK means no datagram is waiting.
            // next was reset at the start, so present stays false.
            if (error == WSAEWOULDBLOCK) {
                return Kit_Result::Ok(0);
            }
            return Failure(error);
        }
        next.present = true;
        next.source = ntohl(from.sin_addr.s_addr);
        next.source_port = ntohs(from.sin_port);
        // The buffer is large enough for any UDP datagram, so n is the datagram's full length.
        next.size = n;
        return Kit_Result::Ok(next.size);
    }

    Kit_Result Receive(Kit_Socket socket, std::span<std::uint8_t> buffer,
                       Waiting_Datagram& taken) override {
        taken = Waiting_Datagram{};
        const SOCKET s = Lookup(socket);
        if (s == INVALID_SOCKET) {
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        }
        sockaddr_in from{};
        int length = sizeof from;
        int n = recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()),
                         0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                return Kit_Result::Ok(0);
            }
            // A datagram longer than the buffer fails with WSAEMSGSIZE, yet the buffer is filled
            // and the rest is discarded. It is taken as success, so a 1500-byte datagram into
            // NETWORK's 1024-byte buffer gives 1024, as on POSIX.
            if (error != WSAEMSGSIZE) {
                return Failure(error);
            }
            n = static_cast<int>(buffer.size());  // the rest of a longer datagram is dropped
        }
        taken.present = true;
        taken.source = ntohl(from.sin_addr.s_addr);
        taken.source_port = ntohs(from.sin_port);
        taken.size = n;
        return Kit_Result::Ok(n);
    }

    Kit_Result Close(Kit_Socket socket) override {
        SOCKET s = INVALID_SOCKET;
        {
            std::lock_guard lock(mutex_);
            // Negative handles and handles beyond the table are rejected before the slot is read.
            if (socket < 0 || static_cast<std::size_t>(socket) >= sockets_.size()) {
                return Kit_Result::Fail(Kit_Code::No_Such_Socket);
            }
            s = sockets_[static_cast<std::size_t>(socket)];
            // The slot is freed under the lock before closesocket runs. A second Close of the same
            // handle then fails as No_Such_Socket, and the slot stays free even when closesocket
            // fails.
            sockets_[static_cast<std::size_t>(socket)] = INVALID_SOCKET;
        }
        if (s == INVALID_SOCKET) {
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        }
        if (closesocket(s) != 0) {
            return Last_Failure();
        }
        return Kit_Result::Ok(0);
    }

private:
    // The SOCKET is copied out under the lock and used after the lock is released, so the table
    // lock is not held during Winsock calls.
    SOCKET Lookup(Kit_Socket socket) {
        std::lock_guard lock(mutex_);
        if (socket < 0 || static_cast<std::size_t>(socket) >= sockets_.size()) {
            return INVALID_SOCKET;
        }
        return sockets_[static_cast<std::size_t>(socket)];
    }

    bool started_ = false;
    std::mutex mutex_;
    std::mutex peek_mutex_;
    // The copied bytes are never read; the buffer only has to be large enough for Peek to see a
    // datagram's full length.
    std::array<char, 65536> peek_buffer_{};  // what Peek copies and throws away
    // A slot holding INVALID_SOCKET is free for Create_UDP to reuse.
    std::vector<SOCKET> sockets_;            // kit handles are indexes into this table
};

}  // namespace

std::unique_ptr<Socket_Kit> Make_Platform_Kit() {
    return std::make_unique<Winsock_Kit>();
}

}  // namespace netlink
