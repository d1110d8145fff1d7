// Tests of DATAFILE: header revisions, record lookup, the bad-character rule and failures.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "datafile.h"
#include "datafile_generator.h"
#include "errors.h"

namespace linkcore {
namespace {

using testing::Firmware_Text;
using testing::Hex_Line;
using testing::Join_Lines;
using testing::Make_Header;
using testing::Make_Record;
using testing::Temp_Folder;

struct Shown {
    std::string text;
    std::string caption;
};

class DatafileTest : public ::testing::Test {
protected:
    ERRORS errors{[this](std::string_view text, std::string_view caption) {
        shown.push_back({std::string(text), std::string(caption)});
    }};
    std::vector<Shown> shown;
    Temp_Folder folder;
};

// The kind a call raised, or nothing.
template <class Call>
std::optional<Kind> Raised(Call&& call) {
    try {
        call();
    } catch (const LinkError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// --- Header ----------------------------------------------------------------------------------

struct Header_Case {
    const char* name;
    Variant variant;
    std::uint16_t revision;
    bool accepted;
    bool message;
};
void PrintTo(const Header_Case& c, std::ostream* os) {
    *os << c.name;
}

class DatafileHeaderTest : public DatafileTest,
                           public ::testing::WithParamInterface<Header_Case> {};

// Revisions 0-2 read the highest record number from bytes 8-9, revision 3 from bytes 12-13 and
// other revisions are refused with a message; the network library reads bytes 8-9 always.
TEST_P(DatafileHeaderTest, ReadsTheHighestRecordNumberOfItsRevision) {
    const Header_Case& c = GetParam();
    DATAFILE datafile(c.variant, errors);

    // An earlier accepted file, so a refused header shows that Last_Record is kept.
    datafile.Load_File(folder.Write("earlier.txt", Firmware_Text(9)));
    ASSERT_EQ(datafile.Last_Record(), 9);

    const std::uint16_t last = 5;
    const std::uint16_t decoy = 0x0BAD;
    const auto header = Make_Header(c.revision, last, decoy);
    datafile.Load_File(folder.Write("f.txt", Join_Lines({Hex_Line(header)})));

    EXPECT_EQ(datafile.File_Ready(), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(datafile.Last_Record(), 9);
        EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(0); }),
                  Kind::DATAFILE_ERROR_RECORDMISSING);
    } else if (c.variant == Variant::Network && c.revision >= 3) {
        EXPECT_EQ(datafile.Last_Record(), c.revision == 3 ? decoy : last);
    } else {
        EXPECT_EQ(datafile.Last_Record(), last);
    }
    if (c.accepted) {
        EXPECT_EQ(datafile.Find_Record(0), header);
    }

    if (c.message) {
        ASSERT_EQ(shown.size(), 1U);
        EXPECT_EQ(shown[0].text, "API Revision not able to handle firmware file format ");
        EXPECT_EQ(shown[0].caption, "VORNDI32.dll");
    } else {
        EXPECT_TRUE(shown.empty());
    }

