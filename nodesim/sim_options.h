// The command line of vorn-nodesim.
#pragma once

#include <string>
#include <vector>

#include "faults.h"
#include "firmware_file.h"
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
    std::vector<int> fault_nodes;  // per fault: the node it is for (1..nodes), 0 for every node
    // A rig: --nodes N serves N nodes; usb_path then names a folder for their sockets.
    int nodes = 1;
    bool rig = false;
    std::vector<std::pair<int, Model>> node_models;  // --model NAME,node=K
    // --write-firmware FILE: write a sample firmware data file and exit.
    std::string write_firmware;
    SampleFirmware sample;
    // --control PATH: a Unix-domain socket that takes commands while it runs.
    std::string control_path;
    bool verbose = false;
    bool help = false;
    bool version = false;  // --version alone: print the program's version and exit
};

// Parses the arguments after the program name. On a bad option returns false with a message.
// `--version` alone asks for the program's version; the sample firmware's version is
// `--firmware-version A.B.C`, which older command lines spell `--version A.B.C`: that spelling
// still means it when --write-firmware is on the command line and a value follows.
[[nodiscard]] bool ParseCommandLine(const std::vector<std::string>& args, ProgramOptions& options,
                                    std::string& error);

// The node configuration of rig node `k` (1..nodes): the common one with its own unique
// identifier, serial number, label, clock and readings.
[[nodiscard]] NodeConfig RigNodeConfig(const ProgramOptions& options, int k);
// The UDP endpoint of rig node `k`: the next addresses after the first one.
[[nodiscard]] std::optional<Endpoint> RigNodeEndpoint(const ProgramOptions& options, int k);

// `text` in single quotes for a POSIX shell, each ' inside as '\'': pastes as one word.
[[nodiscard]] std::string ShellQuoted(const std::string& text);

// `text` as one word for a POSIX shell: as it is when nothing in it needs quoting, otherwise
// ShellQuoted.
[[nodiscard]] std::string ShellWord(const std::string& text);

// The --help text, listing every option and fault kind.
[[nodiscard]] std::string HelpText();

}  // namespace nodesim
