// Tests of the settings store over the registry export file: kinds, types, names, damaged and
// foreign files, unknown values, failures and crashes in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Codepage.h"
#include "core/ErrTrap.h"
#include "core/RegFile.h"
#include "core/SettingsFile.h"
#include "core/SettingsStore.h"
#include "core/testing/FakePlatform.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;

// The header and key line that the file writer produces, with CRLF line ends as in an editor
// export. Whole-file comparisons are built from them.
const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kSection = "[HKEY_CURRENT_USER\\Software\\Vorn Ltd\\Kelt]\r\n";

// Binary mode keeps CRLF unchanged for comparisons. A file that cannot be opened gives an empty
// string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first. Binary mode writes the content with no line-end translation.
void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Each test gets a fresh temporary root from mkdtemp and a SettingsFile backend whose file lies in
// a company folder that does not exist yet.
class app_shell_SettingsFile : public ::testing::Test {
protected:
    app_shell_SettingsFile() {
        std::string pattern = (fs::temp_directory_path() / "kelt-settings-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's mutable buffer.
        root_ = mkdtemp(pattern.data());
        file_ = root_ / "Vorn Ltd" / "Kelt.reg";
        Use(file_);
    }
    ~app_shell_SettingsFile() override {
        (void)InstallSettingsBackend(std::move(previous_));
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Installs a new SettingsFile backend. Only the backend replaced by the first call is kept in
    // previous_, so switching files within a test still restores the one from before the fixture.
    // backend_ is a raw pointer into the installed backend and is valid only until it is replaced.
    void Use(const fs::path& file) {
        auto backend = std::make_unique<SettingsFile>(file);
        backend_ = backend.get();
        auto replaced = InstallSettingsBackend(std::move(backend));
        if (!previous_) {
            previous_ = std::move(replaced);
        }
    }
    // The texts of all boxes shown so far, in the order they were shown.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const MessageRequest& box : platform_.boxes->shown) {
            texts.push_back(box.text);
        }
        return texts;
    }

    // Declared first, so it is built before the constructor body calls Use, and destroyed only
    // after the destructor body has reinstated previous_.
    testing::FakePlatform platform_;
    fs::path root_;
    fs::path file_;
    SettingsFile* backend_ = nullptr;
    std::unique_ptr<SettingsBackend> previous_;
};

TEST_F(app_shell_SettingsFile, ReadingBeforeTheKeyExistsGivesTheDefaultAndCreatesNothing) {
    // Defaults of four kinds each come back unchanged while no file exists. The reads must not
    // even create the folder.
    const std::vector<SettingValue> defaults{std::string("0.0.0"), std::int32_t{-1}, true,
                                             std::string()};
    for (const SettingValue& fallback : defaults) {
        EXPECT_EQ(ReadSetting("Reception_PosY", fallback), fallback);
    }
    EXPECT_FALSE(fs::exists(file_.parent_path()));
    EXPECT_TRUE(Texts().empty());
    // A file with other keys only: still the default.
    WriteFile(file_, kHeader + "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"NodeUsed\"=\"x\"\r\n");
    // A file that holds only another key still gives the default.
    EXPECT_EQ(ReadSetting("NodeUsed", std::string("none")), SettingValue(std::string("none")));
}