    // A good file loads after any of these.
    datafile.Load_File(folder.Write("later.txt", Firmware_Text(2)));
    EXPECT_TRUE(datafile.File_Ready());
    EXPECT_EQ(datafile.Last_Record(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Revisions, DatafileHeaderTest,
    ::testing::Values(Header_Case{"Usb0", Variant::Usb, 0, true, false},
                      Header_Case{"Usb1", Variant::Usb, 1, true, false},
                      Header_Case{"Usb2", Variant::Usb, 2, true, false},
                      Header_Case{"Usb3", Variant::Usb, 3, true, false},
                      Header_Case{"Usb4", Variant::Usb, 4, false, true},
                      Header_Case{"Usb256", Variant::Usb, 256, false, true},
                      Header_Case{"Network3", Variant::Network, 3, true, false},
                      Header_Case{"Network4", Variant::Network, 4, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Lookup ----------------------------------------------------------------------------------

// A file of lines and the records expected for some numbers (nullopt: the number is missing).
struct Lookup_Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::uint16_t, std::optional<Record>>> expected;
};
void PrintTo(const Lookup_Case& c, std::ostream* os) {
    *os << c.name;
}

std::string With_Blanks(const std::string& digits) {
    // A blank between the two digits of every byte, and a few more at the ends.
    std::string text = "  ";
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        text += digits.substr(i, 1) + " " + digits.substr(i + 1, 1);
    }
    return text + "   ";
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::vector<Lookup_Case> Lookup_Cases() {
    const auto h = Make_Header(1, 3);
    const auto r1 = Make_Record(1);
    const auto r2 = Make_Record(2);
    const auto r3 = Make_Record(3);
    const auto r7a = Make_Record(7, 0x11);
    const auto r7b = Make_Record(7, 0x22);
    const std::string short_line = Hex_Line(r2).substr(0, 134);  // 67 bytes
    return {
        {"ReverseOrder",
         Join_Lines({Hex_Line(r3), Hex_Line(r2), Hex_Line(r1), Hex_Line(h)}),
         {{0, h}, {1, r1}, {2, r2}, {3, r3}}},
        {"BlanksBetweenDigits",
         Join_Lines({With_Blanks(Hex_Line(h)), With_Blanks(Hex_Line(r1))}),
         {{0, h}, {1, r1}}},
        {"LowerAndUpperCase",
         Join_Lines({Lower(Hex_Line(h)), Hex_Line(r1, true), Hex_Line(r2, false)}),
         {{0, h}, {1, r1}, {2, r2}}},
        {"LineOf67BytesIsNoRecord",
         Join_Lines({Hex_Line(h), short_line, Hex_Line(r3)}),
         {{2, std::nullopt}, {3, r3}}},
        {"LongLineIsFoundByItsFirst68Bytes",
         Join_Lines({Hex_Line(h), Hex_Line(r1) + "0102", Hex_Line(r2)}),
         {{1, r1}, {2, r2}}},
        {"FirstOfTwoLinesWithOneNumberWins",
         Join_Lines({Hex_Line(h), Hex_Line(r7a), Hex_Line(r7b)}),
         {{7, r7a}}},
        {"LfOnlyAndNoFinalLineEnd",
         Join_Lines({Hex_Line(h), Hex_Line(r1), Hex_Line(r2)}, "\n", false),
         {{0, h}, {1, r1}, {2, r2}}},
        {"CrOnlyAndEmptyLines",
         Join_Lines({"", Hex_Line(h), "", "", Hex_Line(r1)}, "\r"),
         {{0, h}, {1, r1}}},
        // The odd digit 4 at the end of the short line is dropped; it does not pair with the
        // first digit of the next line.
        {"OddDigitAtLineEndIsDropped",
         Join_Lines({Hex_Line(h), short_line + "4", Hex_Line(r3)}),
         {{3, r3}}},
        // A pending bad character at the end of a line is dropped untested.
        {"OddBadCharacterAtLineEndIsNotTested",
         Join_Lines({Hex_Line(h), Hex_Line(r1) + "G", short_line + "G", Hex_Line(r3)}),
         {{1, r1}, {3, r3}}},
        // Without a line end the 68 bytes of two lines run together into one 136-byte line.
        {"NoLineEndBetweenRecords",
         Join_Lines({Hex_Line(h) + Hex_Line(r1)}),
         {{0, h}, {1, std::nullopt}}},
    };
}

class DatafileLookupTest : public DatafileTest,
                           public ::testing::WithParamInterface<Lookup_Case> {};

TEST_P(DatafileLookupTest, FindsRecordsByNumber) {
    const Lookup_Case& c = GetParam();
    DATAFILE datafile(Variant::Usb, errors);
    datafile.Load_File(folder.Write("f.txt", c.text));
    ASSERT_TRUE(datafile.File_Ready());
    for (const auto& [number, record] : c.expected) {
        SCOPED_TRACE(number);
        if (record) {
            EXPECT_EQ(datafile.Find_Record(number), *record);
        } else {
            EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(number); }),
                      Kind::DATAFILE_ERROR_RECORDMISSING);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DatafileLookupTest, ::testing::ValuesIn(Lookup_Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Bad characters --------------------------------------------------------------------------

// A bad character fails exactly the lookups whose scan would decode it before the record.
TEST_F(DatafileTest, BadCharacterFailsOnlyLookupsThatPassIt) {
    const auto h = Make_Header(1, 4);
    const auto r1 = Make_Record(1);
    const auto r2 = Make_Record(2);
    const auto r3 = Make_Record(3);
    std::string bad_line = Hex_Line(Make_Record(9));
    bad_line[40] = 'G';
    // Line 2 carries junk after its 68th byte, line 3 a bad character inside, line 5 repeats
    // number 1 after it.
    const std::string text = Join_Lines({Hex_Line(h), Hex_Line(r1) + "zz", Hex_Line(r2), bad_line,
                                         Hex_Line(r3), Hex_Line(Make_Record(1, 5))});
    DATAFILE datafile(Variant::Usb, errors);
    datafile.Load_File(folder.Write("f.txt", text));
    ASSERT_TRUE(datafile.File_Ready());

    EXPECT_EQ(datafile.Find_Record(0), h);
    EXPECT_EQ(datafile.Find_Record(1), r1);  // the junk after its 68th byte is not read
    // Record 2 lies after the junk "zz": its scan decodes that pair.
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(2); }), Kind::BYTES_DATA_ERROR);
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(3); }), Kind::BYTES_DATA_ERROR);
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(9); }), Kind::BYTES_DATA_ERROR);
    // A number that no line carries is scanned to the end, through the bad characters.
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(4); }), Kind::BYTES_DATA_ERROR);
}

