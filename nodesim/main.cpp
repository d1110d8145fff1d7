// vorn-nodesim: simulated Vorn nodes on virtual FTDI devices and on UDP, and their firmware files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "node_rig.h"
#include "sim_options.h"

// The version of Kelt it comes with, set by the build (cmake/KeltInstall.cmake).
#ifndef KELT_VERSION_TEXT
#error "KELT_VERSION_TEXT must name the program's version"
#endif

namespace {

nodesim::NodeRig* g_rig = nullptr;

extern "C" void OnSignal(int /*signal*/) {
    if (g_rig != nullptr) {
        g_rig->RequestStop();
    }
}

void CatchSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// What standard input is for commands.
enum class Input { None, Terminal, Stream };

// Commands come from standard input when it is a terminal or a pipe (or socket); not from
// /dev/null or a file. Looked at before anything is opened, so that no socket of ours can
// have taken the number of a closed standard input.
Input CommandInput() {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) {
        return Input::None;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        return Input::Terminal;
    }
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? Input::Stream : Input::None;
}

// Serves the rig with its control until a signal ends it. `text` is what it says once it
// listens; the control's lines are added to it, all in one write, so a reader that sees the
// "listening on" line sees the rest too.
int Serve(nodesim::NodeRig& rig, const nodesim::ProgramOptions& options, Input input,
          std::string text) {
    auto owned = std::make_unique<nodesim::RigControl>(rig);
    nodesim::RigControl& control = *owned;
    rig.AddPart(std::move(owned));
    if (!options.control_path.empty()) {
        if (auto why = control.OpenSocket(options.control_path); !why.empty()) {
            std::cerr << "vorn-nodesim: cannot serve the control socket: " << why << '\n';
            return 1;
        }
        text += "vorn-nodesim: control: vorn-nodesim ctl " +
                nodesim::ShellWord(options.control_path) + " list\n";
    }
    if (input != Input::None) {
        control.ReadCommands(STDIN_FILENO, std::cout);
    }
    if (input == Input::Terminal) {
        // Reading the terminal from the background then fails instead of stopping us.
        std::signal(SIGTTIN, SIG_IGN);
        text += "vorn-nodesim: type commands here ('help' lists them)\n";
    }
    g_rig = &rig;
    CatchSignals();
    std::cout << text << std::flush;
    rig.Run();
    g_rig = nullptr;
    std::cout << "vorn-nodesim: stopped" << std::endl;
    return 0;
}

int WriteFirmware(const nodesim::ProgramOptions& options) {
    std::ofstream out(options.write_firmware, std::ios::binary | std::ios::trunc);
    out << nodesim::SampleFirmwareText(options.sample);
    out.close();
    if (!out) {
        std::cerr << "vorn-nodesim: cannot write '" << options.write_firmware << "'\n";
        return 1;
    }
    const auto& s = options.sample;
    std::cout << "vorn-nodesim: wrote " << options.write_firmware << ": firmware "
              << nodesim::VersionText(s.version) << " (build " << s.version.build << "), "
              << s.records + 1 << " records";
    if (s.refused) {
        std::cout << ", record " << s.records / 2 + 1 << " with a wrong checksum (refused)";
    }
    std::cout << std::endl;
    return 0;
}

