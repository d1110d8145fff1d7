// Tests of the file dialog's logic over a scripted dialog, and of the path helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/FakePlatform.h"
#include "tools/FILE_Search.h"

namespace kelt {
namespace {

// Records the request and answers with a scripted result.
class ScriptedDialog final : public FileDialogRunner {
public:
    explicit ScriptedDialog(FileDialogResult answer, FileDialogRequest* seen)
        : answer_(std::move(answer)), seen_(seen) {}
    // Each call overwrites the fixture's copy with the latest request and returns the same
    // scripted answer.
    FileDialogResult Run(const FileDialogRequest& request) override {
        *seen_ = request;
        return answer_;
    }

private:
    FileDialogResult answer_;
    FileDialogRequest* seen_;
};

class FILE_SearchTest : public ::testing::Test {
protected:
    // Uninstalls the scripted runner so that the next test starts with no dialog, which
    // WithoutADialogItIsACancel depends on; the destructor body runs before `seen` is destroyed,
    // so the runner never points at a dead request.
    ~FILE_SearchTest() override { (void)InstallFileDialogRunner(nullptr); }
    void Answer(FileDialogResult result) {
        (void)InstallFileDialogRunner(std::make_unique<ScriptedDialog>(std::move(result), &seen));
    }
    testing::FakePlatform platform;
    // Holds the last request that ScriptedDialog received.
    FileDialogRequest seen;
};

TEST_F(FILE_SearchTest, FiltersOptionsTitleAndFolderReachTheDialog) {
    FILE_Search search;
    // The trailing space in each label is kept as given; only the extension gets the "*." prefix,
    // as the expected filters below show.
    search.AddFilter("Field Updates ", "FUD");
    search.AddFilter("Flash Files ", "NIP");
    search.AddFilter("All Files ", "*");
    // The expected values show how these options are split: the bits summing to 0x380206 arrive in
    // flags, while 0x1000000 arrives as extra_flags 1.
    search.AddOption(0x80000 | 0x200000 | 2 | 0x100000 | 4 | 0x200 | 0x1000000);
    search.Caption("Firmware Upload File");
    search.FilePath("/opt/kelt");
    Answer({true, "/data/fw", {"a.FUD"}});
    int owner = 0;
    // The owner pointer reaches the request unchanged, and the second argument arrives as
    // centre_on_screen.
    search.Search(&owner, true);

    const std::vector<FileFilter> filters = {
        {"Field Updates ", "*.FUD"}, {"Flash Files ", "*.NIP"}, {"All Files ", "*.*"}};
    EXPECT_EQ(seen.filters, filters);
    EXPECT_EQ(seen.flags, 0x380206u);
    EXPECT_EQ(seen.extra_flags, 1u);
    EXPECT_EQ(seen.title, "Firmware Upload File");
    EXPECT_EQ(seen.folder, "/opt/kelt");
    EXPECT_EQ(seen.owner, &owner);
    EXPECT_TRUE(seen.centre_on_screen);
    EXPECT_TRUE(platform.boxes->shown.empty());
}

// Of the three filters only the four-character extension is refused: it shows exactly one box and
// is left out of the filters, while an empty extension is kept as "*.".
TEST_F(FILE_SearchTest, LongerExtensionIsRefusedWithItsBox) {
    FILE_Search search;
    search.AddFilter("Field Updates ", "FUD");
    search.AddFilter("Long ", "FUDX");
    search.AddFilter("None ", "");
    ASSERT_EQ(platform.boxes->shown.size(), 1u);
    const MessageRequest& box = platform.boxes->shown[0];
    EXPECT_EQ(box.text, "1 to 3 characters allowed for a file extension");
    EXPECT_EQ(box.caption, "FILE_Search.AddFilter");
    EXPECT_EQ(box.icon, Icon::Critical);
    EXPECT_EQ(box.buttons, Buttons::OK);
    const std::vector<FileFilter> filters = {{"Field Updates ", "*.FUD"}, {"None ", "*."}};
    EXPECT_EQ(search.Request(nullptr, true).filters, filters);
}

TEST_F(FILE_SearchTest, ChosenFolderAndNames) {
    struct Row {
        const char* name;
        FileDialogResult answer;
        std::string folder;
        std::vector<std::string> names;
    };
    // A cancelled dialog, or one accepted with no names, clears the folder set beforehand and
    // leaves no files.
    const std::vector<Row> rows = {
        {"one file", {true, "/data/fw", {"node.FUD"}}, "/data/fw", {"node.FUD"}},
        {"several files, in the dialog's order",
         {true, "/data", {"b.FUD", "a.FUD"}},
         "/data",
         {"b.FUD", "a.FUD"}},
        {"cancelled", {false, "/data", {"x.FUD"}}, "", {}},
        {"accepted with no name", {true, "/data", {}}, "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FILE_Search search;
        search.FilePath("/start");
        Answer(row.answer);
        search.Search(nullptr, true);
        EXPECT_EQ(search.FilePath(), row.folder);
        // FileName is one-based, so index 0 and FileCount()+1 are outside the range and give "".
        ASSERT_EQ(search.FileCount(), static_cast<int>(row.names.size()));
        for (std::size_t i = 0; i < row.names.size(); ++i) {
            EXPECT_EQ(search.FileName(static_cast<int>(i + 1)), row.names[i]);
        }
        EXPECT_EQ(search.FileName(0), "");
        EXPECT_EQ(search.FileName(search.FileCount() + 1), "");
    }
}

// With no runner installed, Search behaves like a cancel and empties the folder that was set
// before.
TEST_F(FILE_SearchTest, WithoutADialogItIsACancel) {
    FILE_Search search;
    search.FilePath("/start");
    search.Search(nullptr, true);
    EXPECT_EQ(search.FileCount(), 0);
    EXPECT_EQ(search.FilePath(), "");
}

// A separator is added only when the folder does not already end in one, so "C:" gets one and the
// root separator alone does not.
TEST(FullPath, OneSeparatorBetweenFolderAndName) {
    const std::string sep(1, kPathSeparator);
    EXPECT_EQ(FullPath("a" + sep + "b", "c.FUD"), "a" + sep + "b" + sep + "c.FUD");
    EXPECT_EQ(FullPath("a" + sep, "c.FUD"), "a" + sep + "c.FUD");
    EXPECT_EQ(FullPath("C:", "c.FUD"), "C:" + sep + "c.FUD") << "a file in a drive's root";
    EXPECT_EQ(FullPath(sep, "c.FUD"), sep + "c.FUD") << "a file in the root folder";
}

TEST(WrapPath, BreaksOnlyAtSeparators) {
    struct Row {
        const char* name;
        std::string text;
        char separator;
        std::string wrapped;
    };
    // At 60 characters, this piece is longer than the width of 50, so it sits on a line of its
    // own.
    const std::string long_piece(60, 'x');
    // Width 50 example: "C:\Documents and Settings\Operator\My Documents\" is 48 characters, and
    // adding "Vorn Firmware\" would reach 62, so the break comes before it.
    const std::vector<Row> rows = {
        {"short", "C:\\Vorn\\Firmware\\", '\\', "C:\\Vorn\\Firmware\\"},
        {"short, slashes", "/home/user/firmware/", '/', "/home/user/firmware/"},
        {"long, broken at backslashes",
         "C:\\Documents and Settings\\Operator\\My Documents\\Vorn Firmware\\2007\\", '\\',
         "C:\\Documents and Settings\\Operator\\My Documents\\\nVorn Firmware\\2007\\"},
        {"long, broken at slashes",
         "/home/operator/projects/lighting/vorn/firmware-updates/2026/december/", '/',
         "/home/operator/projects/lighting/vorn/\nfirmware-updates/2026/december/"},
        {"a piece longer than the width on its own line", "/home/" + long_piece + "/fw/", '/',
         "/home/\n" + long_piece + "/\nfw/"},
        {"exactly the width is wrapped by the rules", "/" + std::string(48, 'a') + "/", '/',
         "/" + std::string(48, 'a') + "/"},
        {"root folder", "C:\\", '\\', "C:\\"},
        {"root folder, slash", "/", '/', "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WrapPath(row.text, 50, row.separator), row.wrapped);
    }
}

// A line may pass the width only by the separator that ends it.
TEST(WrapPath, LinesStayWithinTheWidthUnlessAPieceIsLonger) {
    // The pieces grow by one letter each, so breaks must fall at many different points.
    const std::string text = "/a/bb/ccc/dddd/eeeee/ffffff/ggggggg/hhhhhhhh/iiiiiiiii/jjjjjjjjjj/";
    const std::string wrapped = WrapPath(text, 20, '/');
    std::string joined;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = wrapped.find('\n', start);
        // When no newline follows, end is npos and substr takes the rest of the string.
        const std::string line = wrapped.substr(start, end - start);
        // The limit of 21 is the width of 20 plus the separator that ends the line.
        EXPECT_LE(line.size(), 21u) << line;
        joined += line;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // Joining the lines must give back the original text, which shows that only line breaks were
    // inserted.
    EXPECT_EQ(joined, text) << "nothing lost or added but the line breaks";
}

}  // namespace
}  // namespace kelt
