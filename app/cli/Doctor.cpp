// Doctor: the checks of USB chips, drivers, libraries, the network port and the settings, one
// item at a time, and the network's findings from the platform's socket calls; the platform's
// own checks are in DoctorPosix.cpp and DoctorWin32.cpp.
#include "cli/Doctor.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/CliSupport.h"
#include "cli/Console.h"
#include "cli/DoctorChecks.h"
#include "nodes/COM_Network.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "nodes/NetworkNode.h"

namespace kelt::cli {
namespace {

namespace fs = std::filesystem;

// Each library is loaded by constructing its object, and only Loaded() decides the finding. The
// reported path is the program folder joined with the platform's file name, shown whether or not
// loading worked.
void CheckLibraries(std::vector<Finding>& out) {
    const fs::path folder = ProgramFolder();
    const auto check = [&](const char* what, const std::string& base, bool loaded,
                           const std::string& version) {
        const std::string file = (folder / LibraryFileName(base)).string();
        out.push_back({what, loaded,
                       loaded ? file + " version " + version : file + " cannot be loaded",
                       loaded ? "" : LibraryFix()});
    };
    COM_World world;
    check("USB library", "VORNDI32", world.Loaded(), world.API_Version());
    COM_Network network;
    check("network library", "VORNNI32", network.Loaded(), network.API_Version());
}

}  // namespace

void ReportNetwork(std::vector<Finding>& out, const std::optional<std::string>& net,
                   const NetworkProbe& probe) {
    std::string host;
    const auto host_address = probe.host_address(&host);
    // Where the port is tried: the address the library binds, else any (0).
    std::uint32_t bind_address = host_address.value_or(0);
    if (!host_address) {
        out.push_back({"local address", false,
                       "the computer's name \"" + host + "\" does not resolve to an IPv4 address",
                       probe.unresolved_fix});
    } else {
        std::string detail = "\"" + host + "\" resolves to " + AddressText(*host_address);
        bool ok = true;
        if (net) {
            // An unparseable --net adds nothing here; Doctor has already turned it away as a
            // UsageError.
            if (const auto node = ParseIpv4(*net)) {
                const auto route = probe.route_address(*node);
                if (route && *route != *host_address) {
                    bind_address = *route;
                    detail += "; towards " + *net + " the library binds " + AddressText(*route);
                } else if (route) {
                    detail += ", which reaches " + *net;
                } else {
                    // No route marks the address as a problem, and the port is then tried on any
                    // address.
                    detail += "; no route to " + *net;
                    ok = false;
                    bind_address = 0;
                }
            }
        } else if ((*host_address >> 24) == 127) {
            detail += probe.loopback_note;
        }
        out.push_back({"local address", ok, detail,
                       ok ? "" : "check the network connection and the node's address"});
    }
    std::string why;
    // The port is always checked, even after a problem with the local address.
    const bool free = probe.bind_port(bind_address, &why);
    const std::string where = AddressText(bind_address) + ":" + std::to_string(kNetworkPort);
    out.push_back({"UDP port 17236", free,
                   free ? where + " is free" : where + " cannot be bound" + why,
                   free ? "" : probe.port_fix});
}

std::vector<Finding> Diagnose(const std::optional<std::string>& net) {
    std::vector<Finding> findings;
    CheckUsb(findings);
    CheckLibraries(findings);
    CheckNetwork(findings, net);
    CheckSettings(findings);
    return findings;
}

int Doctor(const std::optional<std::string>& net, bool json_out) {
    // The address is checked before any probe runs, so a bad --net ends with exit code 2 and no
    // findings.
    if (net && !ParseIpv4(*net)) {
        throw UsageError("not an IPv4 address: \"" + *net + "\"");
    }
    const auto findings = Diagnose(net);
    bool problem = false;
    nlohmann::json list = nlohmann::json::array();
    for (const Finding& f : findings) {
        problem = problem || !f.ok;
        list.push_back({{"item", f.item}, {"ok", f.ok}, {"detail", f.detail}, {"fix", f.fix}});
        if (!json_out) {
            // "%-8s" pads the status to 8 characters, so with the following blank the item starts
            // in column 9. The fix line's nine spaces line up under it.
            Out("%-8s %s: %s\n", f.ok ? "OK" : "PROBLEM", f.item.c_str(), f.detail.c_str());
            if (!f.fix.empty()) {
                Out("         fix: %s\n", f.fix.c_str());
            }
        }
    }
    if (json_out) {
        // JSON is written once after every finding, with "ok" false when any single finding
        // failed.
        OutUtf8("%s\n", nlohmann::json{{"findings", list}, {"ok", !problem}}.dump(2).c_str());
    }
    return problem ? kExitFailure : kExitDone;
}

}  // namespace kelt::cli
