// kelt-cli's readings log as processes against simulated nodes on virtual USB devices: a rig
// with an unplugged node, stop signals, retention, refused files and the export read back.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "CliProcess.h"
#include "LogChecks.h"
#include "datafile_generator.h"
#include "nodes/tests/SimProcess.h"
#include "readings/ReadingsCsvWriter.h"
#include "readings/ReadingsLog.h"

namespace kelt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CliProcess;
using testing::IntegrityOf;
using testing::RunCli;

// Simulated controllers, each on a socket of its own, seen by kelt-cli as "N1", "N2", ...
class app_cli_Log : public ::testing::Test {
protected:
    // Temporary folder that holds every file a test makes: node sockets, the log, exports and
    // scripts. SetUp points XDG_CONFIG_HOME at it, which is also how WorkersOf tells this test's
    // processes apart.
    linkcore::testing::Temp_Folder files;
    // One slot per simulated node, slot i-1 for node i. Start sizes it, Plug fills a slot, and
    // Unplug empties it while keeping the slot so the same node can be plugged again.
    std::vector<std::unique_ptr<testing::SimProcess>> sims;
    // Plug appends these after its fixed arguments. A test must fill them in before Start, because
    // Start is what calls Plug.
    std::map<int, std::vector<std::string>> options;  // more simulator options of node K

    // Gives every kelt-cli started by the test a configuration folder inside the temporary folder,
    // so no test reads or writes the user's settings.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", files.path().c_str(), 1); }
    // setenv changes this test process's own environment, and every later child inherits it. The
    // variables that the fixture or the tests set are therefore removed here, so they do not leak
    // into the next test.
    void TearDown() override {
        ::unsetenv("KELT_VIRTUAL_FTDI");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    // Socket path of node i, for example node3.sock in the temporary folder. Plug hands it to the
    // simulator and Start hands it to kelt-cli through KELT_VIRTUAL_FTDI.
    [[nodiscard]] std::string Socket(int i) const {
        return (files.path() / ("node" + std::to_string(i) + ".sock")).string();
    }
    // Starts the simulator of node i on its socket. Its device number is i, its serial is "50000"
    // followed by i (node 3 gives 500003) and its label is "truss " followed by i. The tests match
    // these exact texts in output and queries. Requires sims to have at least i slots.
    void Plug(int i) {
        std::vector<std::string> args{"--no-udp",
                                      "--usb",
                                      Socket(i),
                                      "--device",
                                      std::to_string(i),
                                      "--serial",
                                      "50000" + std::to_string(i),
                                      "--label",
                                      "truss " + std::to_string(i)};
        // Per-test options go last, after the fixed ones.
        args.insert(args.end(), options[i].begin(), options[i].end());
        // Replaces whatever the slot held, so plugging a node again gives it a fresh simulator on
        // the same socket and with the same serial.
        sims[static_cast<std::size_t>(i - 1)] = std::make_unique<testing::SimProcess>(args);
        ASSERT_TRUE(sims[static_cast<std::size_t>(i - 1)]->ok());
    }
    // Dropping the SimProcess is what the tests treat as pulling the node's cable. The slot stays
    // in place for a later Plug(i).
    void Unplug(int i) { sims[static_cast<std::size_t>(i - 1)].reset(); }
    // Plugs nodes 1..count and tells kelt-cli where they are. It must run before any kelt-cli is
    // started, because children read the environment they are spawned with.
    void Start(int count) {
        // Sized before the loop, because Plug writes into slot i-1.
        sims.resize(static_cast<std::size_t>(count));
        std::string devices;
        for (int i = 1; i <= count; ++i) {
            Plug(i);
            // Builds the device list "N1=<socket1>;N2=<socket2>;...". For count 2 it is
            // "N1=.../node1.sock;N2=.../node2.sock", and kelt-cli then names the nodes "USB 1
            // (N1)" and "USB 2 (N2)".
            devices += (i > 1 ? ";N" : "N") + std::to_string(i) + "=" + Socket(i);
        }
        ::setenv("KELT_VIRTUAL_FTDI", devices.c_str(), 1);
    }
    // Default log file of the tests. It lies in the temporary folder, so each test starts without
    // one.
    [[nodiscard]] std::string Db() const { return (files.path() / "rig.db").string(); }
};

// Waits (generously) until the logger's output holds `text`.
bool WaitForOutput(CliProcess& logger, const std::string& text, std::chrono::seconds limit = 60s) {
    // Polls the logger's output gathered so far until the text shows up or the limit passes. A
    // false return lets the caller's ASSERT print the whole output.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (logger.OutputSoFar().find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs a one-value SQL query on the log and returns the first column of the first row. It returns
// -1 when the file cannot be opened, the statement fails or no row comes back.
std::int64_t Query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    // Opened read-only so that polling a file the logger has not made yet never creates it. Query
    // then gives -1, which is below every count a test waits for.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // While the logger holds a write lock, the query waits up to five seconds instead of
        // failing at once.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
        // Finalizing a null statement does nothing, so this is reached on every path.
        sqlite3_finalize(stmt);
    }
    // The handle is closed even when the open failed, as SQLite asks.
    sqlite3_close(db);
    return n;
}

