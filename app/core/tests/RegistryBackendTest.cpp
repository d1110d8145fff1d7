// Windows only: the settings store over the registry (Wine's, under the test run): the stored
// forms as another registry tool sees them, round trips, foreign values and unknown types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Codepage.h"
#include "core/SettingsStore.h"
#include "core/testing/FakePlatform.h"

// After the project's headers: windows.h declares a global `byte`.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelt {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The key under HKEY_CURRENT_USER that the registry backend uses. Each test deletes this whole
// tree before and after it runs.
constexpr const char* kKey = "Software\\Vorn Ltd\\Kelt";

// A value's type and bytes exactly as the registry holds them. REG_NONE with no data is what
// ReadRaw returns when the key or the value is missing.
struct Raw {
    DWORD type = REG_NONE;
    Bytes data;
    bool operator==(const Raw&) const = default;
};

bool KeyExists() {
    HKEY key = nullptr;
    // The key is opened for reading only, so checking for it never creates it.
    const bool exists = RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (exists) {
        RegCloseKey(key);
    }
    return exists;
}

// A value as another registry tool reads it.
Raw ReadRaw(const char* name) {
    Raw raw;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return raw;
    }
    DWORD size = 0;
    // The first query passes a null buffer and gets only the size. The second fills the buffer,
    // and the resize after it trims to the size that call reports.
    if (RegQueryValueExA(key, name, nullptr, &raw.type, nullptr, &size) == ERROR_SUCCESS) {
        raw.data.resize(size);
        RegQueryValueExA(key, name, nullptr, &raw.type, raw.data.data(), &size);
        raw.data.resize(size);
    }
    RegCloseKey(key);
    return raw;
}

// A value as another registry tool writes it.
void WriteRaw(const char* name, DWORD type, const Bytes& data) {
    HKEY key = nullptr;
    // ASSERT inside a void helper returns only from the helper, so the test goes on after a failed
    // create.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class app_shell_Registry : public ::testing::Test {
protected:
    app_shell_Registry() {
        // Any leftover key is deleted before the registry backend is installed, so each test
        // starts with no key. The backend it replaces is kept for the destructor.
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        previous_ = InstallSettingsBackend(MakeRegistryBackend());
    }
    ~app_shell_Registry() override {
        (void)InstallSettingsBackend(std::move(previous_));
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
    }

    // Any error message the store shows is recorded here instead of being displayed, so tests can
    // check that none appeared.
    testing::ScopedFake<testing::ScriptedMessageBoxes> boxes_;
    testing::ScopedFake<testing::ThrowingProgramExit> exit_;

private:
    std::unique_ptr<SettingsBackend> previous_;
};

TEST_F(app_shell_Registry, ReadingBeforeTheKeyExistsGivesTheDefaultAndCreatesNothing) {
    // Reading a value that is missing must not create the key and must show no message.
    EXPECT_EQ(SettingText(ReadSetting("NodeUsed", std::string("none"))), "none");
    EXPECT_FALSE(KeyExists());
    EXPECT_TRUE(boxes_->shown.empty());
}

