// A scripted socket kit for NETWORK's unit tests: datagrams are queued by the test, sends and
// other calls are logged, and any call can be made to fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "socket_kit.h"

namespace netlink::testing {

// One datagram queued by the test; source is what Peek and Receive report as the sender.
struct Fake_Datagram {
    Address source = 0;
    std::vector<std::uint8_t> bytes;
};

// One Send_To call as logged, including the socket handle it was given.
struct Sent_Datagram {
    Kit_Socket socket = -1;
    std::vector<std::uint8_t> bytes;
    Address destination = 0;
    std::uint16_t port = 0;
};

// Every override logs its name through Fail and, when failures holds that name, returns the
// scripted result instead of doing its work. Await_Data still records its timeout before checking,
// and Peek and Receive still clear their output first.
class Fake_Socket_Kit final : public Socket_Kit {
public:
    // Script.
    std::string host_name = "testhost";
    std::vector<Address> resolved{0x7F000001};
    Address route_source = 0x7F000001;
    // An entry stays in the map, so every later call of that name fails too until the test erases
    // it.
    std::map<std::string, Kit_Result> failures;  // call name -> result it gives instead
    // The front is the next datagram: Peek only looks at it, and Receive removes it.
    std::deque<Fake_Datagram> incoming;

    // Record.
    std::vector<std::string> calls;
    std::vector<Sent_Datagram> sent;
    Address bound_address = 0;
    std::uint16_t bound_port = 0;
    std::vector<Kit_Socket> closed;
    // Handles given out by Create_UDP start at 3 and rise by one for each socket, and none is
    // reused.
    Kit_Socket next_socket = 3;

    Kit_Result Host_Name(std::string& name) override {
        if (auto f = Fail("Host_Name")) {
            return *f;
        }
        name = host_name;
        return Kit_Result::Ok(static_cast<std::int32_t>(name.size()));
    }
    Kit_Result Resolve(const std::string& name, std::vector<Address>& addresses) override {
        if (auto f = Fail("Resolve")) {
            return *f;
        }
        (void)name;
        addresses = resolved;
        return Kit_Result::Ok(static_cast<std::int32_t>(addresses.size()));
    }
    Kit_Result Route_Source(Address destination, Address& local) override {
        (void)destination;
        if (auto f = Fail("Route_Source")) {
            return *f;
        }
        local = route_source;
        return Kit_Result::Ok(0);
    }
    // Only the latest socket's address and port are kept.
    Kit_Result Create_UDP(Address local, std::uint16_t port) override {
        if (auto f = Fail("Create_UDP")) {
            return *f;
        }
        bound_address = local;
        bound_port = port;
        return Kit_Result::Ok(next_socket++);
    }
    Kit_Result Send_To(Kit_Socket socket, std::span<const std::uint8_t> bytes, Address destination,
                       std::uint16_t port) override {
        if (auto f = Fail("Send_To")) {
            return *f;
        }
        sent.push_back({socket, {bytes.begin(), bytes.end()}, destination, port});
        return Kit_Result::Ok(static_cast<std::int32_t>(bytes.size()));
    }
    Kit_Result Await_Data(Kit_Socket socket, std::int32_t timeout_ms) override {
        (void)socket;
        awaited_ms.push_back(timeout_ms);
        if (auto f = Fail("Await_Data")) {
            return *f;
        }
        // Reports 1 whenever anything is queued and 0 otherwise; it never actually waits for the
        // timeout.
        return Kit_Result::Ok(incoming.empty() ? 0 : 1);
    }
    Kit_Result Peek(Kit_Socket socket, Waiting_Datagram& next) override {
        (void)socket;
        next = Waiting_Datagram{};
        if (auto f = Fail("Peek")) {
            return *f;
        }
        if (incoming.empty()) {
            return Kit_Result::Ok(0);
        }
        next.present = true;
        next.source = incoming.front().source;
        // Every datagram appears to come from port 17236, whatever its source address.
        next.source_port = 17236;
        next.size = static_cast<std::int32_t>(incoming.front().bytes.size());
        return Kit_Result::Ok(next.size);
    }
    Kit_Result Receive(Kit_Socket socket, std::span<std::uint8_t> buffer,
                       Waiting_Datagram& taken) override {
        (void)socket;
        taken = Waiting_Datagram{};
        if (auto f = Fail("Receive")) {
            return *f;
        }
        if (incoming.empty()) {
            return Kit_Result::Ok(0);
        }
        const Fake_Datagram d = incoming.front();
        incoming.pop_front();
        // A datagram longer than the buffer is cut off and the rest is lost: 20 bytes into a
        // 16-byte buffer give size 16.
        const std::size_t n = std::min(buffer.size(), d.bytes.size());
        std::copy_n(d.bytes.begin(), n, buffer.begin());
        taken.present = true;
        taken.source = d.source;
        taken.source_port = 17236;
        taken.size = static_cast<std::int32_t>(n);
        return Kit_Result::Ok(taken.size);
    }
    Kit_Result Close(Kit_Socket socket) override {
        if (auto f = Fail("Close")) {
            return *f;
        }
        closed.push_back(socket);
        return Kit_Result::Ok(0);
    }

    std::vector<std::int32_t> awaited_ms;

private:
    // The returned pointer points into failures and stays valid while that entry is not erased.
    const Kit_Result* Fail(const std::string& call) {
        calls.push_back(call);
        const auto it = failures.find(call);
        return it == failures.end() ? nullptr : &it->second;
    }
};

}  // namespace netlink::testing
