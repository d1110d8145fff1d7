// FakeLink: a scripted link library for tests of the node model and the controller model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nodes/LinkApi.h"

namespace kelt::testing {

// Answers each routine from its fields and logs every call. Commands are answered from
// `replies` keyed by the request bytes (status 2, "not offered", when there is none), or by
// `on_command` when it is set.
class FakeLink final : public LinkApi {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Reply {
        std::int32_t result = 0;
        Bytes data;
    };
    // Orders requests byte by byte (plain loop: g++ 12 warns falsely on the library's memcmp).
    struct BytesLess {
        bool operator()(const Bytes& a, const Bytes& b) const {
            for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
                if (a[i] != b[i]) {
                    return a[i] < b[i];
                }
            }
            return a.size() < b.size();
        }
    };

    std::int32_t Version(char* buffer, std::int32_t size) override {
        calls.push_back("Version:" + std::to_string(size));
        return version_result != 0 ? version_result : WriteText(version, buffer, size);
    }
    std::int32_t LastError(char* buffer, std::int32_t size) override {
        calls.push_back("LastError:" + std::to_string(size));
        return WriteText(last_error, buffer, size);
    }
    std::int32_t PortCount() override {
        calls.emplace_back("PortCount");
        return port_count_result != 0 ? port_count_result
                                      : static_cast<std::int32_t>(port_names.size());
    }
    std::int32_t PortName(std::int32_t port, char* buffer, std::int32_t size) override {
        calls.push_back("PortName:" + std::to_string(port) + ":" + std::to_string(size));
        if (open_port != 0) {
            return -14;
        }
        if (port < 1 || port > static_cast<std::int32_t>(port_names.size())) {
            return -1;
        }
        return WriteText(port_names[static_cast<std::size_t>(port - 1)], buffer, size);
    }
    std::vector<std::string> PortSerials() override { return port_serials; }
    std::int32_t OpenPort(std::int32_t port) override {
        calls.push_back("OpenPort:" + std::to_string(port));
        if (open_result < 0) {
            return open_result;
        }
        if (!any_port && (port < 1 || port > static_cast<std::int32_t>(port_names.size()))) {
            return -1;
        }
        open_port = port;
        return 1;
    }
    std::int32_t FreePort() override {
        calls.emplace_back("FreePort");
        if (free_result < 0) {
            return free_result;
        }
        open_port = 0;
        return 0;
    }
    std::int32_t Command(std::uint8_t* buffer, std::int32_t* length) override {
        const Bytes request(buffer, buffer + *length);
        requests.push_back(request);
        Reply reply;
        if (on_command) {
            reply = on_command(request);
        } else if (const auto it = replies.find(request); it != replies.end()) {
            reply = it->second;
        } else {
            reply = Reply{2, {}};
        }
        if (reply.result < 0) {
            *length = 0;
            return reply.result;
        }
        std::copy(reply.data.begin(), reply.data.end(), buffer);
        *length = static_cast<std::int32_t>(reply.data.size());
        return reply.result;
    }
    std::int32_t Reprogram(const char* path) override {
        calls.push_back(std::string("Reprogram:") + path);
        return reprogram_result;
    }
    std::int32_t ProgState() override {
        calls.emplace_back("ProgState");
        return prog_state;
    }

    // Library state and scripted results.
    std::string version = "0.02.005";
    std::int32_t version_result = 0;  // non-zero: returned instead of writing the version
    std::string last_error;
    std::vector<std::string> port_names;
    std::vector<std::string> port_serials;  // the driver's serials of the ports; none: not told
    std::int32_t port_count_result = 0;     // non-zero: returned instead of the name count
    std::int32_t open_result = 0;           // negative: OpenPort fails with it
    std::int32_t free_result = 0;           // negative: FreePort fails with it
    std::int32_t reprogram_result = 0;
    std::int32_t prog_state = 0;
    std::int32_t open_port = 0;
    bool any_port = false;  // OpenPort takes any number (a network address)
    std::map<Bytes, Reply, BytesLess> replies;
    std::function<Reply(const Bytes&)> on_command;

    // What was called.
    std::vector<std::string> calls;
    std::vector<Bytes> requests;

private:
    static std::int32_t WriteText(const std::string& text, char* buffer, std::int32_t size) {
        if (size <= static_cast<std::int32_t>(text.size())) {
            return -12;
        }
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return static_cast<std::int32_t>(text.size());
    }
};

}  // namespace kelt::testing
