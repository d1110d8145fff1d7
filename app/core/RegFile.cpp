// RegFile: parsing and writing the registry editor's export format.
#include "core/RegFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/Codepage.h"

namespace kelt {
namespace {

// Width limit for generated hex lines, counting the trailing backslash; ValueLines breaks before
// any piece that would pass it.
constexpr std::size_t kLineWidth = 80;

// Compares byte by byte with ASCII case folding, as key paths and value names are compared
// throughout; different lengths are unequal at once. The unsigned char cast keeps tolower defined
// for bytes above 0x7F.
bool EqualNoCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs; a line's '\r' is already gone because SplitLines removes it.
std::string_view Trim(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The string types whose hex form is converted between UTF-16LE and UTF-8 bytes in version 5
// files.
bool IsStringType(std::uint32_t type) noexcept {
    return type == kRegString || type == kRegExpandString || type == kRegMultiString;
}

// The file's bytes as UTF-8 text.
std::string DecodeFile(std::string_view bytes) {
    // The UTF-16LE mark FF FE selects pairs of bytes, low byte first; the loop starts at 2 to skip
    // the mark and drops an odd trailing byte, since it needs both bytes of a pair.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
        return Utf8FromUtf16(units);
    }
    // The UTF-8 mark is removed so the header line compares as plain text.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    // Text that is not valid UTF-8 is read as Windows-1252, so any byte sequence decodes to some
    // text.
    return IsValidUtf8(bytes) ? std::string(bytes) : Utf8FromCp1252(bytes);
}

// Splits on '\n' and drops one '\r' per line, so "\r\n" and "\n" ends both work. The loop runs
// while start <= size, so a last line without a line end is kept: "a\nb" gives "a","b", while
// "a\n" gives "a","" and the empty piece is removed below. Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // A final line end leaves one empty piece behind it.
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Reads a quoted text at the start of `text` ("..." with \\ and \"); returns the characters
// taken, 0 when the quote does not close.
std::size_t ReadQuoted(std::string_view text, std::string& out) {
    // Index 0 is skipped as the opening quote; both callers check for it before calling.
    out.clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out += text[++i];
        } else if (text[i] == '"') {
            // The count includes both quotes, so callers continue right after the closing one.
            return i + 1;
        } else {
            out += text[i];
        }
    }
    return 0;
}

std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Gives 0 to 15, or -1 for any character that is not a hexadecimal digit.
int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// "01,ff,7" -> bytes; false when a piece is not one or two hexadecimal digits.
bool ParseHexList(std::string_view list, std::vector<std::uint8_t>& out) {
    // One trailing comma is allowed, so "01,ff," gives 01 FF; an empty list succeeds with no
    // bytes. An inner empty piece, as in "01,,ff", fails. Two digits at most keep each value
    // within a byte.
    out.clear();
    list = Trim(list);
    if (!list.empty() && list.back() == ',') {
        list.remove_suffix(1);
    }
    // Spaces before the removed comma may remain, so emptiness is tested after trimming again.
    if (Trim(list).empty()) {
        return true;
    }
    std::size_t start = 0;
    // Running while start <= size reads the piece after the last comma; start then becomes size +
    // 1 and the loop ends.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view piece = Trim(list.substr(start, end - start));
        if (piece.empty() || piece.size() > 2) {
            return false;
        }
        int value = 0;
        for (const char c : piece) {
            const int digit = HexDigit(c);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(value));
        start = end + 1;
    }
    return true;
}

// String data stored as UTF-16LE bytes -> UTF-8 bytes; odd lengths are kept as they are.
std::vector<std::uint8_t> StringDataFromUtf16(const std::vector<std::uint8_t>& data) {
    // An odd byte count cannot be whole UTF-16 units, so such data is returned unchanged rather
    // than cut.
    if (data.size() % 2 != 0) {
        return data;
    }
    std::u16string units;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    const std::string utf8 = Utf8FromUtf16(units);
    return {utf8.begin(), utf8.end()};
}

// Each unit is written low byte first, so 'A' becomes 41 00.
std::vector<std::uint8_t> StringDataToUtf16(const std::vector<std::uint8_t>& data) {
    const std::u16string units = Utf16FromUtf8(std::string(data.begin(), data.end()));
    std::vector<std::uint8_t> out;
    for (const char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A text value that the quoted form can carry: one final zero byte, printable UTF-8 before it.
bool QuotableText(const std::vector<std::uint8_t>& data) {
    // The final zero is the terminator Parse appends to quoted text; without it the value is
    // written as hex.
    if (data.empty() || data.back() != 0) {
        return false;
    }
    const std::string text(data.begin(), data.end() - 1);
    return IsValidUtf8(text) && std::none_of(text.begin(), text.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               // Control characters and DEL are refused, a zero inside the text among them, so
               // such values take the hex form.
               return u < 0x20 || u == 0x7F;
           });
}

}  // namespace

