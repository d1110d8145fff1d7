// kelt-cli as a process against vorn-nodesim on virtual USB devices: every command, its JSON,
// the CSV file, bad input, uploads and a rig of eight nodes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "CliProcess.h"
#include "core/build_settings.h"
#include "datafile_generator.h"
#include "faults.h"
#include "node_server.h"
#include "nodes/tests/SimProcess.h"

namespace kelt {
namespace {

using nlohmann::json;
using testing::RunCli;

// One simulated node on its own virtual device, a fresh settings folder, and the environment
// that makes kelt-cli see them.
class app_cli_Usb : public ::testing::Test {
protected:
    // Supplies the socket path the simulated node listens on; kelt-cli reaches it through
    // KELT_VIRTUAL_FTDI.
    testing::SocketFolder folder;
    // Serves as XDG_CONFIG_HOME, so each test starts with its own settings, such as the port used
    // last.
    linkcore::testing::Temp_Folder files;
    // Held by pointer so a test can reset it to stop the node, or replace it with one started with
    // other options.
    std::unique_ptr<testing::SimProcess> sim;

    // Set before any kelt-cli run so the settings it saves land in this test's folder.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // The listening options are appended after the caller's options. The virtual device is named
    // "Sim Node" and set only once the simulator is running; a failed start returns from Start
    // before it is set.
    void Start(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--no-udp", "--usb", folder.socket()});
        sim = std::make_unique<testing::SimProcess>(options);
        ASSERT_TRUE(sim->ok()) << sim->output();
        ::setenv("KELT_VIRTUAL_FTDI", ("Sim Node=" + folder.socket()).c_str(), 1);
    }
    // Parsing without exceptions gives a discarded value on bad output; the test is marked failed
    // and the discarded value is returned for the checks that follow.
    static json Json(const testing::CliResult& r) {
        const json parsed = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << r.out;
        return parsed;
    }
};

TEST_F(app_cli_Usb, PortsInfoAndThePortUsedLast) {
    Start();
    // "ports" prints each port as its number and name.
    auto r = RunCli({"ports"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, " 1  Sim Node\n");

    // Selecting port 1 here is what makes it the port used last for the runs below.
    r = RunCli({"--port", "1", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Model:       TOR4 Environmental Lamp Controller\n"), std::string::npos);
    EXPECT_NE(r.out.find("Model plate: 0x4C540005\n"), std::string::npos);
    EXPECT_NE(r.out.find("Unique ID:   54 4C 00 00 00 01\n"), std::string::npos);

    // No selection now means the port used last.
    const json info = Json(RunCli({"info", "--json"}));
    EXPECT_EQ(info["model_plate"], "0x4C540005");
    EXPECT_EQ(info["serial"], "400217");
    EXPECT_EQ(info["unique_id"], "54 4C 00 00 00 01");
    EXPECT_TRUE(info["build"].is_number());
    const json ports = Json(RunCli({"ports", "--json"}));
    EXPECT_EQ(ports["used_last"], "Sim Node");
    EXPECT_EQ(ports["ports"][0]["used_last"], true);
    EXPECT_EQ(ports["library"], "0.02.005");
}

// Two nodes of one name on chips S1 and S2: `ports` shows them apart by their serials, and the
// port used last is found again by its chip when the two swap numbers.
TEST_F(app_cli_Usb, PortsOfOneNameApartByTheirChipsSerials) {
    Start({"--serial", "400001"});
    // The second socket sits next to the first, in the same temporary folder.
    const std::string second = (std::filesystem::path(folder.socket()).parent_path() / "b.sock");
    testing::SimProcess twin({"--no-udp", "--usb", second, "--serial", "400002"});
    ASSERT_TRUE(twin.ok()) << twin.output();
    // Devices are written "name#serial=socket" and joined by ';'. The order gives the port
    // numbers, so swapped puts chip S2 at port 1.
    const auto plug = [&](bool swapped) {
        const std::string one = "Sim Node#S1=" + folder.socket();
        const std::string two = "Sim Node#S2=" + second;
        ::setenv("KELT_VIRTUAL_FTDI", (swapped ? two + ";" + one : one + ";" + two).c_str(), 1);
    };
    plug(false);
    auto r = RunCli({"ports"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, " 1  Sim Node (serial S1)\n 2  Sim Node (serial S2)\n");
    // Asking port 2 records chip S2 as the port used last.
    ASSERT_EQ(Json(RunCli({"--port", "2", "info", "--json"}))["serial"], "400002");
    EXPECT_EQ(RunCli({"ports"}).out,
              " 1  Sim Node (serial S1)\n 2  Sim Node (serial S2)  (used last)\n");

    // Now S2 is port 1, yet it is still the one marked used last, because the choice follows the
    // chip and not the number.
    plug(true);
    const json ports = Json(RunCli({"ports", "--json"}));
    EXPECT_EQ(ports["used_last"], "Sim Node");
    EXPECT_EQ(ports["ports"][0]["serial"], "S2");
    EXPECT_EQ(ports["ports"][0]["used_last"], true);
    EXPECT_EQ(ports["ports"][1]["used_last"], false);
    EXPECT_EQ(Json(RunCli({"info", "--json"}))["serial"], "400002") << "the chip used last";
}

TEST_F(app_cli_Usb, ControllerCommandsReadAndWrite) {
    Start();
    struct Step {
        std::vector<std::string> args;
        std::string out;  // expected standard output; "*" for any
    };
    // Steps run in order against one node. The first selects by --name and the rest rely on the
    // port used last; the label steps print the label, and the clock step's output is not checked.
    const std::vector<Step> steps{
        {{"--name", "Sim Node", "label", "Truss 4 left"}, "Truss 4 left\n"},
        {{"label"}, "Truss 4 left\n"},
        {{"clock", "--set", "2031-07-08 09:10:11"}, "*"},
        {{"relay", "off"}, ""},
        {{"relay", "auto"}, ""},
        {{"test", "2"}, ""},
        {{"test", "off"}, ""},
        {{"drive", "100", "0", "50"}, ""},
        {{"reset"}, ""},
    };
    for (const Step& step : steps) {
        const auto r = RunCli(step.args);
        // Each step must exit 0 with nothing on standard error; the last argument names the step
        // in the failure message.
        EXPECT_EQ(r.code, 0) << step.args.back() << ": " << r.err;
        EXPECT_EQ(r.err, "") << step.args.back();
        if (step.out != "*") {
            EXPECT_EQ(r.out, step.out) << step.args.back();
        }
    }
    // The clock runs on from what was set.
    const json clock = Json(RunCli({"clock", "--json"}));
    // Matching "09:1" lets the clock run on for a while after 09:10:11 without failing the check.
    EXPECT_TRUE(clock["clock"].get<std::string>().starts_with("2031-07-08 09:1")) << clock;
    EXPECT_EQ(Json(RunCli({"label", "--json"}))["label"], "Truss 4 left");

    // The panel must have two display lines, the first at least 8 characters long, and all six
    // named lamps.
    const json panel = Json(RunCli({"panel", "--json"}));
    ASSERT_EQ(panel["display"].size(), 2u);
    EXPECT_EQ(panel["display"][0].get<std::string>().size() >= 8, true);
    for (const char* lamp : {"Heater", "Fan", "On", "Relay", "Temp", "DMX"}) {
        EXPECT_TRUE(panel["lamps"].contains(lamp)) << lamp;
    }
    const auto text = RunCli({"panel"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("Heater: "), std::string::npos);
}

TEST_F(app_cli_Usb, ReadingsAsTextJsonAndCsv) {
    // The faulty aux sensor makes its reading show as FAULT: text, with a null value in JSON.
    Start({"--aux-sensor", "faulty"});
    auto r = RunCli({"--port", "1", "readings"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("AC Voltage: +[0-9]+\\.[0-9] V\n"))) << r.out;
    EXPECT_NE(r.out.find("Aux:           FAULT\n"), std::string::npos) << r.out;

    const json j = Json(RunCli({"readings", "--json"}));
    EXPECT_EQ(j["readings"]["voltage"]["unit"], "V");
    EXPECT_TRUE(j["readings"]["voltage"]["value"].is_number());
    EXPECT_TRUE(j["readings"]["aux_temp"]["value"].is_null());
    EXPECT_EQ(j["readings"]["aux_temp"]["text"], "FAULT");
    EXPECT_TRUE(j["readings"]["fan4"]["value"].is_null());  // no fan 4 fitted

    // Two runs append to one file: one header, two rows.
    const std::string csv = (files.path() / "log.csv").string();
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(RunCli({"readings", "--csv", csv}).code, 0);
    }
    std::ifstream in(csv);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // One header line plus one row for each run: the second run appends to the existing file
    // without a second header.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(
        "time,mains_voltage [V],load_current [A],circuit_temperature [\u00B0C],"));
    // The pattern has the time (milliseconds, then an offset or Z) and 16 further fields. Fields
    // 6, 8 and 12 are always empty and the last three are 0 or 1, so every row holds 16 commas.
    const std::regex row(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z),[0-9.]+,"
        "[0-9.]+,[-0-9.]+,[-0-9.]+,[-0-9.]+,,[0-9.]+,,[0-9]+,[0-9]+,[0-9]+,,[0-9]+,[01],[01],[01]");
    EXPECT_TRUE(std::regex_match(lines[1], row)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], row)) << lines[2];
}

TEST_F(app_cli_Usb, WatchEndsOnInterruptWithWholeRows) {
    Start();
    const std::string csv = (files.path() / "watch.csv").string();
    // Readings every 0.1 s, each appended to the CSV file, until the process is interrupted.
    testing::CliProcess watch({"--port", "1", "readings", "--watch", "0.1", "--csv", csv});
    // Counts the newlines written so far; the header counts as one.
    const auto rows_so_far = [&] {
        std::ifstream in(csv);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                          '\n');
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Three newlines mean the header and two readings; the wait gives up after 30 s and the checks
    // below then fail.
    while (rows_so_far() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Lets one more 0.1 s cycle begin, so the interrupt can arrive while a reading is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    watch.Signal(SIGINT);
    const auto r = watch.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream in(csv);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(content.empty());
    // The file must end on a newline: the interrupt leaves no half-written row.
    EXPECT_EQ(content.back(), '\n');
    std::istringstream lines(content);
    int rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        // Header and rows alike must have the 16 commas of the 17 columns.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 16) << line;
    }
    EXPECT_GE(rows, 3);  // the header and at least two readings
}

// `ports --watch` prints the ports present, then a line as each virtual device appears or goes,
// and ends on Ctrl-C.
TEST_F(app_cli_Usb, PortsWatchFollowsDevicesUntilInterrupted) {
    Start();
    const std::string other = (std::filesystem::path(folder.socket()).parent_path() / "b.sock");
    ::setenv("KELT_VIRTUAL_FTDI", ("Sim Node=" + folder.socket() + ";Other Node=" + other).c_str(),
             1);
    // Polls the output without sleeping until the text shows up or 10 s pass; the final find gives
    // the verdict.
    const auto wait_for = [](testing::CliProcess& process, const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process.OutputSoFar().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
        }
        return process.OutputSoFar().find(text) != std::string::npos;
    };
    struct Case {
        bool json;
        std::string ready, appeared, gone;
    };
    // Text events are padded to one column width; JSON events are one object per event, checked
    // only by substring.
    const Case cases[] = {
        {false, "watching USB ports; Ctrl-C ends\n", "appeared  Other Node\n",
         "gone      Other Node\n"},
        {true, R"({"event":"present","name":"Sim Node"})",
         R"({"event":"appeared","name":"Other Node"})", R"({"event":"gone","name":"Other Node"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json ? "json" : "text");
        // A fresh watch process for each case; Other Node is started and stopped anew each time.
        testing::CliProcess watch(c.json ? std::vector<std::string>{"ports", "--watch", "--json"}
                                         : std::vector<std::string>{"ports", "--watch"});
        ASSERT_TRUE(wait_for(watch, c.ready)) << watch.OutputSoFar();
        // Starting a simulator on the listed socket path makes Other Node appear.
        auto second = std::make_unique<testing::SimProcess>(
            std::vector<std::string>{"--no-udp", "--usb", other});
        ASSERT_TRUE(second->ok()) << second->output();
        EXPECT_TRUE(wait_for(watch, c.appeared)) << watch.OutputSoFar();
        second.reset();  // ends it, and its socket file goes
        EXPECT_TRUE(wait_for(watch, c.gone)) << watch.OutputSoFar();
        watch.Signal(SIGINT);
        const auto r = watch.Wait();
        EXPECT_EQ(r.code, 0) << r.err;
        if (!c.json) {
            // In text mode the whole output is fixed: Sim Node's present line, the ready line,
            // then the appeared and gone lines, and nothing else.
            EXPECT_EQ(r.out, "present   Sim Node\n" + c.ready + c.appeared + c.gone);
        }
    }
}

TEST_F(app_cli_Usb, BadInputIsRefusedBeforeAnythingIsSent) {
    Start();
    // The label is set to "Kept" first, so a bad command that still reached the node would show up
    // as a changed label.
    ASSERT_EQ(RunCli({"--port", "1", "label", "Kept"}).code, 0);
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(3));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must exit 2 with a "kelt-cli: " error. An empty message checks only the code and
    // the prefix, since find("") matches at 0. Among the limits: 33 characters is one over the
    // label's 32, 1999 is below year 2000, and February 30 is not a date.
    const std::vector<Case> cases{
        {{"--net", "10.0.0", "info"}, "not an IPv4 address"},
        {{"--net", "10.0.0.300", "info"}, "not an IPv4 address"},
        {{"--net", "example.org", "readings"}, "not an IPv4 address"},
        {{"upload", (files.path() / "missing.fud").string()}, "no such firmware file"},
        {{"--port", "9", "info"}, "USB port 9 does not exist"},
        {{"--name", "No Such Node", "info"}, "no USB port is named"},
        {{"upload", firmware, "--ports", "1,9"}, "USB port 9 does not exist"},
        {{"upload", firmware, "--ports", "1,x"}, "not a port number"},
        {{"upload", firmware, "--net", "127.0.0.2,1.2.3"}, "not an IPv4 address"},
        {{"label", std::string(33, 'x')}, "at most 32 characters"},
        {{"clock", "--set", "1999-12-31 23:59:59"}, "years 2000 to 9999"},
        {{"clock", "--set", "10000-01-01 00:00:00"}, "not a date and time"},
        {{"clock", "--set", "2024-02-30 10:00:00"}, "not a date and time"},
        {{"clock", "--set", "tomorrow"}, "not a date and time"},
        {{"drive", "101", "0", "0"}, "not in range"},
        {{"drive", "0", "-1", "0"}, ""},
        {{"drive", "0", "0"}, ""},
        {{"relay", "on"}, ""},
        {{"test", "4"}, ""},
        {{"readings", "--watch", "0"}, ""},
        {{"no-such-command"},
         "\"no-such-command\" is not a command; the commands are ports, "
         "info, readings, label, clock, relay, test, reset, panel, drive, "
         "upload, doctor"},
        {{"--port", "1", "infos", "--json"}, "\"infos\" is not a command"},
        {{}, "a command is required: ports, info, readings"},
    };
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        // Names the case by its last argument, or "(none)" for the empty command line.
        const std::string what = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.code, 2) << what << ": " << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("kelt-cli: ")) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
    }
    // The label is unchanged after all the refused commands.
    EXPECT_EQ(RunCli({"label"}).out, "Kept\n");
    EXPECT_EQ(RunCli({"--help"}).code, 0);
    // Every command answers --help with exit 0 and a Usage text.
    for (const char* command : {"ports", "info", "readings", "label", "clock", "relay", "test",
                                "reset", "panel", "drive", "upload", "doctor"}) {
        const auto help = RunCli({command, "--help"});
        EXPECT_EQ(help.code, 0) << command;
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << command;
    }
}

