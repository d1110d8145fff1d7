// kelt-cli as a process against vorn-nodesim over UDP: a node by its address, and a rig of two
// network nodes updated one after another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "CliProcess.h"
#include "core/SettingsFile.h"
#include "datafile_generator.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"
#include "nodes/tests/SimProcess.h"

namespace kelt {
namespace {

using nlohmann::json;
using testing::RunCli;

// The port 17236 is shared by every network test on this machine; wait while another holds it.
std::unique_ptr<testing::SimProcess> SimAt(const std::string& address,
                                           std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--udp", address + ":17236"});
    for (int attempt = 0; attempt < 60; ++attempt) {
        auto sim = std::make_unique<testing::SimProcess>(options);
        if (sim->ok()) {
            return sim;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return nullptr;
}

TEST(app_cli_Network, CommandsAndUploadsByAddress) {
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    ::unsetenv("KELT_VIRTUAL_FTDI");
    const auto first = SimAt("127.0.0.2");
    ASSERT_TRUE(first) << "the simulator could not serve 127.0.0.2:17236";
    const auto second = SimAt("127.0.0.4", {"--device", "2"});
    ASSERT_TRUE(second) << "the simulator could not serve 127.0.0.4:17236";

    const json info =
        json::parse(RunCli({"--net", "127.0.0.2", "info", "--json"}).out, nullptr, false);
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["node"], "net 127.0.0.2");
    EXPECT_EQ(info["model_plate"], "0x4C540005");

    auto r = RunCli({"--net", "127.0.0.2", "readings"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("AC Voltage:"), std::string::npos);

    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(8));
    r = RunCli({"--net", "127.0.0.2", "upload", firmware});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Firmware: 2.3.8 (build 20162)"), std::string::npos) << r.out;

    // Both nodes, one after another (each worker binds the local port 17236 in turn).
    r = RunCli({"upload", firmware, "--net", "127.0.0.2,127.0.0.4"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 of 2 updated, 0 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("net 127.0.0.4"), std::string::npos);

    // The node used last is the default, whichever link: the program stores a network node in
    // its own form, and so does kelt-cli.
    {
        (void)InstallSettingsBackend(std::make_unique<SettingsFile>(DefaultSettingsFile()));
        WriteTextSetting("NodeUsed", NetworkNodeUsed(0x7F000004));
        const json by_default = json::parse(RunCli({"info", "--json"}).out, nullptr, false);
        ASSERT_FALSE(by_default.is_discarded());
        EXPECT_EQ(by_default["node"], "net 127.0.0.4");
        EXPECT_EQ(RunCli({"--net", "127.0.0.2", "label"}).code, 0);
        EXPECT_EQ(ReadTextSetting("NodeUsed", ""), NetworkNodeUsed(0x7F000002));
        r = RunCli({"readings"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("AC Voltage:"), std::string::npos);
        (void)InstallSettingsBackend(nullptr);
    }

    // A node that does not answer fails on its own and the status says so.
    r = RunCli({"--net", "127.0.0.9", "info"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kelt-cli: Controller is not responding\n");
    ::unsetenv("XDG_CONFIG_HOME");
}

// A set of nodes takes every selection together: --all, --ports or --names beside a --net
// address or list and the program's --port or --name, for info, readings and upload alike; none
// is left out.
TEST(app_cli_Network, SetsOfNodesTakeEverySelectionTogether) {
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    // Two nodes, each on a virtual USB device and on UDP: USB 1 is net 127.0.0.2, USB 2 is .3.
    const std::string usb = (files.path() / "usb").string();
    const auto sim = SimAt("127.0.0.2", {"--nodes", "2", "--usb", usb});
    ASSERT_TRUE(sim) << "the simulator could not serve 127.0.0.2:17236";
    ::setenv("KELT_VIRTUAL_FTDI", ("N1=" + usb + "/node1.sock;N2=" + usb + "/node2.sock").c_str(),
             1);
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(8));

    struct Case {
        std::vector<std::string> args;
        const char* list;  // the JSON list of nodes
        std::vector<std::string> nodes;
    };
    const std::vector<Case> cases{
        {{"info", "--all", "--net", "127.0.0.2,127.0.0.3", "--json"},
         "nodes",
         {"USB 1 (N1)", "USB 2 (N2)", "net 127.0.0.2", "net 127.0.0.3"}},
        {{"--net", "127.0.0.3", "info", "--ports", "1", "--json"},
         "nodes",
         {"USB 1 (N1)", "net 127.0.0.3"}},
        {{"readings", "--names", "N2", "--net", "127.0.0.2", "--json"},
         "nodes",
         {"USB 2 (N2)", "net 127.0.0.2"}},
        {{"upload", firmware, "--all", "--net", "127.0.0.2,127.0.0.3", "--dry-run", "--json"},
         "would_update",
         {"USB 1 (N1)", "USB 2 (N2)", "net 127.0.0.2", "net 127.0.0.3"}},
        // The program's own --port and --name count too.
        {{"--port", "2", "upload", firmware, "--ports", "1", "--dry-run", "--json"},
         "would_update",
         {"USB 1 (N1)", "USB 2 (N2)"}},
        {{"--name", "N1", "upload", firmware, "--names", "N2", "--dry-run", "--json"},
         "would_update",
         {"USB 2 (N2)", "USB 1 (N1)"}},
        {{"--port", "2", "readings", "--ports", "1", "--json"},
         "nodes",
         {"USB 1 (N1)", "USB 2 (N2)"}},
        // Each node once: USB 1 in parallel, then net 127.0.0.3 (the other node).
        {{"upload", firmware, "--ports", "1", "--net", "127.0.0.3", "--json"},
         "nodes",
         {"USB 1 (N1)", "net 127.0.0.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        const json out = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(out.is_discarded()) << r.out;
        std::vector<std::string> nodes;
        for (const json& node : out[c.list]) {
            nodes.push_back((node.is_string() ? node : node["node"]).get<std::string>());
            if (node.is_object()) {
                EXPECT_EQ(node["ok"], true) << node;
            }
        }
        EXPECT_EQ(nodes, c.nodes) << r.out;
    }
    ::unsetenv("KELT_VIRTUAL_FTDI");
    ::unsetenv("XDG_CONFIG_HOME");
}

// doctor binds the local port 17236 for a moment to see whether it is free.
TEST(app_cli_Doctor, NamesEachItem) {
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    testing::SocketFolder folder;
    auto sim = std::make_unique<testing::SimProcess>(
        std::vector<std::string>{"--no-udp", "--usb", folder.socket()});
    ASSERT_TRUE(sim->ok()) << sim->output();
    ::setenv("KELT_VIRTUAL_FTDI", ("Sim Node=" + folder.socket()).c_str(), 1);
    const auto r = RunCli({"doctor", "--json"});
    EXPECT_LE(r.code, 1) << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    std::map<std::string, bool> seen;
    for (const auto& f : j["findings"]) {
        seen[f["item"].get<std::string>()] = f["ok"].get<bool>();
        if (!f["ok"].get<bool>()) {
            EXPECT_FALSE(f["fix"].get<std::string>().empty()) << f;
        }
    }
    EXPECT_TRUE(seen.at("virtual device Sim Node"));
    EXPECT_TRUE(seen.at("USB library"));
    EXPECT_TRUE(seen.at("network library"));
    EXPECT_TRUE(seen.contains("FTDI chips"));
    EXPECT_TRUE(seen.contains("serial driver"));
    EXPECT_TRUE(seen.contains("udev rule"));
    EXPECT_TRUE(seen.contains("UDP port 17236"));
    EXPECT_TRUE(seen.contains("local address"));
    EXPECT_TRUE(seen.at("settings"));

    sim.reset();
    const auto text = RunCli({"doctor"});
    EXPECT_EQ(text.code, 1);
    EXPECT_NE(text.out.find("PROBLEM  virtual device Sim Node: no peer listens at"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("fix: start one: vorn-nodesim --usb"), std::string::npos);
    ::unsetenv("KELT_VIRTUAL_FTDI");
    ::unsetenv("XDG_CONFIG_HOME");
}

// doctor reads the settings file as the program does: what the program cannot read is a problem.
TEST(app_cli_Doctor, SettingsFileAsTheProgramReadsIt) {
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    const std::filesystem::path file = files.path() / "Vorn Ltd" / "Kelt.reg";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool ok;
        std::string detail;  // a part of the finding's detail
    };
    const std::vector<Case> cases{
        {"not written yet", [] {}, true, "not written yet"},
        {"a folder in its place", [&] { std::filesystem::create_directories(file / "inside"); },
         false, "cannot be read"},
        {"damaged", [&] { std::ofstream(file) << "not a registry file\n"; }, false, "is damaged"},
        {"readable",
         [&] {
             std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_CURRENT_USER\\Software\\Vorn Ltd\\Kelt]\n"
                                    "\"NodeUsed\"=\"Sim Node\"\n";
         },
         true, "readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(files.path() / "Vorn Ltd");
        std::filesystem::create_directories(file.parent_path());
        c.make();
        const json j = json::parse(RunCli({"doctor", "--json"}).out, nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        const auto found = std::find_if(j["findings"].begin(), j["findings"].end(),
                                        [](const json& f) { return f["item"] == "settings"; });
        ASSERT_NE(found, j["findings"].end());
        EXPECT_EQ((*found)["ok"], c.ok) << *found;
        EXPECT_NE((*found)["detail"].get<std::string>().find(c.detail), std::string::npos)
            << *found;
        EXPECT_EQ((*found)["fix"].get<std::string>().empty(), c.ok) << *found;
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kelt
