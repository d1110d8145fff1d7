// The socket kit over POSIX sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "socket_kit.h"

namespace netlink {
namespace {

// The failure texts that fit the system's error numbers; the rest are shown with their number.
Kit_Result Failure(int error) {
    // Several error numbers share one code, so EBADF and ENOTSOCK give the same "No such socket"
    // text. Any unlisted number becomes Unhandled and carries the number itself: Fail(Unhandled,
    // 5) is shown as "Unhandled Error #5".
    switch (error) {
        case EBADF:
        case ENOTSOCK:
            return Kit_Result::Fail(Kit_Code::No_Such_Socket);
        case ENOMEM:
        case ENOBUFS:
            return Kit_Result::Fail(Kit_Code::No_Memory);
        case EMSGSIZE:
            return Kit_Result::Fail(Kit_Code::Packet_Size);
        case EINVAL:
            return Kit_Result::Fail(Kit_Code::Out_Of_Range);
        case EFAULT:
            return Kit_Result::Fail(Kit_Code::Null_Pointer);
        case EADDRINUSE:
        case EACCES:
        case EPERM:
            return Kit_Result::Fail(Kit_Code::Cannot_Comply);
        case EADDRNOTAVAIL:
            return Kit_Result::Fail(Kit_Code::No_Such_Host);
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ECONNREFUSED:
        case ECONNRESET:
            return Kit_Result::Fail(Kit_Code::Connect_Error);
        case ETIMEDOUT:
            return Kit_Result::Fail(Kit_Code::Connect_Timeout);
        default:
            return Kit_Result::Fail(Kit_Code::Unhandled, error);
    }
}

// errno is read here, so this must be called right after the failing call, before another call can
// overwrite it. Create_UDP takes it before close(fd) for this reason.
Kit_Result Last_Failure() {
    return Failure(errno);
}

sockaddr_in To_Sockaddr(Address address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// Kit handles are the file descriptors themselves, so no handle table is kept.
class Posix_Kit final : public Socket_Kit {
public:
    Kit_Result Host_Name(std::string& name) override {
        std::array<char, 256> buffer{};
        // Passing size - 1 keeps the array's last zero byte out of reach, so the text stays
        // terminated even when the name is cut short. strnlen bounds the length as well.
        if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
            return Last_Failure();
        }
        name.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        // The value is the name's length, so an empty name gives Ok(0), which is not a failure.
        return Kit_Result::Ok(static_cast<std::int32_t>(name.size()));
    }

    Kit_Result Resolve(const std::string& name, std::vector<Address>& addresses) override {
        // The vector is cleared first, so a failed lookup leaves it empty rather than holding
        // earlier addresses.
        addresses.clear();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // AF_INET limits the answer to IPv4. SOCK_DGRAM keeps the list to one entry per address
        // instead of one per socket type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
            return Kit_Result::Fail(Kit_Code::Cannot_Resolve);
        }
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            // The length check keeps memcpy from reading past the end of ai_addr.
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in a{};
                std::memcpy(&a, ai->ai_addr, sizeof a);
                addresses.push_back(ntohl(a.sin_addr.s_addr));
            }
        }
        freeaddrinfo(list);
        // The lookup can succeed yet every entry be filtered out; that case fails like a lookup
        // that finds nothing.
        if (addresses.empty()) {
            return Kit_Result::Fail(Kit_Code::Cannot_Resolve);
        }
        return Kit_Result::Ok(static_cast<std::int32_t>(addresses.size()));
    }

    Kit_Result Route_Source(Address destination, Address& local) override {
        // Connecting a UDP socket picks the route and its source address; nothing is sent.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return Last_Failure();
        }
        // Only the destination address is needed to pick a route; port 9 is just the value that
        // connect is given.
        const sockaddr_in to = To_Sockaddr(destination, 9);
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        Kit_Result result = Kit_Result::Ok(0);
        // If either call fails, local is left untouched and the errno-based failure is returned.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
            result = Last_Failure();
        } else {
            local = ntohl(mine.sin_addr.s_addr);
        }
        // The probe socket is closed on both paths, after result has already captured errno.
        close(fd);
        return result;
    }

    Kit_Result Create_UDP(Address local, std::uint16_t port) override {
        // No SO_REUSEADDR: no other process may bind this port beside us and take the replies.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return Last_Failure();
        }
        const sockaddr_in at = To_Sockaddr(local, port);
        // The socket is bound to the address chosen by NETWORK and to its port. A port already
        // bound elsewhere gives EADDRINUSE, which becomes Cannot_Comply.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            const Kit_Result failure = Last_Failure();
            close(fd);
            return failure;
        }
        // The descriptor is 0 or more, so it is returned directly as a handle that never reads as
        // a failure.
        return Kit_Result::Ok(fd);
    }

    Kit_Result Send_To(Kit_Socket socket, std::span<const std::uint8_t> bytes, Address destination,
                       std::uint16_t port) override {
        const sockaddr_in to = To_Sockaddr(destination, port);
        ssize_t sent = 0;
        // The call is repeated when a signal interrupts it. MSG_NOSIGNAL keeps a failed send from
        // raising SIGPIPE.
        do {
            sent = sendto(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            return Last_Failure();
        }
        return Kit_Result::Ok(static_cast<std::int32_t>(sent));
    }

    Kit_Result Await_Data(Kit_Socket socket, std::int32_t timeout_ms) override {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed once, so a retry after EINTR waits only for what is left. With 500
        // ms and a signal at 200 ms, poll runs again for about 300 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        pollfd p{socket, POLLIN, 0};
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A remainder that has run out is clamped to 0, making poll a check that does not
            // wait, because a negative poll timeout waits without limit.
            const int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (n > 0) {
                // POLLNVAL means the descriptor is not open. Other events, such as POLLERR, count
                // as ready, so the following Peek or Receive meets the error.
                if ((p.revents & POLLNVAL) != 0) {
                    return Failure(EBADF);
                }
                return Kit_Result::Ok(1);
            }
            if (n == 0) {
                return Kit_Result::Ok(0);
            }
            if (errno != EINTR) {
                return Last_Failure();
            }
        }
    }

    // MSG_DONTWAIT keeps this call from waiting on the blocking socket. EAGAIN then means that no
    // datagram is waiting.
    Kit_Result Peek(Kit_Socket socket, Waiting_Datagram& next) override {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = 0;
        do {
#ifdef __linux__
            // MSG_TRUNC makes a peek report the datagram's whole length without copying it.
            n = recvfrom(socket, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &length);
#else
            // The 65536-byte buffer holds any UDP datagram, so without MSG_TRUNC the count peeked
            // is still the datagram's full length.
            n = recvfrom(socket, peek_buffer_.data(), peek_buffer_.size(), MSG_PEEK | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length);
#endif
        } while (n < 0 && errno == EINTR);
        // next is reset before n is checked, so both "none waiting" and a failure leave present
        // false.
        next = Waiting_Datagram{};
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Kit_Result::Ok(0);
            }
            return Last_Failure();
        }
        next.present = true;
        next.source = ntohl(from.sin_addr.s_addr);
        next.source_port = ntohs(from.sin_port);
        next.size = static_cast<std::int32_t>(n);
        return Kit_Result::Ok(next.size);
    }

    Kit_Result Receive(Kit_Socket socket, std::span<std::uint8_t> buffer,
                       Waiting_Datagram& taken) override {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = 0;
        do {
            // Without MSG_TRUNC, n is at most buffer.size(), and the kernel discards the rest of a
            // longer datagram.
            n = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length);
        } while (n < 0 && errno == EINTR);
        taken = Waiting_Datagram{};
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // This gives Ok(0) with present false. An empty datagram also gives 0, but with
                // present true.
                return Kit_Result::Ok(0);
            }
            return Last_Failure();
        }
        taken.present = true;
        taken.source = ntohl(from.sin_addr.s_addr);
        taken.source_port = ntohs(from.sin_port);
        taken.size = static_cast<std::int32_t>(n);
        return Kit_Result::Ok(taken.size);
    }

    Kit_Result Close(Kit_Socket socket) override {
        // An interrupted close counts as closed, so the caller does not close the descriptor a
        // second time.
        if (close(socket) != 0 && errno != EINTR) {
            return Last_Failure();
        }
        return Kit_Result::Ok(0);
    }

#ifndef __linux__
private:
    // Only non-Linux builds need this buffer, because Linux peeks with MSG_TRUNC and copies
    // nothing.
    std::array<std::uint8_t, 65536> peek_buffer_{};
#endif
};

}  // namespace

std::unique_ptr<Socket_Kit> Make_Platform_Kit() {
    return std::make_unique<Posix_Kit>();
}

}  // namespace netlink
