// Fuzz target: the settings file reader (registry export text in any of its encodings).
//
// Input: the file's bytes. A file that reads without damage must write back to a text that
// reads without damage to the same values, and that writes back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/RegFile.h"
#include "fuzz_input.h"

namespace {

using kelt::fuzz::Check;

constexpr std::string_view Key = "Software\\Vorn Ltd\\Kelt";
constexpr std::string_view Names[] = {"", "Port", "Window", "Recent", "Data"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<kelt::RegFile::Damage> damage;
    kelt::RegFile file = kelt::RegFile::Parse(bytes, damage);
    for (const std::string_view name : Names) {
        (void)file.Find(Key, name);
    }
    if (damage) {
        return 0;
    }

    const std::string written = file.Serialize();
    std::optional<kelt::RegFile::Damage> again;
    kelt::RegFile reread = kelt::RegFile::Parse(written, again);
    Check(!again, "a written file reads back without damage");
    for (const std::string_view name : Names) {
        Check(reread.Find(Key, name) == file.Find(Key, name), "values survive a write");
    }
    Check(reread.Serialize() == written, "a written file writes back unchanged");

    // Setting a value keeps the file readable.
    file.Set(Key, "Port", kelt::RegValue{kelt::kRegDWord, {7, 0, 0, 0}});
    std::optional<kelt::RegFile::Damage> after_set;
    (void)kelt::RegFile::Parse(file.Serialize(), after_set);
    Check(!after_set, "a file with a value set reads back without damage");
    return 0;
}
