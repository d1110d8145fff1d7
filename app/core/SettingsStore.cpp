// SettingsStore: stored forms, conversions by registry type and the store's messages.
#include "core/SettingsStore.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/build_settings.h"
#include "core/platform.h"

#ifndef _WIN32
#include "core/SettingsFile.h"
#endif

namespace kelt {
namespace {

// Every message names the operation as "SettingsStore.<operation>" on its first line, with the
// text below it, shown as critical with an OK button.
void ShowFailure(std::string_view operation, std::string_view text, std::string_view caption = {}) {
    ShowMessage("SettingsStore." + std::string(operation) + "\n" + std::string(text),
                Icon::Critical, Buttons::OK, caption);
}

// Called after each backend call, so a damaged-file notice is shown once, before any message about
// the call's own result.
void ShowNotice(std::string_view operation) {
    const std::string notice = CurrentSettingsBackend().TakeNotice();
    if (!notice.empty()) {
        ShowFailure(operation, notice);
    }
}

// A name that is empty or only spaces is stored as "Default"; other names lose their leading and
// trailing spaces.
std::string ValueName(std::string_view name) {
    const std::string_view trimmed = TrimBlanks(name);
    return trimmed.empty() ? std::string("Default") : std::string(trimmed);
}

std::vector<std::uint8_t> FourBytes(std::int32_t number) {
    return BreakLng(number).bytes();
}

// The stored form of a value, or nothing for a kind that has none.
std::optional<RegValue> StoredForm(const SettingValue& value) {
    // Each kind maps to one registry type: text as kRegString with a closing zero byte, both
    // integer sizes as a four-byte kRegDWord, a flag as one kRegBinary byte and bytes as
    // kRegBinary; a double has no stored form.
    struct Visitor {
        std::optional<RegValue> operator()(const std::string& text) const {
            RegValue stored{kRegString, {text.begin(), text.end()}};
            stored.data.push_back(0);
            return stored;
        }
        // A 16-bit number is widened and stored like a 32-bit one, so it reads back as a 32-bit
        // number.
        std::optional<RegValue> operator()(std::int16_t number) const {
            return RegValue{kRegDWord, FourBytes(number)};
        }
        std::optional<RegValue> operator()(std::int32_t number) const {
            return RegValue{kRegDWord, FourBytes(number)};
        }
        // A one-byte binary is how a flag is stored, so a one-byte sequence written through the
        // ByteSeq branch reads back as a flag.
        std::optional<RegValue> operator()(bool flag) const {
            return RegValue{kRegBinary, {static_cast<std::uint8_t>(flag ? 1 : 0)}};
        }
        std::optional<RegValue> operator()(const ByteSeq& bytes) const {
            return RegValue{kRegBinary, bytes.bytes()};
        }
        std::optional<RegValue> operator()(double) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, value);
}

// The message names the kind that was read and the kind asked for, for example "Type mismatch:
// Byte() read as Long".
[[noreturn]] void Mismatch(std::string_view wanted, const SettingValue& value) {
    RaiseRuntime(
        kErrTypeMismatch, "SettingsStore",
        "Type mismatch: " + std::string(KindName(value)) + " read as " + std::string(wanted));
}

// Trims spaces and drops one leading '+', then the whole rest must parse as a 64-bit number: " +42
// " gives 42, while "4x", "" and "+" give nothing, as does a number beyond 64 bits.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Compares without regard to case, so `word` must be given in lower case; " TRUE " matches "true".
bool IsWord(std::string_view text, std::string_view word) {
    text = TrimBlanks(text);
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) {
            return false;
        }
    }
    return true;
}

// A single slot for the whole program, empty until a backend is installed or first asked for.
std::unique_ptr<SettingsBackend>& BackendSlot() {
    static std::unique_ptr<SettingsBackend> backend;
    return backend;
}

}  // namespace

// ---- Backends --------------------------------------------------------------------------------

std::filesystem::path DefaultSettingsFile() {
    // A relative XDG_CONFIG_HOME is ignored; without HOME the base is "./.config", relative to the
    // working folder.
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : ".") / ".config";
    }
    return base / std::string(TrimBlanks(build::kCompanyName)) /
           (std::string(TrimBlanks(build::kProductName)) + ".reg");
}

