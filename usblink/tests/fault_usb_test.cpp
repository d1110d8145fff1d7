// Fault runs of the built VORNDI32 library against the node simulator on a virtual FTDI device:
// unplugging and silence during a firmware upload, junk bytes in the reply stream, and seeded
// random reply faults over many commands in a row.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VORNDI32.h"
#include "vdi_library.h"
#include "datafile_generator.h"
#include "node_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using Api = usblink::testing::Vdi_Api;

const Api& Library() { return usblink::testing::Bind_Vdi(VORNDI32_PATH); }

// The kind of the last failure: the first line of the last error text.
std::string Last_Kind() {
    char text[256] = {};
    const std::int32_t n = Library().LastError(text, sizeof text);
    const std::string all(text, static_cast<std::size_t>(std::max(n, 0)));
    return all.substr(0, all.find('\n'));
}

struct Result {
    std::int32_t code = 0;
    Bytes data;
    std::string kind;
};

Result Command(const Bytes& request) {
    Bytes buffer(600, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    std::int32_t length = static_cast<std::int32_t>(request.size());
    Result r;
    r.code = Library().Command(buffer.data(), &length);
    if (r.code >= 0) {
        r.data.assign(buffer.begin(), buffer.begin() + length);
    } else {
        r.kind = Last_Kind();
    }
    return r;
}

// Whether a result is one that VDI_Command may give while the reply stream is disturbed.
bool Allowed(const Result& r) {
    if (r.code >= 0) {
        return r.code <= 255;
    }
    switch (r.code) {
        case -3:
            return r.kind == "FRAME.ERROR_TIMEOUT";
        case -4:
            return r.kind == "FRAME.ERROR_REPLYLENGTH";
        case -6:
            return r.kind == "DEVICE.ERROR_MISMATCH";
        case -11:
            return r.kind == "CONSTRAINT_ERROR";
        case -100:
            return r.kind == "FRAME.ERROR_FRAMEFORMAT" || r.kind == "FRAME.ERROR_MISMATCH";
        default:
            return false;
    }
}

unsigned Seed() {
    const char* text = std::getenv("KELT_FAULT_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 20261213u;
}

// Polls the job until it ends (at most a minute); its final state.
std::int32_t Job_End() {
    const auto deadline = Clock::now() + 60s;
    std::int32_t state = 1;
    while ((state = Library().ProgState()) > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return state;
}

// A simulated node on a fresh virtual device; the library lists it as its last port.
class usblink_fault_run : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = (folder_.path() / "node.sock").string();
        ASSERT_EQ(sim_.OpenUsb(socket_), "");
        sim_.Start();
    }
    void TearDown() override {
        (void)Library().FreePort();
        sim_.Stop();
    }

    // Lists `device` as the one virtual device and opens it.
    void Open(const std::string& device) {
        ::setenv("KELT_VIRTUAL_FTDI", ("Fault Node=" + device).c_str(), 1);
        port_ = Library().PortCount();
        ASSERT_GE(port_, 1);
        ASSERT_EQ(Library().OpenPort(port_), 1) << Last_Kind();
        hardware_ = Command({0x01});
        ASSERT_EQ(hardware_.code, 0) << hardware_.kind;
    }

    std::string Firmware(std::uint16_t last) const {
        return folder_.Write("firmware.txt", linkcore::testing::Firmware_Text(last));
    }

    linkcore::testing::Temp_Folder folder_;
    std::string socket_;
    nodesim::NodeServer sim_{nodesim::ServerOptions{}};
    std::int32_t port_ = 0;
    Result hardware_;  // the undisturbed answer to 0x01
};

// The records the node received, in order (0x41 requests; bytes 1 and 2 carry the number).
std::vector<int> Records_Sent(const std::vector<nodesim::Exchange>& exchanges) {
    std::vector<int> numbers;
    for (const auto& e : exchanges) {
        if (e.request.size() >= 3 && e.request[0] == 0x41) {
            numbers.push_back(e.request[1] | e.request[2] << 8);
        }
    }
    return numbers;
}

// A fault at record k (or at the confirmation) ends the job with the fault's code; the records
// after k are never sent, and the next command reaches the node again.
TEST_F(usblink_fault_run, UploadFaultAtRecordEndsTheJobAndTheNextCommandRecovers) {
    struct Case {
        nodesim::FaultKind fault;
        std::optional<std::uint16_t> record;  // nothing: the confirmation
        std::int32_t job_end;
        const char* kind;
    };
    constexpr std::uint16_t Last = 40;
    const Case cases[] = {
        {nodesim::FaultKind::Close, 0, -1, "USB_IO.ERROR_PORTDATAIO"},
        {nodesim::FaultKind::Close, 17, -1, "USB_IO.ERROR_PORTDATAIO"},
        {nodesim::FaultKind::Close, std::nullopt, -1, "USB_IO.ERROR_PORTDATAIO"},
        {nodesim::FaultKind::Silence, 0, -3, "FRAME.ERROR_TIMEOUT"},
        {nodesim::FaultKind::Silence, 23, -3, "FRAME.ERROR_TIMEOUT"},
        {nodesim::FaultKind::Silence, Last, -3, "FRAME.ERROR_TIMEOUT"},
    };
    const std::string file = Firmware(Last);
    Open(socket_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nodesim::FaultName(c.fault)) + " at record " +
                     (c.record ? std::to_string(*c.record) : "confirmation"));
        nodesim::Fault f = nodesim::MakeFault(c.fault);
        f.command = c.record ? 0x41 : 0x42;
        f.record = c.record;
        sim_.ClearFaults();
        sim_.AddFault(f);
        sim_.ClearExchanges();

        ASSERT_EQ(Library().Reprogram(file.c_str()), 0) << Last_Kind();
        EXPECT_EQ(Job_End(), c.job_end);
        EXPECT_EQ(Last_Kind(), c.kind);
        const std::vector<int> sent = Records_Sent(sim_.Exchanges());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), c.record ? *c.record : Last) << "nothing is sent after the fault";

        sim_.ClearFaults();
        const Result next = Command({0x01});
        EXPECT_EQ(next.code, 0) << next.kind;
        EXPECT_EQ(next.data, hardware_.data);
    }
}