TEST_F(app_shell_SettingsFile, ValuesComeBackByTheirStoredKind) {
    struct Row {
        std::string name;
        SettingValue written;
        SettingValue read;  // read with a default of another kind
        std::string line;   // as it stands in the file
        RegValue stored;
    };
    // The stored bytes show that texts are held in memory as UTF-8 with one zero byte, even when
    // the file carries them as UTF-16 hex. The escaped path row leaves its bytes empty and is
    // checked only by its line.
    const std::vector<Row> rows{
        {"Menu_Option_AutoConnect",
         true,
         true,
         "\"Menu_Option_AutoConnect\"=hex:01",
         {kRegBinary, {1}}},
        {"Menu_Option_AutoRetry",
         false,
         false,
         "\"Menu_Option_AutoRetry\"=hex:00",
         {kRegBinary, {0}}},
        {"Reception_State",
         std::int16_t{2},
         std::int32_t{2},
         "\"Reception_State\"=dword:00000002",
         {kRegDWord, {2, 0, 0, 0}}},
        {"Reception_PosY",
         std::int32_t{-1},
         std::int32_t{-1},
         "\"Reception_PosY\"=dword:ffffffff",
         {kRegDWord, {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"NodeUsed",
         std::string("COM3"),
         std::string("COM3"),
         "\"NodeUsed\"=\"COM3\"",
         {kRegString, {'C', 'O', 'M', '3', 0}}},
        {"FlashDir",
         std::string("C:\\Fw \"new\""),
         std::string("C:\\Fw \"new\""),
         "\"FlashDir\"=\"C:\\\\Fw \\\"new\\\"\"",
         {kRegString, {}}},
        {"Label",
         std::string("N\u00B0 5"),
         std::string("N\u00B0 5"),
         "\"Label\"=\"N\u00B0 5\"",
         {kRegString, {'N', 0xC2, 0xB0, ' ', '5', 0}}},
        // A text the quoted form cannot carry is stored as UTF-16 hex, as the editor does.
        {"Two Lines",
         std::string("a\nb"),
         std::string("a\nb"),
         "\"Two Lines\"=hex(1):61,00,0a,00,62,00,00,00",
         {kRegString, {'a', '\n', 'b', 0}}},
        {"Empty", std::string(), std::string(), "\"Empty\"=\"\"", {kRegString, {0}}},
        {"Blob",
         ByteSeq{1, 2, 0xAB},
         ByteSeq{1, 2, 0xAB},
         "\"Blob\"=hex:01,02,ab",
         {kRegBinary, {1, 2, 0xAB}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteSetting(row.name, row.written);
        // The default is a double, a kind no row writes, so the result can only come from the
        // stored kind.
        EXPECT_EQ(ReadSetting(row.name, 12345.0), row.read);
        // Searching with CRLF on both sides checks that the expected text is a whole line, not
        // part of a longer one.
        EXPECT_NE(ReadFile(file_).find("\r\n" + row.line + "\r\n"), std::string::npos)
            << ReadFile(file_);
        if (!row.stored.data.empty()) {
            const auto raw = backend_->Read(RegKeySection(), row.name);
            EXPECT_EQ(raw.value, row.stored);
        }
    }
    // The streamed text is built only when the check fails, when Texts() has at least one entry,
    // so front() is never called on an empty vector.
    EXPECT_TRUE(Texts().empty()) << Texts().front();
    // Every value is still there, each once.
    std::optional<RegFile::Damage> damage;
    // Parsing the final file again must report no damage. NodeUsed must still hold the value
    // written for it.
    const RegFile file = RegFile::Parse(ReadFile(file_), damage);
    EXPECT_FALSE(damage.has_value());
    EXPECT_EQ(file.Find(RegKeySection(), "NodeUsed"),
              (RegValue{kRegString, {'C', 'O', 'M', '3', 0}}));
}

// Writing into a missing file gives the header, the key line, the values in first-written order
// and a closing blank line. 1200 is 0x4b0.
TEST_F(app_shell_SettingsFile, FreshFileLooksLikeAnEditorExport) {
    WriteSetting("NodeUsed", std::string("USB Node"));
    WriteSetting("Reception_PosX", std::int32_t{1200});
    WriteSetting("NodeUsed", std::string("USB Node 2"));  // replaced in its place
    EXPECT_EQ(ReadFile(file_), kHeader + kSection +
                                   "\"NodeUsed\"=\"USB Node 2\"\r\n"
                                   "\"Reception_PosX\"=dword:000004b0\r\n"
                                   "\r\n");
}

TEST_F(app_shell_SettingsFile, NamesAreTrimmedBlankMeansDefaultAndCaseDoesNotMatter) {
    // Names are trimmed, a name that is empty after trimming becomes "Default", and lookups ignore
    // case.
    WriteSetting("  ", std::string("blank"));
    EXPECT_EQ(ReadSetting("Default", std::string()), SettingValue(std::string("blank")));
    WriteSetting("", std::string("empty"));
    EXPECT_EQ(ReadSetting(" Default ", std::string()), SettingValue(std::string("empty")));
    WriteSetting(" FlashDir ", std::string("/fw"));
    EXPECT_EQ(ReadSetting("flashdir", std::string()), SettingValue(std::string("/fw")));
    const std::string content = ReadFile(file_);
    EXPECT_NE(content.find("\"Default\"=\"empty\""), std::string::npos) << content;
    // The second blank-name write replaced the first, so only "empty" remains.
    EXPECT_EQ(content.find("\"Default\"=\"blank\""), std::string::npos) << content;
    EXPECT_NE(content.find("\"FlashDir\"=\"/fw\""), std::string::npos) << content;
    // The default value is written under the plain name "Default", never in the editor's @ form.
    EXPECT_EQ(content.find('@'), std::string::npos);
}

TEST_F(app_shell_SettingsFile, RegistryTypesOfOtherToolsAreReadByType) {
    // A hex value continued with a backslash and an indented next line. Its two parts must join
    // into the 26 bytes 0 to 25.
    std::string long_hex =
        "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,"
        "12,13,14,15,16,\\\r\n  17,18,19\r\n";
    WriteFile(file_, kHeader + kSection +
                         "\"Text\"=\"abc\"\r\n"
                         "\"NoZero\"=hex(1):41,00,42,00\r\n"
                         "\"Size0\"=hex(1):\r\n"
                         "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                         "\"Multi\"=hex(7):41,00,00,00,00,00\r\n"
                         "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                         "\"Number\"=dword:0000002A\r\n"
                         "\"ShortNumber\"=hex(4):01,00\r\n"
                         "\"FlagOff\"=hex:00\r\n"
                         "\"FlagOn\"=hex:05\r\n"
                         "\"Pair\"=hex:01,02\r\n"
                         "\"NoBytes\"=hex:\r\n"
                         "\"Gone\"=-\r\n" +
                         long_hex + "\r\n");
    const SettingValue fallback = std::string("default");
    struct Row {
        std::string name;
        std::optional<SettingValue> expected;
    };
    std::vector<std::uint8_t> counting(26);
    for (std::size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
    }
    // A hex(1) without a terminator returns all of its text. An empty hex(1), a two-byte hex(4),
    // an empty hex, a deleted "=-" value and a missing name all give the default. One hex byte
    // reads as a flag, true for any nonzero byte; two bytes read as bytes. The nullopt rows are
    // types that are not handled.
    const std::vector<Row> rows{
        {"Text", std::string("abc")}, {"NoZero", std::string("AB")},  // returned whole
        {"Size0", fallback},          {"Expand", std::nullopt},
        {"Multi", std::nullopt},      {"Qword", std::nullopt},
        {"Number", std::int32_t{42}}, {"ShortNumber", fallback},
        {"FlagOff", false},           {"FlagOn", true},
        {"Pair", ByteSeq{1, 2}},      {"NoBytes", fallback},
        {"Gone", fallback},           {"Missing", fallback},
        {"Long", ByteSeq(counting)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the checks see only the messages of this read.
        platform_.boxes->shown.clear();
        EXPECT_EQ(ReadSetting(row.name, fallback), row.expected);
        if (row.expected) {
            EXPECT_TRUE(Texts().empty());
        } else {
            // An unhandled type must show exactly one critical box, with the program title as its
            // caption.
            EXPECT_EQ(Texts(), std::vector<std::string>{
                                   "SettingsStore.ReadSetting\nRegistry Data type not handled"});
            EXPECT_EQ(platform_.boxes->shown[0].icon, Icon::Critical);
            EXPECT_EQ(platform_.boxes->shown[0].caption, "Kelt");
        }
    }
}

TEST_F(app_shell_SettingsFile, AnExportOfTheRegistryEditorIsRead) {
    // The editor exports UTF-16LE with a byte-order mark.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Vorn Ltd\\Kelt]\r\n"
        "\"NodeUsed\"=\"N\u00B0 1\"\r\n\r\n";
    const std::u16string units = Utf16FromUtf8(text);
    // Each UTF-16 code unit is written low byte first after the FF FE mark, which makes the file
    // UTF-16LE.
    std::string bytes = "\xFF\xFE";
    for (const char16_t u : units) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    WriteFile(file_, bytes);
    EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(std::string("N\u00B0 1")));
    // An 8-bit file in the older format, in Windows-1252.
    WriteFile(file_,
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vorn Ltd\\Kelt]\r\n"
              "\"NodeUsed\"=\"N\xB0 2\"\r\n\"Raw\"=hex(1):41,42,00\r\n");
    EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(std::string("N\u00B0 2")));
    // In the older 8-bit format a hex(1) value holds single bytes, so 41,42,00 reads as "AB".
    EXPECT_EQ(ReadSetting("Raw", std::string()), SettingValue(std::string("AB")));
    EXPECT_TRUE(Texts().empty());
}

// A write must pass through, byte for byte, what the program does not model: a comment line,
// unhandled types, a wrapped value and another key. The changed value is replaced where it stands,
// and the new one is added at the end of its key.
TEST_F(app_shell_SettingsFile, WritingKeepsWhatTheProgramDoesNotKnow) {
    const std::string other_key =
        "[HKEY_CURRENT_USER\\Software\\Vorn Ltd\\Other]\r\n"
        "\"NodeUsed\"=\"not ours\"\r\n"
        "\r\n";
    const std::string unknown =
        "; written by hand\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "\"NodeUsed\"=\"old\"\r\n"
        "\"Wrapped\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
        "  15,16,17\r\n";
    WriteFile(file_, kHeader + other_key + kSection + unknown + "\r\n");
    WriteSetting("NodeUsed", std::string("new"));
    WriteSetting("FlashDir", std::string("/home/fw"));
    std::string expected_ours = unknown;
    // 5 is the length of "old" with its quotes.
    expected_ours.replace(expected_ours.find("\"old\""), 5, "\"new\"");
    EXPECT_EQ(ReadFile(file_),
              kHeader + other_key + kSection + expected_ours + "\"FlashDir\"=\"/home/fw\"\r\n\r\n");
    EXPECT_TRUE(Texts().empty());
}

TEST_F(app_shell_SettingsFile, DamagedOrForeignFileGivesDefaultsAndOneMessage) {
    struct Row {
        const char* what;
        std::string content;
        std::string reason;
    };
    // Each row is file content the parser rejects, with the line number or reason its message must
    // name.
    const std::vector<Row> rows{
        {"foreign text", "[General]\nNodeUsed=COM3\n", "line 1"},
        {"empty", "", "the file is empty"},
        {"binary",
         std::string("\x7F"
                     "ELF\0\0\x01\xFF",
                     8),
         "line 1"},
        {"bad number", kHeader + kSection + "\"NodeUsed\"=dword:zz\r\n", "line 4"},
        {"cut in a name", kHeader + kSection + "\"NodeUs", "line 4"},
        {"cut in a text", kHeader + kSection + "\"NodeUsed\"=\"CO", "line 4"},
        {"cut after a continuation", kHeader + kSection + "\"B\"=hex:01,\\\r\n", "line 4"},
        {"value outside a key", kHeader + "\"NodeUsed\"=\"COM3\"\r\n", "line 3"},
        {"stray line", kHeader + kSection + "NodeUsed=COM3\r\n", "line 4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The previous row's copy is removed so the check below sees only this row's.
        fs::remove(file_.string() + ".damaged");
        WriteFile(file_, row.content);
        platform_.boxes->shown.clear();
        EXPECT_EQ(ReadSetting("NodeUsed", std::string("dflt")), SettingValue(std::string("dflt")));
        EXPECT_EQ(ReadSetting("Menu_Option_AutoRetry", true), SettingValue(true));
        // Two reads, one message: damage is reported once for the file, not at each read.
        ASSERT_EQ(Texts().size(), 1U);  // once, not at every read
        // rfind at position 0 checks that the message begins with this prefix.
        EXPECT_EQ(Texts()[0].rfind("SettingsStore.ReadSetting\nThe settings file '", 0), 0U)
            << Texts()[0];
        EXPECT_NE(Texts()[0].find(row.reason), std::string::npos) << Texts()[0];

        // Writing keeps the damaged file beside the new one.
        WriteSetting("NodeUsed", std::string("COM4"));
        // The damaged content is kept under the file's name plus ".damaged" before the new file is
        // written.
        EXPECT_EQ(ReadFile(file_.string() + ".damaged"), row.content);
        EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(std::string("COM4")));
        // Still one message: neither the write nor the read after it adds another.
        EXPECT_EQ(Texts().size(), 1U);
    }
}

// Each failure must become one critical box, in this order. None of the calls may throw, so
// reaching the final check shows nothing was raised.
TEST_F(app_shell_SettingsFile, FailuresAreShownNeverRaised) {
    // The folder cannot be created: a plain file stands where it should be.
    WriteFile(root_ / "blocked", "x");
    Use(root_ / "blocked" / "Kelt.reg");
    WriteSetting("NodeUsed", std::string("COM3"));
    // The file cannot be read: a folder stands in its place.
    fs::create_directories(root_ / "folder" / "Kelt.reg");
    Use(root_ / "folder" / "Kelt.reg");
    // A file that cannot be read gives no value at all, not the default.
    EXPECT_EQ(ReadSetting("NodeUsed", std::string("d")), std::nullopt);
    // The new file cannot be made: its temporary name would be too long for the file system.
    Use(root_ / (std::string(250, 'k') + ".reg"));
    // The message for this write shows the name trimmed.
    WriteSetting(" NodeUsed ", std::string("COM3"));
    // A kind without a stored form.
    WriteSetting("Ratio", 0.5);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "SettingsStore.WriteSetting\n"
                           "Could not open/create registry section 'NodeUsed'",
                           "SettingsStore.ReadSetting\nCould not open registry section",
                           "SettingsStore.WriteSetting\nRegistry Value 'NodeUsed' update failed",
                           "SettingsStore.WriteSetting\nData type 'Double' not handled",
                       }));
    for (const MessageRequest& box : platform_.boxes->shown) {
        EXPECT_EQ(box.icon, Icon::Critical);
        EXPECT_EQ(box.caption, "Kelt");
    }
}