// Waits until the log holds at least `count` committed samples (of those `where` takes).
bool WaitForSamples(const std::string& path, std::int64_t count, const std::string& where = "1") {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        // Only committed rows are visible to this separate read-only connection, so reaching the
        // count means the rows are in the file.
        if (Query(path, "SELECT count(*) FROM samples WHERE " + where) >= count) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Four nodes logged at once; node 3 goes away for at least two seconds and comes back. The log
// must hold exactly one unplug and one back event, no samples of node 3 between them, and an
// export and a listing that agree with the stored samples.
TEST_F(app_cli_Log, ARigWithANodeUnpluggedAndBack) {
    // The "every 0.5" option is given in seconds, as the refusal of "0.2" with "at least 0.5" in
    // another test shows.
    Start(4);
    CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
    for (int i = 1; i <= 4; ++i) {
        // Each node is announced as "USB i (Ni): logging serial 50000i", from the names Start gave
        // it.
        ASSERT_TRUE(WaitForOutput(logger, "USB " + std::to_string(i) + " (N" + std::to_string(i) +
                                              "): logging serial 50000" + std::to_string(i)))
            << logger.OutputSoFar();
    }
    // At least 16 samples across the four nodes before anything is unplugged. This gives node 3
    // samples on the "before" side.
    ASSERT_TRUE(WaitForSamples(Db(), 16));
    Unplug(3);
    ASSERT_TRUE(WaitForOutput(logger, "USB 3 (N3): unplugged or silent")) << logger.OutputSoFar();
    // Keeps the node away for two seconds, which the event times below must reflect.
    std::this_thread::sleep_for(2s);
    Plug(3);
    ASSERT_TRUE(WaitForOutput(logger, "USB 3 (N3): back")) << logger.OutputSoFar();
    // Counted once the node is back, so the next wait needs 12 samples taken after its return.
    const auto back_samples = Query(Db(), "SELECT count(*) FROM samples");
    ASSERT_TRUE(WaitForSamples(Db(), back_samples + 12));
    // SIGTERM is an orderly stop, and status 0 is required.
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    ASSERT_EQ(result.code, 0) << result.err;

    auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Read);
    const auto nodes = log->Nodes();
    // Node 3 is still one node after its return, not a second entry.
    ASSERT_EQ(nodes.size(), 4u);
    for (const LogNode& n : nodes) {
        EXPECT_EQ(n.identity.model, "TOR4 Environmental Lamp Controller");
        EXPECT_EQ(n.identity.link, "usb");
        EXPECT_GE(n.samples, 4) << n.identity.serial;
    }
    // The same node is found both by its serial and by its label.
    const auto unplugged = log->FindNode("500003");
    ASSERT_TRUE(unplugged);
    EXPECT_EQ(log->FindNode("truss 3"), unplugged);
    const auto events = log->Events();
    // Exactly two events: node 3's unplug and its return. No other node got an event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].node, *unplugged);
    EXPECT_EQ(events[0].kind, LogEventKind::Unplugged);
    EXPECT_EQ(events[1].kind, LogEventKind::Back);
    // The two-second sleep between Unplug and Plug sets the least time between the two events.
    EXPECT_GE(events[1].time - events[0].time, 2s);
    // The full time range, so every sample of node 3 is returned in the log's order.
    const auto samples = log->Samples(*unplugged, ReadingsSample::Clock::time_point::min(),
                                      ReadingsSample::Clock::time_point::max());
    int before = 0;
    int after = 0;
    for (const ReadingsSample& s : samples) {
        // Samples exactly at an event time are allowed. Only samples strictly between the two
        // events count as being in the gap.
        EXPECT_FALSE(s.time > events[0].time && s.time < events[1].time) << "a sample in the gap";
        if (s.time <= events[0].time) {
            ++before;
        } else if (s.time >= events[1].time) {
            ++after;
        }
    }
    // At least two samples on each side show that logging went on after the return.
    EXPECT_GE(before, 2);
    EXPECT_GE(after, 2);

    // The export reads back as the history's CSV, one row per sample.
    const std::string csv = (files.path() / "node3.csv").string();
    // The node is chosen by its label. The CSV must match ReadingsCsvRow of each sample in the
    // same order, which also ties the export's order to the order of Samples.
    const auto exported = RunCli({"log-export", "--db", Db(), "--node", "truss 3", "--csv", csv});
    ASSERT_EQ(exported.code, 0) << exported.err;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line + "\n", ReadingsCsvHeader());
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        // Indexing by rows is bounded because the final check requires as many rows as samples.
        EXPECT_EQ(line + "\n", ReadingsCsvRow(samples[rows]));
        ++rows;
    }
    EXPECT_EQ(rows, samples.size());

    // The JSON listing must count the same samples that Samples returned for node 3.
    const auto listed = RunCli({"nodes", "--db", Db(), "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const json list = json::parse(listed.out);
    ASSERT_EQ(list["nodes"].size(), 4u);
    for (const json& n : list["nodes"]) {
        if (n["serial"] == "500003") {
            EXPECT_EQ(n["label"], "truss 3");
            EXPECT_EQ(n["samples"], static_cast<std::int64_t>(samples.size()));
        }
    }
}

// Two nodes of one name on chips S1 and S2, each unplugged in turn: each is logged going and
// coming back as itself, its events on its own node.
TEST_F(app_cli_Log, TwoNodesOfOneNameEachBackAsItself) {
    // Start plugs the nodes. The next line then renames both to "Node", with the chips S1 and S2
    // written after '#'. The output below shows only "(Node)", so telling the nodes apart must
    // rest on the chips.
    Start(2);
    ::setenv("KELT_VIRTUAL_FTDI", ("Node#S1=" + Socket(1) + ";Node#S2=" + Socket(2)).c_str(), 1);
    // Both nodes share one display name, so only the serial in the logging line tells them apart.
    CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(WaitForOutput(logger, "USB " + std::to_string(i) +
                                              " (Node): logging serial 50000" + std::to_string(i)))
            << logger.OutputSoFar();
    }
    // One node at a time goes and comes back. The other stays plugged, so a mix-up would put
    // events on the wrong node.
    for (int i = 1; i <= 2; ++i) {
        const std::string label = "USB " + std::to_string(i) + " (Node): ";
        Unplug(i);
        ASSERT_TRUE(WaitForOutput(logger, label + "unplugged or silent")) << logger.OutputSoFar();
        Plug(i);
        ASSERT_TRUE(WaitForOutput(logger, label + "back")) << logger.OutputSoFar();
    }
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    ASSERT_EQ(result.code, 0) << result.err;

    auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Read);
    ASSERT_EQ(log->Nodes().size(), 2u);
    // Each serial must have exactly its own unplug and back events, and nothing of the other
    // node's.
    for (const char* serial : {"500001", "500002"}) {
        SCOPED_TRACE(serial);
        const auto node = log->FindNode(serial);
        ASSERT_TRUE(node);
        const auto events = log->Events(*node);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, LogEventKind::Unplugged);
        EXPECT_EQ(events[1].kind, LogEventKind::Back);
    }
}

// Each stop signal is sent to a logger that has committed rows. The file must pass the integrity
// check, keep at least those rows, and open again for writing.
TEST_F(app_cli_Log, AStopSignalLeavesASoundFileWithEveryCommittedRow) {
    struct Case {
        int signal;
        // Wait reports -1 when the process ended by a signal rather than exiting.
        int code;  // -1: killed
    };
    // SIGTERM and SIGINT are expected to be caught and end with status 0. SIGKILL cannot be
    // caught.
    for (const Case c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGKILL, -1}}) {
        // Every case starts new simulators, so nothing from the previous round carries over.
        sims.clear();
        Start(2);
        std::error_code ec;
        // Starts every case from no file. The error_code absorbs the first round, when the file
        // does not exist yet.
        fs::remove(Db(), ec);
        CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
        ASSERT_TRUE(WaitForSamples(Db(), 6)) << logger.OutputSoFar();
        // Read just before the signal. The logger may commit more after this, hence the at-least
        // check below.
        const auto committed = Query(Db(), "SELECT count(*) FROM samples");
        logger.Signal(c.signal);
        const auto result = logger.Wait();
        EXPECT_EQ(result.code, c.code) << strsignal(c.signal) << result.err;
        EXPECT_EQ(IntegrityOf(Db()), "ok") << strsignal(c.signal);
        const auto kept = Query(Db(), "SELECT count(*) FROM samples");
        EXPECT_GE(kept, committed) << strsignal(c.signal);
        // Only an orderly stop prints a summary. Its count must equal the rows the file kept, so
        // nothing taken was left unwritten.
        if (c.code == 0) {
            // Everything it had taken is in the file.
            EXPECT_NE(result.out.find("stopped: " + std::to_string(kept) + " samples of 2 nodes"),
                      std::string::npos)
                << result.out;
        }
        // The file takes a new writer.
        EXPECT_NO_THROW(ReadingsLog::Open(Db(), ReadingsLog::Mode::Write));
    }
}