// Stands between the library and the simulator's device socket, passing bytes both ways, and
// while flooding puts junk bytes (start markers among them) into the node's reply stream.
class Junk_Relay {
public:
    Junk_Relay(std::string listen_path, std::string node_path, unsigned seed)
        : node_path_(std::move(node_path)), random_(seed) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listen_path.c_str(), sizeof address.sun_path - 1);
        listening_ =
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~Junk_Relay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    Junk_Relay(const Junk_Relay&) = delete;
    Junk_Relay& operator=(const Junk_Relay&) = delete;

    [[nodiscard]] bool Listening() const { return listening_; }
    void Flood(bool on) { flood_ = on; }
    [[nodiscard]] int Junk_Sent() const { return junk_.load(); }

private:
    static int Connect(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static bool Pass(int from, int to) {
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        return n > 0 && ::send(to, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
    void Serve() {
        int host = -1;
        int node = -1;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (host >= 0) {
                fds.push_back({host, POLLIN, 0});
                fds.push_back({node, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1) < 0) {
                break;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                // A new connection of the library replaces the old one (a reopened port).
                if (host >= 0) {
                    ::close(host);
                    ::close(node);
                }
                host = ::accept(listener_, nullptr, nullptr);
                node = Connect(node_path_);
            }
            if (host >= 0 && fds.size() == 3) {
                const bool broken =
                    ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !Pass(host, node)) ||
                    ((fds[2].revents & (POLLIN | POLLHUP)) != 0 && !Pass(node, host));
                if (broken) {
                    ::close(host);
                    ::close(node);
                    host = node = -1;
                }
            }
            if (host >= 0 && flood_) {
                std::uint8_t junk[16];
                const std::size_t n = 1 + random_() % sizeof junk;
                for (std::size_t i = 0; i < n; ++i) {
                    junk[i] = random_() % 5 == 0 ? 0x7E : static_cast<std::uint8_t>(random_());
                }
                if (::send(host, junk, n, MSG_NOSIGNAL) > 0) {
                    ++junk_;
                }
            }
        }
        if (host >= 0) {
            ::close(host);
            ::close(node);
        }
    }

    std::string node_path_;
    std::mt19937 random_;
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flood_{false};
    std::atomic<int> junk_{0};
    std::thread thread_;
};

// Junk in the reply stream: every result is one of the library's codes, and once the junk
// stops the node's answers come through again.
TEST_F(usblink_fault_run, JunkBytesInTheReplyStreamGiveOnlyLinkCodes) {
    Junk_Relay relay((folder_.path() / "relay.sock").string(), socket_, Seed());
    ASSERT_TRUE(relay.Listening());
    Open((folder_.path() / "relay.sock").string());

    relay.Flood(true);
    const auto until = Clock::now() + 1500ms;
    int commands = 0;
    int disturbed = 0;
    while (Clock::now() < until) {
        const Result r = Command({0x01});
        ASSERT_TRUE(Allowed(r)) << "command " << commands << ": " << r.code << " " << r.kind;
        ++commands;
        disturbed += r.code != 0 || r.data != hardware_.data ? 1 : 0;
    }
    relay.Flood(false);
    EXPECT_GT(disturbed, 0) << "the junk reached the library";

    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        const Result r = Command({0x01});
        ASSERT_TRUE(Allowed(r)) << r.code << " " << r.kind;
        answered = r.code == 0 && r.data == hardware_.data;
    }
    EXPECT_TRUE(answered);
}

