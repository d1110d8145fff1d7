// kelt-cli's poll cycle, progress texts and parsers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/CliSupport.h"
#include "cli/DoctorChecks.h"
#include "cli/UploadWatch.h"
#include "cli/WorkerProcess.h"

namespace kelt::cli {
namespace {

using Phase = UploadStep::Phase;

// Each case starts a fresh watch, feeds it the poll values in order and checks only the step from
// the last poll. By the table, a value below 100 is the percent sent and keeps the phase
// Uploading. A 100 means all records are out, and the phase stays Configuring however long it
// lasts. A 0 after either, or a lone 0, is Done at 100%. Once Done, later values change nothing,
// and a value other than 0 or 100 after a 100 fails with its error text.
TEST(app_cli_UploadWatch, PollsTellWhereTheUploadStands) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> polls;
        Phase phase;
        int percent;
        std::string message;
    };
    // The timeout cases count repeats after the first read. 21 reads of 5 are the first read plus
    // twenty repeats, and the upload still waits. 22 reads make a twenty-first repeat, which fails
    // with "Upload Timed Out" and keeps the last percent of 5. Sixty reads of 100 never time out.
    const std::vector<Case> cases{
        {"records going out", {1, 1, 33, 66}, Phase::Uploading, 66, ""},
        {"all sent, confirming", {1, 50, 100, 100, 100}, Phase::Configuring, 100, ""},
        {"confirmed", {1, 50, 100, 0}, Phase::Done, 100, ""},
        {"small file done between polls", {0}, Phase::Done, 100, ""},
        {"done stays done", {1, 100, 0, 0, 57}, Phase::Done, 100, ""},
        {"odd value while confirming", {100, 57}, Phase::Failed, 100, "Error -43"},
        {"twenty equal polls still wait", std::vector<std::int32_t>(21, 5), Phase::Uploading, 5,
         ""},
        {"the twenty-first repeat times out", std::vector<std::int32_t>(22, 5), Phase::Failed, 5,
         "Upload Timed Out"},
        {"confirming has no time limit", std::vector<std::int32_t>(60, 100), Phase::Configuring,
         100, ""},
    };
    for (const Case& c : cases) {
        // A new watch for every case, since the watch keeps state from poll to poll (the phase
        // reached, repeat counts).
        UploadWatch watch;
        // Every case has at least one poll, so this default step is always replaced before it is
        // checked.
        UploadStep step;
        for (const std::int32_t value : c.polls) {
            // Poll is called here without an interval; the next test passes the time since the
            // previous read as the second argument.
            step = watch.Poll(value);
        }
        EXPECT_EQ(step.phase, c.phase) << c.name;
        EXPECT_EQ(step.percent, c.percent) << c.name;
        EXPECT_EQ(step.message, c.message) << c.name;
    }
}

// The job's state reads 0 also once the library has dropped a finished job (failed or not) that
// nobody asked about for a second: a 0 after such a pause is no confirmation by itself (the
// upload then needs a changed firmware to count as done).
TEST(app_cli_UploadWatch, ZeroAfterAPauseIsNoConfirmation) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<std::int32_t> polls_before;  // read 100 ms apart
        std::chrono::milliseconds pause;         // before the read that gives 0
        bool unconfirmed;
    };
    // Traced: a 0 read 0.85 s after a 100 is confirmed. A 0 read 0.95 s after a 50, 1.5 s after a
    // 100, or 1.2 s after the start with no read before it is still Done but flagged unconfirmed.
    const std::vector<Case> cases{
        {"confirmed 0.85 s after the last read", {1, 50, 100}, 850ms, false},
        {"0 read 0.95 s after the last read", {1, 50}, 950ms, true},
        {"0 after a long pause while confirming", {1, 100}, 1500ms, true},
        {"first read 1.2 s after the start", {}, 1200ms, true},
    };
    for (const Case& c : cases) {
        UploadWatch watch;
        for (const std::int32_t value : c.polls_before) {
            (void)watch.Poll(value, 100ms);
        }
        const UploadStep step = watch.Poll(0, c.pause);
        EXPECT_EQ(step.phase, Phase::Done) << c.name;
        EXPECT_EQ(step.unconfirmed, c.unconfirmed) << c.name;
        // A further 0, 100 ms later, must keep the flag it was given: the verdict is fixed once
        // the watch is Done.
        EXPECT_EQ(watch.Poll(0, 100ms).unconfirmed, c.unconfirmed) << c.name << ": done stays";
    }
}

