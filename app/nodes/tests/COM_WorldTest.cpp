// Tests of the link binding and COM_World: loading by name, versions, ports and the collection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "FakeLink.h"
#include "TestSupport.h"
#include "core/testing/FakePlatform.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using testing::FakeLink;
using testing::Raised;

// A fresh empty folder, removed with its contents afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kelt-nodes-XXXXXX").string();
        // mkdtemp replaces the six X characters with a unique suffix and creates the folder.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Copying is deleted so that no two objects remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs a test with another current directory and puts the old one back.
class CurrentDirectory {
public:
    // The old directory is saved before changing, so the destructor can restore it.
    explicit CurrentDirectory(const fs::path& path) : previous_(fs::current_path()) {
        fs::current_path(path);
    }
    ~CurrentDirectory() { fs::current_path(previous_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path previous_;
};

// A folder whose libVORNDI32.so exports the version routine but not the port routines, which the
// binding tests below rely on.
const fs::path kPartialFolder = KELT_PARTIAL_LINK_DIR;

class app_nodes_Binding : public ::testing::Test {
protected:
    testing::FakePlatform platform;
};

TEST_F(app_nodes_Binding, ProgramFolderIsTheExecutablesFolder) {
    // The program folder comes from /proc/self/exe, and the library name gains the lib prefix and
    // .so suffix.
    EXPECT_EQ(ProgramFolder(), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(LibraryFileName("VORNDI32"), "libVORNDI32.so");
}

TEST_F(app_nodes_Binding, MissingLibraryReadsNotLoadedAndEveryCallRaises) {
    TempFolder empty;
    // A folder without the library still builds a world; the failure shows only through Loaded,
    // the version text and raising calls.
    COM_World world(empty.path());
    EXPECT_FALSE(world.Loaded());
    EXPECT_EQ(world.API_Version(), " Not Loaded ");
    const ProgramError error = Raised([&] { (void)world.NodesFound(); });
    EXPECT_EQ(error.number(), kErrFileNotFound);
    // The description names the library without prefix or suffix.
    EXPECT_EQ(error.description(), "File not found: VORNDI32");
    EXPECT_EQ(Raised([&] { world.NodeLock(1); }).number(), kErrFileNotFound);
    // NodeCount counts the world's own collection and does not raise.
    EXPECT_EQ(world.NodeCount(), 0);
    EXPECT_TRUE(platform.boxes->shown.empty());
}

TEST_F(app_nodes_Binding, LibraryIsNeverTakenFromTheCurrentDirectory) {
    TempFolder empty;
    // The current directory holds a loadable library, yet the world looks only in the given
    // folder.
    CurrentDirectory here(kPartialFolder);
    ASSERT_TRUE(fs::exists("libVORNDI32.so"));
    COM_World world(empty.path());
    EXPECT_EQ(world.API_Version(), " Not Loaded ");
}

TEST_F(app_nodes_Binding, DefaultFolderIsTheProgramsOwn) {
    // The test executable's folder has no link library, the current directory has one.
    ASSERT_FALSE(fs::exists(ProgramFolder() / "libVORNDI32.so"));
    CurrentDirectory here(kPartialFolder);
    // Without a folder the world looks beside the executable, not in the current directory.
    COM_World world;
    EXPECT_FALSE(world.Loaded());
}

TEST_F(app_nodes_Binding, RoutinesAreBoundOneByOneAtTheirFirstCall) {
    // Loading succeeds and the version routine binds, so a missing routine does not stop the load.
    COM_World world(kPartialFolder);
    EXPECT_TRUE(world.Loaded());
    EXPECT_EQ(world.API_Version(), "9.99.999");
    // VDI_PortCount is looked up only when NodesFound first needs it, and its absence raises
    // kErrEntryPoint.
    const ProgramError error = Raised([&] { (void)world.NodesFound(); });
    EXPECT_EQ(error.number(), kErrEntryPoint);
    EXPECT_EQ(error.description(), "Can't find DLL entry point VDI_PortCount in VORNDI32");
    BoundLink link("VORNDI32", "VDI_", kPartialFolder);
    EXPECT_NE(link.FindOptional("VDI_Version"), nullptr);
    // FindOptional returns null for a routine the library lacks instead of raising.
    EXPECT_EQ(link.FindOptional("VDI_SetMessageHandler"), nullptr);
}

TEST_F(app_nodes_Binding, NetworkBindingWithoutItsVersionRoutineIsNotLoaded) {
    // The partial library exports VDI_Version only, so VNI_Version cannot be bound.
    BoundLink link("VORNDI32", "VNI_", kPartialFolder);
    EXPECT_EQ(QueryLinkVersion(link).text, " Not Loaded ");
}

TEST_F(app_nodes_Binding, FileThatIsNoLibraryIsNotLoaded) {
    TempFolder folder;
    // A file with the right name but no shared-object contents fails to load, and the first call
    // raises kErrLoadingLibrary.
    std::ofstream(folder.path() / "libVORNDI32.so") << "not a shared object";
    COM_World world(folder.path());
    EXPECT_EQ(world.API_Version(), " Not Loaded ");
    EXPECT_EQ(Raised([&] { (void)world.NodesFound(); }).number(), kErrLoadingLibrary);
}

class app_nodes_World : public ::testing::Test {
protected:
    testing::FakePlatform platform;
    std::shared_ptr<FakeLink> link = MakeLink();

    static std::shared_ptr<FakeLink> MakeLink() {
        auto fake = std::make_shared<FakeLink>();
        // The literal is split so that the hex escape ends before the digit 1, which it would
        // otherwise take in.
        fake->port_names = {
            "Vorn USB \xB0"
            "1",
            "Other"};
        return fake;
    }
};

TEST_F(app_nodes_World, CreationReadsTheVersionIntoA256ByteBuffer) {
    COM_World world(link);
    EXPECT_TRUE(world.Loaded());
    EXPECT_EQ(world.API_Version(), "0.02.005");
    // Creation makes exactly one call, reading the version into a 256-byte buffer.
    EXPECT_EQ(link->calls, (std::vector<std::string>{"Version:256"}));
    EXPECT_EQ(COM_World::DataClass(), "COM_World");
}

TEST_F(app_nodes_World, NegativeVersionResultIsRaised) {
    link->version_result = -100;
    // A negative version result raises from the constructor itself, -100 as 0x1164.
    const ProgramError error = Raised([&] { COM_World world(link); });
    EXPECT_EQ(error.number(), 0x1164);
}

TEST_F(app_nodes_World, PortsAreCountedAndNamedAfresh) {
    COM_World world(link);
    EXPECT_EQ(world.NodesFound(), 2);
    EXPECT_EQ(world.NodeName(1),
              "Vorn USB \u00B0"
              "1");
    // The rename is seen at once, so names are read anew on each call, through a 255-byte buffer.
    link->port_names[0] = "Renamed";
    EXPECT_EQ(world.NodeName(1), "Renamed");
    EXPECT_EQ(link->calls.back(), "PortName:1:255");
}

TEST_F(app_nodes_World, PortErrorsCarryTheirSources) {
    COM_World world(link);
    link->port_count_result = -2;
    ProgramError error = Raised([&] { (void)world.NodesFound(); });
    EXPECT_EQ(error.number(), 0x1102);
    EXPECT_EQ(error.source(), "COM_Serial.Count");

    // Port 3 is past the two named ports, so the fake answers -1, giving 0x1101.
    error = Raised([&] { (void)world.NodeName(3); });
    EXPECT_EQ(error.number(), 0x1101);
    EXPECT_EQ(error.source(), "COM_World.Name");

    link->port_count_result = 0;
    // NodeLock opens port 1, after which the fake refuses names with -14.
    world.NodeLock(1);
    error = Raised([&] { (void)world.NodeName(1); });
    EXPECT_EQ(error.number(), 0x110E);  // no names while a port is open
}

TEST_F(app_nodes_World, OpeningAndFreeingKeepTheCollection) {
    COM_World world(link);
    EXPECT_EQ(world.NodeCount(), 0);
    // NodeLock adds one node to the collection, whose items are numbered from 1.
    world.NodeLock(2);
    EXPECT_EQ(world.NodeCount(), 1);
    const std::shared_ptr<COM_Node> node = world.NodeItem(1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Raised([&] { (void)world.NodeItem(2); }).number(), kErrSubscript);

    link->free_result = -14;
    ProgramError error = Raised([&] { world.NodeFree(); });
    EXPECT_EQ(error.number(), 0x110E);
    EXPECT_EQ(error.source(), "COM_World.Disconnect");
    EXPECT_EQ(world.NodeCount(), 1);  // a failed free keeps the node

    link->free_result = 0;
    world.NodeFree();
    EXPECT_EQ(world.NodeCount(), 0);
    // The holder's node stays usable; its commands now reach no port.
    link->replies[{0x01}] = FakeLink::Reply{-14, {}};
    EXPECT_EQ(Raised([&] { (void)node->HardwareVer(); }).number(), 0x110E);
}

TEST_F(app_nodes_World, FailedOpenEmptiesTheCollection) {
    COM_World world(link);
    world.NodeLock(1);
    // Port 3 fails to open with -1, and the node opened on port 1 is dropped as well.
    const ProgramError error = Raised([&] { world.NodeLock(3); });
    EXPECT_EQ(error.number(), 0x1101);
    EXPECT_EQ(error.source(), "COM_World.OpenPort");
    EXPECT_EQ(world.NodeCount(), 0);
}

TEST_F(app_nodes_World, LastErrorKeepsTheReturnedCharacters) {
    COM_World world(link);
    link->last_error = "FRAME.ERROR_TIMEOUT\n\rVDI_Command";
    // The text comes back unchanged, line feed and carriage return included.
    EXPECT_EQ(world.API_LastError(), "FRAME.ERROR_TIMEOUT\n\rVDI_Command");
    EXPECT_EQ(link->calls.back(), "LastError:256");
    // The error trap completes message 0x1164 with it.
    UseWorld(&world);
    EXPECT_NE(ErrorMessage(0x1164).find("VDI_Command"), std::string::npos);
    // The world is local to this test, so it is unset before it is destroyed.
    UseWorld(nullptr);
}

}  // namespace
}  // namespace kelt
