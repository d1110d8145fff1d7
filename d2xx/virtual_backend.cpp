// Virtual FTDI devices: Unix-domain stream sockets served by a peer, named by KELT_VIRTUAL_FTDI.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "backend.h"

namespace kelt::d2xx {

namespace {

// A virtual device. With the chip model on it holds received bytes as an FTDI chip does: a
// full USB packet goes to the host at once, fewer bytes only when the latency timer has run out
// since the first of them came. Off, every byte is there as soon as the peer sent it.
class Socket_Device final : public Device {
public:
    Socket_Device(int fd, bool model_chip) : fd_(fd), model_chip_(model_chip) {}
    ~Socket_Device() override { ::close(fd_); }
    Socket_Device(const Socket_Device&) = delete;
    Socket_Device& operator=(const Socket_Device&) = delete;

protected:
    FT_STATUS Fetch(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& into) override {
        if (model_chip_) {
            return Fetch_Through_Chip(timeout, into);
        }
        const int ready = Wait_Readable(timeout);
        if (ready < 0) {
            return FT_IO_ERROR;
        }
        if (ready == 0) {
            return FT_OK;
        }
        return Drain(&into);
    }

    FT_STATUS Send(const std::uint8_t* buffer, std::size_t count,
                   std::chrono::milliseconds /*timeout*/) override {
        std::size_t sent = 0;
        while (sent < count) {
            const ssize_t n = ::send(fd_, buffer + sent, count - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return FT_IO_ERROR;  // EPIPE, ECONNRESET: the peer has gone
            }
            sent += static_cast<std::size_t>(n);
        }
        return FT_OK;
    }

    FT_STATUS Flush_Receive() override {
        held_.clear();
        return Drain(nullptr);
    }
    FT_STATUS Flush_Transmit() override { return FT_OK; }  // sent bytes are already with the peer
    FT_STATUS Apply_Latency_Timer(std::uint8_t ms) override {
        latency_ = std::chrono::milliseconds(ms);
        return FT_OK;
    }

private:
    using Clock = std::chrono::steady_clock;

    // poll() for input: 1 when readable, 0 after the time-out, -1 on failure.
    int Wait_Readable(std::chrono::milliseconds timeout) const {
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR) {
            ready = ::poll(&pfd, 1, 0);
        }
        return ready;
    }

    FT_STATUS Fetch_Through_Chip(std::chrono::milliseconds timeout,
                                 std::vector<std::uint8_t>& into) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const bool was_empty = held_.empty();
            const FT_STATUS status = Drain(&held_);
            if (was_empty && !held_.empty()) {
                held_since_ = Clock::now();
            }
            if (status != FT_OK) {
                // The peer has gone: what it sent before is still handed out.
                into.insert(into.end(), held_.begin(), held_.end());
                held_.clear();
                return status;
            }
            if (Release(into)) {
                return FT_OK;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return FT_OK;
            }
            auto wait = deadline - now;
            if (!held_.empty()) {
                wait = std::min<Clock::duration>(wait, held_since_ + latency_ - now);
            }
            if (Wait_Readable(std::chrono::ceil<std::chrono::milliseconds>(wait)) < 0) {
                return FT_IO_ERROR;
            }
        }
    }

    // Moves the bytes the chip would send now from held_ to into; false when there are none.
    bool Release(std::vector<std::uint8_t>& into) {
        const auto now = Clock::now();
        std::size_t count = held_.size() / Packet_Data_Size * Packet_Data_Size;
        if (!held_.empty() && now - held_since_ >= latency_) {
            count = held_.size();
        }
        if (count == 0) {
            return false;
        }
        const auto end = held_.begin() + static_cast<std::ptrdiff_t>(count);
        into.insert(into.end(), held_.begin(), end);
        held_.erase(held_.begin(), end);
        held_since_ = now;  // the chip's timer starts again with each packet it sends
        return true;
    }

    // Reads everything that waits without blocking; into == nullptr drops it.
    FT_STATUS Drain(std::vector<std::uint8_t>* into) {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                if (into != nullptr) {
                    into->insert(into->end(), chunk, chunk + n);
                }
                continue;
            }
            if (n == 0) {
                return FT_IO_ERROR;  // orderly shutdown by the peer
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return FT_OK;
            }
            return FT_IO_ERROR;
        }
    }

    int fd_;
    bool model_chip_;
    std::chrono::milliseconds latency_{Default_Latency_Ms};
    std::vector<std::uint8_t> held_;  // received by the modelled chip, not yet sent to the host
    Clock::time_point held_since_;
};

class Virtual_Backend final : public Backend {
public:
    // How long an opening waits for a device whose socket file exists but refuses, and the
    // pause between tries.
    static constexpr std::chrono::milliseconds Settle_Time{1000};
    static constexpr std::chrono::milliseconds Settle_Step{10};

    std::vector<Listed_Device> List() override {
        std::vector<Listed_Device> listed;
        for (Virtual_Entry& entry : Entries()) {
            listed.push_back({std::move(entry.description), std::move(entry.serial)});
        }
        return listed;
    }

    std::size_t Count() override { return Entries().size(); }

    FT_STATUS Open(std::size_t index, std::unique_ptr<Device>& device) override {
        const std::vector<Virtual_Entry> entries = Entries();
        if (index >= entries.size()) {
            return FT_DEVICE_NOT_FOUND;
        }
        const std::string& path = entries[index].path;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return FT_DEVICE_NOT_OPENED;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A device that has just been plugged in shows its socket file a moment before it
        // accepts connections (bound, not yet listening): a refusal is tried again for a
        // while. No file at all means the device is away, and that fails at once.
        const auto deadline = std::chrono::steady_clock::now() + Settle_Time;
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return FT_INSUFFICIENT_RESOURCES;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                device = std::make_unique<Socket_Device>(fd, Model_Chip());
                return FT_OK;
            }
            const int error = errno;
            ::close(fd);
            const bool settling = error == ECONNREFUSED || error == EAGAIN || error == EINTR;
            if (!settling || std::chrono::steady_clock::now() >= deadline) {
                return FT_DEVICE_NOT_OPENED;  // listed, but nobody serves it now
            }
            std::this_thread::sleep_for(Settle_Step);
        }
    }

    // A virtual device has no driver to reload; reopening it connects again.
    FT_STATUS Reload(std::uint16_t, std::uint16_t) override { return FT_OK; }

private:
    // KELT_VIRTUAL_FTDI_LATENCY_MODEL set (and not "0") turns the chip model on for devices
    // opened from then on.
    static bool Model_Chip() {
        const char* text = std::getenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL");
        return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
    }

    // Read at every listing, so a host program may set the variable before its first call.
    static std::vector<Virtual_Entry> Entries() {
        const char* text = std::getenv("KELT_VIRTUAL_FTDI");
        return text == nullptr ? std::vector<Virtual_Entry>{} : Parse_Virtual_List(text);
    }
};

}  // namespace

std::unique_ptr<Backend> Make_Virtual_Backend() {
    return std::make_unique<Virtual_Backend>();
}

}  // namespace kelt::d2xx