// The workers of this test's loggers still running: their environment names the test's folder.
std::vector<int> WorkersOf(const fs::path& folder) {
    // Finds the pids of the log-worker processes started by this test's loggers. It reads /proc,
    // so it works on Linux only.
    std::vector<int> found;
    const std::string mark = "XDG_CONFIG_HOME=" + folder.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only numeric entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        // A process that ends during the scan leaves these streams empty, so it simply does not
        // match.
        std::ifstream environment(entry.path() / "environ");
        const std::string command{std::istreambuf_iterator<char>(cmdline), {}};
        const std::string variables{std::istreambuf_iterator<char>(environment), {}};
        if (command.find("log-worker") != std::string::npos &&
            variables.find(mark + '\0') != std::string::npos) {
            found.push_back(std::stoi(pid));
        }
    }
    return found;
}

// A logger killed outright leaves no worker behind, also none of a node that is absent (which
// has nothing to write, so never finds that its writer is gone by writing).
TEST_F(app_cli_Log, AKilledLoggerLeavesNoWorkerBehind) {
    // Two nodes, of which node 2 is unplugged below. One worker must still exist for each node.
    Start(2);
    CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
    ASSERT_TRUE(WaitForSamples(Db(), 4)) << logger.OutputSoFar();
    Unplug(2);
    ASSERT_TRUE(WaitForOutput(logger, "USB 2 (N2): unplugged or silent")) << logger.OutputSoFar();
    // Two workers are expected even though node 2 is absent, so the check after the kill covers a
    // worker with nothing to write.
    ASSERT_EQ(WorkersOf(files.path()).size(), 2u);
    logger.Signal(SIGKILL);
    (void)logger.Wait();
    // Allows the workers up to 30 seconds to notice that their logger is gone before the check.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!WorkersOf(files.path()).empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    const auto left = WorkersOf(files.path());
    EXPECT_TRUE(left.empty()) << left.size() << " workers left";
    // Workers still alive are killed so they do not outlive the test.
    for (const int pid : left) {
        ::kill(pid, SIGKILL);
    }
}

// A log already holding an old node's samples and event is opened with "keep 2". Only what is
// inside the kept window may remain.
TEST_F(app_cli_Log, KeepDeletesOldSamplesAsItGoes) {
    Start(1);
    // One time reference for every age below, so each sample lies exactly at its age.
    const auto now = ReadingsSample::Clock::now();
    {
        auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Write);
        // Registered 240 hours ago under the label 'old', which the final query selects by.
        const auto old_node = log->Register(
            {"00 01", "Lamp controller", 0, "1", "old", "1.0", 1, "usb", "1 (N1)"}, now - 240h);
        // Ages of 240, 73, 47 and 1 hours. With the two samples of 47 and 1 hours expected to
        // remain, 73 hours must fall outside the window and 47 inside, as with a two-day window.
        for (const auto age : {240h, 73h, 47h, 1h}) {
            ReadingsSample s;
            s.time = now - age;
            s.values.fill(1.0f);
            log->Add(old_node, s);
        }
        // An event 100 hours old, outside that window as well, so the events table must end up
        // empty.
        log->AddEvent(old_node, now - 100h, LogEventKind::Unplugged);
    }
    // No "every" option: the logger's default pace is used.
    CliProcess logger({"log", "--all", "--db", Db(), "--keep", "2"});
    // Pruning comes before the first commit.
    ASSERT_TRUE(WaitForSamples(Db(), 3, "node IN (SELECT id FROM nodes WHERE label = 'truss 1')"));
    logger.Signal(SIGTERM);
    ASSERT_EQ(logger.Wait().code, 0);
    EXPECT_EQ(Query(Db(),
                    "SELECT count(*) FROM samples s JOIN nodes n ON s.node = n.id"
                    " WHERE n.label = 'old'"),
              2);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM events"), 0);
}

