// Tests of the d2xx layer's driver functions over virtual devices served by a test peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backend.h"
#include "d2xx.h"

namespace {

using namespace std::chrono_literals;
using kelt::d2xx::Latency_Timer_Of;
using kelt::d2xx::Parse_Latency_Ms;
using kelt::d2xx::Parse_Virtual_List;

// The serving end of a virtual device: listens on a Unix socket, accepts one connection.
class Peer {
public:
    // Binds a stream Unix socket at the path and listens with a backlog of 4. The path is cut to
    // one byte less than sun_path, and the zeroed address keeps that last byte as the terminator.
    // Failures are reported with EXPECT, so a broken peer shows up later when Accept finds no
    // connection.
    explicit Peer(std::string path) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    // Hangs up before closing the listener and removing the socket file, so a later Peer can bind
    // the same path again.
    ~Peer() {
        Hang_Up();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Waits at most 5 s for the device side to connect, so an open that never connects fails the
    // test instead of blocking in accept.
    void Accept() {
        pollfd pfd{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no connection came";
        connection_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(connection_, 0);
    }
    // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Gathers count bytes over as many recv calls as needed. It stops early after 5 s without
    // data, at end of stream or on error, and returns only what came, so a comparison sees a short
    // vector instead of hanging.
    [[nodiscard]] std::vector<std::uint8_t> Receive(std::size_t count) const {
        std::vector<std::uint8_t> bytes(count);
        std::size_t got = 0;
        while (got < count) {
            pollfd pfd{connection_, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) != 1) {
                break;
            }
            const ssize_t n = ::recv(connection_, bytes.data() + got, count - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // Closes only the accepted connection and keeps the listener, so the device side sees the peer
    // go away while a reopened device can still connect. Setting -1 makes a second call do
    // nothing.
    void Hang_Up() {
        if (connection_ >= 0) {
            ::close(connection_);
            connection_ = -1;
        }
    }

private:
    std::string path_;
    int listener_ = -1;
    // -1 while nothing is accepted or after Hang_Up; Hang_Up and the destructor check it.
    int connection_ = -1;
};

// Each test gets its own temporary directory for socket files and starts with none of the d2xx
// variables set. Virtual device indexes are written as real_ plus their position in the list.
class d2xx_VirtualDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory afterwards.
        char pattern[] = "/tmp/d2xx-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("KELT_FTDI_LATENCY_MS");
        ::unsetenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL");
        // Counted only after the variables are unset, so no virtual entry is included.
        real_ = Count();  // chips on this machine's USB bus, listed before the virtual ones
    }
    // Unsetting again keeps virtual devices out of later tests in the same process; remove_all
    // deletes leftover socket files.
    void TearDown() override {
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("KELT_FTDI_LATENCY_MS");
        ::unsetenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL");
        std::filesystem::remove_all(dir_);
    }

    [[nodiscard]] std::string Socket(const std::string& name) const { return dir_ + "/" + name; }
    // The tests expect the variable to be read at each listing or opening, so a change takes
    // effect on the next call.
    static void Set_Devices(const std::string& list) {
        ::setenv("KELT_VIRTUAL_FTDI", list.c_str(), 1);
    }

    static FT_DWORD Count() {
        // 12345 shows a call that reports FT_OK without writing the count, which a 0 would hide.
        FT_DWORD count = 12345;
        EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }
    // The index travels cast to a pointer, as FT_LIST_BY_INDEX takes it; the array reference fixes
    // the buffer at FT_DESCRIPTION_SIZE bytes.
    static FT_STATUS Describe(FT_DWORD index, char (&buffer)[FT_DESCRIPTION_SIZE]) {
        return FT_ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)), buffer,
                              FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
    }

    // Opens the first virtual device, served by a fresh peer.
    FT_HANDLE Open_Served(std::unique_ptr<Peer>& peer) {
        // The peer listens before the device is listed and opened, so FT_Open finds a listening
        // socket.
        peer = std::make_unique<Peer>(Socket("node"));
        Set_Devices("Node=" + Socket("node"));
        FT_HANDLE handle = nullptr;
        // The single virtual entry comes right after the real chips, at index real_.
        EXPECT_EQ(FT_Open(static_cast<int>(real_), &handle), FT_OK);
        // The connection made in FT_Open waits in the listen backlog, so accepting after the open
        // finds it.
        peer->Accept();
        return handle;
    }

