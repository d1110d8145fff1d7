// VORNDI32 through its exports (dlopen), against vorn-nodesim on a virtual FTDI device.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VORNDI32.h"
#include "vdi_library.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Api = usblink::testing::Vdi_Api;

// Set by the first call to Library(). The library's state, including its last error, lives for the
// whole process, so a test that needs an untouched library skips once any earlier test has used
// it.
bool library_used = false;  // the library's state lives for the whole test process

// Every export call in these tests goes through here, so any use of the library, even a failing
// one, marks library_used.
const Api& Library() {
    const Api& api = usblink::testing::Bind_Vdi(VORNDI32_PATH);
    library_used = true;
    return api;
}

// The text is built from the returned length rather than the NUL, so the export's count is what
// gets checked. A negative result turns into "<failed>", which matches no expected failure text.
std::string Last_Error() {
    char text[256];
    const int32_t length = Library().LastError(text, sizeof text);
    return length >= 0 ? std::string(text, static_cast<std::size_t>(length)) : "<failed>";
}

// The expected error text: the failure kind, then LF and CR, then the label the export gives its
// call frame. For example, "USB_IO.ERROR_PORTNUMBER\n\rOpenPort".
std::string Failure_Text(const char* kind, const char* label) {
    return std::string(kind) + "\n\r" + label;
}

// vorn-nodesim serving one virtual device on socket, started and stopped with the test.
class Simulator {
public:
    // Forks a child that sends its stdout into the pipe and execs the simulator; exit code 127
    // means execv failed. The parent then reads that output until "listening" appears, the pipe
    // closes, or 20 s pass.
    Simulator(const std::string& socket, const std::vector<std::string>& options) {
        int out[2];
        if (::pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        // The extra options, such as "--fault" and its spec, come after the socket.
        std::vector<std::string> args{NODESIM_PATH, "--no-udp", "--usb", socket};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            // argv points into the child's own copy of args, which stays alive until execv
            // replaces the process.
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        // Ready once it prints its listening line.
        std::string printed;
        // Polls in 100 ms steps so the deadline is checked even while the child prints nothing. A
        // read of 0 or less means the child closed its output or died, and waiting longer would
        // not help.
        const auto deadline = Clock::now() + 20s;
        while (printed.find("listening") == std::string::npos && Clock::now() < deadline) {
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
        // A simulator that never got ready is only recorded as a failure, so the test body still
        // runs and its own checks show what went wrong.
        EXPECT_NE(printed.find("listening"), std::string::npos) << "simulator said: " << printed;
    }
    // SIGTERM followed by waitpid reaps the child so no zombie remains. pid_ stays -1 when the
    // pipe failed and nothing was forked.
    ~Simulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// A node that answers every frame with the same reply payload: for replies that the
// simulator has no command for.
class Scripted_Node {
public:
    // Binds and listens on the socket path at once, so the library can connect before Serve
    // reaches accept. Each test case uses its own path because bind fails on a path that already
    // exists.
    Scripted_Node(const std::string& socket, std::vector<std::uint8_t> reply)
        : reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 2), 0);
        server_ = std::thread([this] { Serve(); });
    }
    // shutdown wakes a Serve still waiting for a connection. Once connected, join waits until the
    // peer closes or 10 s pass without data, so the port should be freed before this runs.
    ~Scripted_Node() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }
    Scripted_Node(const Scripted_Node&) = delete;
    Scripted_Node& operator=(const Scripted_Node&) = delete;

