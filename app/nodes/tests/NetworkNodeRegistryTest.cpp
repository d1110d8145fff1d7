// Windows only: the remembered network node through the registry, whose texts are in the ANSI
// code page (1252 under the test run): it is found again, and so is the form earlier versions
// wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SettingsStore.h"
#include "core/testing/FakePlatform.h"
#include "nodes/NetworkNode.h"
#include "nodes/SettingsAccess.h"

// After the project's headers: windows.h declares a global `byte`.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelt {
namespace {

constexpr const char* kKey = "Software\\Vorn Ltd\\Kelt";

// "NodeUsed" as another registry tool reads it, without its final zero.
std::string StoredBytes() {
    HKEY key = nullptr;
    std::string stored;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return stored;
    }
    char data[256] = {};
    DWORD size = sizeof data - 1;
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key, "NodeUsed", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        stored.assign(data, size > 0 && data[size - 1] == '\0' ? size - 1 : size);
    }
    RegCloseKey(key);
    return stored;
}

class app_nodes_NetworkNodeRegistry : public ::testing::Test {
protected:
    app_nodes_NetworkNodeRegistry() {
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        previous_ = InstallSettingsBackend(MakeRegistryBackend());
    }
    ~app_nodes_NetworkNodeRegistry() override {
        (void)InstallSettingsBackend(std::move(previous_));
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
    }

    testing::ScopedFake<testing::ScriptedMessageBoxes> boxes_;
    testing::ScopedFake<testing::ThrowingProgramExit> exit_;

private:
    std::unique_ptr<SettingsBackend> previous_;
};

TEST_F(app_nodes_NetworkNodeRegistry, TheNodeUsedLastIsFoundAgain) {
    ASSERT_EQ(GetACP(), 1252u) << "the test run fixes the ANSI code page at 1252";
    for (const std::uint32_t address : {0x7F000002u, 0xC0A80114u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(AddressText(address));
        WriteTextSetting("NodeUsed", NetworkNodeUsed(address));
        EXPECT_EQ(StoredBytes(), NetworkNodeUsed(address));  // kept byte for byte
        EXPECT_EQ(NetworkNodeOf(ReadTextSetting("NodeUsed", "")), address);
    }
    EXPECT_TRUE(boxes_->shown.empty());
}

TEST_F(app_nodes_NetworkNodeRegistry, TheFormOfEarlierVersionsIsReadToo) {
    // Earlier versions handed "IPv4", U+2192 and the address to the registry, which kept what the
    // ANSI code page has of it.
    WriteTextSetting("NodeUsed", "IPv4\u219210.1.2.3");
    EXPECT_EQ(NetworkNodeOf(ReadTextSetting("NodeUsed", "")), 0x0A010203u)
        << "stored as \"" << StoredBytes() << "\"";
    EXPECT_TRUE(boxes_->shown.empty());
}

}  // namespace
}  // namespace kelt