// By the cases, Error always ends in Failed with the given text. 0x1103 or 0x1101 arriving after
// the watch has read 100 gets the prefix "No Configuration Confirmation: ". 0x1103 before 100, and
// 0x1108 even while confirming, keep the bare text.
TEST(app_cli_UploadWatch, ErrorsEndTheUploadWithTheirText) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> polls_before;
        std::int32_t number;
        std::string message;
    };
    const std::vector<Case> cases{
        {"refused file", {1, 20}, 0x1107, "refused"},
        {"no answer to a record", {1, 20}, 0x1103, "refused"},
        {"no answer to the confirmation",
         {1, 100},
         0x1103,
         "No Configuration Confirmation: refused"},
        {"connection lost while confirming",
         {100},
         0x1101,
         "No Configuration Confirmation: refused"},
        {"other failure while confirming", {100}, 0x1108, "refused"},
    };
    for (const Case& c : cases) {
        UploadWatch watch;
        for (const std::int32_t value : c.polls_before) {
            (void)watch.Poll(value);
        }
        const UploadStep step = watch.Error(c.number, "refused");
        EXPECT_EQ(step.phase, Phase::Failed) << c.name;
        EXPECT_EQ(step.message, c.message) << c.name;
        // A 0 polled after an error must not turn the failure into Done.
        EXPECT_EQ(watch.Poll(0).phase, Phase::Failed) << c.name;
    }
}

// The firmware read after the job's 0: a revision of "" (an empty reply) or a build of -1 (the
// build query refused) is what the node object gives when the node does not say, and tells
// nothing. A confirmed upload stands whatever is read; after a late 0 (the job may have failed
// and been forgotten) only a firmware known to be new is a success.
TEST(app_cli_UploadWatch, FirmwareReadAfterwardsDecidesALateZero) {
    struct Case {
        const char* name;
        FirmwareRead before;
        std::optional<FirmwareRead> after;  // nothing: not readable
        UploadResult confirmed;
        UploadResult late;
    };
    using R = UploadResult;
    // Traced through the columns: a confirmed upload is Unchanged only when both reads are known
    // and equal; any other pair, unknown reads included, is Updated. A late 0 is Updated only when
    // both reads are known and differ; an unknown read on either side is Failed.
    const std::vector<Case> cases{
        {"new firmware", {"2.3.7", 20161}, FirmwareRead{"2.3.8", 20162}, R::Updated, R::Updated},
        {"same firmware", {"2.3.7", 20161}, FirmwareRead{"2.3.7", 20161}, R::Unchanged, R::Failed},
        {"build query refused", {"2.3.7", 20161}, FirmwareRead{"2.3.7", -1}, R::Updated, R::Failed},
        {"build query refused, other revision",
         {"2.3.7", 20161},
         FirmwareRead{"2.3.8", -1},
         R::Updated,
         R::Failed},
        {"empty revision", {"2.3.7", 20161}, FirmwareRead{"", 20161}, R::Updated, R::Failed},
        {"not readable", {"2.3.7", 20161}, std::nullopt, R::Updated, R::Failed},
        {"build query refused before",
         {"2.3.7", -1},
         FirmwareRead{"2.3.8", 20162},
         R::Updated,
         R::Failed},
    };
    for (const Case& c : cases) {
        // The first argument says whether the 0 was late: false here, true on the next line.
        EXPECT_EQ(ResultOf(false, c.before, c.after), c.confirmed) << c.name << ", 0 in time";
        EXPECT_EQ(ResultOf(true, c.before, c.after), c.late) << c.name << ", late 0";
    }
}

TEST(app_cli_Progress, FiguresAndTheirTexts) {
    using std::chrono::duration;
    // Figures takes the percent, the total record count and the time taken. Traced: 50% of 120 is
    // 60 records, and 60 records in 1.5 s is 40 rec/s. The 60 left at 40 rec/s take 1.5 s, shown
    // as 2.
    const ProgressFigures half = Figures(50, 120, duration<double>(1.5));
    EXPECT_EQ(half.records_done, 60);
    EXPECT_DOUBLE_EQ(half.records_per_second, 40.0);
    ASSERT_TRUE(half.seconds_left);
    EXPECT_EQ(*half.seconds_left, 2);
    EXPECT_EQ(ProgressLine(half), "50% 60/120 records 40 rec/s 0:02 left");
    // A bar of width 10 at 50% has 5 '#' and 5 spaces. The percent is padded to three places, so "
    // 50%" and, below, "   0%".
    EXPECT_EQ(ProgressBar(half, 10), "[#####     ]  50% 60/120 records 40 rec/s 0:02 left");

    // At 1% of 120 the record count comes to 1 (1.2 cut down). The line then carries no rate and
    // no time left.
    const ProgressFigures start = Figures(1, 120, duration<double>(0.1));
    EXPECT_EQ(ProgressLine(start), "1% 1/120 records");
    const ProgressFigures confirming = Figures(100, 120, duration<double>(3));
    // At 100% the time left gives way to "confirming"; the rate is 120 records over 3 s.
    EXPECT_EQ(ProgressLine(confirming), "100% 120/120 records 40 rec/s confirming");
    // No records and no time: the bar and line show only the counts, with no rate and no time
    // left.
    EXPECT_EQ(ProgressBar(Figures(0, 0, duration<double>(0)), 4), "[    ]   0% 0/0 records");
}