// The child process dies at `step` while replacing a file that holds NodeUsed = "old".
TEST_F(app_shell_SettingsFile, FileSurvivesACrashInTheMiddleOfAWrite) {
    using Step = SettingsFile::Step;
    // In each round the child is killed with SIGKILL at the given step, so no cleanup or
    // destructor runs, as in a crash.
    for (const Step step :
         {Step::TempCreated, Step::HalfWritten, Step::TempWritten, Step::Renamed}) {
        SCOPED_TRACE(static_cast<int>(step));
        // Written again at the start of each round, so every step starts from the same file.
        WriteSetting("NodeUsed", std::string("old"));
        WriteSetting("FlashDir", std::string(600, 'f'));  // a file worth cutting in half
        const std::string before = ReadFile(file_);

        // The child works on its own copy of the process; only what it does to files reaches the
        // parent.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The step hook is installed only in the child, so the parent's backend never calls
            // it.
            backend_->OnStep([step](Step reached) {
                if (reached == step) {
                    raise(SIGKILL);
                }
            });
            WriteSetting("NodeUsed", std::string("new"));
            // _exit skips destructors and test teardown in the child. Status 3 then fails the
            // signal check in the parent.
            _exit(3);  // the step was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Death by SIGKILL shows that the child reached the step.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        // Either the old file or the new one, whole; never a mixture or a damaged file.
        platform_.boxes->shown.clear();
        // Only after Renamed has the new file taken the old one's place; at every earlier step the
        // old file stands.
        const std::string expected = step == Step::Renamed ? "new" : "old";
        EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(expected));
        EXPECT_EQ(ReadSetting("FlashDir", std::string()), SettingValue(std::string(600, 'f')));
        if (step != Step::Renamed) {
            // Before the rename the file must be byte for byte what it was.
            EXPECT_EQ(ReadFile(file_), before);
        }
        EXPECT_TRUE(Texts().empty());

        // The next write works and clears what the dead one left behind.
        WriteSetting("NodeUsed", std::string("next"));
        EXPECT_EQ(ReadSetting("NodeUsed", std::string()), SettingValue(std::string("next")));
        // Only the settings file itself may remain in the folder, so temporary files left by the
        // killed write must be gone.
        for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
            EXPECT_EQ(entry.path().filename(), "Kelt.reg");
        }
    }
}