// Whether path exists within the time. Watched closely, as a device monitor would, so that
// the host acts as soon as the device shows.
bool Exists_Within(const std::string& path, std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (::access(path.c_str(), F_OK) != 0) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A socket bound to path that does not listen (yet): connections to it are refused.
int Bound_Not_Listening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The device is unplugged during a command and stays away a while; whatever the host does
// meanwhile, once it is back the first opening of the same port succeeds and a command works.
TEST_F(usblink_fault_run, AfterUnplugAndReplugTheFirstOpeningOfThePortSucceeds) {
    enum class Away { Nothing, Command, Free, Command_Then_Free, Open, Shows_Before_Serving };
    struct Case {
        const char* name;
        Away away;
    };
    const Case cases[] = {
        {"host waits", Away::Nothing},
        {"a command fails while away", Away::Command},
        {"the port is freed while away", Away::Free},
        {"a command fails, then the port is freed", Away::Command_Then_Free},
        {"an opening fails while away", Away::Open},
        // As a freshly plugged device: its socket file is there before anybody listens on it.
        {"the device shows before it serves", Away::Shows_Before_Serving},
    };
    Open(socket_);
    int placeholder = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nodesim::Fault unplug = nodesim::MakeFault(nodesim::FaultKind::Close);
        unplug.command = 0x01;
        unplug.times = 1;
        unplug.delay = 250ms;  // well within the time an opening waits for a device to settle
        sim_.ClearFaults();
        sim_.AddFault(unplug);

        const Result failed = Command({0x01});
        EXPECT_EQ(failed.code, -1);
        EXPECT_EQ(failed.kind, "USB_IO.ERROR_PORTDATAIO");
        ASSERT_NE(::access(socket_.c_str(), F_OK), 0) << "the device should be away now";
        switch (c.away) {
            case Away::Nothing:
                break;
            case Away::Command:
                EXPECT_LT(Command({0x01}).code, 0);
                break;
            case Away::Free:
                (void)Library().FreePort();
                break;
            case Away::Command_Then_Free:
                EXPECT_LT(Command({0x01}).code, 0);
                (void)Library().FreePort();
                break;
            case Away::Open:
                EXPECT_LT(Library().OpenPort(port_), 0);
                break;
            case Away::Shows_Before_Serving:
                placeholder = Bound_Not_Listening(socket_);
                ASSERT_GE(placeholder, 0);
                break;
        }
        ASSERT_TRUE(Exists_Within(socket_, 5s)) << "the device did not come back";

        EXPECT_EQ(Library().OpenPort(port_), 1) << Last_Kind();
        const Result next = Command({0x01});
        EXPECT_EQ(next.code, 0) << next.kind;
        EXPECT_EQ(next.data, hardware_.data);
        if (placeholder >= 0) {
            ::close(placeholder);
            placeholder = -1;
        }
    }
}

// Seeded random reply faults, each with its one exact outcome; an unplugged device is
// reconnected by the next command, which then succeeds.
TEST_F(usblink_fault_run, ThousandsOfCommandsWithSeededFaults) {
    struct Case {
        std::optional<nodesim::FaultKind> fault;
        std::int32_t code;
        const char* kind;
    };
    using nodesim::FaultKind;
    const Case cases[] = {
        {std::nullopt, 0, ""},
        {FaultKind::Junk, 0, ""},
        {FaultKind::Delay, 0, ""},
        {FaultKind::WrongEnd, -100, "FRAME.ERROR_FRAMEFORMAT"},
        {FaultKind::WrongAddress, -100, "FRAME.ERROR_MISMATCH"},
        {FaultKind::WrongEcho, -6, "DEVICE.ERROR_MISMATCH"},
        {FaultKind::OverLength, -11, "CONSTRAINT_ERROR"},
        {FaultKind::Close, -1, "USB_IO.ERROR_PORTDATAIO"},
    };
    const Bytes requests[] = {{0x01}, {0x00, 0x00}, {0x04}, {0x02, 0x01}};
    constexpr int Commands = 3000;
    Open(socket_);

    const unsigned seed = Seed();
    std::mt19937 random(seed);
    for (int i = 0; i < Commands; ++i) {
        const Bytes& request = requests[random() % std::size(requests)];
        const Case& c = random() % 2 == 0 ? cases[0] : cases[random() % std::size(cases)];
        if (c.fault) {
            nodesim::Fault f = nodesim::MakeFault(*c.fault);
            f.command = request.front();
            f.times = 1;
            if (*c.fault == FaultKind::Delay) {
                f.delay = 2ms;
            }
            sim_.AddFault(f);
        }
        const Result r = Command(request);
        ASSERT_EQ(r.code, c.code) << "seed " << seed << ", command " << i << ", fault "
                                  << (c.fault ? nodesim::FaultName(*c.fault) : "none") << ", "
                                  << r.kind;
        if (r.code < 0) {
            ASSERT_EQ(r.kind, c.kind) << "seed " << seed << ", command " << i;
        }
        if (i % 500 == 499) {
            sim_.ClearExchanges();
        }
    }
}

}  // namespace