    // 9999 exposes an unwritten count. Error tests pass their expected status and ignore the
    // count.
    static FT_DWORD Queue(FT_HANDLE handle, FT_STATUS expected = FT_OK) {
        FT_DWORD count = 9999;
        EXPECT_EQ(FT_GetQueueStatus(handle, &count), expected);
        return count;
    }

    std::string dir_;
    FT_DWORD real_ = 0;
};

TEST(d2xx_VirtualList, ParsesEntries) {
    using Entry = std::tuple<std::string, std::string, std::string>;  // description, path, serial
    struct Case {
        const char* text;
        std::vector<Entry> expected;
    };
    // Entries split at ';'. Each splits at its first '=', so "F=/x=y" keeps "/x=y" as the path.
    // Entries without '=' or with an empty path are dropped, and an empty description is kept. A
    // serial is taken only after the description's last '#' and only when all letters and digits:
    // "Node #2#A9" gives "Node #2" and "A9", while "Node # 2" stays whole. A '#' in the path is
    // ignored.
    const Case cases[] = {
        {"", {}},
        {"A=/a", {{"A", "/a", ""}}},
        {"A=/a;B b=/b", {{"A", "/a", ""}, {"B b", "/b", ""}}},
        {"A=/a;", {{"A", "/a", ""}}},
        {"no-equals;C=/c", {{"C", "/c", ""}}},
        {"D=;E=/e", {{"E", "/e", ""}}},
        {"=/p", {{"", "/p", ""}}},
        {"F=/x=y", {{"F", "/x=y", ""}}},
        // A serial: letters and digits after the description's last '#'.
        {"Node#S1=/a;Node#S2=/b", {{"Node", "/a", "S1"}, {"Node", "/b", "S2"}}},
        {"Node #2#A9=/a", {{"Node #2", "/a", "A9"}}},
        {"Node #2#=/a", {{"Node #2", "/a", ""}}},
        {"Node # 2=/a", {{"Node # 2", "/a", ""}}},
        {"Node=/dir#S1/sock", {{"Node", "/dir#S1/sock", ""}}},
    };
    for (const Case& c : cases) {
        std::vector<Entry> got;
        for (const auto& entry : Parse_Virtual_List(c.text)) {
            got.emplace_back(entry.description, entry.path, entry.serial);
        }
        // Comparing whole lists catches extra, missing and reordered entries, and the message
        // names the input.
        EXPECT_EQ(got, c.expected) << "for \"" << c.text << "\"";
    }
}

TEST(d2xx_Latency, ParsesTheChosenValue) {
    // Only whole decimals from 1 to 255 are taken. Unset, empty, 0, 256, negative, space-led,
    // suffixed, non-numeric or overflowing text all give 1.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 1}, {"", 1},   {"1", 1},  {"16", 16}, {"255", 255}, {"0", 1},
        {"256", 1},   {"-5", 1}, {" 8", 1}, {"8ms", 1}, {"abc", 1},   {"99999999999999999999", 1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Parse_Latency_Ms(text), expected) << "for " << (text ? text : "(unset)");
    }
}