private:
    // Serves one connection only. Each request is a 4-byte header whose bytes 2 and 3 hold a
    // little-endian count, then count + 1 more bytes, and every request gets the same reply. For a
    // 529-byte reply the frame is 7E 58 11 02, the 529 bytes, then E7.
    void Serve() const {
        pollfd pfd{listener_, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1) {
            return;
        }
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        std::uint8_t header[4];
        while (Receive(connection, header, 4)) {
            // For example, header bytes 2 and 3 of 0x01 and 0x00 give 1, so 2 more bytes are read.
            std::vector<std::uint8_t> rest(static_cast<std::size_t>(header[2] | header[3] << 8) +
                                           1);
            if (!Receive(connection, rest.data(), rest.size())) {
                break;
            }
            // The reply length goes out as two little-endian bytes, so only its low 16 bits are
            // sent.
            std::vector<std::uint8_t> frame{0x7E, 0x58, static_cast<std::uint8_t>(reply_.size()),
                                            static_cast<std::uint8_t>(reply_.size() >> 8)};
            frame.insert(frame.end(), reply_.begin(), reply_.end());
            frame.push_back(0xE7);
            if (::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        ::close(connection);
    }
    // Keeps receiving until exactly count bytes have arrived. It gives up after 10 s of silence, a
    // closed peer, or a receive error.
    static bool Receive(int fd, std::uint8_t* into, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) != 1) {
                return false;
            }
            const ssize_t n = ::recv(fd, into + got, count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::vector<std::uint8_t> reply_;
    int listener_ = -1;
    std::thread server_;
};

class usblink_Exports : public ::testing::Test {
protected:
    // A fresh temporary folder per test holds the node socket. The device list names that socket,
    // but nothing serves it until the test starts a Simulator or Scripted_Node.
    void SetUp() override {
        char pattern[] = "/tmp/vorndi32-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/node.sock";
        Use_Devices("Vorn Node Simulator=" + socket_);
    }
    // Freeing the port first closes the library's connection before the socket files are deleted.
    void TearDown() override {
        (void)Library().FreePort();
        ::unsetenv("KELT_VIRTUAL_FTDI");
        std::filesystem::remove_all(dir_);
    }

    // The library reads the list when it counts or opens ports.
    static void Use_Devices(const std::string& list) {
        ::setenv("KELT_VIRTUAL_FTDI", list.c_str(), 1);
    }

    // Opens the simulator's port: the last one listed, after any real chip of this machine.
    static int32_t Open_Node() {
        // Ports are numbered from 1 and the virtual device is listed last, so the count is the
        // simulator's port number.
        const int32_t port = Library().PortCount();
        EXPECT_GE(port, 1);
        EXPECT_EQ(Library().OpenPort(port), 1) << Last_Error();
        return port;
    }

    struct Reply {
        int32_t result;
        std::vector<std::uint8_t> data;
    };
    // The 600-byte buffer, filled with 0xAA, is larger than the 527 bytes the export requires. On
    // failure it checks that the length was zeroed and that the request bytes were left in place;
    // on success the data is the first length bytes.
    static Reply Command(std::vector<std::uint8_t> request) {
        std::vector<std::uint8_t> buffer(600, 0xAA);
        std::copy(request.begin(), request.end(), buffer.begin());
        auto length = static_cast<int32_t>(request.size());
        const int32_t result = Library().Command(buffer.data(), &length);
        if (result < 0) {
            EXPECT_EQ(length, 0);
            EXPECT_TRUE(std::equal(request.begin(), request.end(), buffer.begin()))
                << "the buffer keeps what the caller put there";
            return {result, {}};
        }
        return {result, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length)};
    }

    std::string dir_;
    std::string socket_;
};

TEST_F(usblink_Exports, LastErrorBeforeAnyFailureIsEmpty) {
    if (library_used) {
        GTEST_SKIP() << "the library was already used in this process";
    }
    // Both a 1-byte and a 16-byte buffer must give length 0 and a lone NUL.
    for (const int32_t size : {1, 16}) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(Library().LastError(text, size), 0);
        EXPECT_EQ(text[0], '\0');
    }
}

// "0.02.005" has 8 characters, so 8 bytes leave no room for the NUL and give -12 without touching
// the buffer. 9 bytes fit it exactly.
TEST_F(usblink_Exports, VersionNeedsRoomForItsNul) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(Library().Version(text, 8), -12);
    EXPECT_EQ(std::string(text, 9), "xxxxxxxxx") << "the buffer is left as it was";
    EXPECT_EQ(Last_Error(), Failure_Text("ERRORS.ERROR_CALLTOAPI", "Version N\xB0"));
    EXPECT_EQ(Library().Version(text, 9), 8);
    EXPECT_STREQ(text, "0.02.005");
}

