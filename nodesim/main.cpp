// vorn-nodesim: a simulated Vorn node on a virtual FTDI device and on UDP.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim_options.h"

namespace {

nodesim::NodeServer* g_server = nullptr;

extern "C" void OnSignal(int /*signal*/) {
    if (g_server != nullptr) {
        g_server->RequestStop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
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

    nodesim::ServerOptions server_options;
    server_options.node = options.node;
    server_options.foreign_address = options.foreign_address;
    server_options.verbose = options.verbose ? &std::cout : nullptr;
    server_options.record_exchanges = false;
    nodesim::NodeServer server(server_options);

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

    g_server = &server;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const auto& facts = nodesim::FactsOf(options.node.model);
    std::cout << "vorn-nodesim: " << facts.name << (options.node.older ? " (older)" : "")
              << " listening on " << where << std::endl;
    server.Run();
    g_server = nullptr;
    std::cout << "vorn-nodesim: stopped" << std::endl;
    return 0;
}