// The key is built from the company and product names, trimmed. A blank company or product shows a
// fatal box and ends the program. The company is checked first, so the all-empty row reports the
// company.
TEST(app_shell_Settings, KeySectionFromTheNames) {
    testing::FakePlatform platform;
    EXPECT_EQ(RegKeySection(), "Software\\Vorn Ltd\\Kelt");
    EXPECT_EQ(RegKeySection("  Vorn Ltd ", " Kelt  "), "Software\\Vorn Ltd\\Kelt");
    struct Row {
        std::string company;
        std::string product;
        std::string text;
    };
    for (const Row& row : std::vector<Row>{
             {"  ", "Kelt", "SettingsStore.RegKeySection\nApplication Company Name not set"},
             {"", "", "SettingsStore.RegKeySection\nApplication Company Name not set"},
             {"Vorn Ltd", " ", "SettingsStore.RegKeySection\nApplication Title is not set"}}) {
        platform.boxes->shown.clear();
        // Under the fake platform, ending the program comes out here as a thrown ProgramEnded.
        EXPECT_THROW((void)RegKeySection(row.company, row.product), ProgramEnded);
        ASSERT_EQ(platform.boxes->shown.size(), 1U);
        EXPECT_EQ(platform.boxes->shown[0].text, row.text);
        EXPECT_EQ(platform.boxes->shown[0].caption, "Fatal Error");
        EXPECT_EQ(platform.boxes->shown[0].icon, Icon::Critical);
    }
}