TEST_F(usblink_Exports, PortsWithoutAndWithAnOpenPort) {
    Simulator sim(socket_, {});
    const Api& api = Library();
    const int32_t count = api.PortCount();
    ASSERT_GE(count, 1);

    char name[64];
    EXPECT_EQ(api.PortName(count, name, sizeof name), 19);
    EXPECT_STREQ(name, "Vorn Node Simulator");
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(api.PortName(count, name, 19), -12);
    EXPECT_EQ(name[0], 'x');

    struct Case {
        int32_t port;
        const char* text;
    };
    // Only ports 1 to count are valid. Above the count, zero and negative numbers all fail the
    // same way in both PortName and OpenPort.
    for (const Case& c :
         {Case{count + 1, "above the count"}, Case{0, "zero"}, Case{-3, "negative"}}) {
        EXPECT_EQ(api.PortName(c.port, name, sizeof name), -1) << c.text;
        EXPECT_EQ(Last_Error(), Failure_Text("USB_IO.ERROR_PORTNUMBER", "PortName")) << c.text;
        EXPECT_EQ(api.OpenPort(c.port), -1) << c.text;
        EXPECT_EQ(Last_Error(), Failure_Text("USB_IO.ERROR_PORTNUMBER", "OpenPort")) << c.text;
    }

    // A command with no open port fails with -14 before anything is sent.
    EXPECT_EQ(Command({0x03, 0x01}).result, -14);
    EXPECT_EQ(Last_Error(), Failure_Text("USB_IO.ERROR_PORTSTATUS", "VDI_Command"));

    // While a port is open, PortName is refused, but PortCount still answers.
    Open_Node();
    EXPECT_EQ(api.PortName(count, name, sizeof name), -14);
    EXPECT_EQ(Last_Error(), Failure_Text("USB_IO.ERROR_PORTSTATUS", "PortName"));
    EXPECT_EQ(api.PortCount(), count);

    EXPECT_EQ(api.Reset(), 0);
    EXPECT_EQ(api.PortName(count, name, sizeof name), 19) << "Reset closed the port";
    EXPECT_EQ(api.Reset(), 0) << "resetting without a port changes nothing";
    EXPECT_EQ(api.FreePort(), 0);
}

TEST_F(usblink_Exports, CommandsReachTheNode) {
    Simulator sim(socket_, {});
    Open_Node();
    const Reply serial = Command({0x03, 0x01});
    ASSERT_EQ(serial.result, 0) << Last_Error();
    ASSERT_FALSE(serial.data.empty());
    EXPECT_EQ(serial.data.back(), 0x00) << "the serial number ends in 0x00";

    const Reply unknown = Command({0xEE});
    EXPECT_EQ(unknown.result, 2) << "the node's own status for an unknown command";
}

// Both devices lead to the same simulator. Opening the second port must close the first, so after
// FreePort, PortName of the first port, named "First" (5 characters), works again.
TEST_F(usblink_Exports, OpeningWhileOpenLeavesOnlyTheNewPort) {
    Simulator sim(socket_, {});
    Use_Devices("First=" + socket_ + ";Second=" + socket_);
    const int32_t second = Library().PortCount();
    ASSERT_GE(second, 2);
    ASSERT_EQ(Library().OpenPort(second - 1), 1);
    EXPECT_EQ(Library().OpenPort(second), 1);
    EXPECT_EQ(Command({0x03, 0x01}).result, 0) << Last_Error();
    EXPECT_EQ(Library().FreePort(), 0);
    char name[64];
    EXPECT_EQ(Library().PortName(second - 1, name, sizeof name), 5) << "no port is left open";
}

// The silence fault applies to one 0x03 only. The timeout must take between 0.9 s and 6 s, and the
// next 0x03 is answered.
TEST_F(usblink_Exports, SilentNodeTimesOut) {
    Simulator sim(socket_, {"--fault", "silence,cmd=0x03,times=1"});
    Open_Node();
    const auto start = Clock::now();
    EXPECT_EQ(Command({0x03, 0x01}).result, -3);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(Last_Error(), Failure_Text("FRAME.ERROR_TIMEOUT", "VDI_Command"));
    EXPECT_EQ(Command({0x03, 0x01}).result, 0) << "the node answers again: " << Last_Error();
}

// 0x01 succeeds first, so the later failure comes from the close fault and not from the opening.
TEST_F(usblink_Exports, UnpluggedDeviceRecoversOnTheNextCall) {
    Simulator sim(socket_, {"--fault", "close,cmd=0x03,times=1"});
    Open_Node();
    EXPECT_EQ(Command({0x01}).result, 0) << Last_Error();
    EXPECT_EQ(Command({0x03, 0x01}).result, -1);
    EXPECT_EQ(Last_Error(), Failure_Text("USB_IO.ERROR_PORTDATAIO", "VDI_Command"));
    // The next call closes the device, reloads the driver and connects again first.
    const Reply again = Command({0x03, 0x01});
    EXPECT_EQ(again.result, 0) << Last_Error();
    EXPECT_FALSE(again.data.empty());
}