std::unique_ptr<SettingsBackend> MakeDefaultSettingsBackend() {
#ifdef _WIN32
    return MakeRegistryBackend();
#else
    return std::make_unique<SettingsFile>(DefaultSettingsFile());
#endif
}

// The swap leaves the old backend in `backend`, which is empty when none had been installed or
// created yet.
std::unique_ptr<SettingsBackend> InstallSettingsBackend(std::unique_ptr<SettingsBackend> backend) {
    std::swap(BackendSlot(), backend);
    return backend;
}

// The default backend is created on first use only when nothing was installed before.
SettingsBackend& CurrentSettingsBackend() {
    if (!BackendSlot()) {
        BackendSlot() = MakeDefaultSettingsBackend();
    }
    return *BackendSlot();
}

// ---- The store -------------------------------------------------------------------------------

std::string_view KindName(const SettingValue& value) noexcept {
    // Indexed by the variant's index, so the order must follow SettingValue's alternatives; the
    // assertion catches a change in their count, not in their order.
    static constexpr std::string_view kNames[] = {"String",  "Integer", "Long",
                                                  "Boolean", "Byte()",  "Double"};
    static_assert(std::size(kNames) == std::variant_size_v<SettingValue>);
    return kNames[value.index()];
}

std::string RegKeySection(std::string_view company, std::string_view product) {
    company = TrimBlanks(company);
    product = TrimBlanks(product);
    // Ending the program here means no setting is read or written under a malformed key.
    if (company.empty() || product.empty()) {
        ShowFailure(
            "RegKeySection",
            company.empty() ? "Application Company Name not set" : "Application Title is not set",
            "Fatal Error");
        EndProgram(1);
    }
    return "Software\\" + std::string(company) + "\\" + std::string(product);
}

std::string RegKeySection() {
    return RegKeySection(build::kCompanyName, build::kProductName);
}

void WriteSetting(std::string_view name, const SettingValue& value) {
    try {
        // The stored form is built before the key, so an unstorable double is refused without
        // touching the backend.
        const std::optional<RegValue> stored = StoredForm(value);
        if (!stored) {
            ShowFailure("WriteSetting",
                        "Data type '" + std::string(KindName(value)) + "' not handled");
            return;
        }
        const std::string value_name = ValueName(name);
        const auto result = CurrentSettingsBackend().Write(RegKeySection(), value_name, *stored);
        ShowNotice("WriteSetting");
        // The texts say "registry" whichever backend is in use.
        switch (result.status) {
            case SettingsBackend::WriteResult::Status::Written:
                break;
            case SettingsBackend::WriteResult::Status::OpenFailed:
                ShowFailure("WriteSetting",
                            "Could not open/create registry section '" + value_name + "'");
                break;
            case SettingsBackend::WriteResult::Status::SetFailed:
                ShowFailure("WriteSetting", "Registry Value '" + value_name + "' update failed");
                break;
        }
    } catch (const ProgramEnded&) {
        throw;
    } catch (const std::exception& e) {
        ShowFailure("WriteSetting", e.what());
    }
}