// Replies that the windows warn about, or cannot draw, end the command with that warning as the
// error and exit status 1: no made-up value reaches standard output.
TEST_F(app_cli_Usb, WarnedRepliesFailWithTheWarning) {
    struct Case {
        std::string fault;
        std::vector<std::string> args;
        std::string error;  // how standard error starts
    };
    // Each fault makes the simulator send a reply the command's check rejects. The error text
    // starts with the name of the check that caught it.
    const std::vector<Case> cases{
        // A status block of 3 bytes (item and two of a record).
        {"short-data,cmd=0x58,count=3",
         {"readings"},
         "kelt-cli: Status Data: Invalid response received from device\n"},
        {"short-data,cmd=0x58,count=3",
         {"readings", "--json"},
         "kelt-cli: Status Data: Invalid response received from device\n"},
        // The label reply names the status item instead.
        {"set-data,cmd=0x58,count=0,value=1",
         {"label"},
         "kelt-cli: Device Label: Invalid data returned from device\n"},
        {"set-data,cmd=0x58,count=0,value=1",
         {"label", "--json"},
         "kelt-cli: Device Label: Invalid data returned from device\n"},
        // Month 13.
        {"set-data,cmd=0x58,count=3,value=13",
         {"clock"},
         "kelt-cli: Real Time Clock: Invalid Data received from Equipment Hex Data: 03"},
        // A front panel reply of one byte: no display and no lamps to draw.
        {"short-data,cmd=0x51,count=1", {"panel"}, "kelt-cli: Display Update: "},
        {"short-data,cmd=0x51,count=0", {"panel", "--json"}, "kelt-cli: Display Update: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + " " + c.args[0]);
        // A new simulator for every case, with that case's fault; the reset at the end of the loop
        // frees the socket path for the next one.
        Start({"--fault", c.fault});
        std::vector<std::string> args{"--port", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunCli(args);
        // Exit 1, nothing on standard output and exactly one line on standard error.
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        sim.reset();
    }
}

// A CSV file that cannot be written is refused before the node hears anything: the simulator's
// one-time refusal is still waiting for the next command afterwards.
TEST_F(app_cli_Usb, CsvOutputIsCheckedBeforeAnythingIsSent) {
    // The simulator refuses the first command it receives, and only that one.
    Start({"--fault", "refuse,times=1"});
    // A path in a folder that does not exist, so the CSV file cannot be created.
    const std::string nowhere = (files.path() / "missing" / "log.csv").string();
    auto r = RunCli({"--port", "1", "readings", "--csv", nowhere});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("kelt-cli: cannot write the CSV file " + nowhere)) << r.err;
    // This info run meets the refusal, which proves the refused readings run sent nothing to the
    // node.
    r = RunCli({"--port", "1", "info"});
    EXPECT_EQ(r.code, 1) << "the refusal was spent before: " << r.out;
    // The refusal is spent, so the next info succeeds.
    r = RunCli({"--port", "1", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(app_cli_Usb, NodeFailuresExitWithOne) {
    // The dimmer model is not a lamp controller, so readings is refused with exit 1.
    Start({"--model", "dimmer"});
    auto r = RunCli({"--port", "1", "readings"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("kelt-cli: the node is not a lamp controller")) << r.err;
    sim.reset();  // the node goes away
    r = RunCli({"--port", "1", "info"});
    EXPECT_EQ(r.code, 1) << r.err;
    // rfind at position 0 is a starts-with check.
    EXPECT_EQ(r.err.rfind("kelt-cli: ", 0), 0u) << r.err;
}

TEST_F(app_cli_Usb, UploadReportsTheNewFirmwareOrTheFailure) {
    // The fault refuses record 2 once, so the first upload fails and the second goes through.
    Start({"--fault", "refuse-record,record=2,value=11,times=1"});
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(12));
    auto r = RunCli({"--port", "1", "upload", firmware});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kelt-cli: Binary File not compatible with this device\n");

    r = RunCli({"--port", "1", "upload", firmware});
    EXPECT_EQ(r.code, 0) << r.err;
    // Firmware_Text(12) makes a file that uploads as 13 records.
    EXPECT_NE(r.out.find("upload: 100% 13/13 records"), std::string::npos) << r.out;
    // Each successful upload moves this simulator's firmware on one step, here from 2.3.7 to
    // 2.3.8.
    EXPECT_NE(r.out.find("Upload Complete\nFirmware: 2.3.8 (build 20162) (was 2.3.7 (build "
                         "20161))\n"),
              std::string::npos)
        << r.out;

    // Run without --port, so it uses the port used last, and moves the firmware on from 2.3.8 to
    // 2.3.9.
    const json j = Json(RunCli({"upload", firmware, "--json"}));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["before"], "2.3.8 (build 20162)");
    EXPECT_EQ(j["after"], "2.3.9 (build 20163)");
}

// A node lost at record 60 (unplugged, or silent) ends the upload in a failure, in this process
// and in a rig worker; a 0 read from the forgotten job is never taken for the confirmation.
TEST_F(app_cli_Usb, NodeLostHalfWayIsAFailure) {
    // Each fault acts once, at record 60: one closes the link and the other stops answering. The 5
    // ms delay on each record keeps the upload going long enough to reach record 60.
    const std::vector<std::string> faults{"close,cmd=0x41,record=60,times=1",
                                          "silence,cmd=0x41,record=60,times=1"};
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault);
        // On the first pass sim is still empty; resetting it frees the socket path before the next
        // Start.
        sim.reset();
        Start({"--fault", "delay,cmd=0x41,ms=5", "--fault", fault});
        const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(200));
        auto r = RunCli({"--port", "1", "upload", firmware});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("kelt-cli: ")) << r.err;
        EXPECT_EQ(r.out.find("Upload Complete"), std::string::npos) << r.out;

        sim.reset();  // a fresh node with the fault armed again
        Start({"--fault", "delay,cmd=0x41,ms=5", "--fault", fault});
        // With --ports the upload runs in rig mode: a row for each node and a summary line.
        r = RunCli({"upload", firmware, "--ports", "1"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("USB 1 (Sim Node)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("FAILED: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("0 of 1 updated, 1 failed"), std::string::npos) << r.out;
    }
}

// kelt-cli held up at its first progress line (its output is not read) while the job ends and
// the library forgets it: the 0 read afterwards is a success only when the firmware changed.
TEST_F(app_cli_Usb, UploadHeldUpUntilTheJobIsForgotten) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_options;
        int code;
        const char* found;  // in the output, or in the error when the code is 1
    };
    // The unplugged node's link reports its failure itself when asked again; the silent node's
    // job is only forgotten.
    const std::vector<Case> cases{
        {"completed", {}, 0, "Upload Complete\nFirmware: 2.3.8 (build 20162) (was 2.3.7"},
        {"unplugged at record 60",
         {"--fault", "close,cmd=0x41,record=60,times=1"},
         1,
         "kelt-cli: "},
        {"silent at record 60",
         {"--fault", "silence,cmd=0x41,record=60,times=1"},
         1,
         "kelt-cli: Upload Failed: "},
    };
    // One firmware file for all cases; each case gets a fresh node still at the firmware it
    // started with.
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.reset();
        Start(c.sim_options);
        testing::CliProcess upload({"--port", "1", "upload", firmware}, true);
        // Long enough for the job to end (or fail) and be forgotten a second later.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Wait is only called after the 5 s sleep, so the process has been held up that long
        // before its output is collected.
        const auto r = upload.Wait();
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // A success is looked for in standard output, a failure in standard error.
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.found), std::string::npos) << r.out << r.err;
        if (c.code != 0) {
            EXPECT_EQ(r.out.find("Upload Complete"), std::string::npos) << r.out;
        }
    }
}