// Every unusable file or option makes kelt-cli exit with status 2, give its reason on stderr, and
// create no CSV. The text file given as a log is left untouched.
TEST_F(app_cli_Log, UnusableFilesAndOptionsAreRefusedWithStatus2) {
    Start(1);
    const std::string text = (files.path() / "notes.txt").string();
    // Ten bytes, which the final size check relies on.
    std::ofstream(text) << "not a log\n";
    const std::string newer = (files.path() / "newer.db").string();
    // Made as a real log by a writer that is closed at once by reset. Its version number is then
    // raised beyond what this kelt-cli writes.
    ReadingsLog::Open(newer, ReadingsLog::Mode::Write).reset();
    {
        sqlite3* db = nullptr;
        sqlite3_open(newer.c_str(), &db);
        // A raw SQLite handle changes user_version without going through ReadingsLog.
        sqlite3_exec(db, "PRAGMA user_version=9", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string csv = (files.path() / "out.csv").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The "/proc/kelt-none" path is one where no file can be made. The last case reports the bad
    // date even though the file is also too new, so options are checked before the file is read.
    const std::vector<Case> cases{
        {{"log", "--all", "--db", text}, "is not a Kelt readings log"},
        {{"log", "--all", "--db", newer}, "was written by a newer Kelt"},
        {{"log", "--all", "--db", "/proc/kelt-none/rig.db"}, "read-only"},
        {{"log", "--all", "--db", Db(), "--every", "0.2"}, "at least 0.5"},
        {{"log", "--db", Db()}, "needs --all"},
        {{"nodes", "--db", text}, "is not a Kelt readings log"},
        {{"nodes", "--db", newer}, "was written by a newer Kelt"},
        {{"log-export", "--db", newer, "--csv", csv}, "was written by a newer Kelt"},
        {{"log-export", "--db", text, "--csv", csv}, "is not a Kelt readings log"},
        {{"log-export", "--db", newer, "--from", "yesterday", "--csv", csv}, "not a date"},
    };
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        // Messages name the command and its last argument, which tells the cases apart.
        EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // No refused command may leave the CSV behind. It is checked after every case.
        EXPECT_FALSE(fs::exists(csv));
    }
    EXPECT_EQ(fs::file_size(text), 10u);  // left as it was
}

// A disk full from the start refuses the log with status 2; one that fills while logging ends it
// with status 1. Either way the message says so, and the file keeps whole batches only. The disk
// is a small tmpfs in a mount namespace of the logger's own, so that nothing else sees it.
TEST_F(app_cli_Log, AFullDiskIsSaidAndLeavesWholeBatches) {
    // The nodes are plugged once, for both disk sizes.
    Start(2);
    struct Case {
        std::string size;
        int code;
    };
    // At 12 KiB the log cannot even be made, giving status 2. At 256 KiB it fills while logging,
    // giving status 1.
    for (const Case& c : {Case{"12k", 2}, Case{"256k", 1}}) {
        const fs::path disk = files.path() / ("disk-" + c.size);
        const fs::path kept = files.path() / ("kept-" + c.size);
        fs::create_directories(disk);
        fs::create_directories(kept);
        const std::string db = (disk / "rig.db").string();
        // Runs inside its own mount namespace. It mounts the small tmpfs, or ends without a code
        // file if mounting is not allowed. The logger is bounded by timeout and its exit status is
        // recorded. The log and its -wal and -shm files are copied out, because the tmpfs goes
        // away with the namespace. Paths must not contain single quotes, since the script is
        // wrapped in them.
        const std::string script =
            "mount -t tmpfs -o size=" + c.size + " kelt-test " + disk.string() + " || exit 0; " +
            "timeout 120 " + KELT_CLI + " log --all --every 0.5 --db " + db + " >" +
            (kept / "out").string() + " 2>" + (kept / "err").string() + "; echo $? >" +
            (kept / "code").string() + "; cp " + db + "* " + kept.string() + " 2>/dev/null; exit 0";
        // system gives -1 only when no shell could be run. The script's own outcome is read from
        // the files.
        ASSERT_NE(std::system(("unshare -m sh -c '" + script + "'").c_str()), -1);
        // No code file means the mount failed, so the test is skipped. This also skips the
        // remaining size.
        if (!fs::exists(kept / "code")) {
            GTEST_SKIP() << "no small disk can be mounted here";
        }
        const auto read = [&kept](const char* name) {
            std::ifstream in(kept / name);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string err = read("err");
        // The logger's stdout goes into the failure message, to show how far it got.
        EXPECT_EQ(std::stoi(read("code")), c.code) << c.size << ": " << err << read("out");
        // Both sizes must name the full disk and the log's path in the mounted folder.
        EXPECT_NE(err.find("kelt-cli: the disk is full: cannot write the log " + db),
                  std::string::npos)
            << err;
        // Only a log that filled up while logging has rows to check.
        if (c.code == 1) {
            const std::string copy = (kept / "rig.db").string();
            EXPECT_EQ(IntegrityOf(copy), "ok");
            const auto samples = Query(copy, "SELECT count(*) FROM samples");
            EXPECT_GT(samples, 0);
            // The summaries were written with the samples, in the same transactions.
            EXPECT_EQ(Query(copy, "SELECT sum(n) FROM summaries WHERE width=60000"), samples);
        }
    }
}

// A log on a read-only disk (copied there, no writer at work) is listed and exported; logging
// into it is refused with status 2.
TEST_F(app_cli_Log, ALogOnAReadOnlyDiskIsReadButNotWritten) {
    // A log written on the normal disk is copied to a tmpfs that is then remounted read-only.
    // Listing and exporting must work; logging must be refused with status 2.
    Start(1);
    const std::string source = (files.path() / "source.db").string();
    {
        auto log = ReadingsLog::Open(source, ReadingsLog::Mode::Write);
        // A node labelled "left", which the nodes listing must show.
        const auto node = log->Register({"AA", "m", 0, "7", "left", "1", 1, "usb", "1"}, {});
        for (int i = 0; i < 3; ++i) {
            ReadingsSample s;
            // Three samples one second apart, so the export has three rows after its header.
            s.time = LogTimeOf(1'800'000'000'000 + i * 1000);
            s.values.fill(static_cast<float>(i));
            log->Add(node, s);
        }
    }
    const fs::path disk = files.path() / "disk";
    const fs::path kept = files.path() / "kept";
    fs::create_directories(disk);
    fs::create_directories(kept);
    const std::string db = (disk / "rig.db").string();
    const std::string cli = KELT_CLI;
    // Builds one command of the script: stdout and stderr go to NAME.out and the exit status to
    // NAME.code.
    const auto run = [&](const std::string& name, const std::string& args) {
        const std::string out = (kept / name).string();
        return cli + " " + args + " >" + out + ".out 2>&1; echo $? >" + out + ".code; ";
    };
    // Copies the log in before the remount, since nothing can be written afterwards. A failed
    // mount or remount ends the script before any command runs, which the skip below detects.
    const std::string script =
        "mount -t tmpfs -o size=1m kelt-test " + disk.string() + " || exit 0; cp " + source + " " +
        db + " && mount -o remount,ro " + disk.string() + " || exit 0; " +
        run("nodes", "nodes --db " + db) + run("log", "log --all --db " + db) +
        run("export", "log-export --db " + db + " --csv " + (kept / "out.csv").string());
    ASSERT_NE(std::system(("unshare -m sh -c '" + script + "'").c_str()), -1);
    // The first command's status file exists only if the disk was set up.
    if (!fs::exists(kept / "nodes.code")) {
        GTEST_SKIP() << "no read-only disk can be mounted here";
    }
    const auto read = [&kept](const std::string& name) {
        std::ifstream in(kept / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        std::string name;
        int code;
        std::string says;
    };
    for (const Case& c :
         {Case{"nodes", 0, "left"}, Case{"log", 2, "read-only"}, Case{"export", 0, ""}}) {
        const std::string out = read(c.name + ".out");
        EXPECT_EQ(std::stoi(read(c.name + ".code")), c.code) << c.name << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    }
    const std::string csv = read("out.csv");
    // One header line plus three rows.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
}

// Export with --from and --to. The cases show that --from is inclusive and --to is exclusive,
// whatever the time zone form.
TEST_F(app_cli_Log, ExportTakesARangeOfTime) {
    Start(1);
    {
        auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Write);
        // Two nodes with the same samples, so the range checks do not depend on which node is
        // chosen. The export below picks node b by its registered serial "8".
        const auto a = log->Register({"AA", "m", 0, "7", "left", "1", 1, "usb", "1"}, {});
        const auto b = log->Register({"BB", "m", 0, "8", "right", "1", 1, "usb", "2"}, {});
        // Ten samples, one minute apart, from the base time on, so minute k has values k.
        for (int minute = 0; minute < 10; ++minute) {
            ReadingsSample s;
            s.time = LogTimeOf(1'800'000'000'000 + minute * 60'000);  // 2027-01-15T08:00Z
            s.values.fill(static_cast<float>(minute));
            log->Add(a, s);
            log->Add(b, s);
        }
    }
    struct Case {
        std::vector<std::string> range;
        std::size_t rows;
    };
    // From twenty seconds past minute 3, minutes 4 to 9 remain: 6 rows. To exactly minute 3,
    // minutes 0 to 2 remain: 3 rows, because the end is left out. From minute 1 given at +02:00 up
    // to one millisecond past minute 5, minutes 1 to 5 remain: 5 rows. The following day holds
    // none.
    const std::vector<Case> cases{
        {{}, 10},
        {{"--from", "2027-01-15T08:03:20Z"}, 6},
        {{"--to", "2027-01-15T08:03Z"}, 3},
        {{"--from", "2027-01-15T10:01:00+02:00", "--to", "2027-01-15 08:05:00.001Z"}, 5},
        {{"--from", "2027-01-16"}, 0},
    };
    const std::string csv = (files.path() / "range.csv").string();
    for (const Case& c : cases) {
        std::vector<std::string> args{"log-export", "--db", Db(), "--node", "8", "--csv", csv};
        args.insert(args.end(), c.range.begin(), c.range.end());
        const auto r = RunCli(args);
        // Even an empty range is status 0 with a header-only file.
        ASSERT_EQ(r.code, 0) << r.err;
        std::ifstream in(csv);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        // One line more than the rows, for the header. The message shows the case's first
        // boundary.
        EXPECT_EQ(lines, c.rows + 1) << (c.range.empty() ? "" : c.range[1]);
    }
    // Two nodes and no --node: which one is not guessed.
    const auto r = RunCli({"log-export", "--db", Db(), "--csv", csv + "2"});
    // With two nodes and no "--node", the export is refused rather than picking one.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("choose one with --node"), std::string::npos) << r.err;
}

// The rig's inventory: each node's identity in one command, in each format; a node that does
// not answer is named with its failure and the status is 1.
TEST_F(app_cli_Log, InfoOfARigInEachFormat) {
    // Three nodes are plugged. A fourth entry named "Gone" points at socket 9, where no simulator
    // listens, so it cannot answer.
    Start(3);
    ::setenv("KELT_VIRTUAL_FTDI",
             (std::string(::getenv("KELT_VIRTUAL_FTDI")) + ";Gone=" + Socket(9)).c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;  // each must be in the output, in this order
    };
    // Each case lists texts that must appear in this order. The "--ports 1,3" table shows only
    // nodes 1 and 3 and exits 0. "--all" takes in Gone and exits 1. In CSV, Gone's row has empty
    // fields up to its error.
    const std::vector<Case> cases{
        {{"info", "--ports", "1,3"},
         0,
         {"Node        Model                               Model plate  Serial  Label    Hardware"
          "  Firmware  Build  Unique ID          Error",
          "USB 1 (N1)  TOR4 Environmental Lamp Controller  0x4C540005   500001  truss 1  C2"
          "        2.3.7     20161  54 4C 00 00 00 01",
          "USB 3 (N3)  TOR4 Environmental Lamp Controller  0x4C540005   500003  truss 3"}},
        {{"info", "--all"},
         1,
         {"Node", "Error", "USB 1 (N1)", "500001", "USB 2 (N2)", "500002", "USB 3 (N3)", "500003",
          "USB 4 (Gone)"}},
        {{"info", "--all", "--csv"},
         1,
         {"Node,Model,Model plate,Serial,Label,Hardware,Firmware,Build,Unique ID,Error",
          "USB 1 (N1),TOR4 Environmental Lamp Controller,0x4C540005,500001,truss 1,C2,2.3.7,"
          "20161,54 4C 00 00 00 01,",
          "USB 2 (N2),", "USB 3 (N3),", "USB 4 (Gone),,,,,,,,,"}},
    };
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << r.err;
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            // Searching from the end of the previous match checks the order. After a miss, at
            // stays where it was, so the following lines are still checked.
            const auto found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n in:\n" << r.out;
            at = found == std::string::npos ? at : found + line.size();
        }
    }
    const auto r = RunCli({"info", "--all", "--json"});
    EXPECT_EQ(r.code, 1);
    // The JSON list follows the port order. Gone is last, with ok false and a message.
    const json list = json::parse(r.out)["nodes"];
    ASSERT_EQ(list.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["ok"], true);
        EXPECT_EQ(list[i]["serial"], "50000" + std::to_string(i + 1));
        // The unique IDs differ only in their last byte, which is the node number.
        EXPECT_EQ(list[i]["unique_id"], "54 4C 00 00 00 0" + std::to_string(i + 1));
        EXPECT_EQ(list[i]["model_plate"], "0x4C540005");
    }
    EXPECT_EQ(list[3]["ok"], false);
    EXPECT_FALSE(list[3]["message"].get<std::string>().empty());

    // One set of readings of each node.
    const std::string csv = (files.path() / "rig.csv").string();
    // Only nodes 1 and 2 are read. The JSON goes to stdout and the CSV to its file in the same
    // run.
    const auto readings = RunCli({"readings", "--ports", "1,2", "--json", "--csv", csv});
    EXPECT_EQ(readings.code, 0) << readings.err;
    const json nodes = json::parse(readings.out)["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1]["serial"], "500002");
    // Mains voltage lies in a plausible range for the simulated node.
    const double volts = nodes[1]["readings"]["mains_voltage"].get<double>();
    EXPECT_TRUE(volts > 200 && volts < 260) << volts;
    // As the node reports it, one decimal: never a float's binary tail.
    EXPECT_EQ(nodes[1]["readings"]["mains_voltage"].dump().size(), 5u)
        << nodes[1]["readings"].dump();
    // Node 2 has no fourth fan, so the JSON has null there rather than a number.
    EXPECT_TRUE(nodes[1]["readings"]["fan4_speed"].is_null());
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    // The set CSV is the history's header with a node column in front.
    EXPECT_EQ(line + "\n", "node," + ReadingsCsvHeader());
    std::getline(in, line);
    // The first row names node 1 and the next field begins with "20".
    EXPECT_EQ(line.rfind("USB 1 (N1),20", 0), 0u) << line;
}

// A request that names a node that is not there is refused before the log file is made.
TEST_F(app_cli_Log, ARefusedRequestLeavesNoFile) {
    // Each case names a node or an alert setting that cannot be used. It must exit with status 2
    // before the log file exists.
    Start(1);
    const std::string rules = (files.path() / "rules.json").string();
    // Uses a channel name that kelt-cli does not know. The whole error line, with the rule's
    // number and id, is expected.
    std::ofstream(rules) << R"({"rules": [{"id": "hot", "kind": "above",
        "channel": "circuit_temp", "limit": 70}]})";
    struct Case {
        std::vector<std::string> choice;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"--ports", "7"}, "USB port 7 does not exist"},
        {{"--names", "Nowhere"}, "no USB port is named \"Nowhere\""},
        {{"--net", "300.1.2.3"}, "not an IPv4 address"},
        {{"--all", "--alerts", rules},
         "kelt-cli: --alerts: " + rules + ": rule 1 (hot): unknown channel \"circuit_temp\"\n"},
        {{"--all", "--alerts", Db() + ".json"}, Db() + ".json: cannot be read"},
        {{"--all", "--on-alert", "/nonexistent/hook"}, "is not an executable file"},
        {{"--all", "--no-alerts", "--on-alert", "sh"}, "--no-alerts excludes"},
        {{"--all", "--on-alert-timeout", "0"}, "--on-alert-timeout takes seconds above 0"},
    };
    // Every case has at least two elements, so choice[1] in the messages exists.
    for (const Case& c : cases) {
        std::vector<std::string> args{"log", "--db", Db()};
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        const auto r = RunCli(args);
        EXPECT_EQ(r.code, 2) << c.choice[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Db() was never made in this test, so any file there was created by the refused command.
        EXPECT_FALSE(fs::exists(Db())) << c.choice[1];
    }
}