TEST_F(d2xx_VirtualDevice, OpeningSetsTheChosenLatencyTimer) {
    const std::pair<const char*, int> cases[] = {
        {nullptr, 1}, {"16", 16}, {"255", 255}, {"0", 1}, {"fast", 1}};
    // Each case opens a fresh device, because the timer is chosen at opening.
    for (const auto& [text, expected] : cases) {
        if (text == nullptr) {
            ::unsetenv("KELT_FTDI_LATENCY_MS");
        } else {
            ::setenv("KELT_FTDI_LATENCY_MS", text, 1);
        }
        std::unique_ptr<Peer> peer;
        FT_HANDLE handle = Open_Served(peer);
        EXPECT_EQ(Latency_Timer_Of(handle), expected) << "for " << (text ? text : "(unset)");
        // Read back as FT_GetLatencyTimer reports it to callers.
        unsigned char ms = 0;
        EXPECT_EQ(FT_GetLatencyTimer(handle, &ms), FT_OK);
        EXPECT_EQ(ms, expected) << "for " << (text ? text : "(unset)");
        // A null result pointer is rejected even on an open handle.
        EXPECT_EQ(FT_GetLatencyTimer(handle, nullptr), FT_INVALID_PARAMETER);
        EXPECT_EQ(FT_Close(handle), FT_OK);
        // After closing, the handle is unknown: -1 here and FT_INVALID_HANDLE below.
        EXPECT_EQ(Latency_Timer_Of(handle), -1);
        EXPECT_EQ(FT_GetLatencyTimer(handle, &ms), FT_INVALID_HANDLE);
    }
}

// With the chip model on, bytes that do not fill a packet wait for the latency timer.
TEST_F(d2xx_VirtualDevice, ChipModelHoldsBytesForTheLatencyTimer) {
    ::setenv("KELT_VIRTUAL_FTDI_LATENCY_MODEL", "1", 1);
    ::setenv("KELT_FTDI_LATENCY_MS", "255", 1);
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    // ASSERT, because the timings below count on the 255 ms timer.
    ASSERT_EQ(Latency_Timer_Of(handle), 255);

    // One full packet goes at once, the rest after the timer.
    peer->Send(std::vector<std::uint8_t>(kelt::d2xx::Packet_Data_Size + 3, 0x55));
    // With Packet_Data_Size + 3 bytes sent, exactly one packet's worth is visible at once; the 3
    // left over are held.
    EXPECT_EQ(Queue(handle), kelt::d2xx::Packet_Data_Size);
    const auto start = std::chrono::steady_clock::now();
    FT_DWORD count = 0;
    // Polls every 5 ms until the held bytes show up or 5 s have passed.
    while ((count = Queue(handle)) == kelt::d2xx::Packet_Data_Size &&
           std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(count, kelt::d2xx::Packet_Data_Size + 3);
    // At least 200 ms, a margin under 255, shows that the remainder waited for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // Purging drops what the chip holds, too.
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    peer->Send({1, 2, 3});
    // Three bytes fill no packet, so the model holds them and the queue reads 0; the next purge
    // drops them before the read part.
    EXPECT_EQ(Queue(handle), 0u);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);

    // A read waits for the timer too.
    peer->Send({0x42});
    // The 5000 ms read time-out outlasts the 255 ms timer, so the read returns the byte instead of
    // timing out.
    ASSERT_EQ(FT_SetTimeouts(handle, 5000, 1000), FT_OK);
    std::uint8_t byte = 0;
    FT_DWORD got = 0;
    const auto read_start = std::chrono::steady_clock::now();
    ASSERT_EQ(FT_Read(handle, &byte, 1, &got), FT_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - read_start, 200ms);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x42);

    // Bytes held when the peer goes away are still handed out.
    peer->Send({7, 8});
    peer->Hang_Up();
    // Gives the hang-up time to reach the device side before the queue is asked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Queue(handle), 2u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(d2xx_VirtualDevice, ListsVirtualDevicesAfterRealOnes) {
    // 100 characters, more than the 63 a description buffer holds before its NUL.
    const std::string long_name(100, 'x');
    Set_Devices("Node A=" + Socket("a") + ";Node B=" + Socket("b") + ";" + long_name + "=/c");
    ASSERT_EQ(Count(), real_ + 3);

    char name[FT_DESCRIPTION_SIZE];
    ASSERT_EQ(Describe(real_, name), FT_OK);
    EXPECT_STREQ(name, "Node A");
    ASSERT_EQ(Describe(real_ + 1, name), FT_OK);
    EXPECT_STREQ(name, "Node B");
    ASSERT_EQ(Describe(real_ + 2, name), FT_OK);
    // The description is cut to FT_DESCRIPTION_SIZE - 1 characters and still terminated.
    EXPECT_EQ(std::string(name), long_name.substr(0, FT_DESCRIPTION_SIZE - 1));
    // One past the last virtual entry is not found.
    EXPECT_EQ(Describe(real_ + 3, name), FT_DEVICE_NOT_FOUND);

    // The variable is read at every listing.
    Set_Devices("Other=" + Socket("o"));
    EXPECT_EQ(Count(), real_ + 1);
}

