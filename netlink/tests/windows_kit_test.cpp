// Windows only: the Winsock kit's Peek while datagrams arrive one after another; a datagram that
// arrives during a peek must be seen whole or not at all, never as an empty one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "socket_kit.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>

namespace netlink {
namespace {

constexpr Address Loopback = 0x7F000001;
constexpr int Datagrams = 300;
constexpr int Size = 8;

TEST(netlink_WindowsKit, APeekNeverSeesAnArrivingDatagramAsEmpty) {
    const auto kit = Make_Platform_Kit();
    std::mt19937 random(static_cast<unsigned>(GetCurrentProcessId()));
    Kit_Result created = Kit_Result::Fail(Kit_Code::Cannot_Comply);
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && created.Failed(); ++attempt) {
        port = static_cast<std::uint16_t>(20000 + random() % 40000);
        created = kit->Create_UDP(Loopback, port);
    }
    ASSERT_FALSE(created.Failed());
    const Kit_Socket socket = created.value;

    // Each datagram is sent once the one before it was taken, after a short random pause, so
    // that many of them arrive while the reader is in the middle of a peek.
    std::atomic<int> taken{0};
    std::thread sender([&] {
        const SOCKET out = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(Loopback);
        std::mt19937 pauses(7);
        const std::array<char, Size> bytes{'d', 'a', 't', 'a', 'g', 'r', 'a', 'm'};
        for (int i = 0; i < Datagrams; ++i) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (taken.load() < i && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(pauses() % 200);
            while (std::chrono::steady_clock::now() < until) {
            }
            sendto(out, bytes.data(), Size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        closesocket(out);
    });

    int empty = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.load() < Datagrams && std::chrono::steady_clock::now() < give_up) {
        Waiting_Datagram next;
        ASSERT_FALSE(kit->Peek(socket, next).Failed());
        if (!next.present) {
            continue;
        }
        if (next.size != Size) {
            ++empty;
        }
        std::array<std::uint8_t, 64> buffer{};
        Waiting_Datagram got;
        ASSERT_FALSE(kit->Receive(socket, buffer, got).Failed());
        if (got.present) {
            taken.fetch_add(1);
        }
    }
    sender.join();
    (void)kit->Close(socket);
    EXPECT_EQ(taken.load(), Datagrams);
    EXPECT_EQ(empty, 0) << empty << " of " << Datagrams << " datagrams peeked as empty";
}

}  // namespace
}  // namespace netlink
