// Parsing the command line of vorn-nodesim.
#include "sim_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "control.h"

namespace nodesim {

// Builds the usage text in one expression. The control commands come from ControlHelpText() and
// are spliced in between the "Commands" heading and the "Other" section, so that the two texts
// always list the same commands.
std::string HelpText() {
    std::string text =
        "Usage: vorn-nodesim [OPTION]...\n"
        "   or: vorn-nodesim --write-firmware FILE [--records N] [--firmware-version A.B.C] "
        "[--refused]\n"
        "   or: vorn-nodesim ctl SOCKET COMMAND...\n"
        "Simulates Vorn nodes on virtual FTDI devices (Unix-domain sockets) and on UDP.\n"
        "\n"
        "A rig:\n"
        "  --nodes N             serve N nodes (1 to 64) from one process; --usb then names a\n"
        "                        folder (node1.sock ... nodeN.sock in it), and the UDP nodes\n"
        "                        take consecutive addresses from the first (127.0.0.2, ...);\n"
        "                        node K has unique identifier byte K, its own serial number,\n"
        "                        label, clock and readings; the KELT_VIRTUAL_FTDI value\n"
        "                        printed gives its device a chip serial (node 1: VS000001)\n"
        "  --model NAME,node=K   node K is of model NAME\n"
        "  --fault KIND,...,node=K  the fault applies to node K only\n"
        "\n"
        "Sample firmware:\n"
        "  --write-firmware FILE\n"
        "                        write a firmware data file that every simulated node accepts\n"
        "                        and exit; after the upload the node reports its version\n"
        "  --records N           data records after the header (1 to 65535, default 64)\n"
        "  --firmware-version A.B.C\n"
        "                        the version it brings (default 2.4.0; build A*10000+B*100+C);\n"
        "                        --version A.B.C after --write-firmware means the same\n"
        "  --refused             one record half-way carries a wrong checksum: nodes refuse it\n"
        "\n"
        "Where it listens:\n"
        "  --usb PATH            serve a virtual FTDI device on the Unix socket PATH\n"
        "  --udp ADDR:PORT       serve UDP datagrams on ADDR:PORT (default 127.0.0.2:17236;\n"
        "                        if the default is busy the simulator goes on without UDP)\n"
        "  --no-udp              do not serve UDP\n"
        "  --foreign ADDR        address that foreign datagrams come from (default 127.0.0.3)\n"
        "\n"
        "The node:\n"
        "  --model NAME          controller (the environmental lamp controller, default) or "
        "dimmer\n"
        "  --older               an older node: status 2 to 0x01, 0x03 and 0x4F, status 5 to\n"
        "                        0x00 with payload 1\n"
        "  --device N            last byte of the unique identifier (0 to 255, default 1)\n"
        "  --serial TEXT         serial number (default 400217)\n"
        "  --label TEXT          the controller's label at start (at most 32 characters)\n"
        "  --clock-unset         the controller's clock starts unset (month 0)\n"
        "  --aux-sensor STATE    auxiliary air sensor: present (default), absent or faulty\n"
        "  --fan4                fan 4 is fitted and reports its speed\n"
        "  --keep-firmware       confirm uploads but keep the old firmware revision and build\n"
        "  --no-label            the controller has no label: label reads and writes answer\n"
        "                        status 3\n"
        "\n"
        "Faults (repeat --fault for several; each applies to every matching request unless\n"
        "times=N is given):\n"
        "  --fault KIND[,key=value...]\n"
        "    keys: cmd=C (only command byte C), record=N (only firmware record N), times=N,\n"
        "          ms=N, count=N, value=N; numbers in decimal or 0x hexadecimal\n"
        "    silence           no reply (the node does not act on the request)\n"
        "    delay             reply after ms (default 300)\n"
        "    late              reply after ms (default 1500), past the host's time-out\n"
        "    cut-short         send only the first count bytes of the frame (default: all but 2)\n"
        "    wrong-end         end byte value (default 0x00) instead of 0xE7\n"
        "    wrong-address     reply from address value (default 0x59)\n"
        "    wrong-echo        echo the command byte plus one\n"
        "    junk              count junk bytes (default 4, never 0x7E) before the reply\n"
        "    refuse-record     answer firmware record(s) with status value (default 10)\n"
        "    refuse-confirm    answer the firmware confirmation with status value (default 11)\n"
        "    refuse            answer the request with status value (default 2), not acting on it\n"
        "    over-length       announce count payload bytes (600 to 65535, default 600)\n"
        "    close             close the virtual device's connection instead of replying; with\n"
        "                      ms, the device is gone (socket file removed) for that long\n"
        "    foreign-datagram  before the reply, a datagram from the foreign address carrying\n"
        "                      the reply with status 7\n"
        "    short-data        keep only the first count bytes of the reply's data (after the\n"
        "                      echoed command and the status)\n"
        "    set-data          byte count of the reply's data (from 0) becomes value\n"
        "\n"
        "Steering a running rig:\n"
        "  --control PATH        take commands on the Unix socket PATH (mode 0600, removed at\n"
        "                        exit); commands are also read from standard input when it is\n"
        "                        a terminal or a pipe (its end does not stop the simulator)\n"
        "  ctl SOCKET COMMAND...\n"
        "                        send one command to a running simulator and print its\n"
        "                        answer; exit status 0 when carried out, 1 when refused, 2\n"
        "                        when the simulator cannot be reached\n"
        "  Commands (K is the node number, 1 for a single node):\n" +
        [] {
            // The commands' own text, indented under the heading.
            std::string commands;
            const std::string lines = ControlHelpText();
            // Splits the command text at each newline and gives each line a four-space indent, so
            // it sits under the "Commands" heading, which is itself indented two spaces.
            for (std::size_t at = 0; at < lines.size();) {
                const std::size_t nl = lines.find('\n', at);
                commands += "    " + lines.substr(at, nl - at) + "\n";
                at = nl + 1;
            }
            return commands;
        }() +
        "\n"
        "Other:\n"
        "  --verbose             print every exchange\n"
        "  --help                show this help and exit\n"
        "  --version             show the program's version and exit\n"
        "\n"
        // The manual page takes its examples from packaging/vorn-nodesim.h2m: keep them alike.
        "Examples:\n"
        "  vorn-nodesim --usb /tmp/node.sock\n"
        "  vorn-nodesim --nodes 4 --usb /tmp/rig --model dimmer,node=4\n"
        "  vorn-nodesim --write-firmware /tmp/sample.fud --firmware-version 2.4.0\n"
        "  vorn-nodesim --no-udp --usb /tmp/node.sock --fault silence,cmd=0x03,times=1\n"
        "  vorn-nodesim --udp 127.0.0.2:17236 --fault refuse-record,record=5,value=10\n"
        "  vorn-nodesim --nodes 4 --usb /tmp/rig --control /tmp/rig/control.sock\n"
        "  vorn-nodesim ctl /tmp/rig/control.sock unplug 2\n"
        "  vorn-nodesim ctl /tmp/rig/control.sock set 3 circuit 85\n";
    return text;
}

// Wraps the text in single quotes for a POSIX shell. Inside single quotes only the quote itself is
// special, so each ' becomes '\'' (close the quote, add an escaped quote, reopen). For example,
// it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Leaves the text bare only when it is non-empty and made entirely of ASCII letters, digits and
// the characters /._-+:,=@%. Anything else is quoted. For example, /tmp/node.sock stays as it is,
// a b becomes 'a b', and empty text becomes ''.
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+:,=@%").find(c) != std::string_view::npos;
    });
    return plain ? text : ShellQuoted(text);
}