// kelt-cli held up while the node refuses the file at record 60 (keeping its firmware) and the
// library forgets the failed job; the node then refuses the build query. The firmware afterwards
// is not known, so the late 0 is no success: the node failed.
TEST_F(app_cli_Usb, LateZeroWithTheBuildQueryRefusedIsAFailure) {
    // An in-process node server rather than a separate simulator, so faults can be added during
    // the upload and its exchanges read.
    nodesim::NodeServer node(nodesim::ServerOptions{});
    ASSERT_EQ(node.OpenUsb(folder.socket()), "");
    node.AddFault(*nodesim::ParseFault("delay,cmd=0x41,ms=5", nullptr));
    // Refuses record 60 of the 100 sent.
    node.AddFault(*nodesim::ParseFault("refuse-record,record=60,value=10", nullptr));
    node.Start();
    ::setenv("KELT_VIRTUAL_FTDI", ("Sim Node=" + folder.socket()).c_str(), 1);
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(100));
    testing::CliProcess upload({"--port", "1", "upload", firmware}, true);
    // Records come once the firmware before has been read: from then on the build is refused.
    const auto records_come = [&node] {
        const auto seen = node.Exchanges();
        return std::any_of(seen.begin(), seen.end(), [](const nodesim::Exchange& e) {
            return !e.request.empty() && e.request[0] == 0x41;
        });
    };
    // Waits at most 300 × 100 ms = 30 s for the records to begin.
    for (int wait = 0; wait < 300 && !records_come(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(records_come());
    // Added only after the firmware read before the upload, so the upload has a known firmware
    // before it and an unknown one after it. A late 0 with that pair is a failure, as in the unit
    // test's "build query refused".
    node.AddFault(*nodesim::ParseFault("refuse,cmd=0x4F", nullptr));
    // Long enough for the job to fail and be forgotten a second later.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto r = upload.Wait();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("kelt-cli: Upload Failed: ")) << r.err;
    EXPECT_EQ(r.out.find("Upload Complete"), std::string::npos) << r.out;
    std::string revision;
    // Reads the revision straight from the node model, without going through kelt-cli.
    node.WithNode([&](nodesim::NodeModel& n) { revision = n.FirmwareRevision(); });
    EXPECT_EQ(revision, "2.3.7") << "the node kept its firmware";
}

// --version and --help answer and end at once, whatever else the command line holds.
TEST_F(app_cli_Usb, VersionAndHelpAnswerAndEnd) {
    // The exact first line expected, built from the build's version numbers.
    const std::string version = "kelt-cli " + std::to_string(build::kVersionMajor) + "." +
                                std::to_string(build::kVersionMinor) + "." +
                                std::to_string(build::kVersionRevision) + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out_starts;
    };
    const std::vector<Case> cases{
        {{"--version"}, version},
        // Without a node, info would fail: it is not run.
        {{"--version", "info"}, version},
        {{"--port", "1", "--version", "readings"}, version},
        {{"--help"}, "kelt-cli: Vorn node jobs from the command line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " words)");
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
        // For the version cases the line must be the whole output.
        if (c.out_starts == version) {
            EXPECT_EQ(r.out, version);
        }
        EXPECT_EQ(r.err, "");
    }
}

