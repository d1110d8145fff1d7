// COM_Helper: electing, opening, freeing and finding again the port of the connection.
#include "nodes/COM_Helper.h"

#include <algorithm>

#include "core/DevicePresence.h"
#include "core/ErrTrap.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"

namespace kelt {
namespace {

// Passed on to the caller by Seize and Release without a message of its own.
constexpr std::int32_t kErrApiConnection = 0x1101;
constexpr const char* kNodeUsed = "NodeUsed";
// Holds "name#serial" for the port used last.
constexpr const char* kNodeUsedSerial = "NodeUsedSerial";

// The serial of port `index` in a listing of serials; empty where it is not told.
std::string SerialAt(const std::vector<std::string>& serials, std::int32_t index) {
    // Positions are 1-based: with two serials, index 3, 0 or a negative number gives an empty
    // text.
    return index >= 1 && index <= static_cast<std::int32_t>(serials.size())
               ? serials[static_cast<std::size_t>(index - 1)]
               : std::string();
}

// A step of the search that fails because the library cannot be bound is skipped.
const std::vector<Case>& SkipUnbound() {
    // The three binding errors are ignored, so Handle yields no value and callers turn that into 0
    // or skip the step.
    static const std::vector<Case> cases = {
        Ignore({kErrFileNotFound, kErrLoadingLibrary, kErrEntryPoint}), PassOn({})};
    return cases;
}

}  // namespace

COM_Helper::~COM_Helper() {
    if (in_use_ && world_ != nullptr) {
        world_->Disconnect();
        in_use_ = false;
    }
}

COM_World& COM_Helper::World() const {
    // Every operation that touches the world passes here, so using the selector before Use raises
    // runtime error 91.
    if (world_ == nullptr) {
        RaiseRuntime(91, {}, "Object variable or With block variable not set");
    }
    return *world_;
}

std::int32_t COM_Helper::Items() {
    // Without the library there is no port to list: an empty list, not an error.
    const std::int32_t n = Handle(
                               "", [&] { return World().NodesFound(); }, SkipUnbound())
                               .value_or(0);
    items_.clear();
    item_serials_.clear();
    // A listing of no port leaves a USB election not Ready, so Relocate must find it again; a
    // network election keeps its readiness.
    if (n == 0 && !network_) {
        ready_ = false;
    }
    for (std::int32_t i = 1; i <= n; ++i) {
        items_.push_back(World().NodeName(i));
    }
    if (n > 0) {
        item_serials_ = World().NodeSerials();
        // The serials are cut or padded with empty texts to n, so each position lines up with
        // items_; a padded position counts as not told.
        item_serials_.resize(static_cast<std::size_t>(n));
    }
    return n;
}

std::string COM_Helper::Item(std::int32_t index) const {
    if (index < 1 || index > static_cast<std::int32_t>(items_.size())) {
        return {};
    }
    return items_[static_cast<std::size_t>(index - 1)];
}

std::string COM_Helper::ItemSerial(std::int32_t index) const {
    return SerialAt(item_serials_, index);
}

void COM_Helper::Index(std::int32_t ref_no) {
    Handle("COM_Helper.Index (Let)", [&] {
        if (in_use_) {
            RaiseLocal("The elected conection may not be change while active");
        }
        // Returning early keeps saved_, so an unchanged election is not written again by the next
        // Seize.
        if (ref_no == 0 || ref_no == index_) {
            return;
        }
        // The name is asked first, so a failing query leaves the election as it was.
        std::string name = World().NodeName(ref_no);
        index_ = ref_no;
        name_ = std::move(name);
        serial_ = SerialAt(World().NodeSerials(), ref_no);
        network_ = false;
        // A new election clears saved_, so the next Seize writes NodeUsed and the serial.
        saved_ = false;
        ready_ = true;
    });
}

void COM_Helper::Address(std::string_view text) {
    Handle("COM_Helper.Address (Let)", [&] {
        if (in_use_) {
            RaiseLocal("The elected conection may not be change while active");
        }
        const AddressCheck check = CheckAddress(text);
        if (!check.address) {
            RaiseLocal(check.refusal);
        }
        // Electing the elected network node again returns early and keeps saved_.
        if (network_ && *check.address == address_) {
            return;
        }
        address_ = *check.address;
        name_ = AddressText(address_);
        serial_.clear();
        // A network election drops the USB number and serial, so Index reads 0.
        index_ = 0;
        network_ = true;
        saved_ = false;
        ready_ = true;
    });
}

void COM_Helper::Seize() {
    Handle("COM_Helper.Seize",
           [&] {
               if (!ready_) {
                   RaiseLocal("No elected elected to enguage");
               }
               // Locks by address or by port number, according to the kind of election.
               if (network_) {
                   World().NetworkLock(address_);
               } else {
                   World().NodeLock(index_);
               }
               // in_use_ is set only after the lock returned, so a failing lock leaves the
               // selector not in use.
               in_use_ = true;
               if (network_) {
                   SetConnectedDevice({});
               } else {
                   SetConnectedDevice(name_, serial_);
               }
               // Settings are written only on the first Seize after an election; FindLast sets
               // saved_ because NodeUsed already names its choice.
               if (!saved_) {
                   WriteTextSetting(kNodeUsed, network_ ? NetworkNodeUsed(address_) : name_);
                   // For a network node the empty serial makes RememberSerial store an empty text,
                   // forgetting any remembered chip.
                   RememberSerial(network_ ? std::string() : name_, serial_);
                   if (network_) {
                       RememberAddress(address_);
                   }
                   saved_ = true;
               }
           },
           {PassOn({kErrApiConnection}), ShowUnder({kErrComms}, "Connection Node")});
}

void COM_Helper::Release() {
    // 0x1101 is the caller's to show (the main window shows it under its own title), so that
    // one failure gives one message.
    Handle("COM_Helper.Release",
           [&] {
               SetConnectedDevice({});
               World().NodeFree();
               // in_use_ is cleared only when NodeFree returns without raising, so a failing free
               // leaves the selector in use.
               in_use_ = false;
           },
           {PassOn({kErrApiConnection})});
}

void COM_Helper::FindLast(std::string_view /*mode*/) {
    Handle("COM_Helper.FindLast",
           [&] {
               if (in_use_) {
                   RaiseLocal("Search method not available while port is in use");
               }
               const std::string last = ReadTextSetting(kNodeUsed, "");
               // A stored network node is elected directly, without listing ports, and counts as
               // saved since NodeUsed already holds it.
               if (const auto address = NetworkNodeOf(last)) {
                   address_ = *address;
                   name_ = AddressText(address_);
                   serial_.clear();
                   index_ = 0;
                   network_ = true;
                   ready_ = true;
                   saved_ = true;
                   return;
               }
               if (last.empty()) {
                   return;  // an empty name (none stored, or a chip without one) never matches
               }
               // Empty when NodeUsedSerial belongs to another name, and then SameChip accepts any
               // listed serial.
               const std::string wanted = RememberedSerial(last);
               const std::int32_t n = Handle(
                                          "", [&] { return World().NodesFound(); }, SkipUnbound())
                                          .value_or(0);
               const std::vector<std::string> serials =
                   n > 0 ? World().NodeSerials() : std::vector<std::string>{};
               // The first match wins, so among equal names and serials the lowest number is
               // elected.
               for (std::int32_t i = 1; i <= n; ++i) {
                   // A name that cannot be read for a binding error is skipped rather than ending
                   // the search.
                   const auto name = Handle(
                       "", [&] { return World().NodeName(i); }, SkipUnbound());
                   const std::string serial = SerialAt(serials, i);
                   if (name && *name == last && SameChip(wanted, serial)) {
                       index_ = i;
                       name_ = *name;
                       serial_ = serial;
                       network_ = false;
                       ready_ = true;
                       saved_ = true;
                       return;
                   }
               }
           },
           {ShowAndEnd({kErrLocal, kErrLinkUnexpected})});
}

bool COM_Helper::Relocate() {
    if (in_use_ || network_ || name_.empty()) {
        return false;
    }
    const std::int32_t n = World().NodesFound();
    const std::vector<std::string> serials =
        n > 0 ? World().NodeSerials() : std::vector<std::string>{};
    const auto is_it = [&](std::int32_t i) {
        return World().NodeName(i) == name_ && SameChip(serial_, SerialAt(serials, i));
    };
    // The current number is kept when it still shows the same name and chip: port 2 of three that
    // still matches returns true without searching.
    if (ready_ && index_ >= 1 && index_ <= n && is_it(index_)) {
        return true;
    }
    for (std::int32_t i = 1; i <= n; ++i) {
        if (is_it(i)) {
            index_ = i;
            ready_ = true;
            // serial_ is filled only when it was empty, so a known chip is never replaced by
            // another.
            if (serial_.empty()) {
                serial_ = SerialAt(serials, i);  // told now, though not when it was elected
            }
            return true;
        }
    }
    return false;
}

std::string RememberedSerial(const std::string& name) {
    const std::string chip = ReadTextSetting(kNodeUsedSerial, "");
    // rfind at position 0 tests for the prefix "name#": for name "X", a stored "X#A1" gives "A1"
    // and "Y#A1" gives an empty text.
    return chip.rfind(name + "#", 0) == 0 ? chip.substr(name.size() + 1) : std::string();
}

void RememberSerial(const std::string& name, const std::string& serial) {
    const std::string chip = serial.empty() ? std::string() : name + "#" + serial;
    // Compares first so that an unchanged chip causes no write.
    if (chip != ReadTextSetting(kNodeUsedSerial, "")) {
        WriteTextSetting(kNodeUsedSerial, chip);
    }
}

std::vector<std::string> PortLabels(const std::vector<std::string>& names,
                                    const std::vector<std::string>& serials) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string serial = i < serials.size() ? serials[i] : std::string();
        // Counts over the whole list: names {A, A, B} with serials {S1} give "A (serial S1)", "A"
        // (serial not told) and "B".
        const bool shared = std::count(names.begin(), names.end(), names[i]) > 1;
        labels.push_back(shared && !serial.empty() ? names[i] + " (serial " + serial + ")"
                                                   : names[i]);
    }
    return labels;
}

}  // namespace kelt