namespace {

// Parses a whole string as decimal, or as hexadecimal after a 0x/0X prefix, and accepts it only if
// it is at most `max`. Despite the name, callers pass limits up to 65535. For example, "0x1F"
// gives 31. "0x" alone is too short to count as hexadecimal; read as decimal it stops after the
// "0" and fails.
bool ParseByte(const std::string& text, unsigned max, unsigned& out) {
    int base = 10;
    std::string_view v = text;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        v.remove_prefix(2);
        base = 16;
    }
    // from_chars into an unsigned refuses a leading minus sign. It reports result_out_of_range for
    // values too large for `out`, so the error-code test already rejects them.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    // The whole string must be consumed. This rejects trailing text such as "12abc" or "3 ". The
    // check against `max` applies the caller's range.
    return ec == std::errc{} && end == v.data() + v.size() && !v.empty() && out <= max;
}

// Takes a trailing ",node=K" off `text` (K from 1 to 64); `node` stays 0 without one.
bool TakeNode(std::string& text, int& node, std::string& error) {
    // Uses the last ",node=" so that only a suffix is taken. "silence,times=2,node=3" gives node 3
    // and leaves "silence,times=2". Without the leading comma, as in "node=3" alone, nothing is
    // taken and the text is left as it is.
    const auto at = text.rfind(",node=");
    if (at == std::string::npos) {
        return true;
    }
    const std::string number = text.substr(at + 6);
    unsigned n = 0;
    // Node 0 is refused because callers use 0 to mean "no node given, applies to all". An empty
    // number after "node=" also fails here.
    if (!ParseByte(number, 64, n) || n == 0) {
        error = "'node=" + number + "' needs a node number from 1 to 64";
        return false;
    }
    node = static_cast<int>(n);
    // Cuts the ",node=K" suffix off, so the rest can be parsed as a plain model name or fault.
    text.erase(at);
    return true;
}

}  // namespace

