// ServeHttp: the HTTP side of `serve`: the JSON API under /api/v1, its event stream, the
// metrics and the dashboard, with the checks every request passes before it reaches a node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelt::cli {

class ServeState;

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 8736;
    std::string token;          // writes need it as a bearer token; never empty
    bool public_read = false;   // reads on a non-loopback address without the token
    std::string log_path;       // the readings log, read for ranges of readings and events
    std::string upload_folder;  // where an upload's file waits for its job
    std::size_t max_upload = 16 * 1024 * 1024;
};

// Whether `host` is a loopback address (127.0.0.0/8, ::1 or "localhost").
[[nodiscard]] bool IsLoopback(const std::string& host);
// Compares two tokens in a time that does not depend on where they differ.
[[nodiscard]] bool SameToken(const std::string& given, const std::string& expected);

class HttpService {
public:
    HttpService(ServeState& state, HttpOptions options);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds the address; false (with `why`) when it cannot. Then serves on a thread of its own
    // until Stop.
    [[nodiscard]] bool Start(std::string& why);
    // The port bound (the one given, or the system's choice for port 0).
    [[nodiscard]] int Port() const;
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelt::cli
