// ServeCommand: `serve`: the log's writer and workers recording a rig, and an HTTP service that
// shows it (JSON API, event stream, Prometheus metrics, the dashboard) and takes its writes.
#pragma once

#include <cstddef>
#include <string>

#include "cli/LogCommand.h"

namespace kelt::cli {

inline constexpr int kDefaultServePort = 8736;

struct ServeRequest : LogRequest {
    std::string listen = "127.0.0.1:8736";
    std::string token_file;  // required for a non-loopback address
    bool public_read = false;
    double max_upload_mib = 16;
};

// Serves until SIGINT or SIGTERM. Exit status 2 for a refused request (a non-loopback address
// without a token file, a token file others can read, an address that cannot be bound, a log
// that cannot be used), 1 when writing the log fails.
int ServeRig(const ServeRequest& request);

// "HOST:PORT", "HOST" (the default port) or "[V6]:PORT"; UsageError for anything else.
void ParseListen(const std::string& text, std::string& host, int& port);

// The token in `path`: its first line without blanks around it. UsageError when the file cannot
// be read, is readable by others than its owner, or holds fewer than 16 characters.
[[nodiscard]] std::string ReadTokenFile(const std::string& path);

}  // namespace kelt::cli