// A 16-bit or a 32-bit integer is stored as a little-endian REG_DWORD, a flag as one REG_BINARY
// byte, and text as REG_SZ with a terminating zero.
TEST_F(app_shell_Registry, EachKindIsStoredWithItsRegistryType) {
    struct Case {
        const char* name;
        SettingValue value;
        Raw stored;
    };
    const std::vector<Case> cases{
        {"Text", std::string("abcd"), {REG_SZ, {'a', 'b', 'c', 'd', 0}}},
        {"Long", std::int32_t{-1}, {REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"Integer", std::int16_t{3}, {REG_DWORD, {3, 0, 0, 0}}},
        {"Flag", true, {REG_BINARY, {1}}},
        {"Bytes", ByteSeq(Bytes{1, 2, 3}), {REG_BINARY, {1, 2, 3}}},
        {"  ", std::string("x"), {REG_NONE, {}}},  // stored as "Default", checked below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSetting(c.name, c.value);
        // The blank-name case expects REG_NONE, so it is skipped here and checked after the loop
        // under the name "Default".
        if (c.stored.type != REG_NONE) {
            EXPECT_EQ(ReadRaw(c.name), c.stored);
        }
    }
    // A name of only spaces is trimmed to empty and stored as "Default".
    EXPECT_EQ(ReadRaw("Default"), (Raw{REG_SZ, {'x', 0}}));
    EXPECT_TRUE(boxes_->shown.empty());
}

// A value read back takes the kind of its stored type, not the kind of the default.
TEST_F(app_shell_Registry, ValuesReadBackAsTheKindOfTheirType) {
    WriteSetting("Menu_Option_AutoConnect", true);
    WriteSetting("Reception_State", std::int16_t{2});
    WriteSetting("Reception_PosY", std::int32_t{-1});
    WriteSetting("NodeUsed", std::string("Vorn Node Simulator"));
    WriteSetting("Blob", ByteSeq(Bytes{9, 8}));

    EXPECT_EQ(ReadSetting("Menu_Option_AutoConnect", false), SettingValue(true));
    // The 16-bit value comes back as 32-bit because both sizes are stored as REG_DWORD.
    EXPECT_EQ(ReadSetting("Reception_State", std::int16_t{0}), SettingValue(std::int32_t{2}));
    EXPECT_EQ(ReadSetting("Reception_PosY", std::int32_t{0}), SettingValue(std::int32_t{-1}));
    // The lower-case name finds the value written as NodeUsed, since registry value names ignore
    // case.
    EXPECT_EQ(ReadSetting("nodeused", std::string()),
              SettingValue(std::string("Vorn Node Simulator")));
    EXPECT_EQ(ReadSetting("Blob", ByteSeq()), SettingValue(ByteSeq(Bytes{9, 8})));
    EXPECT_TRUE(boxes_->shown.empty());
}

// Texts are stored in the system's ANSI code page and come back as the same text.
TEST_F(app_shell_Registry, TextsTravelInTheAnsiCodePage) {
    const std::string text = "N\u00B0 5 \u00E9t\u00E9";  // "N° 5 été"
    // SystemCpFromUtf8 gives the bytes expected in the registry. REG_SZ adds one terminating zero
    // after them.
    const std::string ansi = SystemCpFromUtf8(text);
    WriteSetting("Label", text);
    Bytes expected(ansi.begin(), ansi.end());
    expected.push_back(0);
    EXPECT_EQ(ReadRaw("Label"), (Raw{REG_SZ, expected}));
    EXPECT_EQ(SettingText(ReadSetting("Label", std::string())), text);
    // The exact bytes are checked only under code page 1252. Under other code pages only the round
    // trip is checked.
    if (GetACP() == 1252) {
        EXPECT_EQ(ansi, "N\xB0 5 \xE9t\xE9");
    }
}

TEST_F(app_shell_Registry, ValuesOfOtherToolsAreReadAndKept) {
    // These values are written with raw calls, the way another tool would write them.
    WriteRaw("NoZero", REG_SZ, {'a', 'b', 'c'});
    WriteRaw("Empty", REG_SZ, {});
    WriteRaw("Wide", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    WriteRaw("Path", REG_EXPAND_SZ, {'%', 'T', '%', 0});

    // A REG_SZ without a terminating zero still reads as its full text.
    EXPECT_EQ(SettingText(ReadSetting("NoZero", std::string())), "abc");
    // An empty REG_SZ gives the default.
    EXPECT_EQ(SettingText(ReadSetting("Empty", std::string("dflt"))), "dflt");
    EXPECT_TRUE(boxes_->shown.empty());

    // REG_EXPAND_SZ is not handled: the read returns no value at all and shows exactly one error
    // box with this text.
    EXPECT_EQ(ReadSetting("Path", std::string()), std::nullopt);
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].text, "SettingsStore.ReadSetting\nRegistry Data type not handled");

    // Writing the program's own values leaves the others as they were.
    WriteSetting("NodeUsed", std::string("x"));
    // The REG_QWORD and REG_EXPAND_SZ values keep their types and bytes after the write.
    EXPECT_EQ(ReadRaw("Wide"), (Raw{REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(ReadRaw("Path"), (Raw{REG_EXPAND_SZ, {'%', 'T', '%', 0}}));
}

}  // namespace
}  // namespace kelt