// Two devices of one description apart by their serials: listed with them, opened by them.
TEST_F(d2xx_VirtualDevice, ListsAndOpensBySerial) {
    Set_Devices("Node#S1=" + Socket("one") + ";Node#S2=" + Socket("two") + ";Plain=/p");
    ASSERT_EQ(Count(), real_ + 3);
    const auto serial_of = [](FT_DWORD index) {
        char serial[FT_SERIAL_NUMBER_SIZE];
        // Filling with 'x' makes a copy without its NUL show up as a longer string.
        std::memset(serial, 'x', sizeof serial);
        EXPECT_EQ(FT_ListDevices(reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)),
                                 serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
                  FT_OK);
        return std::string(serial);
    };
    char name[FT_DESCRIPTION_SIZE];
    ASSERT_EQ(Describe(real_ + 1, name), FT_OK);
    EXPECT_STREQ(name, "Node");
    EXPECT_EQ(serial_of(real_), "S1");
    EXPECT_EQ(serial_of(real_ + 1), "S2");
    // An entry without a serial lists as an empty string.
    EXPECT_EQ(serial_of(real_ + 2), "");

    // Both serials' sockets listen, so only the write check below proves which one was opened.
    // Opening "one" would also make two.Accept time out.
    Peer one(Socket("one"));
    Peer two(Socket("two"));
    FT_HANDLE handle = nullptr;
    char wanted[] = "S2";
    ASSERT_EQ(FT_OpenEx(wanted, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    two.Accept();
    std::uint8_t byte = 0x5A;
    FT_DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, &byte, 1, &written), FT_OK);
    EXPECT_EQ(two.Receive(1), std::vector<std::uint8_t>{0x5A}) << "opened the other one";
    EXPECT_EQ(FT_Close(handle), FT_OK);

    char missing[] = "S3";
    char empty[] = "";
    EXPECT_EQ(FT_OpenEx(missing, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    // An empty serial matches nothing, not even Plain's empty one.
    EXPECT_EQ(FT_OpenEx(empty, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_OpenEx(wanted, FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_INVALID_PARAMETER);
}

TEST_F(d2xx_VirtualDevice, RejectsBadListingArguments) {
    FT_DWORD count = 0;
    // A null count pointer, a null buffer, and flags naming no listing mode are each rejected.
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION),
              FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ListDevices(&count, nullptr, 0), FT_INVALID_PARAMETER);
}

TEST_F(d2xx_VirtualDevice, OpenFailures) {
    Set_Devices("Nobody=" + Socket("nobody"));
    // Preset to non-null to check that a failed open clears the handle.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(0x1);
    // Listed but with no socket file: the device is away, and the open fails.
    EXPECT_EQ(FT_Open(static_cast<int>(real_), &handle), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(handle, nullptr);
    // real_ + 1 is past the one listed entry.
    EXPECT_EQ(FT_Open(static_cast<int>(real_ + 1), &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
}

// A device that is listed but not (yet) served: with no socket file it is away and the opening
// fails at once; a socket file that refuses connections is a device still coming up, tried
// again until it listens or about a second has passed.
TEST_F(d2xx_VirtualDevice, OpeningWaitsForADeviceThatShowsBeforeItServes) {
    using namespace std::chrono_literals;
    enum class Socket_File { Absent, Listens_Later, Never_Listens };
    struct Case {
        const char* name;
        Socket_File file;
        FT_STATUS status;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    // The absent file must fail in under 800 ms. A socket that starts listening at 150 ms must
    // open after at least 100 ms. One that never listens is retried for about a second, so at
    // least 900 ms pass before failing.
    const Case cases[] = {
        {"no socket file", Socket_File::Absent, FT_DEVICE_NOT_OPENED, 0ms, 800ms},
        {"listens after 150 ms", Socket_File::Listens_Later, FT_OK, 100ms, 5000ms},
        {"bound, never listens", Socket_File::Never_Listens, FT_DEVICE_NOT_OPENED, 900ms, 5000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases reuse one path; the unlink at the end of each case frees it for the next bind.
        const std::string path = Socket("late");
        Set_Devices("Late=" + path);
        int fd = -1;
        std::thread listener;
        // Bound but not listening, the socket file exists while a connect to it is refused, which
        // is how a device still coming up looks.
        if (c.file != Socket_File::Absent) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        if (c.file == Socket_File::Listens_Later) {
            // The thread copies fd and starts listening 150 ms later, while FT_Open is already
            // retrying.
            listener = std::thread([fd] {
                std::this_thread::sleep_for(150ms);
                EXPECT_EQ(::listen(fd, 4), 0);
            });
        }
        FT_HANDLE handle = nullptr;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FT_Open(static_cast<int>(real_), &handle), c.status);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(handle != nullptr, c.status == FT_OK);
        // The listener thread must finish before fd is closed below, since it still uses fd.
        if (listener.joinable()) {
            listener.join();
        }
        if (handle != nullptr) {
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(path.c_str());
    }
}

TEST_F(d2xx_VirtualDevice, WritesAndReadsThroughExactQueue) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    ASSERT_NE(handle, nullptr);

    std::uint8_t out[] = {0x7E, 0x58, 0x00, 0x00, 0xE7};
    FT_DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, out, sizeof out, &written), FT_OK);
    EXPECT_EQ(written, sizeof out);
    EXPECT_EQ(peer->Receive(sizeof out), std::vector<std::uint8_t>(out, out + sizeof out));

    // No bytes were sent yet, so the queue starts empty.
    EXPECT_EQ(Queue(handle), 0u);
    peer->Send({1, 2, 3, 4, 5});
    // A Unix socket delivers at once, so the first query already sees every byte.
    EXPECT_EQ(Queue(handle), 5u);

    std::uint8_t in[8] = {};
    FT_DWORD got = 0;
    // Reads take bytes in order: after 2 of 5, 3 remain. The second read writes 3, 4, 5 into
    // in[0..2], so in[2] is 5.
    ASSERT_EQ(FT_Read(handle, in, 2, &got), FT_OK);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[1], 2);
    EXPECT_EQ(Queue(handle), 3u);
    ASSERT_EQ(FT_Read(handle, in, 3, &got), FT_OK);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(in[2], 5);
    EXPECT_EQ(Queue(handle), 0u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(d2xx_VirtualDevice, ReadHonoursTimeouts) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    ASSERT_EQ(FT_SetTimeouts(handle, 300, 1000), FT_OK);

    std::uint8_t byte = 0;
    // The sentinel 7 must become 0 when the read times out.
    FT_DWORD got = 7;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(FT_Read(handle, &byte, 1, &got), FT_OK);  // a time-out is not an error
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 0u);
    // 250 ms leaves a margin under the 300 ms time-out for timer coarseness.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);

    // Read time-out 0 waits until the bytes come.
    ASSERT_EQ(FT_SetTimeouts(handle, 0, 1000), FT_OK);
    // Sends after 100 ms, so the read with time-out 0 must block until the byte arrives.
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        peer->Send({0x42});
    });
    ASSERT_EQ(FT_Read(handle, &byte, 1, &got), FT_OK);
    late.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(d2xx_VirtualDevice, PurgeDropsBufferedAndWaitingBytes) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    peer->Send({1, 2, 3, 4});
    // Asking the queue moves the bytes from the socket into the read-ahead buffer.
    EXPECT_EQ(Queue(handle), 4u);  // now in the read-ahead buffer
    peer->Send({5, 6, 7});         // still in the socket
    // The purge must drop both the buffered 1–4 and the 5–7 still in the socket.
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(Queue(handle), 0u);
    peer->Send({8});
    std::uint8_t byte = 0;
    FT_DWORD got = 0;
    ASSERT_EQ(FT_SetTimeouts(handle, 2000, 1000), FT_OK);
    // Reading 8 proves that none of 5, 6 or 7 survived the purge.
    ASSERT_EQ(FT_Read(handle, &byte, 1, &got), FT_OK);
    EXPECT_EQ(byte, 8);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(d2xx_VirtualDevice, PeerClosingGivesIoErrorAndReopenConnectsAgain) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    peer->Send({9, 8});
    peer->Hang_Up();

    // What the peer sent before it went away is still received; then the error shows.
    std::uint8_t in[2] = {};
    FT_DWORD got = 0;
    // The error shows only after the bytes sent before the hang-up have been read.
    EXPECT_EQ(Queue(handle), 2u);
    ASSERT_EQ(FT_Read(handle, in, 2, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    Queue(handle, FT_IO_ERROR);
    EXPECT_EQ(FT_Read(handle, in, 1, &got), FT_IO_ERROR);
    std::uint8_t out = 0x7E;
    EXPECT_EQ(FT_Write(handle, &out, 1, &got), FT_IO_ERROR);
    // Setting time-outs also reports the broken link, while closing still succeeds below.
    EXPECT_EQ(FT_SetTimeouts(handle, 0, 1000), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_OK);

    EXPECT_EQ(FT_Reload(0x0403, 0x6001), FT_OK);
    FT_HANDLE again = nullptr;
    // The peer's listener is still open, so reopening the same index connects again and is
    // accepted below.
    ASSERT_EQ(FT_Open(static_cast<int>(real_), &again), FT_OK);
    peer->Accept();
    EXPECT_NE(again, handle);
    ASSERT_EQ(FT_Write(again, &out, 1, &got), FT_OK);
    EXPECT_EQ(peer->Receive(1), std::vector<std::uint8_t>{0x7E});
    EXPECT_EQ(FT_Close(again), FT_OK);
}

TEST_F(d2xx_VirtualDevice, WriteToVanishedPeerFails) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    // Destroying the peer also removes its socket file, so nothing can reconnect.
    peer.reset();  // closes connection and listener
    std::uint8_t out[] = {0x7E, 0x58};
    // The sentinel 5 must become 0 when the write fails.
    FT_DWORD written = 5;
    EXPECT_EQ(FT_Write(handle, out, sizeof out, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    Queue(handle, FT_IO_ERROR);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(d2xx_VirtualDevice, UnknownHandlesAreRejected) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE closed = Open_Served(peer);
    ASSERT_EQ(FT_Close(closed), FT_OK);

    // Null, a value never handed out, and a handle already closed must each be rejected by every
    // call.
    const FT_HANDLE handles[] = {nullptr, reinterpret_cast<FT_HANDLE>(0xdeadbeef), closed};
    for (FT_HANDLE handle : handles) {
        std::uint8_t byte = 0;
        FT_DWORD count = 0;
        EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(handle, &byte, 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(handle, &byte, 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(handle, 0, 1000), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetQueueStatus(handle, &count), FT_INVALID_HANDLE);
    }
}

// The handle table is shared: one thread may query while another closes the handle.
TEST_F(d2xx_VirtualDevice, CloseWhileAnotherThreadUsesTheHandle) {
    std::unique_ptr<Peer> peer;
    FT_HANDLE handle = Open_Served(peer);
    std::atomic<bool> bad_status{false};
    // Up to 2000 queries. The loop ends quietly once the close is seen as FT_INVALID_HANDLE; any
    // other failure during the race is recorded.
    std::thread poller([&] {
        for (int i = 0; i < 2000; ++i) {
            FT_DWORD count = 0;
            const FT_STATUS status = FT_GetQueueStatus(handle, &count);
            if (status == FT_INVALID_HANDLE) {
                return;
            }
            if (status != FT_OK) {
                bad_status = true;
            }
        }
    });
    // Lets the poller start before the handle is closed under it.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    poller.join();
    EXPECT_FALSE(bad_status);
}

}  // namespace
