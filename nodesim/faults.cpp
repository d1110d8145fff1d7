// Fault rules: parsing, matching and shaping the reply bytes.
#include "faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "node_model.h"

namespace nodesim {
namespace {

// Pairs each fault kind with its command-line name. FaultName, AllFaultKinds and ParseFault all
// read kNames, so a kind missing from it can be neither named nor parsed.
struct KindName {
    FaultKind kind;
    std::string_view name;
};
// AllFaultKinds returns kinds in this order. FaultName scans the table and gives "?" for a kind it
// lacks.
constexpr std::array<KindName, 16> kNames{{
    {FaultKind::Silence, "silence"},
    {FaultKind::Delay, "delay"},
    {FaultKind::CutShort, "cut-short"},
    {FaultKind::WrongEnd, "wrong-end"},
    {FaultKind::WrongAddress, "wrong-address"},
    {FaultKind::WrongEcho, "wrong-echo"},
    {FaultKind::Junk, "junk"},
    {FaultKind::Late, "late"},
    {FaultKind::RefuseRecord, "refuse-record"},
    {FaultKind::RefuseConfirm, "refuse-confirm"},
    {FaultKind::OverLength, "over-length"},
    {FaultKind::Close, "close"},
    {FaultKind::ForeignDatagram, "foreign-datagram"},
    {FaultKind::Refuse, "refuse"},
    {FaultKind::ShortData, "short-data"},
    {FaultKind::SetData, "set-data"},
}};

// Accepts an unsigned decimal number, or hexadecimal after "0x" or "0X", with nothing before or
// after it. "0x41" gives 65. "12a" fails because from_chars stops at 'a'. A value too big for
// unsigned long fails as out of range.
std::optional<unsigned long> ParseNumber(std::string_view text) {
    int base = 10;
    // A bare "0x" is left unstripped because it needs more than two characters. It then fails at
    // the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check rejects partly read text such as "5ms". The empty check rejects "value=" with
    // nothing after the sign.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string_view FaultName(FaultKind kind) {
    for (const auto& n : kNames) {
        if (n.kind == kind) {
            return n.name;
        }
    }
    return "?";
}

// Built once, on the first call, from kNames. The reference stays valid for the rest of the
// program.
const std::vector<FaultKind>& AllFaultKinds() {
    static const std::vector<FaultKind> kinds = [] {
        std::vector<FaultKind> v;
        for (const auto& n : kNames) {
            v.push_back(n.kind);
        }
        return v;
    }();
    return kinds;
}

// Kinds without a case keep delay 0, count 0 and value 0. Every kind keeps times 0, which means
// every matching request. Over-length starts at 600 so that it passes ParseFault's range check.
Fault MakeFault(FaultKind kind) {
    Fault f;
    f.kind = kind;
    switch (kind) {
        case FaultKind::Delay:
            f.delay = std::chrono::milliseconds(300);
            break;
        case FaultKind::Late:
            f.delay = std::chrono::milliseconds(1500);
            break;
        case FaultKind::CutShort:
            f.count = 0;  // 0: everything but the last two bytes
            break;
        case FaultKind::WrongEnd:
            f.value = 0x00;
            break;
        case FaultKind::WrongAddress:
            f.value = 0x59;
            break;
        case FaultKind::Junk:
            f.count = 4;
            break;
        case FaultKind::RefuseRecord:
            f.value = status::kDataChecksum;
            break;
        case FaultKind::RefuseConfirm:
            f.value = status::kIncompatible;
            break;
        case FaultKind::Refuse:
            f.value = status::kCommandUnknown;
            break;
        case FaultKind::OverLength:
            f.count = 600;
            break;
        default:
            break;
    }
    return f;
}

// The first word picks the kind. Each later key=value overwrites MakeFault's default, and a key
// given twice keeps its last value. `error` may be null. "refuse-record,record=5,times=2" yields
// status kDataChecksum, record 5 and two uses.
std::optional<Fault> ParseFault(std::string_view text, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    const auto comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    const auto found = std::find_if(kNames.begin(), kNames.end(),
                                    [&](const KindName& n) { return n.name == name; });
    if (found == kNames.end()) {
        return fail("unknown fault kind '" + std::string(name) + "'");
    }
    Fault f = MakeFault(found->kind);
    // A trailing comma, as in "junk,", leaves an empty pair. The pair has no '=', so the text is
    // refused.
    bool more = comma != std::string_view::npos;
    std::string_view rest = more ? text.substr(comma + 1) : std::string_view{};
    while (more) {
        const auto next = rest.find(',');
        const std::string_view pair = rest.substr(0, next);
        more = next != std::string_view::npos;
        rest = more ? rest.substr(next + 1) : std::string_view{};
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            return fail("fault setting '" + std::string(pair) + "' needs the form key=value");
        }
        const std::string_view key = pair.substr(0, eq);
        const auto number = ParseNumber(pair.substr(eq + 1));
        if (!number) {
            return fail("fault setting '" + std::string(pair) + "' needs a number");
        }
        const unsigned long n = *number;
        // Each key has its own upper bound. A known key above its bound reaches the out-of-range
        // branch, and an unknown key reaches the last branch.
        if (key == "cmd" && n <= 0xFF) {
            f.command = static_cast<std::uint8_t>(n);
        } else if (key == "record" && n <= 0xFFFF) {
            f.record = static_cast<std::uint16_t>(n);
        } else if (key == "times" && n <= 1000000) {
            f.times = static_cast<int>(n);
        } else if (key == "ms" && n <= 600000) {
            f.delay = std::chrono::milliseconds(n);
        } else if (key == "count" && n <= 65535) {
            f.count = n;
        } else if (key == "value" && n <= 0xFF) {
            f.value = static_cast<std::uint8_t>(n);
        } else if (key == "cmd" || key == "record" || key == "times" || key == "ms" ||
                   key == "count" || key == "value") {
            return fail("fault setting '" + std::string(pair) + "' is out of range");
        } else {
            return fail("unknown fault setting '" + std::string(key) + "'");
        }
    }
    // Checked after every pair, since any pair may set count. The default 600 passes and count=599
    // is refused. The key check has already capped count at 65535.
    if (f.kind == FaultKind::OverLength && (f.count < 600 || f.count > 0xFFFF)) {
        return fail("over-length needs count from 600 to 65535");
    }
    return f;
}

// Settings equal to the kind's defaults are left out, so FaultText(MakeFault(k)) is just the name.
// A command or record is always written when set. ParseFault reads the text back to the same rule.
std::string FaultText(const Fault& fault) {
    const Fault usual = MakeFault(fault.kind);
    std::string text(FaultName(fault.kind));
    auto add = [&](const char* key, const std::string& value) {
        text += std::string(",") + key + "=" + value;
    };
    if (fault.command) {
        char hex[8];
        // Two uppercase hex digits, as in "cmd=0x03". The 8-byte buffer holds "0xFF" and its
        // terminator.
        std::snprintf(hex, sizeof hex, "0x%02X", *fault.command);
        add("cmd", hex);
    }
    if (fault.record) {
        add("record", std::to_string(*fault.record));
    }
    if (fault.times != usual.times) {
        add("times", std::to_string(fault.times));
    }
    if (fault.delay != usual.delay) {
        add("ms", std::to_string(fault.delay.count()));
    }
    if (fault.count != usual.count) {
        add("count", std::to_string(fault.count));
    }
    if (fault.value != usual.value) {
        add("value", std::to_string(fault.value));
    }
    return text;
}

// An empty request matches nothing. Refuse-record and refuse-confirm apply only to their own
// commands, whatever `command` says. A record filter needs a firmware record request of at least
// three bytes and reads the number little-endian. Bytes 0x05 and 0x01 give record 261.
bool Matches(const Fault& fault, const Bytes& request) {
    if (request.empty()) {
        return false;
    }
    const std::uint8_t cmd = request[0];
    if (fault.kind == FaultKind::RefuseRecord && cmd != command::kFirmwareRecord) {
        return false;
    }
    if (fault.kind == FaultKind::RefuseConfirm && cmd != command::kFirmwareConfirm) {
        return false;
    }
    if (fault.command && *fault.command != cmd) {
        return false;
    }
    if (fault.record) {
        if (cmd != command::kFirmwareRecord || request.size() < 3) {
            return false;
        }
        const int number = request[1] | (request[2] << 8);
        if (number != *fault.record) {
            return false;
        }
    }
    return true;
}

// Matching rules feed one plan in list order. For cut, end byte, address, status, announcement and
// data kept, the last matching rule wins. Delays and junk counts add up, so delay (300 ms) plus
// late (1500 ms) gives 1800 ms. Set-data entries all accumulate.
ReplyPlan PlanReply(std::vector<Fault>& faults, const Bytes& request) {
    ReplyPlan plan;
    for (auto it = faults.begin(); it != faults.end();) {
        if (!Matches(*it, request)) {
            ++it;
            continue;
        }
        const Fault& f = *it;
        switch (f.kind) {
            case FaultKind::Silence:
                plan.silent = true;
                plan.act = false;
                break;
            case FaultKind::Delay:
            case FaultKind::Late:
                plan.delay += f.delay;
                break;
            case FaultKind::CutShort:
                plan.cut = f.count;
                break;
            case FaultKind::WrongEnd:
                plan.end_byte = f.value;
                break;
            case FaultKind::WrongAddress:
                plan.address = f.value;
                break;
            case FaultKind::WrongEcho:
                plan.wrong_echo = true;
                break;
            case FaultKind::Junk:
                plan.junk += f.count;
                break;
            case FaultKind::RefuseRecord:
            case FaultKind::RefuseConfirm:
            case FaultKind::Refuse:
                plan.status = f.value;
                plan.act = false;
                break;
            case FaultKind::OverLength:
                plan.announced = f.count;
                break;
            case FaultKind::Close:
                plan.close = true;
                plan.act = false;
                // When several close rules match, the longest absence is kept rather than their
                // sum.
                plan.unplug_for = std::max(plan.unplug_for, f.delay);
                break;
            case FaultKind::ForeignDatagram:
                plan.foreign = true;
                break;
            case FaultKind::ShortData:
                plan.data_kept = f.count;
                break;
            case FaultKind::SetData:
                plan.data_set.emplace_back(f.count, f.value);
                break;
        }
        // A rule with times 0 is never counted down. Times 1 erases the rule after this request.
        // erase returns the next rule, so none is skipped. Rules that do not match use up nothing.
        if (it->times > 0 && --it->times == 0) {
            it = faults.erase(it);
        } else {
            ++it;
        }
    }
    return plan;
}

// Payload edits come first: echo, data trim, data bytes, then padding. The frame is built with the
// address. Then come the frame edits, end byte and cut. Junk is added last, so it precedes the
// frame and is never cut.
Bytes ShapeReply(const ReplyPlan& plan, Bytes payload) {
    if (plan.wrong_echo && !payload.empty()) {
        payload[0] = static_cast<std::uint8_t>(payload[0] + 1);
    }
    constexpr std::size_t kDataStart = 2;  // the echoed command and the status come first
    // Counts data after the echo and the status. data_kept 3 keeps payload bytes 0 to 4. It only
    // shortens.
    if (plan.data_kept && payload.size() > kDataStart + *plan.data_kept) {
        payload.resize(kDataStart + *plan.data_kept);
    }
    for (const auto& [index, value] : plan.data_set) {
        // An index past the possibly shortened payload is ignored.
        if (kDataStart + index < payload.size()) {
            payload[kDataStart + index] = value;
        }
    }
    // Pads with zero bytes up to the announced length. A payload already that long is left as it
    // is.
    if (plan.announced && payload.size() < *plan.announced) {
        payload.resize(*plan.announced, 0x00);
    }
    Bytes frame = BuildFrame(plan.address.value_or(kNodeAddress), payload);
    if (plan.end_byte) {
        frame.back() = *plan.end_byte;
    }
    if (plan.cut) {
        // Cut 0 drops the last two bytes, so a 10-byte frame keeps 8. Any other cut keeps that
        // many bytes, and a cut of 20 leaves a 10-byte frame whole.
        const std::size_t keep = *plan.cut == 0 ? frame.size() - 2 : *plan.cut;
        frame.resize(std::min(keep, frame.size()));
    }
    if (plan.junk > 0) {
        static constexpr std::array<std::uint8_t, 6> kJunk{0x00, 0xFF, 0x58, 0xE7, 0x55, 0x02};
        Bytes junk;
        // The six-byte pattern repeats. Junk 8 sends the pattern, then its first two bytes again.
        for (std::size_t i = 0; i < plan.junk; ++i) {
            junk.push_back(kJunk[i % kJunk.size()]);
        }
        frame.insert(frame.begin(), junk.begin(), junk.end());
    }
    return frame;
}

}  // namespace nodesim