// The pending character is tested when its partner arrives, whichever of the two is bad.
TEST_F(DatafileTest, BadCharacterInEitherHalfOfAPair) {
    for (const std::size_t position : {0U, 1U, 20U, 21U, 135U}) {
        SCOPED_TRACE(position);
        std::string bad_line = Hex_Line(Make_Record(2));
        bad_line[position] = 'x';
        DATAFILE datafile(Variant::Usb, errors);
        datafile.Load_File(folder.Write("f.txt", Join_Lines({Hex_Line(Make_Header(1, 3)), bad_line,
                                                             Hex_Line(Make_Record(3))})));
        EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(2); }), Kind::BYTES_DATA_ERROR);
        EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(3); }), Kind::BYTES_DATA_ERROR);
    }
}

TEST_F(DatafileTest, BadCharacterBeforeTheHeaderFailsTheLoad) {
    DATAFILE datafile(Variant::Usb, errors);
    datafile.Load_File(folder.Write("good.txt", Firmware_Text(3)));
    const std::string text = Join_Lines({"0G", Hex_Line(Make_Header(1, 0))});
    EXPECT_EQ(Raised([&] { datafile.Load_File(folder.Write("f.txt", text)); }),
              Kind::BYTES_DATA_ERROR);
    EXPECT_FALSE(datafile.File_Ready());
    EXPECT_EQ(datafile.Last_Record(), 3);
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(1); }), Kind::DATAFILE_ERROR_RECORDMISSING);
}

// --- Failures of the load --------------------------------------------------------------------

TEST_F(DatafileTest, UnreadablePathsAndMissingHeaderLeaveNoFile) {
    struct Case {
        const char* name;
        std::string path;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"missing file", (folder.path() / "missing.txt").string(), Kind::DATAFILE_PATH_ERROR},
        {"folder", folder.path().string(), Kind::DATAFILE_PATH_ERROR},
        {"empty path", "", Kind::DATAFILE_PATH_ERROR},
        {"no header", folder.Write("nohdr.txt", Join_Lines({Hex_Line(Make_Record(1))})),
         Kind::DATAFILE_ERROR_RECORDMISSING},
        {"empty file", folder.Write("empty.txt", ""), Kind::DATAFILE_ERROR_RECORDMISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DATAFILE datafile(Variant::Usb, errors);
        datafile.Load_File(folder.Write("good.txt", Firmware_Text(3)));
        EXPECT_EQ(Raised([&] { datafile.Load_File(c.path); }), c.kind);
        EXPECT_FALSE(datafile.File_Ready());
        EXPECT_EQ(datafile.Last_Record(), 3);
        // The earlier file was closed first.
        EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(0); }),
                  Kind::DATAFILE_ERROR_RECORDMISSING);
    }
    EXPECT_TRUE(shown.empty());
}

TEST_F(DatafileTest, NothingLoadedHasNoRecords) {
    DATAFILE datafile(Variant::Usb, errors);
    EXPECT_FALSE(datafile.File_Ready());
    EXPECT_EQ(datafile.Last_Record(), 0);
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(0); }), Kind::DATAFILE_ERROR_RECORDMISSING);
}