TEST(app_cli_Parse, Ipv4AddressesAndLists) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> address;
    };
    const std::vector<Case> cases{
        {"127.0.0.2", 0x7F000002u},       {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu}, {"192.168.001.010", 0xC0A8010Au},
        {"256.1.1.1", std::nullopt},      {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},      {"1.2.3.4 ", std::nullopt},
        {"1..3.4", std::nullopt},         {"-1.2.3.4", std::nullopt},
        {"1.2.3.0004", std::nullopt},     {"", std::nullopt},
        {"host.example", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseIpv4(c.text), c.address) << c.text;
    }
    // SplitList cuts at commas and trims the spaces around each item. It keeps empty items and the
    // spaces inside an item, as in "Node A".
    EXPECT_EQ(SplitList("1, 3 ,5"), (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(SplitList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitList("Node A"), (std::vector<std::string>{"Node A"}));
}

// A worker's output comes in pieces that split lines anywhere; Windows workers end them CR LF.
TEST(app_cli_WorkerLines, PiecesBecomeWholeLines) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::string rest;
    };
    // A CR is dropped only right before the LF, even when the LF comes in the next piece, as with
    // "b\r" then "\n". A lone CR inside a line stays, and empty lines are still handed on.
    const std::vector<Case> cases{
        {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}, ""},
        {"split inside a line", {"pro", "gress\nres", "ult\n"}, {"progress", "result"}, ""},
        {"two lines in one piece", {"a\nb\n"}, {"a", "b"}, ""},
        {"CR LF", {"a\r\n", "b\r", "\n"}, {"a", "b"}, ""},
        {"a CR inside a line stays", {"a\rb\n"}, {"a\rb"}, ""},
        {"empty lines are handed on", {"\n\n"}, {"", ""}, ""},
        {"unfinished line waits", {"done\nhal", "f"}, {"done"}, "half"},
    };
    for (const Case& c : cases) {
        // Carries the unfinished tail from one TakeLines call to the next; after the last piece it
        // holds what no newline has closed yet.
        std::string pending;
        std::vector<std::string> lines;
        for (const std::string& piece : c.pieces) {
            TakeLines(pending, piece.data(), piece.size(),
                      [&lines](const std::string& line) { lines.push_back(line); });
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(pending, c.rest) << c.name;
    }
}

#ifndef _WIN32
// The doctor's fix for a chip this user may not open: where the package installed the udev rule
// it is loaded, never copied into /etc; without the package it is installed there.
TEST(app_cli_Doctor, TheUdevFixFollowsThePackage) {
    // The steady clock's tick count makes the folder name differ between runs, so no earlier run's
    // rule file can be found in it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("kelt-rules-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    struct Case {
        bool packaged;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    // The packaged case runs first and writes the rule file. The unpackaged case then removes it,
    // so the two cases share one folder.
    for (const Case& c :
         {Case{true,
               {"the Debian package installed the udev rule " +
                    (folder / "70-kelt-ftdi.rules").string(),
                "udevadm control --reload-rules"},
               {"install -m 644"}},
          Case{false,
               {"the Debian package installs the udev rule itself; without the package: ",
                "sudo install -m 644 d2xx/70-kelt-ftdi.rules /etc/udev/rules.d/"},
               {}}}) {
        if (c.packaged) {
            // Only the file's presence is under test; its content is a placeholder line.
            std::ofstream(folder / "70-kelt-ftdi.rules") << "# rule\n";
        } else {
            std::filesystem::remove(folder / "70-kelt-ftdi.rules");
        }
        // UdevFix is given the folder in which it looks for the packaged rule file.
        const std::string fix = UdevFix(folder);
        for (const std::string& text : c.says) {
            EXPECT_NE(fix.find(text), std::string::npos) << fix;
        }
        for (const std::string& text : c.never) {
            EXPECT_EQ(fix.find(text), std::string::npos) << fix;
        }
    }
    std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace kelt::cli
