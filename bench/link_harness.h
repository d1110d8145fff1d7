// Benchmark harness: the built link libraries bound by name, vorn-nodesim as a child process,
// and raw socket clients that do the same exchanges with the simulator without a library.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelt::bench {

// The exports of one link library (VDI_ or VNI_), bound from the built shared library.
struct Link_Library {
    using Command_Fn = std::int32_t (*)(std::uint8_t*, std::int32_t*);
    using Int_Fn = std::int32_t (*)();
    using Open_Fn = std::int32_t (*)(std::int32_t);
    using Text_Fn = std::int32_t (*)(char*, std::int32_t);
    using Name_Fn = std::int32_t (*)(std::int32_t, char*, std::int32_t);
    using Path_Fn = std::int32_t (*)(const char*);

    Command_Fn Command = nullptr;
    Int_Fn FreePort = nullptr;
    Text_Fn LastError = nullptr;
    Open_Fn OpenPort = nullptr;
    Int_Fn PortCount = nullptr;
    Name_Fn PortName = nullptr;
    Int_Fn ProgState = nullptr;
    Path_Fn Reprogram = nullptr;

    Link_Library(const char* path, const std::string& prefix) {
        void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        }
        const auto bind = [&](const char* name) {
            void* symbol = ::dlsym(handle, (prefix + name).c_str());
            if (symbol == nullptr) {
                throw std::runtime_error("missing export " + prefix + name);
            }
            return symbol;
        };
        Command = reinterpret_cast<Command_Fn>(bind("Command"));
        FreePort = reinterpret_cast<Int_Fn>(bind("FreePort"));
        LastError = reinterpret_cast<Text_Fn>(bind("LastError"));
        OpenPort = reinterpret_cast<Open_Fn>(bind("OpenPort"));
        PortCount = reinterpret_cast<Int_Fn>(bind("PortCount"));
        PortName = reinterpret_cast<Name_Fn>(bind("PortName"));
        ProgState = reinterpret_cast<Int_Fn>(bind("ProgState"));
        Reprogram = reinterpret_cast<Path_Fn>(bind("Reprogram"));
    }

    [[nodiscard]] std::string Last_Error() const {
        char text[256] = {};
        const std::int32_t n = LastError(text, sizeof text);
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    }
};

// The node's address on loopback: 127.0.0.2.
inline constexpr std::int32_t Node_Address = 0x7F000002;
inline constexpr std::uint16_t Node_Port = 17236;

// A node frame: 0x7E, 0x58, little-endian length, payload, 0xE7.
inline std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload) {
    // Sized once, never grown: g++ 12 -O3 reports a false over-read (-Wstringop-overread) in
    // the inlined reallocation when a vector made from a brace list grows.
    std::vector<std::uint8_t> frame(payload.size() + 5);
    frame[0] = 0x7E;
    frame[1] = 0x58;
    frame[2] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    frame[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    frame.back() = 0xE7;
    return frame;
}

// vorn-nodesim started with the given options; ready once it has printed its listening line.
class Simulator_Process {
public:
    explicit Simulator_Process(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (spawned != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        std::string printed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (printed.find("listening") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{output_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) == 1) {
                char chunk[256];
                const ssize_t n = ::read(output_, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                printed.append(chunk, static_cast<std::size_t>(n));
            }
        }
        if (printed.find("listening") == std::string::npos) {
            throw std::runtime_error("the simulator did not start: " + printed);
        }
    }
    ~Simulator_Process() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }
    Simulator_Process(const Simulator_Process&) = delete;
    Simulator_Process& operator=(const Simulator_Process&) = delete;

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Waits at most a second for the descriptor to become readable.
inline bool Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 1000) == 1;
}

// A plain UDP socket on 127.0.0.1 (any port) that sends one request datagram to the node and
// takes its reply datagram.
class Raw_Udp_Client {
public:
    Raw_Udp_Client() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("raw UDP socket");
        }
        node_.sin_family = AF_INET;
        node_.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(Node_Address));
        node_.sin_port = htons(Node_Port);
    }
    ~Raw_Udp_Client() { ::close(fd_); }
    Raw_Udp_Client(const Raw_Udp_Client&) = delete;
    Raw_Udp_Client& operator=(const Raw_Udp_Client&) = delete;

    // Sends "Tandem", five 0x00 bytes and the frame; true once a reply datagram came back.
    bool Exchange(const std::vector<std::uint8_t>& payload) {
        std::vector<std::uint8_t> datagram{'T', 'a', 'n', 'd', 'e', 'm', 0, 0, 0, 0, 0};
        const auto frame = Frame(payload);
        datagram.insert(datagram.end(), frame.begin(), frame.end());
        if (::sendto(fd_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&node_), sizeof node_) < 0) {
            return false;
        }
        std::uint8_t reply[1024];
        return Readable(fd_) && ::recv(fd_, reply, sizeof reply, 0) > 16;
    }

private:
    int fd_;
    sockaddr_in node_{};
};

// A plain connection to the simulator's virtual FTDI socket that writes one request frame and
// reads its reply frame.
class Raw_Usb_Client {
public:
    explicit Raw_Usb_Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("raw connection to " + path);
        }
    }
    ~Raw_Usb_Client() { ::close(fd_); }
    Raw_Usb_Client(const Raw_Usb_Client&) = delete;
    Raw_Usb_Client& operator=(const Raw_Usb_Client&) = delete;

    bool Exchange(const std::vector<std::uint8_t>& payload) {
        const auto frame = Frame(payload);
        if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            return false;
        }
        // The reply frame: four bytes of head, then its length and the end byte.
        std::uint8_t buffer[1024];
        std::size_t have = 0;
        std::size_t want = 4;
        while (have < want) {
            if (!Readable(fd_)) {
                return false;
            }
            const ssize_t n = ::read(fd_, buffer + have, sizeof buffer - have);
            if (n <= 0) {
                return false;
            }
            have += static_cast<std::size_t>(n);
            if (have >= 4) {
                want = 4 + (buffer[2] | buffer[3] << 8) + 1;
            }
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace kelt::bench