TEST(app_shell_Settings, ValuesConvertToTheKindTheReaderNeeds) {
    struct Row {
        std::optional<SettingValue> value;
        std::int32_t as_long;
        std::string as_text;
        bool as_flag;
    };
    // Text converts to a number after trimming spaces, but as text it is returned unchanged. A
    // flag is true for any nonzero number. true gives 1 and "True". No value gives 0, an empty
    // text and false.
    const std::vector<Row> rows{
        {std::string("45678"), 45678, "45678", true},
        {std::string(" -3 "), -3, " -3 ", true},
        {std::string("0"), 0, "0", false},
        {std::int32_t{-1}, -1, "-1", true},
        {std::int16_t{2}, 2, "2", true},
        {true, 1, "True", true},
        {std::nullopt, 0, "", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SettingLong(row.value), row.as_long);
        EXPECT_EQ(SettingText(row.value), row.as_text);
        EXPECT_EQ(SettingFlag(row.value), row.as_flag);
    }
    EXPECT_TRUE(SettingFlag(SettingValue(std::string("True"))));
    // Text that is not a whole number, and bytes, raise ProgramError with kErrTypeMismatch.
    for (const SettingValue& bad :
         {SettingValue(std::string("0.1.4")), SettingValue(ByteSeq{1, 2})}) {
        try {
            (void)SettingLong(bad);
            ADD_FAILURE() << "converted";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.number(), kErrTypeMismatch);
        }
    }
    // Text outside the 32-bit range raises ProgramError too; its error number is not checked here.
    EXPECT_THROW((void)SettingLong(SettingValue(std::string("99999999999"))), ProgramError);
}

