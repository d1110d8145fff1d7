// kelt-cli: every node job of Kelt from the command line, and firmware updates of a whole rig.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/CliSupport.h"
#include "cli/Console.h"
#include "cli/Doctor.h"
#include "cli/LogCli.h"
#include "cli/Upload.h"
#include "controller/PanelCycle.h"
#include "controller/TOR_Temp.h"
#include "core/Bytes.h"
#include "core/Codepage.h"
#include "core/DeviceMonitor.h"
#include "core/ErrTrap.h"
#include "core/build_settings.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"
#include "readings/ReadingsCsv.h"

namespace kelt::cli {
namespace {

using nlohmann::json;

// Pretty-printed with a two-space indent, through the UTF-8 output path.
void Print(const json& value) {
    OutUtf8("%s\n", value.dump(2).c_str());
}

// ---- Commands --------------------------------------------------------------------------------

int Ports(bool json_out) {
    COM_World world;
    if (!world.Loaded()) {
        // Without the USB link library no port can be listed, so the command fails instead of
        // printing an empty list.
        throw NodeFailure("the USB link library " + LibraryFileName("VORNDI32") +
                          " cannot be loaded (see 'kelt-cli doctor')");
    }
    const std::string stored = ReadTextSetting("NodeUsed", std::string());
    const auto network_node = NetworkNodeOf(stored);
    // A stored network node becomes "net <address>". No USB port name matches that, and its chip
    // serial is left empty, so no port is marked.
    const std::string used = network_node ? "net " + AddressText(*network_node) : stored;
    const std::vector<UsbPort> ports = ListUsbPorts(world);
    // Ports of one name (identical nodes) are shown apart by their chips' serials.
    std::vector<std::string> names;
    std::vector<std::string> serials;
    for (const UsbPort& port : ports) {
        names.push_back(port.name);
        serials.push_back(port.serial);
    }
    const std::vector<std::string> labels = PortLabels(names, serials);
    const std::string chip = network_node ? std::string() : RememberedSerial(used);
    bool marked = false;
    json list = json::array();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const UsbPort& port = ports[i];
        // Only the first port whose name and chip match is marked. Identical nodes therefore never
        // all show as used last.
        const bool last = !marked && port.name == used && SameChip(chip, port.serial);
        marked = marked || last;
        json entry = {{"number", port.number}, {"name", port.name}, {"used_last", last}};
        if (!port.serial.empty()) {
            entry["serial"] = port.serial;
        }
        list.push_back(std::move(entry));
        if (!json_out) {
            Out("%2d  %s%s\n", port.number, labels[i].c_str(), last ? "  (used last)" : "");
        }
    }
    if (json_out) {
        // The JSON also carries the stored choice and the link library's version, which the text
        // form leaves out.
        Print({{"ports", list}, {"used_last", used}, {"library", world.API_Version()}});
    } else if (ports.empty()) {
        Out("no USB port found\n");
    }
    return kExitDone;
}

// A line of `ports --watch`: `what` is "present", "appeared" or "gone"; the serial number when
// the monitor knows it.
void PrintPortLine(const char* what, const std::string& name, const std::string& serial,
                   bool json_out) {
    if (json_out) {
        json line = {{"event", what}, {"name", name}};
        if (!serial.empty()) {
            line["serial"] = serial;
        }
        OutUtf8("%s\n", line.dump().c_str());
    } else {
        Out("%-8s  %s%s\n", what, name.c_str(),
            serial.empty() ? "" : ("  (serial " + serial + ")").c_str());
    }
}

// Prints a line for each port that appears or goes until Ctrl-C; the monitor wakes it, nothing
// is polled meanwhile.
int WatchPorts(bool json_out) {
    std::string why;
    const std::unique_ptr<DeviceMonitor> monitor = MakePortMonitor(&why);
    if (!monitor) {
        throw NodeFailure(why);
    }
    // Each event is flushed at once, so a reader on a pipe sees a change when it happens rather
    // than when the buffer fills.
    monitor->SetListener([json_out](const DeviceEvent& event) {
        PrintPortLine(event.change == DeviceChange::Appeared ? "appeared" : "gone", event.name,
                      event.serial, json_out);
        std::fflush(stdout);
    });
    // The ports already attached are listed once as "present" before the wait starts. Only
    // appearances and removals follow.
    for (const DeviceKey& device : monitor->Devices()) {
        PrintPortLine("present", device.name, device.serial, json_out);
    }
    if (!json_out) {
        Out("watching USB ports; Ctrl-C ends\n");
    }
    std::fflush(stdout);
    DispatchUntilStopped(*monitor);
    return kExitDone;
}

int Info(Session& session, bool json_out) {
    COM_Node& node = session.Node();
    const std::string model = node.ModelName();
    const std::int32_t plate = node.ModelPlate();
    const std::string serial = node.SerialNo();
    const std::string hardware = node.HardwareVer();
    const std::string firmware = node.FirmwareVer();
    const std::int32_t build = node.FirmwareBuild();
    const std::string uid = HexText(node.NodeUID(), " ");
    char plate_text[16];
    // The plate is shown as eight hex digits, so 255 reads "0x000000FF".
    std::snprintf(plate_text, sizeof plate_text, "0x%08X", static_cast<unsigned>(plate));
    if (json_out) {
        Print({{"node", session.Description()},
               {"model", model},
               {"model_plate", plate_text},
               {"serial", serial},
               {"hardware", hardware},
               {"firmware", firmware},
               {"build", build},
               {"unique_id", uid}});
    } else {
        const std::string text =
            "Model:       " + model + "\nModel plate: " + plate_text + "\nSerial:      " + serial +
            "\nHardware:    " + hardware + "\nFirmware:    " + firmware +
            "\nBuild:       " + (build < 0 ? "No Build N\u00B0" : std::to_string(build)) +
            "\nUnique ID:   " + uid + "\n";
        Out("%s", text.c_str());
    }
    return kExitDone;
}

// `file` (may be null) was opened before anything was sent.
int Readings(Session& session, double watch, ReadingsCsvFile* file, bool json_out) {
    COM_Node& node = session.Node();
    RequireController(node);
    TOR_Temp tor(node);
    const auto& columns = ReadingColumns();
    if (watch > 0) {
        // Ctrl-C ends the watch between two readings, so every row is complete.
        CatchStopRequests();
    }
    // Without --watch the loop body runs once. With it, the body repeats until Ctrl-C is
    // requested.
    for (bool first = true; first || (watch > 0 && !StopRequested()); first = false) {
        const auto started = std::chrono::steady_clock::now();
        tor.Update();
        // One sample gives the numbers of the CSV row and of the JSON alike.
        const ReadingsSnapshot r = TakeReadings(tor, Now());
        if (file && !file->Append(r.sample)) {
            throw NodeFailure("cannot write the CSV file: " + file->error());
        }
        if (json_out) {
            json readings = json::object();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                readings[columns[i].key] = {
                    {"text", r.text[i]},
                    {"unit", columns[i].unit},
                    {"value", r.value[i] ? json::parse(*r.value[i]) : json(nullptr)}};
            }
            const json out{{"time", IsoTimestamp(r.when)}, {"readings", readings}};
            // In watch mode each reading is one compact JSON line, so a script can read the stream
            // line by line.
            OutUtf8("%s\n", watch > 0 ? out.dump().c_str() : out.dump(2).c_str());
        } else {
            if (watch > 0) {
                Out("%s\n", IsoTimestamp(r.when).c_str());
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                Out("%-14s %s\n", (std::string(columns[i].caption) + ":").c_str(),
                    r.text[i].c_str());
            }
        }
        std::fflush(stdout);
        // The period counts from the start of a reading, time on the node included. With --watch 2
        // and a reading that takes 0.5 s, the wait is 1.5 s, in 20 ms steps that notice Ctrl-C.
        const auto next = started + std::chrono::duration<double>(watch);
        while (watch > 0 && !StopRequested() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return kExitDone;
}

int Label(Session& session, const std::optional<std::string>& text, bool json_out) {
    COM_Node& node = session.Node();
    RequireController(node);
    TOR_Temp tor(node);
    if (text) {
        tor.Label(*text);
    }
    // The label is read back after any change, so the output shows what the controller holds.
    const std::string label = tor.Label();
    if (json_out) {
        Print({{"label", label}});
    } else {
        Out("%s\n", label.c_str());
    }
    return kExitDone;
}

std::string ClockText(const TOR_Temp::ClockTime& when) {
    // An unset clock gives an empty text. Callers turn that into "not set" or null.
    if (!when) {
        return "";
    }
    const auto day = std::chrono::floor<std::chrono::days>(*when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{*when - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

// "now" (the local time of this computer) or "YYYY-MM-DD HH:MM:SS" with a year 2000 to 9999.
std::chrono::local_seconds ParseClock(const std::string& text) {
    using namespace std::chrono;
    // "now" is taken to whole seconds and broken into this computer's local date and time fields.
    if (text == "now") {
        const auto now = floor<seconds>(system_clock::now());
        const std::time_t t = system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        return local_days{year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday} +
               hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
    }
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // Requiring exactly 19 characters and six conversions rejects shortened fields. A one-digit
    // month leaves a character over, so %c reads it and the count becomes 7.
    const bool parsed = text.size() == 19 && std::sscanf(text.c_str(), "%4d-%2u-%2u %2u:%2u:%2u%c",
                                                         &y, &mo, &d, &h, &mi, &s, &tail) == 6;
    // The date is built even when parsing failed. The check below rejects that case through
    // `parsed` before the fields are trusted, and month 0 or day 31 of a short month fail ok().
    const year_month_day date{year(y), month(mo), day(d)};
    if (!parsed || !date.ok() || h > 23 || mi > 59 || s > 59) {
        throw UsageError("not a date and time \"YYYY-MM-DD HH:MM:SS\" (or now): \"" + text + "\"");
    }
    // The range is checked only after the date proved valid, so an out-of-range year gets its own
    // message.
    if (y < 2000 || y > 9999) {
        throw UsageError("the clock takes years 2000 to 9999, not " + std::to_string(y));
    }
    return local_days{date} + hours(h) + minutes(mi) + seconds(s);
}

int ClockCommand(Session& session, const std::optional<std::chrono::local_seconds>& set,
                 bool json_out) {
    COM_Node& node = session.Node();
    RequireController(node);
    TOR_Temp tor(node);
    if (set) {
        tor.Clock(*set);
    }
    // The clock is read back after any setting, as the label is.
    const std::string text = ClockText(tor.Clock());
    if (json_out) {
        Print({{"clock", text.empty() ? json(nullptr) : json(text)}});
    } else {
        Out("%s\n", text.empty() ? "not set" : text.c_str());
    }
    return kExitDone;
}

const char* LampColourName(LampColour colour) {
    // Grey, and any value not listed, falls through to "grey".
    switch (colour) {
        case LampColour::Green:
            return "green";
        case LampColour::Red:
            return "red";
        case LampColour::Yellow:
            return "yellow";
        case LampColour::Grey:
            break;
    }
    return "grey";
}

int Panel(Session& session, bool json_out) {
    COM_Node& node = session.Node();
    RequireController(node);
    const ByteSeq reply = node.Command(0x51, std::uint8_t{0});
    PanelView view;
    try {
        // PanelViewOf decodes the raw reply. A reply it refuses becomes a failure, and no panel is
        // printed.
        view = PanelViewOf(reply);
    } catch (const ProgramError&) {
        // As the mimic window: the error under its title, and no panel drawn from nothing.
        throw NodeFailure("Display Update: " + CaughtErrorText());
    }
    // The display lines arrive in Windows-1252 and are converted to UTF-8 for the console and for
    // JSON.
    const std::string line1 = Utf8FromCp1252(view.lines[0]);
    const std::string line2 = Utf8FromCp1252(view.lines[1]);
    static const char* const kLamps[] = {"Heater", "Fan", "On", "Relay", "Temp", "DMX"};
    json lamps = json::object();
    std::string lamp_line;
    // The lamp names are taken in the order of view.lamps. The JSON object keys them by name, and
    // the text joins them on one line.
    for (std::size_t i = 0; i < view.lamps.size(); ++i) {
        const char* colour = LampColourName(view.lamps[i]);
        lamps[kLamps[i]] = colour;
        lamp_line += std::string(i ? "  " : "") + kLamps[i] + ": " + colour;
    }
    if (json_out) {
        Print({{"display", {line1, line2}}, {"lamps", lamps}});
    } else {
        Out("+--------+\n|%s|\n|%s|\n+--------+\n%s\n", line1.c_str(), line2.c_str(),
            lamp_line.c_str());
    }
    return kExitDone;
}

// A fader's 0 to 100 as the drive the controller takes: round(v * 255) div 100.
std::uint8_t Drive(int percent) {
    // Integer arithmetic rounds down: 100 gives 255, 50 gives 127 and 1 gives 2.
    return static_cast<std::uint8_t>(percent * 255 / 100);
}

// ---- The command line ------------------------------------------------------------------------

// CLI11's help through the console's output path (the help holds paths, such as the log's).
int HelpExit(const CLI::App& app, const CLI::Error& e) {
    // CLI11 writes its help or version to streams. These are captured and passed to Out and Err,
    // and CLI11's exit code is returned.
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    Out("%s", out.str().c_str());
    Err("%s", err.str().c_str());
    return code;
}

struct Options {
    Selection selection;
    bool json = false;
};

int Run(int argc, char** argv) {
    CLI::App app{"kelt-cli: Vorn node jobs from the command line", "kelt-cli"};
    // The program's own version, as kelt and its About window have it.
    app.set_version_flag("--version", "kelt-cli " + std::to_string(build::kVersionMajor) + "." +
                                          std::to_string(build::kVersionMinor) + "." +
                                          std::to_string(build::kVersionRevision));
    // Exactly one command is required. Fallthrough lets --port, --name and --net follow the
    // command name.
    app.require_subcommand(1);
    app.fallthrough();
    Options o;
    int port = 0;
    std::string name;
    std::string net;
    auto* port_opt = app.add_option("--port", port, "USB port by number (see 'ports')");
    auto* name_opt = app.add_option("--name", name, "USB port by name");
    auto* net_opt = app.add_option("--net", net,
                                   "node on the network by IPv4 address A.B.C.D; for a set of "
                                   "nodes a list A.B.C.D,E.F.G.H, beside --all, --ports, --names");
    // At most one of --port, --name and --net may be given.
    port_opt->excludes(name_opt)->excludes(net_opt);
    name_opt->excludes(net_opt);

    auto* ports = app.add_subcommand("ports", "list the USB ports and the one used last");
    bool ports_watch = false;
    ports->add_flag("--watch", ports_watch,
                    "then print a line for each port that appears or goes, until Ctrl-C");
    auto* info = app.add_subcommand("info",
                                    "model, model plate, serial, hardware, firmware, "
                                    "build and unique id");
    auto* readings = app.add_subcommand("readings", "the controller's readings with units");
    double watch = 0;
    std::string csv;
    // The --watch default of 0 means a single reading. Any period given must lie between 0.1 s and
    // one day.
    readings->add_option("--watch", watch, "repeat every SECONDS until Ctrl-C")
        ->check(CLI::Range(0.1, 86400.0));
    readings->add_option("--csv", csv, "append each reading as a row to FILE");
    auto* label = app.add_subcommand("label", "read the controller's label, or set it");
    std::optional<std::string> label_text;
    label->add_option("TEXT", label_text, "new label (at most 32 characters)");
    auto* clock = app.add_subcommand("clock", "read the controller's clock, or set it");
    std::string clock_set;
    clock->add_option("--set", clock_set, "now, or \"YYYY-MM-DD HH:MM:SS\"");
    auto* relay = app.add_subcommand("relay", "relay mode");
    std::string relay_mode;
    relay->add_option("MODE", relay_mode, "auto or off")
        ->required()
        ->check(CLI::IsMember({"auto", "off"}));
    auto* test = app.add_subcommand("test", "module test");
    std::string test_slot;
    test->add_option("SLOT", test_slot, "off, 1, 2 or 3")
        ->required()
        ->check(CLI::IsMember({"off", "1", "2", "3"}));
    auto* reset = app.add_subcommand("reset", "reset the controller");
    auto* panel = app.add_subcommand("panel", "the display's two lines and the six lamps");
    auto* drive = app.add_subcommand("drive", "drive fans, heater and stirrer (0 to 100 each)");
    int fan = 0, heat = 0, stir = 0;
    drive->add_option("FAN", fan, "fan drive 0 to 100")->required()->check(CLI::Range(0, 100));
    drive->add_option("HEAT", heat, "heater drive 0 to 100")->required()->check(CLI::Range(0, 100));
    drive->add_option("STIR", stir, "stirrer drive 0 to 100")
        ->required()
        ->check(CLI::Range(0, 100));
    auto* upload = app.add_subcommand("upload", "upload a firmware file to a node or a rig");
    std::string file;
    RigRequest rig;
    std::string ports_list;
    std::string names_list;
    upload->add_option("FILE", file, "firmware data file")->required();
    upload->add_flag("--all", rig.all, "every attached USB node");
    upload->add_option("--ports", ports_list, "USB ports by number: 1,3,5");
    upload->add_option("--names", names_list, "USB ports by name, comma-separated");
    upload->add_flag("--dry-run", rig.dry_run, "list what would be updated and stop");
    auto* doctor = app.add_subcommand("doctor", "check what stands between you and a node");
    auto* worker = app.add_subcommand("upload-worker", "");
    // An empty group hides the command from help. It also keeps the command out of the list of
    // commands shown in error messages.
    worker->group("");  // hidden: one node of a rig upload
    std::string worker_file;
    worker->add_option("FILE", worker_file)->required();
    const auto log_cli = AddLogCommands(app);

    // Every one of these commands writes to the same flag, so --json is read once, whatever the
    // command.
    for (CLI::App* reading : {ports, info, readings, label, clock, panel, doctor, upload}) {
        reading->add_flag("--json", o.json, "JSON output");
    }

    // The first word that is no option (nor an option's value) names the command: say so when
    // it names none, with the commands there are.
    std::string commands;
    std::vector<std::string> names;
    // `names` holds every command, hidden ones included, so upload-worker passes the check below.
    // `commands` lists only the visible ones.
    for (const CLI::App* command : app.get_subcommands({})) {
        names.push_back(command->get_name());
        if (!command->get_group().empty()) {
            commands += (commands.empty() ? "" : ", ") + command->get_name();
        }
    }
    // Options and the value after --port, --name or --net are skipped. The first other word must
    // be a command, so "kelt-cli --port 3 inf" fails here, naming "inf".
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--port" || word == "--name" || word == "--net") {
            ++i;
            continue;
        }
        if (word.starts_with("-")) {
            continue;
        }
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            throw UsageError("\"" + word + "\" is not a command; the commands are " + commands +
                             " (see kelt-cli --help)");
        }
        break;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return HelpExit(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return HelpExit(app, e);
    } catch (const CLI::CallForVersion& e) {
        return HelpExit(app, e);
    } catch (const CLI::RequiredError& e) {
        // A missing command gets the list of commands. A missing argument of a given command gets
        // CLI11's own message.
        if (app.get_subcommands().empty()) {
            throw UsageError("a command is required: " + commands + " (see kelt-cli --help)");
        }
        Err("kelt-cli: %s\n", e.what());
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        Err("kelt-cli: %s\n", e.what());
        return kExitUsage;
    }
    // Each field of the selection is set only when its option was given, so an unset field stays
    // empty.
    if (*port_opt) {
        o.selection.port = port;
    }
    if (*name_opt) {
        o.selection.name = name;
    }
    if (*net_opt) {
        o.selection.net = net;
    }
    // A log command runs here and ends the run with its exit code. No other command is looked at.
    if (const auto code = RunLogCommands(*log_cli, o.selection)) {
        return *code;
    }

    // Input that the node must never see is refused before anything is sent.
    std::optional<std::chrono::local_seconds> clock_value;
    // Length is counted in Windows-1252 bytes, as the node stores them, so "é" counts once, not
    // twice as in UTF-8.
    if (*label && label_text && Cp1252FromUtf8(*label_text).size() > 32) {
        throw UsageError("a label takes at most 32 characters");
    }
    if (*clock && !clock_set.empty()) {
        clock_value = ParseClock(clock_set);
    }
    // An upload may take a comma-separated list of addresses, so its --net is checked later, once
    // it is known whether the upload is for a rig.
    if (o.selection.net && !(*upload) && !ParseIpv4(*o.selection.net)) {
        throw UsageError("not an IPv4 address: \"" + *o.selection.net + "\"");
    }

    // These commands need no open node session, so they run before one is opened.
    if (*ports) {
        return ports_watch ? WatchPorts(o.json) : Ports(o.json);
    }
    if (*doctor) {
        return Doctor(o.selection.net, o.json);
    }
    if (*worker) {
        return UploadWorker(o.selection, worker_file);
    }
    if (*upload) {
        for (const std::string& p :
             ports_list.empty() ? std::vector<std::string>{} : SplitList(ports_list)) {
            char* end = nullptr;
            const long n = std::strtol(p.c_str(), &end, 10);
            // The whole text must be a number from 1 to 65535: "3x", "" and "0" are refused.
            if (p.empty() || *end != '\0' || n < 1 || n > 0xFFFF) {
                throw UsageError("not a port number: \"" + p + "\"");
            }
            rig.ports.push_back(static_cast<int>(n));
        }
        if (!names_list.empty()) {
            rig.names = SplitList(names_list);
        }
        const bool net_list = o.selection.net && o.selection.net->find(',') != std::string::npos;
        // Any sign of a rig turns the command into a rig upload. That includes --dry-run, or an
        // address list passed through --net.
        if (rig.all || !rig.ports.empty() || !rig.names.empty() || net_list || rig.dry_run) {
            // Every selection counts, the program's --port and --name too (as for info).
            if (o.selection.net) {
                rig.net = SplitList(*o.selection.net);
            }
            if (o.selection.port) {
                rig.ports.push_back(*o.selection.port);
            }
            if (o.selection.name) {
                rig.names.push_back(*o.selection.name);
            }
            // This case arises only when --dry-run is given with no selection at all.
            if (!rig.all && rig.ports.empty() && rig.names.empty() && rig.net.empty()) {
                throw UsageError("--dry-run needs --all, --ports, --names or --net");
            }
            rig.json = o.json;
            return UploadRig(rig, file);
        }
        // A single upload needs one valid address, not a list.
        if (o.selection.net && !ParseIpv4(*o.selection.net)) {
            throw UsageError("not an IPv4 address: \"" + *o.selection.net + "\"");
        }
        return UploadOne(o.selection, file, o.json);
    }

    // Every output is checked before anything is sent.
    std::unique_ptr<ReadingsCsvFile> csv_file;
    // The CSV file is opened before the session, so a path that cannot be written fails before the
    // node is contacted.
    if (*readings && !csv.empty()) {
        csv_file = std::make_unique<ReadingsCsvFile>(csv);
        if (!csv_file->ok()) {
            throw UsageError("cannot write the CSV file " + csv_file->error());
        }
    }

    // A reply the windows warn about and go past ends a command here: a script must never take
    // made-up values for real ones.
    FailOnWarnings();
    // The selection is empty when no option chose a node, and Session::Open works from that.
    auto session = Session::Open(o.selection);
    if (*info) {
        return Info(*session, o.json);
    }
    if (*readings) {
        return Readings(*session, watch, csv_file.get(), o.json);
    }
    if (*label) {
        return Label(*session, label_text, o.json);
    }
    if (*clock) {
        return ClockCommand(*session, clock_value, o.json);
    }
    if (*panel) {
        return Panel(*session, o.json);
    }
    // The commands from here on print nothing. Success is only the exit code.
    COM_Node& node = session->Node();
    if (*relay) {
        RequireController(node);
        TOR_Temp(node).RelayEnabled(relay_mode == "auto");
    } else if (*test) {
        RequireController(node);
        // "off" maps to slot 0, and "1" to "3" map to their digit's value.
        TOR_Temp(node).Testing(
            static_cast<std::uint8_t>(test_slot == "off" ? 0 : test_slot[0] - '0'));
    } else if (*drive) {
        RequireController(node);
        TOR_Temp(node).Control(Drive(fan), Drive(heat), Drive(stir));
    } else if (*reset) {
        RequireController(node);
        try {
            (void)node.Command(0xFD);
        } catch (const ProgramError&) {
            // The controller may restart before it answers; as in the management window.
        }
    }
    return kExitDone;
}

}  // namespace
}  // namespace kelt::cli

int main(int argc, char** argv) {
    using namespace kelt::cli;
    InstallCliPlatform();
    // Inside the program arguments are UTF-8, as every other text.
    std::vector<std::string> args = Utf8Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    try {
        return Run(static_cast<int>(args.size()), pointers.data());
    } catch (const UsageError& e) {
        Err("kelt-cli: %s\n", e.what());
        return kExitUsage;
    } catch (const kelt::ProgramEnded&) {
        return kExitFailure;
    } catch (...) {
        Err("kelt-cli: %s\n", CaughtErrorText().c_str());
        return kExitFailure;
    }
}
