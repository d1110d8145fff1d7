// Fuzz target: the firmware data file reader, checked against a plain scan of the file text.
//
// Input: the file's bytes. Both library variants load it; every record number found in the
// text, and a few others, is looked up and compared with what a scan from the file's start
// for that number gives.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "datafile.h"
#include "errors.h"
#include "fuzz_input.h"

namespace {

using kelt::fuzz::Check;
using linkcore::Kind;
using linkcore::Record;

// Gives the value of one hexadecimal digit in either case, so 'b' and 'B' both give 11; any other
// character gives nullopt, which Scan turns into a data error.
std::optional<unsigned> Digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    return std::nullopt;
}

// The scan for one number: a record, or the kind the scan fails with (a missing record too).
std::variant<Record, Kind> Scan(std::string_view text, std::uint16_t number) {
    // The scan reads pairs of digits into bytes, and count is the number of bytes on the current
    // line. Spaces are skipped everywhere, even between the two digits of a pair. A line break
    // starts a new line and drops a lone digit without error, and so does the end of the text.
    Record line{};
    std::size_t count = 0;
    std::optional<char> pending;
    for (const char c : text) {
        if (c == ' ') {
            continue;
        }
        if (c == '\r' || c == '\n') {
            count = 0;
            pending.reset();
            continue;
        }
        if (!pending) {
            pending = c;
            continue;
        }
        // A pair gives high * 16 + low, so "4A" gives 74. One bad pair fails the whole scan, even
        // on a line before the wanted record, unless a match has already returned.
        const auto high = Digit(*pending);
        const auto low = Digit(c);
        pending.reset();
        if (!high || !low) {
            return Kind::BYTES_DATA_ERROR;
        }
        // Bytes past line.size() on one line are counted but not stored, so a longer line never
        // matches: its count passes line.size() only once.
        ++count;
        if (count <= line.size()) {
            line[count - 1] = static_cast<std::uint8_t>(*high * 16 + *low);
        }
        // The record number is bytes 0 and 1, low byte first. For example, a line starting "0100"
        // matches number 1.
        if (count == line.size() && (line[0] | line[1] << 8) == number) {
            return line;
        }
    }
    return Kind::DATAFILE_ERROR_RECORDMISSING;
}

// Every number a scan could take as a record: bytes 0 and 1 of each 68-byte line start.
std::set<std::uint16_t> Numbers_In(std::string_view text) {
    // The seeded numbers are looked up even when the text yields none of them.
    std::set<std::uint16_t> numbers{0, 1, 2, 3, 0xFFFF};
    // Holds the non-space characters of the current line. Only the moment it reaches four
    // characters is decoded, and later characters on the same line add nothing.
    std::string digits;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            digits.clear();
        } else if (c != ' ') {
            digits += c;
            if (digits.size() == 4) {
                const auto d0 = Digit(digits[0]), d1 = Digit(digits[1]), d2 = Digit(digits[2]),
                           d3 = Digit(digits[3]);
                // The four characters are decoded as two bytes, low byte first, as Scan does. For
                // example, "3412" gives 0x1234. If any of the four is not hexadecimal, nothing is
                // added.
                if (d0 && d1 && d2 && d3) {
                    numbers.insert(
                        static_cast<std::uint16_t>(*d0 * 16 + *d1 + (*d2 * 16 + *d3) * 256));
                }
            }
        }
    }
    return numbers;
}

// Turns the reader's LinkError into its kind, so that the result compares with Scan's variant
// through ==.
std::variant<Record, Kind> Lookup(const linkcore::DATAFILE& file, std::uint16_t number) {
    try {
        return file.Find_Record(number);
    } catch (const linkcore::LinkError& e) {
        return e.kind();
    }
}

// The scratch file the reader loads, in memory-backed storage where there is some; removed when
// the process ends.
struct Scratch_File {
    std::string path;
    // Runs at static destruction, so the file is removed on a normal exit.
    ~Scratch_File() { std::remove(path.c_str()); }
};

const std::string& File_Path() {
    // Built once per process, on the first call. The process id in the name keeps fuzzing
    // processes that run side by side apart.
    static const Scratch_File scratch{[] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                          : tmp != nullptr                ? tmp
                                                          : "/tmp";
        return dir + "/kelt-fuzz-datafile-" + std::to_string(::getpid()) + ".txt";
    }()};
    return scratch.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // The input is written anew on each run because the reader loads only from a path.
        std::FILE* out = std::fopen(File_Path().c_str(), "wb");
        Check(out != nullptr, "the scratch file opens");
        // A zero-byte write returns 0, which is accepted for empty input.
        Check(std::fwrite(data, 1, size, out) == size || size == 0, "the scratch file is written");
        std::fclose(out);
    }

    // Record 0 is the header; its scan is done once and serves both variants.
    const auto header = Scan(text, 0);
    for (const auto variant : {linkcore::Variant::Usb, linkcore::Variant::Network}) {
        int boxes = 0;
        // Counts every box the reader shows, to check below how many a load produced.
        linkcore::ERRORS errors([&boxes](std::string_view, std::string_view) { ++boxes; });
        linkcore::DATAFILE file(variant, errors);
        std::optional<Kind> failure;
        try {
            file.Load_File(File_Path());
        } catch (const linkcore::LinkError& e) {
            failure = e.kind();
        }

        // When the header scan fails, the load must fail with the same kind.
        if (std::holds_alternative<Kind>(header)) {
            Check(failure == std::get<Kind>(header), "a load fails as the header scan does");
            Check(!file.File_Ready(), "a failed load leaves no file");
            continue;
        }
        Check(!failure, "a file with a header loads");
        const Record& h = std::get<Record>(header);
        // The revision is read from bytes 18 and 19, and the last record number from bytes 8 and
        // 9, both low byte first.
        const unsigned revision = h[18] | h[19] << 8;
        std::uint16_t last = static_cast<std::uint16_t>(h[8] | h[9] << 8);
        bool ready = true;
        // Only the Usb variant depends on the revision: revision 3 takes the last record from
        // bytes 12 and 13, and any revision above 3 must be refused with exactly one box. The
        // Network variant always uses bytes 8 and 9.
        if (variant == linkcore::Variant::Usb) {
            if (revision == 3) {
                last = static_cast<std::uint16_t>(h[12] | h[13] << 8);
            } else if (revision > 3) {
                ready = false;
            }
        }
        Check(file.File_Ready() == ready,
              "the header's revision decides whether the file is ready");
        Check(boxes == (ready ? 0 : 1), "a refused revision shows one box");
        if (!ready) {
            continue;
        }
        Check(file.Last_Record() == last, "the last record comes from the revision's field");

        std::set<std::uint16_t> numbers = Numbers_In(text);
        numbers.insert(last);
        // When last is 0xFFFF, last + 1 wraps to 0, which is already in the set.
        numbers.insert(static_cast<std::uint16_t>(last + 1));
        int looked_up = 0;
        for (const std::uint16_t number : numbers) {
            Check(Lookup(file, number) == Scan(text, number),
                  "a lookup gives what a scan from the start gives");
            // The set is ordered, so the 64 smallest numbers are checked per variant.
            if (++looked_up == 64) {
                break;
            }
        }
    }
    return 0;
}