// Keys given to RegFile are relative to HKEY_CURRENT_USER; section paths are compared in this full
// form.
std::string FullKeyPath(std::string_view key) {
    return "HKEY_CURRENT_USER\\" + std::string(key);
}

RegFile RegFile::Parse(std::string_view bytes, std::optional<Damage>& damage) {
    // On success damage stays empty; every failure sets it and returns an empty RegFile.
    damage.reset();
    RegFile file;
    file.preamble_.clear();
    const std::vector<std::string> lines = SplitLines(DecodeFile(bytes));
    if (lines.empty()) {
        damage = Damage{0, "the file is empty"};
        return {};
    }
    const std::string_view header = Trim(lines[0]);
    // The header must match exactly after trimming, unlike key paths, which ignore case.
    if (header != kHeader5 && header != kHeader4) {
        damage = Damage{1, "not a registry export file"};
        return {};
    }
    // The kept header decides UnicodeHex, so version 4 files read and write string hex data as
    // 8-bit bytes.
    file.header_ = std::string(header);

    const auto fail = [&](std::size_t line, std::string reason) {
        damage = Damage{line + 1, std::move(reason)};
        return RegFile{};
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = Trim(lines[i]);
        Item item;
        // Each item keeps its raw lines so Serialize writes it back unchanged.
        item.lines.push_back(lines[i]);
        // Blank and comment lines before the first section go to the preamble; later ones become
        // non-value items of the current section, keeping their place.
        if (line.empty() || line.front() == ';') {
            if (file.sections_.empty()) {
                file.preamble_.push_back(lines[i]);
            } else {
                file.sections_.back().items.push_back(std::move(item));
            }
            continue;
        }
        if (line.front() == '[') {
            // At least one character must lie between the brackets, so "[]" is damage; the size
            // check also makes path.front() below valid.
            if (line.back() != ']' || line.size() < 3) {
                return fail(i, "unreadable key line");
            }
            Section section;
            section.header_line = lines[i];
            std::string_view path = line.substr(1, line.size() - 2);
            // "[-...]" deletes the key; the minus is not part of the stored path.
            section.is_deletion = path.front() == '-';
            if (section.is_deletion) {
                path.remove_prefix(1);
            }
            section.path = std::string(path);
            file.sections_.push_back(std::move(section));
            continue;
        }
        // Only a quoted name or '@' can start a value line.
        if (line.front() != '"' && line.front() != '@') {
            return fail(i, "unreadable line");
        }
        if (file.sections_.empty()) {
            return fail(i, "a value outside any key");
        }
        // For '@' the name stays empty and reading continues right after the '@'.
        std::size_t pos = 1;
        item.is_value = true;
        item.is_unnamed = line.front() == '@';
        if (!item.is_unnamed) {
            pos = ReadQuoted(line, item.name);
            if (pos == 0) {
                return fail(i, "unterminated value name");
            }
        }
        // Spaces are allowed around '='.
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            return fail(i, "no '=' after the value name");
        }
        std::string_view data = Trim(rest.substr(1));
        // "name"=- deletes the value: the item is kept with no RegValue.
        if (data == "-") {
            file.sections_.back().items.push_back(std::move(item));
            continue;
        }
        RegValue value;
        if (!data.empty() && data.front() == '"') {
            std::string text;
            const std::size_t taken = ReadQuoted(data, text);
            // Anything but spaces after the closing quote makes the line damaged.
            if (taken == 0 || !Trim(data.substr(taken)).empty()) {
                return fail(i, "unterminated text");
            }
            value.type = kRegString;
            // Quoted text is stored with a zero terminator, matching QuotableText on the way back
            // out.
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0);
        } else if (data.substr(0, 6) == "dword:") {
            const std::string_view digits = data.substr(6);
            // One to eight digits, so the number fits 32 bits; "dword:0000000a" gives 10, stored
            // as 0a 00 00 00.
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return HexDigit(c) >= 0; })) {
                return fail(i, "unreadable dword");
            }
            std::uint32_t number = 0;
            for (const char c : digits) {
                number = number * 16 + static_cast<std::uint32_t>(HexDigit(c));
            }
            value.type = kRegDWord;
            for (int b = 0; b < 4; ++b) {
                value.data.push_back(static_cast<std::uint8_t>(number >> (8 * b)));
            }
        } else if (data.substr(0, 3) == "hex") {
            const std::size_t colon = data.find(':');
            if (colon == std::string_view::npos) {
                return fail(i, "unreadable hex value");
            }
            // The text between "hex" and the first colon: empty for "hex:" (binary), or a
            // hexadecimal type number in parentheses, as "hex(2):" gives type 2.
            const std::string_view kind = data.substr(3, colon - 3);
            value.type = kRegBinary;
            if (!kind.empty()) {
                // "()" is refused as too short, and the size limit allows at most eight digits, so
                // the type fits 32 bits.
                if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' ||
                    kind.size() > 10) {
                    return fail(i, "unreadable value type");
                }
                std::uint32_t type = 0;
                for (const char c : kind.substr(1, kind.size() - 2)) {
                    const int digit = HexDigit(c);
                    if (digit < 0) {
                        return fail(i, "unreadable value type");
                    }
                    type = type * 16 + static_cast<std::uint32_t>(digit);
                }
                value.type = type;
            }
            // Long data continues on the following lines after a final backslash.
            std::string list(Trim(data.substr(colon + 1)));
            // Damage in a continued value is reported at the value's first line.
            const std::size_t first = i;
            // Each line ending in a backslash pulls in the next one, trimmed and joined into one
            // list; those lines join this item so it is written back as read.
            while (!list.empty() && list.back() == '\\') {
                list.pop_back();
                if (++i >= lines.size()) {
                    return fail(first, "continued value without its next line");
                }
                item.lines.push_back(lines[i]);
                list += Trim(lines[i]);
            }
            if (!ParseHexList(list, value.data)) {
                return fail(first, "unreadable hex data");
            }
            // Version 5 files hold string hex data as UTF-16LE; it becomes UTF-8 here, and
            // ValueLines converts it back.
            if (IsStringType(value.type) && file.UnicodeHex()) {
                value.data = StringDataFromUtf16(value.data);
            }
        } else {
            return fail(i, "unreadable value data");
        }
        item.value = std::move(value);
        file.sections_.back().items.push_back(std::move(item));
    }
    return file;
}