// Runs `vorn-nodesim ctl SOCKET COMMAND...`; its exit status.
int SimControl(const std::string& socket, std::vector<std::string> command) {
    // The command is taken by value, so putting the program, "ctl" and the socket in front does
    // not touch the caller's vector.
    command.insert(command.begin(), {KELT_NODESIM, "ctl", socket});
    std::vector<char*> argv;
    for (std::string& arg : command) {
        // Since C++17 data() gives a writable buffer, which posix_spawn's argv needs. The strings
        // outlive the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child gets this process's environment.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child ended by a signal. A spawn failure gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Alerts of the logged rig, steered through the simulator's control socket: the circuit
// overheating and cooling again, the node unplugged and back, each in the report, in the log's
// events and through the --on-alert program.
TEST_F(app_cli_Log, AlertsFireAndResolve) {
    // Only node 1 gets a control socket, through the options that Plug appends.
    const std::string control = (files.path() / "control.sock").string();
    options[1] = {"--control", control};
    Start(1);
    const std::string rules = (files.path() / "rules.json").string();
    // hot fires after the circuit stays above 70 for one second. silent fires after two seconds
    // without readings.
    std::ofstream(rules) << R"({"rules": [
        {"id": "hot", "text": "Circuit above 70 °C for 1 s", "kind": "above",
         "channel": "circuit_temperature", "limit": 70, "hold": 1, "severity": "critical"},
        {"id": "silent", "text": "Silent for 2 s", "kind": "silent", "hold": 2}]})";
    const std::string runs = (files.path() / "runs").string();
    const std::string hook = (files.path() / "hook").string();
    // The hook appends one line per call with the state, rule, value, serial and label from its
    // environment, so the order of calls can be checked.
    std::ofstream(hook) << "#!/bin/sh\necho \"$KELT_ALERT_STATE $KELT_ALERT_RULE $KELT_ALERT_VALUE "
                           "$KELT_NODE_SERIAL $KELT_NODE_LABEL\" >> '"
                        << runs << "'\n";
    // Owner read, write and execute, so the logger can run the hook.
    fs::permissions(hook, fs::perms::owner_all);
    CliProcess logger(
        {"log", "--all", "--db", Db(), "--every", "0.5", "--alerts", rules, "--on-alert", hook});
    ASSERT_TRUE(WaitForOutput(logger, "logging serial 500001")) << logger.OutputSoFar();
    // Raising the simulated circuit temperature to 85 must fire hot, and 40 must resolve it.
    ASSERT_EQ(SimControl(control, {"set", "1", "circuit", "85"}), 0);
    ASSERT_TRUE(WaitForOutput(
        logger, "500001 (truss 1): alert firing: Circuit above 70 \u00B0C for 1 s (85.0 \u00B0C)"))
        << logger.OutputSoFar();
    ASSERT_EQ(SimControl(control, {"set", "1", "circuit", "40"}), 0);
    ASSERT_TRUE(WaitForOutput(
        logger,
        "500001 (truss 1): alert resolved: Circuit above 70 \u00B0C for 1 s (40.0 \u00B0C)"))
        << logger.OutputSoFar();
    // The control socket unplugs the node inside the simulator, and silent must fire after its
    // hold.
    ASSERT_EQ(SimControl(control, {"unplug", "1"}), 0);
    ASSERT_TRUE(WaitForOutput(logger, "500001 (truss 1): alert firing: Silent for 2 s ("))
        << logger.OutputSoFar();
    ASSERT_EQ(SimControl(control, {"plug", "1"}), 0);
    ASSERT_TRUE(WaitForOutput(logger, "500001 (truss 1): alert resolved: Silent for 2 s ("))
        << logger.OutputSoFar();
    // The hook for the last resolution has ended, so all four lines are in the runs file before it
    // is read.
    ASSERT_TRUE(WaitForOutput(logger, "alert hook for silent resolved: exit status 0"))
        << logger.OutputSoFar();
    logger.Signal(SIGTERM);
    const auto result = logger.Wait();
    ASSERT_EQ(result.code, 0) << result.err;

    auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Read);
    std::vector<std::string> kinds;
    std::vector<json> details;
    // Events come back in time order. Only alert events carry JSON details.
    for (const LogEvent& e : log->Events()) {
        kinds.push_back(NameOf(e.kind));
        if (e.kind == LogEventKind::AlertFiring || e.kind == LogEventKind::AlertResolved) {
            details.push_back(json::parse(e.detail));
        }
    }
    // The unplug event comes before silent fires, and back comes before silent resolves, because
    // silent waits two seconds.
    EXPECT_EQ(kinds, (std::vector<std::string>{"alert firing", "alert resolved", "unplugged",
                                               "alert firing", "back", "alert resolved"}));
    ASSERT_EQ(details.size(), 4u);
    EXPECT_EQ(details[0], json::parse(R"({"rule": "hot", "text": "Circuit above 70 °C for 1 s",
        "value": 85.0, "limit": 70.0, "severity": "critical",
        "channel": "circuit_temperature"})"));
    EXPECT_EQ(details[1]["value"], 40.0);
    EXPECT_EQ(details[2]["rule"], "silent");
    // For a silent rule the stored limit is its hold of two seconds.
    EXPECT_EQ(details[2]["limit"], 2.0);
    std::ifstream in(runs);
    std::stringstream text;
    text << in.rdbuf();
    // hot's values are the set temperatures with one decimal. silent's value varies, so any digits
    // are accepted.
    const std::regex expected(
        "firing hot 85\\.0 500001 truss 1\n"
        "resolved hot 40\\.0 500001 truss 1\n"
        "firing silent [0-9]+ 500001 truss 1\n"
        "resolved silent [0-9]+ 500001 truss 1\n");
    EXPECT_TRUE(std::regex_match(text.str(), expected)) << text.str();
}