// N nodes in one process: sockets DIR/nodeK.sock, UDP at consecutive addresses.
int RunRig(const nodesim::ProgramOptions& options, Input input) {
    const std::string& dir = options.usb_path;
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::cerr << "vorn-nodesim: cannot make the folder '" << dir
                  << "': " << std::strerror(errno) << '\n';
        return 1;
    }
    nodesim::NodeRig rig;
    std::ostringstream table;
    std::string devices;
    int udp_nodes = 0;
    for (int k = 1; k <= options.nodes; ++k) {
        nodesim::ServerOptions server_options;
        server_options.node = nodesim::RigNodeConfig(options, k);
        server_options.foreign_address = options.foreign_address;
        server_options.verbose = options.verbose ? &std::cout : nullptr;
        server_options.record_exchanges = false;
        nodesim::NodeServer& node = rig.Add(server_options);
        std::string where;
        if (!dir.empty()) {
            const std::string socket = dir + "/node" + std::to_string(k) + ".sock";
            if (auto why = node.OpenUsb(socket); !why.empty()) {
                std::cerr << "vorn-nodesim: node " << k
                          << ": cannot serve the virtual device: " << why << '\n';
                return 1;
            }
            where = socket;
            // Each device with a chip serial of its own, as real chips have.
            char chip[16];
            std::snprintf(chip, sizeof chip, "VS%06d", k);
            devices += (k > 1 ? ";" : "") + ("Vorn Node Simulator " + std::to_string(k)) + "#" +
                       chip + "=" + socket;
        }
        if (!options.no_udp) {
            const auto endpoint = nodesim::RigNodeEndpoint(options, k);
            const std::string udp = endpoint->address + ":" + std::to_string(endpoint->port);
            if (auto why = node.OpenUdp(*endpoint); !why.empty()) {
                if (options.udp_given || dir.empty()) {
                    std::cerr << "vorn-nodesim: node " << k << ": cannot serve UDP: " << why
                              << '\n';
                    return 1;
                }
                std::cerr << "vorn-nodesim: warning: node " << k << ": cannot serve UDP on " << udp
                          << " (" << why << "); going on with its virtual device only\n";
            } else {
                ++udp_nodes;
                // The port it got: with port 0 each node has a free one of its own.
                const auto bound = node.udp_endpoint();
                where += (where.empty() ? "" : ", ") + std::string("UDP ") + bound->address + ":" +
                         std::to_string(bound->port);
            }
        }
        for (std::size_t i = 0; i < options.faults.size(); ++i) {
            if (options.fault_nodes[i] == 0 || options.fault_nodes[i] == k) {
                node.AddFault(options.faults[i]);
            }
        }
        node.WithNode([&](nodesim::NodeModel& n) {
            table << "  node " << k << ": " << nodesim::FactsOf(n.config().model).name
                  << ", unique ID " << nodesim::HexText(n.UniqueId()) << ", serial "
                  << n.config().serial << ", firmware " << n.FirmwareRevision() << " (build "
                  << n.FirmwareBuild() << "), " << where << '\n';
        });
    }

    std::ostringstream text;
    text << "vorn-nodesim: " << options.nodes << " nodes listening on ";
    if (!dir.empty()) {
        text << "virtual FTDI devices in " << dir;
    }
    if (udp_nodes > 0) {
        text << (dir.empty() ? "" : " and ") << "UDP " << options.udp.address;
        if (options.nodes > 1) {
            text << " to " << nodesim::RigNodeEndpoint(options, options.nodes)->address;
        }
        text << " port " << options.udp.port;
    }
    text << '\n' << table.str();
    if (!devices.empty()) {
        // Quoted so that the line pastes into a shell whatever the folder's name holds.
        text << "KELT_VIRTUAL_FTDI=" << nodesim::ShellQuoted(devices) << '\n';
    }
    return Serve(rig, options, input, text.str());
}

}  // namespace

int main(int argc, char** argv) {
    const Input input = CommandInput();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "ctl") {
        std::signal(SIGPIPE, SIG_IGN);
        return nodesim::RunControlClient({args.begin() + 1, args.end()}, std::cout, std::cerr);
    }
    nodesim::ProgramOptions options;
    std::string error;
    if (!nodesim::ParseCommandLine(args, options, error)) {
        std::cerr << "vorn-nodesim: " << error << "\nTry 'vorn-nodesim --help' for the options.\n";
        return 2;
    }
    if (options.help) {
        std::cout << nodesim::HelpText();
        return 0;
    }
    if (options.version) {
        std::cout << "vorn-nodesim (Kelt) " << KELT_VERSION_TEXT << '\n';
        return 0;
    }
    if (!options.write_firmware.empty()) {
        return WriteFirmware(options);
    }
    if (options.rig) {
        return RunRig(options, input);
    }

    nodesim::ServerOptions server_options;
    server_options.node = options.node;
    server_options.foreign_address = options.foreign_address;
    server_options.verbose = options.verbose ? &std::cout : nullptr;
    server_options.record_exchanges = false;
    // One node: a rig of one, so that it is steered as a rig is.
    nodesim::NodeRig rig;
    nodesim::NodeServer& server = rig.Add(server_options);

    std::string where;
    if (!options.usb_path.empty()) {
        if (auto why = server.OpenUsb(options.usb_path); !why.empty()) {
            std::cerr << "vorn-nodesim: cannot serve the virtual device: " << why << '\n';
            return 1;
        }
        where = "virtual FTDI device " + options.usb_path;
    }
    if (!options.no_udp) {
        const std::string udp = options.udp.address + ":" + std::to_string(options.udp.port);
        if (auto why = server.OpenUdp(options.udp); !why.empty()) {
            if (options.udp_given || options.usb_path.empty()) {
                std::cerr << "vorn-nodesim: cannot serve UDP: " << why << '\n';
                return 1;
            }
            std::cerr << "vorn-nodesim: warning: cannot serve UDP on " << udp << " (" << why
                      << "); going on with the virtual device only\n";
        } else {
            const auto bound = server.udp_endpoint();
            where += (where.empty() ? "" : " and ") + std::string("UDP ") + bound->address + ":" +
                     std::to_string(bound->port);
        }
    }
    for (const auto& fault : options.faults) {
        server.AddFault(fault);
    }

    const auto& facts = nodesim::FactsOf(options.node.model);
    return Serve(rig, options, input,
                 "vorn-nodesim: " + std::string(facts.name) +
                     (options.node.older ? " (older)" : "") + " listening on " + where + "\n");
}