// Derives node `k` (1-based) of a rig from the single-node options. Every field starts as a copy
// of options.node, and the per-node offsets below make each node distinct.
NodeConfig RigNodeConfig(const ProgramOptions& options, int k) {
    NodeConfig node = options.node;
    const int offset = k - 1;
    // The loop has no break, so when several --model NAME,node=K options name the same node, the
    // last one given wins.
    for (const auto& [which, model] : options.node_models) {
        if (which == k) {
            node.model = model;
        }
    }
    // Device numbers count up from --device: with --device 5, node 3 gets 7. ParseCommandLine
    // refuses rigs that would pass 255, so the cast does not wrap for options it accepted.
    node.device_number = static_cast<std::uint8_t>(options.node.device_number + offset);
    // A serial number in digits counts on; any other gets the node number appended.
    const std::string& serial = options.node.serial;
    // Requiring fewer than ten digits keeps the value well within what stoul can return, so it
    // cannot throw. For example, serial 400217 gives node 3 the serial 400219. A non-numeric
    // serial such as "AB" stays "AB" for node 1 and becomes "AB-2" for node 2.
    if (!serial.empty() && serial.size() < 10 &&
        serial.find_first_not_of("0123456789") == std::string::npos) {
        node.serial = std::to_string(std::stoul(serial) + static_cast<unsigned long>(offset));
    } else if (offset > 0) {
        node.serial = serial + "-" + std::to_string(k);
    }
    // Only the default label is replaced with "Greenhouse K". A label set by --label is shared
    // unchanged by every node.
    if (options.node.label == NodeConfig{}.label) {
        node.label = "Greenhouse " + std::to_string(k);
    }
    // Clocks a few seconds apart and readings at other points of their waves, as on a real rig.
    node.clock_offset_s = 7 * offset;
    node.reading_offset_s = 211.0 * offset;
    return node;
}

std::optional<Endpoint> RigNodeEndpoint(const ProgramOptions& options, int k) {
    in_addr addr{};
    if (::inet_pton(AF_INET, options.udp.address.c_str(), &addr) != 1) {
        return std::nullopt;
    }
    // Converts to host byte order so the addition counts through the last octet and carries into
    // the earlier ones. The 64-bit sum cannot wrap past 255.255.255.255.
    const std::uint32_t first = ntohl(addr.s_addr);
    const std::uint64_t wanted = static_cast<std::uint64_t>(first) + static_cast<unsigned>(k - 1);
    // Never into the next /8, where the addresses are no longer loopback ones.
    if ((wanted >> 24) != (first >> 24)) {
        return std::nullopt;
    }
    addr.s_addr = htonl(static_cast<std::uint32_t>(wanted));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return Endpoint{text, options.udp.port};
}

