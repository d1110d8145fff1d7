// Raw-byte clients for the simulator's two channels, used by its tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous: the machine runs several builds at once.
inline constexpr auto kReplyWait = 5000ms;

inline Bytes Frame(const Bytes& payload, std::uint8_t address = 0x58) {
    // Sized once, never grown: g++ 12 -O3 reports a false over-read (-Wstringop-overread) in
    // the inlined reallocation when a vector made from a brace list grows.
    Bytes f(payload.size() + 5);
    f[0] = 0x7E;
    f[1] = address;
    f[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    f[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    f.back() = 0xE7;
    return f;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fresh private folder, removed at the end.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/nodesim-test-XXXXXX";
        path_ = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads what arrives on fd until `want` bytes are in or `wait` passes without enough.
inline Bytes ReadUpTo(int fd, std::size_t want, std::chrono::milliseconds wait) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The host's end of the virtual FTDI device.
class UsbClient {
public:
    explicit UsbClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~UsbClient() { Close(); }
    UsbClient(const UsbClient&) = delete;
    UsbClient& operator=(const UsbClient&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void Send(const Bytes& bytes) const {
        [[maybe_unused]] auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Ends the sending side only; what the peer sends still comes.
    void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
    [[nodiscard]] Bytes Read(std::size_t want, std::chrono::milliseconds wait = kReplyWait) const {
        return ReadUpTo(fd_, want, wait);
    }
    // What arrives within `wait`, as it comes (empty on time-out or at the end).
    [[nodiscard]] Bytes ReadSome(std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return {};
        }
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    // True when the simulator has closed the connection (end of stream within `wait`).
    [[nodiscard]] bool PeerClosed(std::chrono::milliseconds wait = kReplyWait) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        std::uint8_t b = 0;
        return ::recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A host on UDP, bound to `address` on a free port.
class UdpClient {
public:
    explicit UdpClient(const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~UdpClient() { ::close(fd_); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void SendTo(const std::string& address, std::uint16_t port, const Bytes& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        [[maybe_unused]] auto n = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                           reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    struct Datagram {
        Bytes bytes;
        std::string from;  // "a.b.c.d:port"; empty when nothing came
    };
    [[nodiscard]] Datagram Receive(std::chrono::milliseconds wait = kReplyWait) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return {};
        }
        std::uint8_t buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return {};
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return Datagram{Bytes(buf, buf + n),
                        std::string(text) + ":" + std::to_string(ntohs(from.sin_port))};
    }

private:
    int fd_ = -1;
};

// A client of the simulator's control socket: command lines out, reply blocks back.
class ControlClient {
public:
    explicit ControlClient(const std::string& path) : usb_(path) {}
    [[nodiscard]] bool connected() const { return usb_.connected(); }
    void Send(const std::string& text) const { usb_.Send(Bytes(text.begin(), text.end())); }
    // The next reply block, up to and with its last line ("ok" or "error: ..."); what came
    // so far when none is complete within `wait`.
    [[nodiscard]] std::string Reply(std::chrono::milliseconds wait = kReplyWait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            for (std::size_t at = 0, nl = 0; (nl = pending_.find('\n', at)) != std::string::npos;
                 at = nl + 1) {
                const std::string line = pending_.substr(at, nl - at);
                if (line == "ok" || line.rfind("error: ", 0) == 0) {
                    std::string block = pending_.substr(0, nl + 1);
                    pending_.erase(0, nl + 1);
                    return block;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            const Bytes more = left.count() > 0 ? usb_.ReadSome(left) : Bytes{};
            if (more.empty()) {
                return std::exchange(pending_, std::string());
            }
            pending_.append(more.begin(), more.end());
        }
    }
    // A command and its reply.
    [[nodiscard]] std::string Ask(const std::string& line) {
        Send(line + "\n");
        return Reply();
    }
    void EndSending() const { usb_.ShutdownWrite(); }
    [[nodiscard]] bool PeerClosed() const { return usb_.PeerClosed(); }

private:
    UsbClient usb_;
    std::string pending_;
};

// "Tandem" and five 0x00 bytes.
inline Bytes Prefix() {
    return Bytes{'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};
}

}  // namespace simtest