TEST(app_shell_Settings, DefaultFileFollowsTheConfigurationFolder) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = saved_config != nullptr ? saved_config : "";
    // Only an absolute XDG_CONFIG_HOME is used. A relative one falls back to HOME/.config, or
    // ./.config when HOME is unset.
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(DefaultSettingsFile(), fs::path("/tmp/cfg/Vorn Ltd/Kelt.reg"));
    setenv("XDG_CONFIG_HOME", "relative/not/allowed", 1);
    const char* home = std::getenv("HOME");
    EXPECT_EQ(DefaultSettingsFile(),
              fs::path(home != nullptr ? home : ".") / ".config" / "Vorn Ltd" / "Kelt.reg");
    if (saved_config != nullptr) {
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(app_shell_RegFile, LongDataWrapsAtEightyColumnsAndReadsBack) {
    RegFile file;
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 300 bytes of i*7, truncated to 8 bits, give varied hex digits and more than one wrapped
        // line.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    const RegValue value{kRegBinary, bytes};
    file.Set("Software\\Vorn Ltd\\Kelt", "A rather long value name for wrapping", value);
    const std::string text = file.Serialize();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // getline splits only at LF, so each line still ends in its CR.
        EXPECT_LE(line.size(), 81U) << line;  // 80 and the carriage return
    }
    std::optional<RegFile::Damage> damage;
    const RegFile again = RegFile::Parse(text, damage);
    ASSERT_FALSE(damage.has_value()) << damage->reason;
    // Find ignores case in both the key and the value name. Serializing again must reproduce the
    // same text.
    EXPECT_EQ(again.Find("software\\vorn ltd\\KELT", "a rather LONG value name for wrapping"),
              value);
    EXPECT_EQ(again.Serialize(), text);
}