// Scans the arguments once and fills `options`. It stops at the first error and leaves a message
// in `error`. After the loop come the checks that relate options to one another, so their order on
// the command line does not matter.
bool ParseCommandLine(const std::vector<std::string>& args, ProgramOptions& options,
                      std::string& error) {
    std::string sample_option;  // a sample firmware option seen, for the check at the end
    // Computed before the loop because the meaning of --version depends on whether
    // --write-firmware appears anywhere, even later on the line.
    const bool writes_firmware = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--write-firmware" || a.rfind("--write-firmware=", 0) == 0;
    });
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only arguments starting with "--" are split at the first '=', so "--usb=/tmp/a=b" gives
        // the value "/tmp/a=b". A short form such as "-h=1" is not split and ends up as an unknown
        // option.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Without an inline value this takes the next argument as the value, even if it starts
        // with '-'. It advances `i` so the loop skips over that value.
        auto value = [&](std::string& out) {
            if (inline_value) {
                out = *inline_value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // For switches: an inline value such as "--verbose=1" is an error rather than being
        // ignored.
        auto flag = [&]() {
            if (inline_value) {
                error = "option '" + name + "' takes no value";
                return false;
            }
            return true;
        };
        std::string v;
        if (name == "--help" || name == "-h") {
            if (!flag()) {
                return false;
            }
            options.help = true;
        } else if (name == "--verbose" || name == "-v") {
            if (!flag()) {
                return false;
            }
            options.verbose = true;
        } else if (name == "--usb") {
            if (!value(options.usb_path)) {
                return false;
            }
            if (options.usb_path.empty()) {
                error = "option '--usb' needs a socket path";
                return false;
            }
        } else if (name == "--control") {
            if (!value(options.control_path)) {
                return false;
            }
            if (options.control_path.empty()) {
                error = "option '--control' needs a socket path";
                return false;
            }
        } else if (name == "--udp") {
            if (!value(v)) {
                return false;
            }
            const auto e = ParseEndpoint(v);
            if (!e) {
                error = "'" + v + "' is not an IPv4 address and port such as 127.0.0.2:17236";
                return false;
            }
            options.udp = *e;
            options.udp_given = true;
        } else if (name == "--no-udp") {
            if (!flag()) {
                return false;
            }
            options.no_udp = true;
        } else if (name == "--foreign") {
            if (!value(v)) {
                return false;
            }
            // Reuses ParseEndpoint to check the address by adding a dummy port.
            if (!ParseEndpoint(v + ":0")) {
                error = "'" + v + "' is not an IPv4 address";
                return false;
            }
            options.foreign_address = v;
        } else if (name == "--model") {
            if (!value(v)) {
                return false;
            }
            int node = 0;
            if (!TakeNode(v, node, error)) {
                return false;
            }
            Model model = Model::Controller;
            if (v == "controller") {
                model = Model::Controller;
            } else if (v == "dimmer") {
                model = Model::Dimmer;
            } else {
                error = "unknown model '" + v + "' (controller or dimmer)";
                return false;
            }
            // A model without node=K changes the base configuration that every rig node starts
            // from. With node=K, the model is stored as an override for RigNodeConfig.
            if (node == 0) {
                options.node.model = model;
            } else {
                options.node_models.emplace_back(node, model);
            }
        } else if (name == "--older") {
            if (!flag()) {
                return false;
            }
            options.node.older = true;
        } else if (name == "--device") {
            unsigned n = 0;
            if (!value(v)) {
                return false;
            }
            if (!ParseByte(v, 255, n)) {
                error = "'--device' needs a number from 0 to 255, not '" + v + "'";
                return false;
            }
            options.node.device_number = static_cast<std::uint8_t>(n);
        } else if (name == "--serial") {
            if (!value(options.node.serial)) {
                return false;
            }
        } else if (name == "--label") {
            if (!value(v)) {
                return false;
            }
            if (v.size() > 32) {
                error = "the label may have at most 32 characters";
                return false;
            }
            options.node.label = v;
        } else if (name == "--clock-unset") {
            if (!flag()) {
                return false;
            }
            options.node.clock_unset = true;
        } else if (name == "--aux-sensor") {
            if (!value(v)) {
                return false;
            }
            if (v == "present") {
                options.node.aux_sensor = SensorState::Present;
            } else if (v == "absent") {
                options.node.aux_sensor = SensorState::Absent;
            } else if (v == "faulty") {
                options.node.aux_sensor = SensorState::Faulty;
            } else {
                error = "unknown sensor state '" + v + "' (present, absent or faulty)";
                return false;
            }
        } else if (name == "--fan4") {
            if (!flag()) {
                return false;
            }
            options.node.fan4_fitted = true;
        } else if (name == "--keep-firmware") {
            if (!flag()) {
                return false;
            }
            options.node.keeps_firmware = true;
        } else if (name == "--no-label") {
            if (!flag()) {
                return false;
            }
            options.node.label_supported = false;
        } else if (name == "--fault") {
            if (!value(v)) {
                return false;
            }
            // The full text, including any node suffix, is kept for the error message before
            // TakeNode shortens `v`.
            const std::string text = v;
            int node = 0;
            if (!TakeNode(v, node, error)) {
                return false;
            }
            std::string why;
            auto fault = ParseFault(v, &why);
            if (!fault) {
                error = "bad fault '" + text + "': " + why;
                return false;
            }
            // faults and fault_nodes are parallel: index i of fault_nodes gives the node of fault
            // i, where 0 means every node.
            options.faults.push_back(*fault);
            options.fault_nodes.push_back(node);
        } else if (name == "--nodes") {
            unsigned n = 0;
            if (!value(v)) {
                return false;
            }
            if (!ParseByte(v, 64, n) || n == 0) {
                error = "'--nodes' needs a number from 1 to 64, not '" + v + "'";
                return false;
            }
            options.nodes = static_cast<int>(n);
            // Any --nodes makes this a rig, even --nodes 1, so --usb then names a folder.
            options.rig = true;
        } else if (name == "--write-firmware") {
            if (!value(options.write_firmware)) {
                return false;
            }
            if (options.write_firmware.empty()) {
                error = "option '--write-firmware' needs a file name";
                return false;
            }
        } else if (name == "--records") {
            unsigned n = 0;
            if (!value(v)) {
                return false;
            }
            if (!ParseByte(v, 65535, n) || n == 0) {
                error = "'--records' needs a number from 1 to 65535, not '" + v + "'";
                return false;
            }
            options.sample.records = static_cast<int>(n);
            sample_option = "--records";
        } else if (name == "--version" && !inline_value &&
                   (i + 1 >= args.size() || args[i + 1].rfind('-', 0) == 0)) {
            options.version = true;  // alone: the program's version
        } else if (name == "--version" && !writes_firmware) {
            error =
                "option '--version' takes no value; a sample firmware's version is "
                "--write-firmware FILE --firmware-version A.B.C";
            return false;
        } else if (name == "--firmware-version" || name == "--version") {
            if (!value(v)) {
                return false;
            }
            const auto version = ParseVersion(v);
            if (!version) {
                error = "'" + name + "' needs a version such as 2.4.0 (each part 0 to 255), not '" +
                        v + "'";
                return false;
            }
            options.sample.version = *version;
            // The build number packs the version as A*10000+B*100+C. For example, 2.4.0 gives
            // 20400 and 1.12.3 gives 11203.
            options.sample.version.build = static_cast<std::uint32_t>(
                version->major * 10000 + version->minor * 100 + version->patch);
            sample_option = name;
        } else if (name == "--refused") {
            if (!flag()) {
                return false;
            }
            options.sample.refused = true;
            sample_option = "--refused";
        } else {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
    }
    // --records, --firmware-version, --refused and --version with a value only take effect
    // together with --write-firmware. The last such option seen is named in the error.
    if (!sample_option.empty() && options.write_firmware.empty()) {
        error = "option '" + sample_option + "' needs --write-firmware FILE";
        return false;
    }
    // Checked after the loop so that node=K may come before --nodes. A K above the node count is
    // refused.
    auto beyond = [&](int node) { return node > options.nodes; };
    if (std::any_of(options.fault_nodes.begin(), options.fault_nodes.end(), beyond) ||
        std::any_of(options.node_models.begin(), options.node_models.end(),
                    [&](const auto& m) { return beyond(m.first); })) {
        error = "node=K names a node beyond --nodes " + std::to_string(options.nodes);
        return false;
    }
    // For example, --device 250 with --nodes 8 would need device numbers up to 257, so it is
    // refused.
    if (options.rig && options.node.device_number + options.nodes - 1 > 255) {
        error = "'--device' plus '--nodes' goes past 255";
        return false;
    }
    // Node addresses rise with K, so checking the last node's address is enough to keep every node
    // within the first address's /8.
    if (options.rig && !options.no_udp && !RigNodeEndpoint(options, options.nodes)) {
        error = "the UDP addresses of " + std::to_string(options.nodes) + " nodes from " +
                options.udp.address + " go past the last address";
        return false;
    }
    // Writing firmware needs neither a device socket nor UDP, so the nothing-to-serve check is
    // skipped.
    if (!options.write_firmware.empty()) {
        return true;
    }
    // With UDP switched off and no --usb there is nothing to serve. --help and --version are
    // exempt because they exit without serving.
    if (!options.help && !options.version && options.usb_path.empty() && options.no_udp) {
        error = "nothing to serve: give --usb PATH or leave UDP on";
        return false;
    }
    return true;
}

}  // namespace nodesim