// The reply is the echo, the status, and after_echo - 1 bytes of 0x33, so 528 gives 527 data
// bytes, the buffer's minimum size. 529 gives 528 data bytes, which the library refuses with -11
// and a length of 0.
TEST_F(usblink_Exports, LongestReplyFitsAndOneMoreByteIsARangeFailure) {
    struct Case {
        std::size_t after_echo;  // reply bytes after the echoed command byte
        int32_t result;
        std::size_t data;
    };
    for (const Case c : {Case{528, 0x05, 527}, Case{529, -11, 0}}) {
        const std::string socket = dir_ + "/scripted-" + std::to_string(c.after_echo) + ".sock";
        std::vector<std::uint8_t> reply(c.after_echo + 1, 0x33);
        reply[0] = 0x10;  // echo
        reply[1] = 0x05;  // status
        Scripted_Node node(socket, reply);
        Use_Devices("Scripted=" + socket);
        // The scripted socket is the only device listed, so its port is the count.
        ASSERT_EQ(Library().OpenPort(Library().PortCount()), 1) << Last_Error();
        const Reply got = Command({0x10});
        EXPECT_EQ(got.result, c.result) << c.after_echo;
        EXPECT_EQ(got.data.size(), c.data) << c.after_echo;
        if (c.result < 0) {
            EXPECT_EQ(Last_Error(), Failure_Text("CONSTRAINT_ERROR", "VDI_Command"));
        } else {
            EXPECT_EQ(got.data, std::vector<std::uint8_t>(c.data, 0x33));
        }
        EXPECT_EQ(Library().FreePort(), 0);
    }
}

// A firmware file of records 0 (header, format revision 1) to last, 68 bytes each in hex.
std::string Firmware_File(const std::string& dir, std::uint16_t last) {
    // Writes records 0 to last: bytes 0 and 1 hold the little-endian record number, bytes 8 and 9
    // of record 0 hold last, and bytes 18 and 19 of record 0 hold 1 and 0. Each 68-byte record
    // becomes 136 uppercase hex digits followed by CRLF.
    const std::string path = dir + "/firmware.hex";
    std::ofstream file(path, std::ios::binary);
    for (unsigned number = 0; number <= last; ++number) {
        std::array<std::uint8_t, 68> record{};
        for (std::size_t i = 2; i < record.size(); ++i) {
            // Filler that differs per record. For example, record 3 byte 2 is 3 * 7 + 2 = 23,
            // written "17".
            record[i] = static_cast<std::uint8_t>(number * 7 + i);
        }
        record[0] = static_cast<std::uint8_t>(number);
        record[1] = static_cast<std::uint8_t>(number >> 8);
        if (number == 0) {
            record[8] = static_cast<std::uint8_t>(last);
            record[9] = static_cast<std::uint8_t>(last >> 8);
            record[18] = 1;
            record[19] = 0;
        }
        for (const std::uint8_t byte : record) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", byte);
            file << digits;
        }
        file << "\r\n";
    }
    return path;
}

TEST_F(usblink_Exports, WholeFirmwareUploadPolledEvery250ms) {
    // Each record answer is held back a little, so the polls see the job progress.
    Simulator sim(socket_, {"--fault", "delay,cmd=0x41,ms=15"});
    Open_Node();
    // The first byte of the 0x4F reply must be one higher after the upload.
    const Reply build_before = Command({0x4F});
    ASSERT_EQ(build_before.result, 0) << Last_Error();

    const std::string missing = dir_ + "/missing.hex";
    // A missing file and a null path both fail when Reprogram is called, not later through
    // ProgState.
    for (const char* path : {missing.c_str(), static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(Library().Reprogram(path), -100);
        EXPECT_EQ(Last_Error(), Failure_Text("DATAFILE.PATH_ERROR", "VDI_Reprogram"));
    }

    // Records 0 to 80 make 81 records. With each record's answer delayed 15 ms, the upload takes
    // at least about 1.2 s, so polls every 250 ms should see it several times.
    ASSERT_EQ(Library().Reprogram(Firmware_File(dir_, 80).c_str()), 0) << Last_Error();
    std::vector<int32_t> states;
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        std::this_thread::sleep_for(250ms);
        const int32_t state = Library().ProgState();
        states.push_back(state);
        if (state <= 0 || Clock::now() > deadline) {
            break;
        }
    }
    // The last poll must be 0 (success). Every earlier poll must be in progress, between 1 and
    // 100, and never decreasing.
    ASSERT_EQ(states.back(), 0) << "job state " << states.back() << ", " << Last_Error();
    states.pop_back();
    ASSERT_GE(states.size(), 2u) << "the polls saw the upload under way";
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_GE(states[i], 1);
        EXPECT_LE(states[i], 100);
        if (i > 0) {
            EXPECT_GE(states[i], states[i - 1]) << "progress never goes back";
        }
    }
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(Library().ProgState(), 0) << "success stays readable";

    const Reply build_after = Command({0x4F});
    ASSERT_EQ(build_after.result, 0) << Last_Error();
    ASSERT_EQ(build_after.data.size(), build_before.data.size());
    ASSERT_GE(build_after.data.size(), 1u);
    EXPECT_EQ(build_after.data[0], static_cast<std::uint8_t>(build_before.data[0] + 1))
        << "the node took the new firmware";
}

}  // namespace