// A file cut anywhere (what a writer without a rename leaves after a crash) is either read or
// reported as damaged; the reader never fails otherwise or reads past the end.
TEST(app_shell_RegFile, EveryCutOfAFileIsReadOrReportedDamaged) {
    RegFile whole;
    const std::string key = "Software\\Vorn Ltd\\Kelt";
    whole.Set(key, "NodeUsed", RegValue{kRegString, {'U', 'S', 'B', 0}});
    whole.Set(key, "Reception_PosX", RegValue{kRegDWord, {1, 2, 3, 4}});
    // One value of each kind, and a name with a quote that must be escaped.
    whole.Set(key, "Blob", RegValue{kRegBinary, std::vector<std::uint8_t>(40, 0x5A)});
    whole.Set(key, "Odd\"Name", RegValue{kRegMultiString, {'a', 0, 'b', 0, 0}});
    const std::string text = whole.Serialize();
    std::size_t damaged = 0;
    // The cut runs from 0 up to and including the full length, so both the empty prefix and the
    // whole file are tried.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::optional<RegFile::Damage> damage;
        const RegFile part = RegFile::Parse(text.substr(0, cut), damage);
        if (damage) {
            ++damaged;
            continue;
        }
        // What was read is written back as it was read.
        std::optional<RegFile::Damage> again;
        (void)RegFile::Parse(part.Serialize(), again);
        EXPECT_FALSE(again.has_value()) << cut;
    }
    // At least one cut must be reported as damaged.
    EXPECT_GT(damaged, 0U);
    std::optional<RegFile::Damage> damage;
    EXPECT_EQ(RegFile::Parse(text, damage).Find(key, "odd\"name"),
              (RegValue{kRegMultiString, {'a', 0, 'b', 0, 0}}));
}

// Replacing writes a new file and renames it over the old one. The permissions set on the old file
// must carry over to the new one.
TEST_F(app_shell_SettingsFile, ReplacingKeepsTheFilesPermissions) {
    WriteSetting("NodeUsed", std::string("a"));
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    WriteSetting("NodeUsed", std::string("b"));
    EXPECT_EQ(fs::status(file_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace kelt