// A node that confirms the file but still reports its old firmware: the result says so.
TEST_F(app_cli_Usb, UnchangedFirmwareIsReported) {
    // The node confirms uploads but keeps reporting 2.3.7 (build 20161).
    Start({"--keep-firmware"});
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(12));
    auto r = RunCli({"--port", "1", "upload", firmware});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Upload Complete - Firmware Unchanged\nFirmware: 2.3.7 (build 20161) "
                         "(was 2.3.7 (build 20161))\n"),
              std::string::npos)
        << r.out;

    const json j = Json(RunCli({"upload", firmware, "--json"}));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["unchanged"], true);

    // In rig mode the row shows the same firmware before and after, and the summary counts the
    // node as unchanged rather than updated.
    r = RunCli({"upload", firmware, "--ports", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("USB 1 \\(Sim Node\\) +2\\.3\\.7 \\(build 20161\\) +2\\.3\\.7 "
                          "\\(build 20161\\) .*complete, firmware unchanged\n")))
        << r.out;
    EXPECT_NE(r.out.find("0 of 1 updated, 1 unchanged, 0 failed"), std::string::npos) << r.out;
    const json rig = Json(RunCli({"upload", firmware, "--ports", "1", "--json"}));
    EXPECT_EQ(rig["nodes"][0]["unchanged"], true) << rig;
}