TEST_F(DatafileTest, ANewLoadReplacesTheRecords) {
    DATAFILE datafile(Variant::Usb, errors);
    datafile.Load_File(folder.Write("a.txt", Firmware_Text(5)));
    const auto other = Make_Record(1, 0x55);
    datafile.Load_File(
        folder.Write("b.txt", Join_Lines({Hex_Line(Make_Header(1, 1)), Hex_Line(other)})));
    EXPECT_EQ(datafile.Last_Record(), 1);
    EXPECT_EQ(datafile.Find_Record(1), other);
    EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(5); }), Kind::DATAFILE_ERROR_RECORDMISSING);
}

// --- The index against a plain scan ----------------------------------------------------------

// What a scan from the start of the file gives for one number: the record, or the failure.
struct Scan_Result {
    std::optional<Record> record;
    std::optional<Kind> failure;
};

Scan_Result Scan_For(const std::string& text, std::uint16_t number) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Record buffer{};
    std::size_t count = 0;
    std::optional<char> pending;
    for (const char c : text) {
        if (c == ' ') {
        } else if (c == '\r' || c == '\n') {
            count = 0;
            pending.reset();
        } else if (!pending) {
            pending = c;
        } else {
            const int high = digit(*pending);
            const int low = digit(c);
            pending.reset();
            if (high < 0 || low < 0) {
                return {std::nullopt, Kind::BYTES_DATA_ERROR};
            }
            ++count;
            if (count <= buffer.size()) {
                buffer[count - 1] = static_cast<std::uint8_t>(high * 16 + low);
            }
        }
        if (count == buffer.size() && (buffer[0] | (buffer[1] << 8)) == number) {
            return {buffer, std::nullopt};
        }
    }
    return {std::nullopt, Kind::DATAFILE_ERROR_RECORDMISSING};
}

// Random files mixing duplicates, short and long lines, blanks, odd digits, bad characters and
// every kind of line end: each lookup must give what the scan gives.
TEST_F(DatafileTest, IndexGivesWhatAScanGives) {
    std::mt19937 random(20261213);
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const std::vector<std::string> line_ends{"\r\n", "\n", "\r", "\n\n", "\r\n\r\n"};
    const std::string junk = "Gz.#\t\x01\xff";

    for (int file = 0; file < 300; ++file) {
        std::string text;
        const int lines = pick(1, 12);
        for (int l = 0; l < lines; ++l) {
            std::string line = Hex_Line(Make_Record(static_cast<std::uint16_t>(pick(0, 6)),
                                                    static_cast<std::uint8_t>(pick(0, 255))),
                                        chance(50));
            if (chance(15)) {
                line.resize(static_cast<std::size_t>(pick(0, 135)));  // short, maybe odd
            } else if (chance(15)) {
                line += Hex_Line(Make_Record(9)).substr(0, static_cast<std::size_t>(pick(1, 9)));
            }
            if (chance(8) && !line.empty()) {
                line[static_cast<std::size_t>(pick(0, static_cast<int>(line.size()) - 1))] =
                    junk[static_cast<std::size_t>(pick(0, static_cast<int>(junk.size()) - 1))];
            }
            for (int b = pick(0, 3); b > 0; --b) {
                line.insert(static_cast<std::size_t>(pick(0, static_cast<int>(line.size()))), " ");
            }
            text += line;
            if (l + 1 < lines || chance(50)) {
                text += line_ends[static_cast<std::size_t>(pick(0, 4))];
            }
        }

        DATAFILE datafile(Variant::Network, errors);
        const std::string path = folder.Write("random.txt", text);
        const Scan_Result header = Scan_For(text, 0);
        if (!header.record) {
            EXPECT_EQ(Raised([&] { datafile.Load_File(path); }), header.failure) << text;
            continue;
        }
        datafile.Load_File(path);
        for (std::uint16_t number = 0; number <= 10; ++number) {
            const Scan_Result expected = Scan_For(text, number);
            if (expected.record) {
                EXPECT_EQ(datafile.Find_Record(number), *expected.record) << number << "\n" << text;
            } else {
                EXPECT_EQ(Raised([&] { (void)datafile.Find_Record(number); }), expected.failure)
                    << number << "\n"
                    << text;
            }
        }
    }
}

}  // namespace
}  // namespace linkcore
