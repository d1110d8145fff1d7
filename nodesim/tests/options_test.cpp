// The command line of vorn-nodesim: the program's --version against the sample firmware's version.
#include <gtest/gtest.h>

#include "sim_options.h"

namespace nodesim {
namespace {

TEST(nodesim_Options, VersionIsTheProgramsUnlessItNamesASampleFirmwaresVersion) {
    struct Case {
        std::vector<std::string> args;
        std::string error;          // a part of the message; empty: the line is accepted
        bool program_version;       // asks for the program's version
        std::string firmware = "";  // the sample firmware's version, when accepted
    };
    const std::vector<Case> cases{
        {{"--version"}, "", true, "2.4.0"},
        {{"--usb", "/tmp/n.sock", "--version"}, "", true, "2.4.0"},
        {{"--write-firmware", "f", "--version"}, "", true, "2.4.0"},
        {{"--write-firmware", "f", "--version", "--refused"}, "", true, "2.4.0"},
        {{"--write-firmware", "f", "--firmware-version", "3.1.2"}, "", false, "3.1.2"},
        {{"--write-firmware", "f", "--firmware-version=3.1.2"}, "", false, "3.1.2"},
        // The older spelling, where --write-firmware says which version is meant.
        {{"--write-firmware", "f", "--version", "3.1.2"}, "", false, "3.1.2"},
        {{"--version", "3.1.2", "--write-firmware", "f"}, "", false, "3.1.2"},
        {{"--write-firmware=f", "--version=3.1.2"}, "", false, "3.1.2"},
        {{"--version", "2.4.0"}, "'--version' takes no value", false},
        {{"--version=2.4.0"}, "'--version' takes no value", false},
        {{"--usb", "/tmp/n.sock", "--version", "2.4.0"}, "--firmware-version A.B.C", false},
        {{"--firmware-version", "2.4.0"}, "'--firmware-version' needs --write-firmware", false},
        {{"--write-firmware", "f", "--firmware-version", "2.4"}, "such as 2.4.0", false},
        {{"--write-firmware", "f", "--version", "2.4"}, "'--version' needs a version", false},
        {{"--write-firmware", "f", "--firmware-version"}, "needs a value", false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        ProgramOptions options;
        std::string error;
        const bool ok = ParseCommandLine(c.args, options, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(options.version, c.program_version);
        EXPECT_EQ(VersionText(options.sample.version), c.firmware);
    }
}

}  // namespace
}  // namespace nodesim