// `log` without --db writes the default file, and `nodes` and `log-export` read that same file
// without --db.
TEST_F(app_cli_Log, TheDefaultFileIsTheSameForWritersAndReaders) {
    // Without "--db" the log goes under XDG_DATA_HOME, set here to the data folder.
    Start(1);
    ::setenv("XDG_DATA_HOME", (files.path() / "data").c_str(), 1);
    CliProcess logger({"log", "--all", "--every", "0.5"});
    ASSERT_TRUE(WaitForOutput(logger, "logging serial 500001")) << logger.OutputSoFar();
    const std::string said = logger.OutputSoFar();
    // The logger names its file after " into ". The six characters of that text are skipped and
    // the path is taken up to the end of its line.
    const auto into = said.find(" into ");
    ASSERT_NE(into, std::string::npos) << said;
    const std::string path = said.substr(into + 6, said.find('\n', into) - into - 6);
    // The default path must lie inside the data folder.
    EXPECT_EQ(path.rfind((files.path() / "data").string(), 0), 0u) << path;
    ASSERT_TRUE(WaitForSamples(path, 2));
    logger.Signal(SIGTERM);
    ASSERT_EQ(logger.Wait().code, 0);

    const std::string csv = (files.path() / "out.csv").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Neither command gets "--db", so they must find the same default file.
    for (const Case& c : {Case{{"nodes"}, "truss 1"},
                          Case{{"log-export", "--csv", csv}, "samples written to " + csv}}) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
    }
}

