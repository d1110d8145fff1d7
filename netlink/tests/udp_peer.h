// Test support: a scripted UDP endpoint on a loopback address, port 17236 by default.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace netlink::testing {

struct Received {
    std::vector<std::uint8_t> bytes;
    sockaddr_in from{};
    [[nodiscard]] std::uint16_t Port() const { return ntohs(from.sin_port); }
    [[nodiscard]] std::string Address() const {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return text;
    }
};

class Udp_Peer {
public:
    // Binds ip:port. The port is shared with other test runs on this machine, so a busy port is
    // waited for (up to a minute) before the peer gives up; Bound() tells.
    explicit Udp_Peer(const std::string& ip, std::uint16_t port = 17236) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            if (errno != EADDRINUSE || std::chrono::steady_clock::now() > give_up) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bound_ = true;
    }
    ~Udp_Peer() { close(fd_); }
    Udp_Peer(const Udp_Peer&) = delete;
    Udp_Peer& operator=(const Udp_Peer&) = delete;

    [[nodiscard]] bool Bound() const { return bound_; }

    // The next datagram, or nothing within the time-out.
    std::optional<Received> Receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        Received r;
        r.bytes.resize(65536);
        socklen_t length = sizeof r.from;
        const ssize_t n = recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&r.from), &length);
        if (n < 0) {
            return std::nullopt;
        }
        r.bytes.resize(static_cast<std::size_t>(n));
        return r;
    }

    void Send(const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
        (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace netlink::testing