std::optional<SettingValue> ReadSetting(std::string_view name, const SettingValue& default_value) {
    try {
        const std::string value_name = ValueName(name);
        auto result = CurrentSettingsBackend().Read(RegKeySection(), value_name);
        ShowNotice("ReadSetting");
        using Status = SettingsBackend::ReadResult::Status;
        switch (result.status) {
            case Status::KeyMissing:
            case Status::ValueMissing:
                // An absent key or value is not a failure; the caller's default comes back with no
                // message.
                return default_value;
            case Status::OpenFailed:
                ShowFailure("ReadSetting", "Could not open registry section");
                return std::nullopt;
            case Status::Found:
                break;
        }
        std::vector<std::uint8_t>& data = result.value.data;
        // Found but without data is treated like absent, so every case below has at least one
        // byte.
        if (data.empty()) {
            return default_value;
        }
        switch (result.value.type) {
            case kRegString: {
                // A string may come with or without its closing zero; only one is dropped.
                if (data.back() == 0) {
                    data.pop_back();
                }
                std::string text(data.begin(), data.end());
                // Bytes that are not valid UTF-8 are taken as Windows-1252 and converted, so older
                // stored texts still read as UTF-8.
                return IsValidUtf8(text) ? text : Utf8FromCp1252(text);
            }
            case kRegDWord:
                // Any size but four bytes cannot be read as a 32-bit number and gives the default
                // rather than a failure.
                if (data.size() != 4) {
                    return default_value;  // unreadable as a number
                }
                return LongAt(ByteSeq(data), 0, false);
            case kRegBinary:
                // A single byte is a flag; any nonzero byte reads as true.
                if (data.size() == 1) {
                    return data[0] != 0;
                }
                return ByteSeq(std::move(data));
            // Other registry types, such as expand strings, multi-strings and 64-bit numbers, fail
            // with a message and give nothing.
            default:
                ShowFailure("ReadSetting", "Registry Data type not handled");
                return std::nullopt;
        }
    } catch (const ProgramEnded&) {
        throw;
    } catch (const std::exception& e) {
        ShowFailure("ReadSetting", e.what());
        return std::nullopt;
    }
}

// ---- Conversions of values read back ---------------------------------------------------------

std::int32_t SettingLong(const std::optional<SettingValue>& value) {
    if (!value) {
        return 0;
    }
    struct Visitor {
        const SettingValue& whole;
        std::int32_t operator()(const std::string& text) const {
            // Text is parsed as a whole number: "  +70000" gives 70000, "3000000000" raises
            // Overflow, "abc" raises the type mismatch.
            const auto number = WholeNumber(text);
            if (!number) {
                Mismatch("Long", whole);
            }
            if (*number < INT32_MIN || *number > INT32_MAX) {
                RaiseRuntime(kErrOverflow, "SettingsStore", "Overflow");
            }
            return static_cast<std::int32_t>(*number);
        }
        std::int32_t operator()(std::int16_t number) const { return number; }
        std::int32_t operator()(std::int32_t number) const { return number; }
        std::int32_t operator()(bool flag) const { return flag ? 1 : 0; }
        // Byte sequences and doubles cannot be taken as numbers and always raise the type
        // mismatch.
        std::int32_t operator()(const ByteSeq&) const { Mismatch("Long", whole); }
        std::int32_t operator()(double) const { Mismatch("Long", whole); }
    };
    return std::visit(Visitor{*value}, *value);
}

std::string SettingText(const std::optional<SettingValue>& value) {
    if (!value) {
        return {};
    }
    struct Visitor {
        const SettingValue& whole;
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(std::int16_t number) const { return std::to_string(number); }
        std::string operator()(std::int32_t number) const { return std::to_string(number); }
        // Flags convert to the words "True" and "False", which SettingFlag reads back.
        std::string operator()(bool flag) const { return flag ? "True" : "False"; }
        std::string operator()(const ByteSeq&) const { Mismatch("String", whole); }
        std::string operator()(double) const { Mismatch("String", whole); }
    };
    return std::visit(Visitor{*value}, *value);
}

bool SettingFlag(const std::optional<SettingValue>& value) {
    if (!value) {
        return false;
    }
    struct Visitor {
        const SettingValue& whole;
        // "true" and "false" in any case are taken first, then a whole number where any nonzero
        // value is true: "2" gives true, "0" false, "yes" raises the type mismatch.
        bool operator()(const std::string& text) const {
            if (IsWord(text, "true")) {
                return true;
            }
            if (IsWord(text, "false")) {
                return false;
            }
            const auto number = WholeNumber(text);
            if (!number) {
                Mismatch("Boolean", whole);
            }
            return *number != 0;
        }
        bool operator()(std::int16_t number) const { return number != 0; }
        bool operator()(std::int32_t number) const { return number != 0; }
        bool operator()(bool flag) const { return flag; }
        bool operator()(const ByteSeq&) const { Mismatch("Boolean", whole); }
        bool operator()(double) const { Mismatch("Boolean", whole); }
    };
    return std::visit(Visitor{*value}, *value);
}

}  // namespace kelt