// A controller that answers its label read with status 3 and one that reports no build number:
// each is shown whole, in the texts of `info` and the management window, and logged.
TEST_F(app_cli_Log, NodesWithoutLabelOrBuildAreShownWhole) {
    // Node 1 has no label. Node 2's simulator gets the fault option under which it reports no
    // build number.
    options[1] = {"--no-label"};
    options[2] = {"--fault", "refuse,cmd=0x4F,value=2"};
    Start(2);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each must be in the output, in this order
    };
    // Each expected text ends with a newline, so whole lines are compared, including the column
    // padding for the missing label and build.
    const std::vector<Case> cases{
        {{"info", "--all"},
         {"USB 1 (N1)  TOR4 Environmental Lamp Controller  0x4C540005   500001   - NOT SUPPORTED -"
          "  C2        2.3.7     20161        54 4C 00 00 00 01\n",
          "USB 2 (N2)  TOR4 Environmental Lamp Controller  0x4C540005   500002  truss 2"
          "             C2        2.3.7     No Build N\u00B0  54 4C 00 00 00 02\n"}},
        {{"info", "--all", "--csv"},
         {"USB 1 (N1),TOR4 Environmental Lamp Controller,0x4C540005,500001, - NOT SUPPORTED -,C2,"
          "2.3.7,20161,54 4C 00 00 00 01,\n",
          "USB 2 (N2),TOR4 Environmental Lamp Controller,0x4C540005,500002,truss 2,C2,2.3.7,"
          "No Build N\u00B0,54 4C 00 00 00 02,\n"}},
    };
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << c.args.back() << ": " << r.err;
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const auto found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n in:\n" << r.out;
            at = found == std::string::npos ? at : found + line.size();
        }
    }
    const auto r = RunCli({"info", "--all", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Not const: a missing key fails the check instead of ending the test.
    json list = json::parse(r.out)["nodes"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["ok"], true);
    EXPECT_EQ(list[0]["label"], " - NOT SUPPORTED -");
    // A missing build number is -1 in JSON and "No Build N°" in text.
    EXPECT_EQ(list[1]["build"], -1);

    CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
    ASSERT_TRUE(WaitForOutput(
        logger,
        "USB 1 (N1): logging serial 500001, label \" - NOT SUPPORTED -\", firmware 2.3.7 "
        "(build 20161)\n"))
        << logger.OutputSoFar();
    ASSERT_TRUE(WaitForOutput(logger,
                              "USB 2 (N2): logging serial 500002, label \"truss 2\", "
                              "firmware 2.3.7 (No Build N\u00B0)\n"))
        << logger.OutputSoFar();
    // Three samples of the node without a label show it is logged, not just announced.
    ASSERT_TRUE(WaitForSamples(Db(), 3, "node IN (SELECT id FROM nodes WHERE serial = '500001')"));
    logger.Signal(SIGTERM);
    const auto logged = logger.Wait();
    EXPECT_EQ(logged.code, 0) << logged.err;
    // Neither node was counted as not answering while logging.
    EXPECT_EQ(logged.out.find("not answering"), std::string::npos) << logged.out;
    const auto nodes = RunCli({"nodes", "--db", Db()});
    // The listing shows the same label and build texts as info.
    EXPECT_NE(nodes.out.find("500001   - NOT SUPPORTED -  2.3.7 (build 20161)"), std::string::npos)
        << nodes.out;
    EXPECT_NE(nodes.out.find("500002  truss 2             2.3.7 (No Build N\u00B0)  usb 2 (N2)"),
              std::string::npos)
        << nodes.out;
}

// A node of another model in `log --all` is said once and left out: no unplug, no entry.
TEST_F(app_cli_Log, ANodeOfAnotherModelIsLeftOutOfTheLog) {
    // Node 2 reports a different model and must be said once, then left out.
    options[2] = {"--model", "dimmer"};
    Start(2);
    CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
    ASSERT_TRUE(WaitForOutput(logger, "USB 2 (N2): not logged: the node is not a lamp controller"))
        << logger.OutputSoFar();
    // Long enough for a worker to be started again after one second.
    ASSERT_TRUE(WaitForSamples(Db(), 6));
    logger.Signal(SIGTERM);
    const auto r = logger.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    std::size_t said = 0;
    // Counts every mention of node 2. Exactly one means no retries were announced.
    for (std::size_t at = r.out.find("USB 2 (N2)"); at != std::string::npos;
         at = r.out.find("USB 2 (N2)", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << r.out;
    EXPECT_EQ(r.out.find("unplugged"), std::string::npos) << r.out;
    // No events and a single node row: node 2 left no trace in the log.
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM events"), 0);
    EXPECT_EQ(Query(Db(), "SELECT count(*) FROM nodes"), 1);
}

// The readings of a set: a faulty sensor shows its fault as `readings` of one node does (an
// absent one "-"), and the JSON names each reading as `readings --json` of one node does.
TEST_F(app_cli_Log, ReadingsOfASetAsOfOneNode) {
    // Node 2's auxiliary sensor reports a fault.
    options[2] = {"--aux-sensor", "faulty"};
    Start(2);
    const auto table = RunCli({"readings", "--all"});
    EXPECT_EQ(table.code, 0) << table.err;
    struct Case {
        std::string row;
        std::string node1;
        std::string node2;
    };
    // In the table, node 1 shows a unit and node 2 shows FAULT for each aux row. Fan 4 shows "-"
    // for both.
    for (const Case& c : {Case{"Inside aux", "\u00B0C", "FAULT"},
                          Case{"Humidity aux", "%", "FAULT"}, Case{"Fan 4", "-", "-"}}) {
        // A row is found by its name at the start of a line.
        const auto at = table.out.find("\n" + c.row + " ");
        ASSERT_NE(at, std::string::npos) << c.row << " in:\n" << table.out;
        // Skips the leading newline and takes the row up to the end of its line.
        const std::string line = table.out.substr(at + 1, table.out.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(std::regex_match(line, std::regex(c.row + " +.*" + c.node1 + " +" + c.node2)))
            << line;
    }
    // The single-node JSON of node 2 gives the fault as its text.
    const auto one = RunCli({"--port", "2", "readings", "--json"});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(json::parse(one.out)["readings"]["inside_aux_temperature"]["text"], "FAULT");
    const auto set = RunCli({"readings", "--all", "--json"});
    ASSERT_EQ(set.code, 0) << set.err;
    const json values = json::parse(set.out)["nodes"][1]["readings"];
    const json named = json::parse(one.out)["readings"];
    // Every reading key of the single-node JSON must also be in node 2's set JSON.
    for (const auto& [key, reading] : named.items()) {
        EXPECT_TRUE(values.contains(key)) << key << " not in " << values.dump();
    }
}

// `nodes` and `log-export` read a log that no writer uses without leaving -wal or -shm files
// beside it, and read what a writer at work has committed.
TEST_F(app_cli_Log, ReadersLeaveNothingBesideTheLog) {
    // Two readers, each expected to report three samples.
    const std::string csv = (files.path() / "out.csv").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"nodes", "--db", Db(), "--json"}, "\"samples\": 3"},
        {{"log-export", "--db", Db(), "--csv", csv}, "3 samples written"},
    };
    // Adds count samples one second apart to the node and commits them, so a reader can see them.
    const auto add = [](ReadingsLog& log, std::int64_t node, int count) {
        for (int i = 0; i < count; ++i) {
            ReadingsSample s;
            s.time = LogTimeOf(1'800'000'000'000 + i * 1000);
            s.values.fill(static_cast<float>(i));
            log.Add(node, s);
        }
        log.Commit();
    };
    {
        // The writer closes at the end of this block, so the readers then find a log that no one
        // writes.
        auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Write);
        add(*log, log->Register({"AA", "m", 0, "7", "left", "1", 1, "usb", "1"}, {}), 3);
    }
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
        // A reader must not leave WAL files behind.
        for (const char* beside : {"-wal", "-shm"}) {
            EXPECT_FALSE(fs::exists(Db() + beside)) << c.args[0] << " left " << beside;
        }
    }
    // A writer at work: its committed rows are read from its -wal file.
    fs::remove(Db());
    auto log = ReadingsLog::Open(Db(), ReadingsLog::Mode::Write);
    // The three rows are committed but the writer is still open. Readers must see them.
    add(*log, log->Register({"AA", "m", 0, "7", "left", "1", 1, "usb", "1"}, {}), 3);
    for (const Case& c : cases) {
        const auto r = RunCli(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
    }
}

