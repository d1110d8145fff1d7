// virtual_list: the list of virtual FTDI devices in KELT_VIRTUAL_FTDI, read by the D2XX layer
// and by the program's device monitor alike (header only, standard library only).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kelt::d2xx {

// One KELT_VIRTUAL_FTDI entry.
struct Virtual_Entry {
    std::string description;
    std::string path;
    std::string serial = {};  // empty: none
};

// Splits the variable's text into entries; entries without '=' or without a path are skipped.
// Before the first '=', the last '#' starts the serial when only letters and digits follow it
// ("Node#A1=/p"); a trailing '#' gives none, so "Node #2#=/p" names "Node #2". The path is
// taken as it is.
[[nodiscard]] inline std::vector<Virtual_Entry> Parse_Virtual_List(const std::string& text) {
    const auto letters_and_digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
    };
    std::vector<Virtual_Entry> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos && equals + 1 < item.size()) {
            Virtual_Entry entry{item.substr(0, equals), item.substr(equals + 1), {}};
            const std::size_t hash = entry.description.rfind('#');
            if (hash != std::string::npos &&
                letters_and_digits(entry.description.substr(hash + 1))) {
                entry.serial = entry.description.substr(hash + 1);
                entry.description.erase(hash);
            }
            entries.push_back(std::move(entry));
        }
        start = end + 1;
    }
    return entries;
}

}  // namespace kelt::d2xx
