// kelt-cli as a process against vorn-nodesim over UDP: a node by its address, and a rig of two
// network nodes updated one after another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "CliProcess.h"
#include "SimProcess.h"
#include "datafile_generator.h"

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

    // A node that does not answer fails on its own and the status says so.
    r = RunCli({"--net", "127.0.0.9", "info"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kelt-cli: Controller is not responding\n");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kelt
