// The command line of vorn-nodesim.
#pragma once

#include <string>
#include <vector>

#include "faults.h"
#include "node_model.h"
#include "node_server.h"

namespace nodesim {

struct ProgramOptions {
    std::string usb_path;    // empty: no virtual device
    Endpoint udp;            // 127.0.0.2:17236 unless given
    bool udp_given = false;  // --udp was given: failing to bind it is an error
    bool no_udp = false;
    std::string foreign_address = "127.0.0.3";
    NodeConfig node;
    std::vector<Fault> faults;
    bool verbose = false;
    bool help = false;
};

// Parses the arguments after the program name. On a bad option returns false with a message.
[[nodiscard]] bool ParseCommandLine(const std::vector<std::string>& args, ProgramOptions& options,
                                    std::string& error);

// The --help text, listing every option and fault kind.
[[nodiscard]] std::string HelpText();

}  // namespace nodesim
