// Windows only: both link libraries bound with LoadLibrary from the program's folder (the test
// program lies beside them), and never from the current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ErrTrap.h"
#include "nodes/LinkBinding.h"

// After the project's headers: windows.h declares a global `byte`.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kelt {
namespace {

namespace fs = std::filesystem;

std::string VersionOf(BoundLink& link) {
    char text[32] = {};
    const std::int32_t n = link.Version(text, sizeof text);
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

TEST(app_nodes_WindowsBinding, BothLibrariesLoadFromTheProgramFolder) {
    struct Case {
        const char* base;
        const char* prefix;
        const char* version;
    };
    for (const Case& c :
         {Case{"VORNDI32", "VDI_", "0.02.005"}, Case{"VORNNI32", "VNI_", "0.00.007"}}) {
        SCOPED_TRACE(c.base);
        BoundLink link(c.base, c.prefix);
        EXPECT_EQ(VersionOf(link), c.version);
        EXPECT_EQ(link.PortCount(), c.prefix == std::string("VNI_") ? 1 : 2);
    }
}

// A library that lies only in the current directory is not found, even though Windows itself
// would search there.
TEST(app_nodes_WindowsBinding, TheCurrentDirectoryIsNeverSearched) {
    const fs::path elsewhere = fs::temp_directory_path() / "kelt-binding-cwd";
    fs::create_directories(elsewhere);
    fs::copy_file(ProgramFolder() / "VORNNI32.dll", elsewhere / "VORNXX32.dll",
                  fs::copy_options::overwrite_existing);
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere);

    BoundLink link("VORNXX32", "VNI_");
    char text[32] = {};
    try {
        (void)link.Version(text, sizeof text);
        ADD_FAILURE() << "a library was loaded from the current directory";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.number(), kErrFileNotFound);
    }
    EXPECT_EQ(GetModuleHandleW(L"VORNXX32.dll"), nullptr);

    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(elsewhere, ignored);
}

}  // namespace
}  // namespace kelt
