// NODE_Status: probes a node's identity and compares its firmware with the known latest.
#include "nodes/NODE_Status.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
#include "nodes/SettingsAccess.h"

namespace kelt {
namespace {

constexpr std::int32_t kErrCommandInst = 0x1002;
constexpr std::int32_t kErrRdmResponseMissing = 0x1018;
constexpr std::int32_t kErrApiResponseMissing = 0x1103;

// The captions under which failures of each probe step are handled and shown.
constexpr const char* kTitleStatus = "NODE_Status.ProbeStatus";
constexpr const char* kTitleUpdates = "NODE_Status.ProbeUpdates";

// The cases of each read of ProbeStatus: a missing reply may be retried.
const std::vector<Case>& StatusCases() {
    // Built once on first use and shared by all three reads. Only the two missing-reply errors are
    // offered a retry; Cancel raises kErrComms.
    static const std::vector<Case> cases = {RetryOrRaise(
        {kErrRdmResponseMissing, kErrApiResponseMissing}, "Checking Status", kErrComms)};
    return cases;
}

// The first three parts of a version text as whole numbers.
std::vector<std::int32_t> VersionParts(const std::string& text) {
    // The result always holds exactly three numbers, which is what lets IsOlderVersion index 0 to
    // 2 without checks.
    std::vector<std::int32_t> parts;
    for (std::int32_t n = 1; n <= 3; ++n) {
        const std::string field = FieldOf(text, n, '.');
        // A blank part becomes 0; any other part must be a whole number, or WholeNumber raises.
        // Example: "2.5" gives 2, 5, 0.
        parts.push_back(TrimBlanks(field).empty() ? 0 : WholeNumber(field));
    }
    return parts;
}

}  // namespace

std::int32_t WholeNumber(const std::string& text) {
    // Blanks are trimmed before the sign is looked at, so "- 5" leaves " 5", which from_chars
    // rejects as a type mismatch.
    std::string_view digits = TrimBlanks(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // The sign is removed by hand because from_chars accepts no leading '+'. A lone "+" leaves
        // nothing and raises a type mismatch.
        digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    // The digits are read into 64 bits so that the range check below can see the value. Example:
    // "-2147483648" reads as 2147483648, becomes -2147483648 and passes, while "2147483648" raises
    // an overflow.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        error == std::errc::invalid_argument) {
        RaiseRuntime(kErrTypeMismatch, {}, "Type mismatch");
    }
    if (negative) {
        value = -value;
    }
    if (error == std::errc::result_out_of_range || value < INT32_MIN || value > INT32_MAX) {
        RaiseRuntime(kErrOverflow, {}, "Overflow");
    }
    return static_cast<std::int32_t>(value);
}

// Compared as numbers, not as text. Example: "1.2.10" against "1.10.0" gives 1,2,10 and 1,10,0;
// the second parts differ and 2 < 10, so the result is true. Equal versions give false.
bool IsOlderVersion(const std::string& node, const std::string& latest) {
    const std::vector<std::int32_t> mine = VersionParts(node);
    const std::vector<std::int32_t> known = VersionParts(latest);
    for (std::size_t i = 0; i < 3; ++i) {
        if (mine[i] != known[i]) {
            return mine[i] < known[i];
        }
    }
    return false;
}

COM_Node& NODE_Status::Node() const {
    if (node_ == nullptr) {
        // Raised when Use was never called before a probe.
        RaiseRuntime(91, {}, "Object variable or With block variable not set");
    }
    return *node_;
}

void NODE_Status::Probe(bool reset) {
    // ProbeStatus must run first: ProbeUpdates builds its settings key from `maker_` and `model_`.
    // If a status read is cancelled, the update check still runs with whatever values those fields
    // hold.
    ProbeStatus();
    ProbeUpdates();
    if (reset) {
        hush_ = false;
    }
}

void NODE_Status::ProbeStatus() {
    // Each read is retried on its own, so Retry repeats only the read that failed.
    if (!Handle(
            kTitleStatus, [&] { maker_ = WordAt(Node().NodeUID(), 0, true, false); },
            StatusCases())) {
        return;
    }
    // Each read runs only if the read before it succeeded. A failed maker read leaves the serial
    // and the model as they were.
    if (!Handle(
            kTitleStatus, [&] { serial_ = WholeNumber(Node().SerialNo()); }, StatusCases())) {
        return;
    }
    Handle(
        kTitleStatus, [&] { model_ = Node().ModelNumber(); }, StatusCases());
}

void NODE_Status::ProbeUpdates() {
    Handle(kTitleUpdates,
           [&] {
               WriteNumberSetting("DeviceModel", model_);
               WriteNumberSetting("DeviceMaker", maker_);
               // Example: maker 5 and model 12 give the key "FW-5-12". The latest version is read
               // from "FW-5-12-LV", which falls back to "FW-5-12-MV" and then to "0.0.0".
               const std::string key =
                   "FW-" + std::to_string(maker_) + "-" + std::to_string(model_);
               const std::string minimum = ReadTextSetting(key + "-MV", "0.0.0");
               const std::string latest = ReadTextSetting(key + "-LV", minimum);
               // With the fallback "0.0.0", no node version counts as older, so `update_` stays
               // false when nothing is recorded for the model.
               update_ = IsOlderVersion(Node().FirmwareVer(), latest);
           },
           {Ignore({kErrCommandInst})});
}

}  // namespace kelt