// `log --all` with no node attached (the service started before its nodes) says once that it
// waits, and logs the node plugged in later; a stop while it waits ends it with status 0.
TEST_F(app_cli_Log, LogAllWaitsForItsFirstNode) {
    // One slot, left empty, so the logger finds no node at first.
    sims.resize(1);
    ::setenv("KELT_VIRTUAL_FTDI", ("N1=" + Socket(1)).c_str(), 1);
    // Must be all of stderr in both cases, so the wait is reported once.
    const std::string waits = "kelt-cli: no USB node attached: waiting for one to be plugged in\n";
    struct Case {
        bool plug;
        std::string says;
    };
    // First a stop with nothing plugged, then a node plugged while the logger waits.
    for (const Case& c : {Case{false, "stopped before any node was attached"},
                          Case{true, "USB 1 (N1): logging serial 500001"}}) {
        CliProcess logger({"log", "--all", "--db", Db(), "--every", "0.5"});
        // Gives the logger time to reach its waiting state before it is plugged or stopped.
        std::this_thread::sleep_for(1500ms);
        if (c.plug) {
            // Fills slot 0 with node 1. It stays plugged for the rest of the test.
            Plug(1);
            EXPECT_TRUE(WaitForOutput(logger, c.says)) << logger.OutputSoFar();
            EXPECT_TRUE(WaitForSamples(Db(), 1));
        }
        logger.Signal(SIGTERM);
        const auto r = logger.Wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, waits);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// The README shows `info --all` and `readings --all` as they print.
TEST_F(app_cli_Log, TheReadmeShowsTheSetCommandsAsTheyPrint) {
    Start(2);
    // KELT_README is the README's path. Its text is read whole.
    std::ifstream in(KELT_README);
    const std::string readme(std::istreambuf_iterator<char>(in), {});
    struct Case {
        std::vector<std::string> args;
        // Three lines for info (header and two nodes), one for readings.
        std::size_t lines;  // the output's first lines that the README shows as they are
    };
    for (const Case& c : {Case{{"info", "--all"}, 3}, Case{{"readings", "--all"}, 1}}) {
        const auto r = RunCli(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        for (std::size_t n = 0; n < c.lines && std::getline(lines, line); ++n) {
            // Each line must stand in the README as a whole line, between newlines.
            EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace kelt