// Sections for the same key are applied in order, so the last one decides: a deletion after the
// key removes it, and a section after a deletion brings it back.
bool RegFile::HasKey(std::string_view key) const {
    const std::string path = FullKeyPath(key);
    bool present = false;
    for (const Section& section : sections_) {
        if (EqualNoCase(section.path, path)) {
            present = !section.is_deletion;
        }
    }
    return present;
}

// A deletion section drops any value found before it. The last matching item wins, and a "name"=-
// item leaves nothing since it has no value. '@' items are never matched.
std::optional<RegValue> RegFile::Find(std::string_view key, std::string_view name) const {
    const std::string path = FullKeyPath(key);
    std::optional<RegValue> found;
    for (const Section& section : sections_) {
        if (!EqualNoCase(section.path, path)) {
            continue;
        }
        if (section.is_deletion) {
            found.reset();
            continue;
        }
        for (const Item& item : section.items) {
            if (item.is_value && !item.is_unnamed && EqualNoCase(item.name, name)) {
                found = item.value;
            }
        }
    }
    return found;
}

void RegFile::Set(std::string_view key, std::string_view name, const RegValue& value) {
    const std::string path = FullKeyPath(key);
    Item item;
    item.is_value = true;
    item.name = std::string(name);
    item.value = value;
    // Generated lines replace whatever text the value had before.
    item.lines = ValueLines(name, value);

    // Values of the key after its last deletion are the live ones.
    Section* target = nullptr;
    // target ends as the last section for the path, or null when there is none or that last
    // section is a deletion.
    for (Section& section : sections_) {
        if (EqualNoCase(section.path, path)) {
            target = section.is_deletion ? nullptr : &section;
        }
    }
    bool placed = false;
    // Every matching value in a live section of the key is swept: the first one in target is
    // overwritten in place, and all others, in target or earlier sections, are erased.
    for (Section& section : sections_) {
        if (!EqualNoCase(section.path, path) || section.is_deletion) {
            continue;
        }
        auto& items = section.items;
        for (auto it = items.begin(); it != items.end();) {
            if (it->is_value && !it->is_unnamed && EqualNoCase(it->name, name)) {
                if (!placed && &section == target) {
                    *it = item;
                    placed = true;
                    ++it;
                } else {
                    it = items.erase(it);  // an older copy that would hide nothing now
                }
            } else {
                ++it;
            }
        }
    }
    // A replaced value keeps its position, so nothing is inserted.
    if (placed) {
        return;
    }
    // A key that is missing, or whose last section deletes it, gets a new section at the end.
    if (target == nullptr) {
        // A new key goes at the end, with a blank line before it.
        if (sections_.empty()) {
            // A blank separator is added only when the preamble does not already end in a blank
            // line.
            if (preamble_.empty() || !Trim(preamble_.back()).empty()) {
                preamble_.emplace_back();
            }
        } else {
            auto& last = sections_.back().items;
            // The previous section gets a closing blank item unless its last item is already a
            // blank non-value line.
            if (last.empty() || last.back().is_value || !Trim(last.back().lines.back()).empty()) {
                last.push_back(Item{{""}, false, {}, false, {}});
            }
        }
        Section section;
        section.header_line = "[" + path + "]";
        section.path = path;
        // The new section starts with its own closing blank line; the search below puts the value
        // before it.
        section.items.push_back(Item{{""}, false, {}, false, {}});
        sections_.push_back(std::move(section));
        target = &sections_.back();
    }
    // After the key's last value, ahead of its closing blank lines and comments.
    auto& items = target->items;
    // The value goes right after the key's last value, so comments and blank lines that follow it
    // stay below.
    auto at = items.end();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->is_value) {
            at = it + 1;
        }
    }
    // With no values, it goes below any comment lines directly under the key line and stops at the
    // first blank line.
    if (at == items.end()) {
        at = items.begin();
        while (at != items.end() && !at->is_value && !Trim(at->lines.back()).empty()) {
            ++at;  // comments right under the key line stay there
        }
    }
    items.insert(at, std::move(item));
}

