// RegFile: the registry editor's export format, read and written with unknown content kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/SettingsBackend.h"

namespace kelt {

// A parsed export file. Lines the program does not change (other keys, comments, values it
// does not know) are written back exactly as they were read.
class RegFile {
public:
    static constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
    static constexpr std::string_view kHeader4 = "REGEDIT4";

    // Why a text is not a readable export file.
    struct Damage {
        std::size_t line;  // 1-based; 0 for the file as a whole
        std::string reason;
    };

    // An empty file of the current format.
    RegFile() = default;

    // Parses file bytes: UTF-8 (with or without its mark), UTF-16LE with its mark (as the
    // registry editor exports), or 8-bit Windows-1252 text.
    [[nodiscard]] static RegFile Parse(std::string_view bytes, std::optional<Damage>& damage);

    // "HKEY_CURRENT_USER\" + key has a section.
    [[nodiscard]] bool HasKey(std::string_view key) const;
    // The value, or nothing when the key or the value is absent.
    [[nodiscard]] std::optional<RegValue> Find(std::string_view key, std::string_view name) const;
    // Replaces the value (keeping its place) or appends it to the key, creating the key.
    void Set(std::string_view key, std::string_view name, const RegValue& value);

    // The file as UTF-8 text with "\r\n" line ends, as the registry editor writes them.
    [[nodiscard]] std::string Serialize() const;

private:
    struct Item {
        std::vector<std::string> lines;  // as read, or as generated for a value set here
        bool is_value = false;
        std::string name;  // the value's name (empty for the unnamed value "@")
        bool is_unnamed = false;
        std::optional<RegValue> value;  // nothing for a deletion ("name"=-)
    };
    struct Section {
        std::string header_line;   // "[...]" as read
        std::string path;          // the full key inside the brackets
        bool is_deletion = false;  // "[-...]"
        std::vector<Item> items;
    };

    [[nodiscard]] bool UnicodeHex() const { return header_ == kHeader5; }
    [[nodiscard]] std::vector<std::string> ValueLines(std::string_view name,
                                                      const RegValue& value) const;

    std::string header_{kHeader5};
    std::vector<std::string> preamble_;  // lines between the header and the first section
    std::vector<Section> sections_;
};

// "HKEY_CURRENT_USER\" + key.
[[nodiscard]] std::string FullKeyPath(std::string_view key);

}  // namespace kelt