// Eight nodes, each on its own virtual device: one refuses the file, one is unplugged half-way.
TEST(app_cli_Rig, EightNodesTwoFailures) {
    // Not the fixture: this test sets up eight sockets and simulators itself, and sets and unsets
    // both environment variables.
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    std::vector<std::unique_ptr<testing::SocketFolder>> sockets;
    std::vector<std::unique_ptr<testing::SimProcess>> sims;
    std::string devices;
    for (int i = 1; i <= 8; ++i) {
        sockets.push_back(std::make_unique<testing::SocketFolder>());
        std::vector<std::string> options{"--no-udp", "--device", std::to_string(i), "--usb",
                                         sockets.back()->socket()};
        // Node 3 refuses the file at record 4.
        if (i == 3) {
            options.insert(options.end(), {"--fault", "refuse-record,record=4,value=11"});
        }
        // Node 6 closes its link at record 10.
        if (i == 6) {
            options.insert(options.end(), {"--fault", "close,record=10,ms=5000"});
        }
        sims.push_back(std::make_unique<testing::SimProcess>(options));
        ASSERT_TRUE(sims.back()->ok()) << sims.back()->output();
        // "Rig i=socket", joined by ';', so USB port i is Rig i.
        devices +=
            (i > 1 ? ";" : "") + ("Rig " + std::to_string(i)) + "=" + sockets.back()->socket();
    }
    ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);
    const std::string firmware = files.Write("fw.fud", linkcore::testing::Firmware_Text(20));

    // --dry-run lists every node to be uploaded and exits 0.
    const auto dry = RunCli({"upload", firmware, "--all", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("USB 8 (Rig 8)"), std::string::npos) << dry.out;

    const auto r = RunCli({"upload", firmware, "--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::map<std::string, std::string> result;
    // The summary table begins at the line that starts with "Node "; only rows of the form "USB n
    // (Rig n)" are kept.
    std::istringstream lines(r.out.substr(r.out.find("\nNode ")));
    for (std::string line; std::getline(lines, line);) {
        // Filled by an immediately called lambda so the match can be const; a line that does not
        // match gives an empty match.
        const std::smatch m = [&] {
            std::smatch found;
            std::regex_match(line, found, std::regex("(USB \\d \\(Rig \\d\\)) +(.*)"));
            return found;
        }();
        if (!m.empty()) {
            result[m[1]] = m[2];
        }
    }
    // All eight nodes must have a row of their own.
    ASSERT_EQ(result.size(), 8u) << r.out;
    for (const auto& [node, row] : result) {
        if (node == "USB 3 (Rig 3)") {
            EXPECT_NE(row.find("FAILED: Binary File not compatible with this device"),
                      std::string::npos)
                << row;
        } else if (node == "USB 6 (Rig 6)") {
            EXPECT_NE(row.find("FAILED: "), std::string::npos) << row;
            // Node 6 must not show the new firmware in its row.
            EXPECT_EQ(row.find("2.3.8"), std::string::npos) << row;
        } else {
            EXPECT_TRUE(std::regex_search(
                row,
                std::regex("^2\\.3\\.7 \\(build 20161\\) +2\\.3\\.8 \\(build 20162\\) .*updated$")))
                << node << ": " << row;
        }
    }
    EXPECT_NE(r.out.find("6 of 8 updated, 2 failed"), std::string::npos) << r.out;

    // The same with JSON, on the nodes that worked: all of them move on again.
    const json j =
        json::parse(RunCli({"upload", firmware, "--ports", "1,2,4", "--json"}).out, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    ASSERT_EQ(j["nodes"].size(), 3u);
    for (const auto& node : j["nodes"]) {
        EXPECT_EQ(node["ok"], true) << node;
        EXPECT_EQ(node["after"], "2.3.9 (build 20163)") << node;
    }
    ::unsetenv("KELT_VIRTUAL_FTDI");
    ::unsetenv("XDG_CONFIG_HOME");
}

// The same rig from one simulator process, uploading the simulator's own sample file: the
// nodes that take it report the version the file names.
TEST(app_cli_Rig, OneSimulatorOfEightNodesTakesTheSampleVersion) {
    linkcore::testing::Temp_Folder files;
    ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1);
    const std::string firmware = (std::filesystem::path(files.path()) / "sample.fud").string();
    // Runs the simulator program to write a 20-record sample file that names version 2.5.1; the
    // updated nodes report build 20501 for it.
    ASSERT_EQ(std::system((std::string(KELT_NODESIM) + " --write-firmware " + firmware +
                           " --records 20 --version 2.5.1 >/dev/null")
                              .c_str()),
              0);
    testing::SocketFolder sockets;
    // One simulator serves all eight nodes, each on the socket "node<i>.sock" in this folder.
    const std::string folder = std::filesystem::path(sockets.socket()).parent_path() / "rig";
    // The same two faults as in the test above, each aimed at one node with node=.
    testing::SimProcess sim({"--nodes", "8", "--no-udp", "--usb", folder, "--fault",
                             "refuse-record,record=4,value=11,node=3", "--fault",
                             "close,record=10,ms=5000,node=6"});
    ASSERT_TRUE(sim.ok()) << sim.output();
    std::string devices;
    for (int i = 1; i <= 8; ++i) {
        devices += (i > 1 ? ";" : "") + ("Rig " + std::to_string(i)) + "=" + folder + "/node" +
                   std::to_string(i) + ".sock";
    }
    ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);

    const auto r = RunCli({"upload", firmware, "--all"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    int updated = 0;
    ASSERT_NE(r.out.find("\nNode "), std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(r.out.find("\nNode ")));  // the summary table
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // The capture is the port number alone, so nodes 3 and 6 can be told from the rest.
        if (!std::regex_match(line, m, std::regex("USB (\\d) \\(Rig \\d\\) +(.*)"))) {
            continue;
        }
        const std::string node = m[1];
        const std::string row = m[2];
        if (node == "3" || node == "6") {
            EXPECT_NE(row.find("FAILED: "), std::string::npos) << node << ": " << row;
            EXPECT_EQ(row.find("2.5.1"), std::string::npos) << node << ": " << row;
        } else {
            ++updated;
            EXPECT_TRUE(std::regex_search(
                row,
                std::regex("^2\\.3\\.7 \\(build 20161\\) +2\\.5\\.1 \\(build 20501\\) .*updated$")))
                << node << ": " << row;
        }
    }
    // The six nodes without a fault must all be updated.
    EXPECT_EQ(updated, 6) << r.out;
    EXPECT_NE(r.out.find("6 of 8 updated, 2 failed"), std::string::npos) << r.out;

    // Each updated node reports the sample's version when asked on its own.
    for (const char* port : {"1", "2", "4", "5", "7", "8"}) {
        const json info =
            json::parse(RunCli({"--port", port, "info", "--json"}).out, nullptr, false);
        ASSERT_FALSE(info.is_discarded()) << port;
        EXPECT_EQ(info["firmware"], "2.5.1") << port << ": " << info;
        EXPECT_EQ(info["build"], 20501) << port << ": " << info;
    }
    ::unsetenv("KELT_VIRTUAL_FTDI");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kelt