std::vector<std::string> RegFile::ValueLines(std::string_view name, const RegValue& value) const {
    // An empty name writes the unnamed "@" form.
    std::string line = name.empty() ? std::string("@") : "\"" + Escape(name) + "\"";
    line += '=';
    // The quoted form is used only for kRegString data that QuotableText accepts; everything else
    // becomes dword or hex.
    if (value.type == kRegString && QuotableText(value.data)) {
        const std::string text(value.data.begin(), value.data.end() - 1);
        return {line + "\"" + Escape(text) + "\""};
    }
    // Only exactly four bytes take the dword form; other sizes fall through to hex(4).
    if (value.type == kRegDWord && value.data.size() == 4) {
        char digits[9];
        // The bytes are read low byte first, so 0a 00 00 00 gives "dword:0000000a"; digits holds
        // eight characters and the terminator.
        const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                     (static_cast<std::uint32_t>(value.data[3]) << 24);
        std::snprintf(digits, sizeof digits, "%08x", number);
        return {line + "dword:" + digits};
    }
    std::vector<std::uint8_t> data = value.data;
    // Binary data writes plain "hex:"; every other type writes its number, as "hex(2):".
    if (value.type == kRegBinary) {
        line += "hex:";
    } else {
        char kind[16];
        std::snprintf(kind, sizeof kind, "hex(%x):", value.type);
        line += kind;
        if (IsStringType(value.type) && UnicodeHex()) {
            data = StringDataToUtf16(data);
        }
    }
    // The registry editor's layout: lines of at most 80 characters, each continued by "\".
    std::vector<std::string> lines;
    std::size_t on_line = 0;
    // Each byte is two digits and a comma, except the last byte, which has no comma.
    for (std::size_t i = 0; i < data.size(); ++i) {
        char piece[4];
        std::snprintf(piece, sizeof piece, "%02x", data[i]);
        std::string text = piece;
        if (i + 1 < data.size()) {
            text += ',';
        }
        // Breaks when the piece plus the backslash would pass 80, and only when the line already
        // has a piece, so no line is left empty; a 77-character line with "ff," reaches 81 and
        // breaks. Continuation lines start with two spaces.
        if (on_line > 0 && line.size() + text.size() + 1 > kLineWidth) {
            lines.push_back(line + "\\");
            line = "  ";
            on_line = 0;
        }
        line += text;
        ++on_line;
    }
    // Empty data still gives one line, such as "name"=hex: with nothing after.
    lines.push_back(line);
    return lines;
}

// Writes the header, the preamble, then each section's line as read followed by its items' lines,
// all as UTF-8 with "\r\n", so UTF-16 input comes back as UTF-8.
std::string RegFile::Serialize() const {
    std::string out = header_ + "\r\n";
    const auto add = [&out](const std::string& line) { out += line + "\r\n"; };
    for (const std::string& line : preamble_) {
        add(line);
    }
    for (const Section& section : sections_) {
        add(section.header_line);
        for (const Item& item : section.items) {
            for (const std::string& line : item.lines) {
                add(line);
            }
        }
    }
    return out;
}

}  // namespace kelt
