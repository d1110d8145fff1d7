// The --on-alert program's runs (a node's texts reach it as data, never as shell syntax; a run
// that hangs is stopped at its time-out; how each ended is said) and the alert listener of the
// log's writer (events in the log, the alerts firing read from another thread).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/AlertHook.h"
#include "cli/AlertListener.h"
#include "datafile_generator.h"
#include "readings/ReadingsCsvWriter.h"

namespace kelt::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The hook's reports, waited for from the test's thread.
class Reports {
public:
    // The returned callback captures this, so each Reports object must outlive every hook that
    // reports to it. The tests declare Reports before the scope that holds the hook, which meets
    // this. Each report is appended under the mutex and wakes every waiter.
    AlertHook::Report Sink() {
        return [this](const std::string& text) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(text);
            changed_.notify_all();
        };
    }
    // Waits (generously) for `count` reports.
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate also returns when the limit passes. The vector then holds
        // fewer than count lines, so callers assert its size before they index it.
        changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> Now() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Reads the whole file as bytes, so a newline, tab or backslash in the file comes back unchanged.
// A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class app_cli_AlertHook : public ::testing::Test {
protected:
    linkcore::testing::Temp_Folder files;

    // An executable shell script in the test's folder.
    std::string Script(const std::string& name, const std::string& body) {
        const fs::path path = files.path() / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its permissions change and before any run. Reusing a name overwrites the
        // earlier script.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // owner_all replaces every other bit: the owner may read, write and run the script, and no
        // one else has any access.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // A firing change whose value, 71.5, lies above its limit of 70. Its since equals its time,
    // and that time is a fixed count of seconds, so every expected timestamp is reproducible.
    static AlertChange Change(const std::string& label, const std::string& text = "Too hot") {
        AlertChange change;
        change.state = AlertChange::State::Firing;
        change.time = ReadingsSample::Clock::time_point(std::chrono::seconds(1'800'000'000));
        ActiveAlert& a = change.alert;
        a.rule = "circuit-hot";
        a.text = text;
        a.kind = AlertKind::Above;
        a.severity = AlertSeverity::Critical;
        a.node = "chip:VS000001";
        a.serial = "400217";
        a.label = label;
        a.channel = Channel::CircuitTemp;
        a.value = 71.5;
        a.limit = 70;
        a.since = change.time;
        return change;
    }
};

// Texts of the node and of the rule are data to the program: whatever shell syntax they hold
// runs nowhere, and they arrive byte for byte, in the environment and on standard input.
TEST_F(app_cli_AlertHook, NodeTextsReachTheProgramAsData) {
    const std::string out = (files.path() / "out").string();
    fs::create_directory(out);
    const std::string marker = (files.path() / "X").string();
    // The label packs command substitution, backticks, a command separator, both quote kinds, a
    // backslash-newline, a variable, a printf format, a tab and a glob. If a shell evaluated any
    // of them, the marker file would exist.
    const std::string label =
        "$(touch " + marker + ")`touch " + marker + "`; touch " + marker + " 'q\" \\\n$HOME %s\t*";
    const std::string text = "Hot; touch " + marker + " && echo \"$(id)\"";
    // printf '%s' writes each text as data rather than as a format. LC_ALL=C fixes the order that
    // sort gives the environment lines. The cat line stores standard input for the JSON checks.
    const std::string program =
        Script("hook", "export LC_ALL=C\nprintf '%s' \"$KELT_NODE_LABEL\" > '" + out + "/label'\n" +
                           "printf '%s' \"$KELT_ALERT_TEXT\" > '" + out + "/text'\n" +
                           "env | grep '^KELT_ALERT_\\|^KELT_NODE_SERIAL' | sort > '" + out +
                           "/env'\n" + "cat > '" + out + "/stdin'\n");
    Reports reports;
    {
        // The hook lives in an inner scope, so it is destroyed before the checks below read the
        // files its run wrote.
        AlertHook hook(program, 30s, reports.Sink());
        hook.Add(Change(label, text));
        ASSERT_EQ(reports.WaitFor(1).size(), 1u);
    }
    // The report reads serial (label): alert hook for rule state: ending, and it carries the label
    // raw, quotes and newline included.
    EXPECT_EQ(reports.Now()[0], "400217 ($(touch " + marker + ")`touch " + marker + "`; touch " +
                                    marker + " 'q\" \\\n$HOME %s\t*): alert hook for circuit-hot " +
                                    "firing: exit status 0");
    // The marker is missing only if no shell ever evaluated the label or the text.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(Slurp(out + "/label"), label);
    EXPECT_EQ(Slurp(out + "/text"), text);
    // Only the alert variables and the serial are listed. The label holds a newline, which would
    // split its env line, so it is checked through its own file above.
    EXPECT_EQ(Slurp(out + "/env"),
              "KELT_ALERT_LIMIT=70\n"
              "KELT_ALERT_RULE=circuit-hot\n"
              "KELT_ALERT_SEVERITY=critical\n"
              "KELT_ALERT_STATE=firing\n"
              "KELT_ALERT_TEXT=" +
                  text + "\nKELT_ALERT_TIME=" + IsoTimestampOf(Change("").time, false) +
                  "\nKELT_ALERT_UNIT=\u00B0C\nKELT_ALERT_VALUE=71.5\nKELT_NODE_SERIAL=400217\n");
    const json input = json::parse(Slurp(out + "/stdin"));
    EXPECT_EQ(input["label"], label);
    EXPECT_EQ(input["text"], text);
    EXPECT_EQ(input["state"], "firing");
    EXPECT_EQ(input["rule"], "circuit-hot");
    EXPECT_EQ(input["value"], 71.5);
    // Compared to the number 70.0, the limit matches whether the JSON holds it as 70 or 70.0.
    EXPECT_EQ(input["limit"], 70.0);
    EXPECT_EQ(input["unit"], "\u00B0C");
    EXPECT_EQ(input["serial"], "400217");
}

// How a run ended, as the log's report says it: its exit status, a signal, or the time-out
// (SIGTERM to its process group, SIGKILL when that is ignored).
TEST_F(app_cli_AlertHook, HowARunEnded) {
    struct Case {
        const char* body;
        const char* ending;
    };
    // The cases trace each ending. Exit 3 is reported as its status. The shell sending itself
    // SIGUSR1 gives signal 10. A 60 s sleep overruns the 500 ms time-out. With TERM ignored, the
    // sleep inherits that, so only SIGKILL ends the run.
    const Case cases[] = {
        {"cat >/dev/null; exit 3\n", "exit status 3"},
        {"kill -USR1 $$\n", "ended by signal 10"},
        {"sleep 60\n", "killed after 0.5 s"},
        {"trap '' TERM\nsleep 60\n", "killed after 0.5 s (did not end on SIGTERM)"},
    };
    for (const Case& c : cases) {
        Reports reports;
        const auto started = std::chrono::steady_clock::now();
        {
            // The 500ms time-out is what the report prints as "killed after 0.5 s".
            AlertHook hook(Script("hook", c.body), 500ms, reports.Sink());
            hook.Add(Change("Greenhouse 1"));
            ASSERT_EQ(reports.WaitFor(1).size(), 1u) << c.body;
        }
        EXPECT_EQ(
            reports.Now()[0],
            std::string("400217 (Greenhouse 1): alert hook for circuit-hot firing: ") + c.ending)
            << c.body;
        // Stopped long before the program's own minute.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.body;
    }
}

// Each change is one run, in order, one after the other; adding never waits for a run.
TEST_F(app_cli_AlertHook, OneRunPerChangeWithoutWaiting) {
    const std::string runs = (files.path() / "runs").string();
    // Each run appends its state and label, then sleeps 1 s. Three runs take about 3 s, and the
    // file's line order shows the order in which they ran.
    const std::string program =
        Script("hook", "echo \"$KELT_ALERT_STATE $KELT_NODE_LABEL\" >> '" + runs + "'\nsleep 1\n");
    Reports reports;
    {
        AlertHook hook(program, 30s, reports.Sink());
        AlertChange resolved = Change("B");
        // A resolved change reaches the program as KELT_ALERT_STATE=resolved.
        resolved.state = AlertChange::State::Resolved;
        hook.Add(Change("A"));
        hook.Add(resolved);
        hook.Add(Change("C"));
        // The first run takes a second: none has ended yet.
        EXPECT_TRUE(reports.Now().empty());
        ASSERT_EQ(reports.WaitFor(3).size(), 3u);
    }
    EXPECT_EQ(Slurp(runs), "firing A\nresolved B\nfiring C\n");
}

TEST_F(app_cli_AlertHook, ProgramsThatCannotBeRun) {
    const std::string plain = (files.path() / "plain").string();
    // Written with the stream's default permissions, this file has no execute bit.
    std::ofstream(plain) << "not a program\n";
    // The cases cover an empty name, a missing absolute path, a plain file, a directory named with
    // a trailing slash, and a bare name that no PATH entry holds.
    const std::pair<std::string, std::string> cases[] = {
        {"", "--on-alert needs a program"},
        {"/nonexistent/hook", "--on-alert: /nonexistent/hook is not an executable file"},
        {plain, "--on-alert: " + plain + " is not an executable file"},
        {files.path().string() + "/",
         "--on-alert: " + files.path().string() + "/ is not an executable file"},
        {"kelt-no-such-hook", "--on-alert: no program kelt-no-such-hook in PATH"},
    };
    for (const auto& [program, message] : cases) {
        try {
            (void)AlertHook::Find(program);
            // Reached only when Find returns instead of throwing UsageError.
            ADD_FAILURE() << program;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // A bare name that PATH does hold resolves to an absolute path.
    EXPECT_TRUE(fs::path(AlertHook::Find("sh")).is_absolute());
}

// The listener on a writer that is not running: what the writer would tell it, and the log.
class app_cli_AlertListener : public ::testing::Test {
protected:
    linkcore::testing::Temp_Folder files;

    LogRequest Request() const {
        LogRequest request;
        request.net = {"127.0.0.9"};
        request.db = (files.path() / "log.db").string();
        return request;
    }
    // Every channel but the circuit temperature is a gap. The time is the fixed base plus seconds,
    // rounded to milliseconds: 0.5 gives 1'800'000'000'500 ms.
    static ReadingsSample Sample(double seconds, float circuit) {
        ReadingsSample sample;
        sample.values.fill(ReadingsSample::kGap);
        sample.time = ReadingsSample::Clock::time_point(
            std::chrono::milliseconds(std::llround((1'800'000'000 + seconds) * 1000)));
        sample[Channel::CircuitTemp] = circuit;
        return sample;
    }
};

TEST_F(app_cli_AlertListener, ChangesAreLoggedAsEvents) {
    const std::string rules = (files.path() / "rules.json").string();
    // With hold 1, the trace below fires at t=1.0. The samples stay above 70 from t=0 to t=1.0, so
    // the firing value is 71.5. The rule resolves at t=2.0, when the sample is 60.
    std::ofstream(rules) << R"({"rules": [{"id": "hot", "text": "Hot", "kind": "above",
        "channel": "circuit_temperature", "limit": 70, "hold": 1, "severity": "critical"}]})";
    RigLogger logger(Request());
    AlertOptions options;
    options.file = rules;
    const auto listener = AttachAlerts(logger, options);
    ASSERT_TRUE(listener);
    LogNodeIdentity identity;
    identity.unique_id = "54 4C 00 00 00 01";
    identity.serial = "400217";
    identity.label = "Greenhouse 1";
    identity.firmware = "2.3.7";
    const std::int64_t node = logger.Log().Register(identity, Sample(0, 0).time);
    // Binds the worker key to the node and its identity, which is how the active alert carries the
    // label "Greenhouse 1".
    listener->OnIdentity("net:127.0.0.9", node, identity, false);
    const std::pair<double, float> samples[] = {
        {0.0, 71.0F}, {0.5, 72.0F}, {1.0, 71.5F}, {2.0, 60.0F}};
    for (const auto& [t, v] : samples) {
        listener->OnSample("net:127.0.0.9", node, Sample(t, v), json::object());
        // t comes from exact literals, so comparing it with == to 1.0 matches the third sample.
        if (t == 1.0) {
            const auto active = listener->Active();
            ASSERT_EQ(active.size(), 1u);
            EXPECT_EQ(active[0].rule, "hot");
            EXPECT_EQ(active[0].label, "Greenhouse 1");
        }
    }
    EXPECT_TRUE(listener->Active().empty());
    // Commit comes before the events are read back.
    logger.Log().Commit();
    const auto events = logger.Log().Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, LogEventKind::AlertFiring);
    EXPECT_EQ(events[0].node, node);
    EXPECT_EQ(events[0].time, Sample(1, 0).time);
    // Both sides are parsed, so key order and spacing in the stored detail do not matter.
    EXPECT_EQ(json::parse(events[0].detail),
              json::parse(R"({"rule": "hot", "text": "Hot", "value": 71.5, "limit": 70,
                              "severity": "critical", "channel": "circuit_temperature"})"));
    EXPECT_EQ(events[1].kind, LogEventKind::AlertResolved);
    EXPECT_EQ(json::parse(events[1].detail)["value"], 60.0);
}

// The alerts firing are read by other threads (serve's) while the writer takes samples.
TEST_F(app_cli_AlertListener, ActiveAlertsFromAnotherThread) {
    RigLogger logger(Request());
    // Default options give DefaultAlertRules, the source of the built-in circuit-hot rule.
    const auto listener = AttachAlerts(logger, AlertOptions{});
    ASSERT_TRUE(listener);
    std::atomic<bool> done = false;
    std::size_t seen = 0;
    // The reader polls without pausing. seen is written only by the reader and read only after
    // join.
    std::thread reader([&] {
        while (!done) {
            seen = std::max(seen, listener->Active().size());
        }
    });
    LogNodeIdentity identity;
    identity.serial = "400217";
    listener->OnIdentity("n", 1, identity, false);
    // Hot for 50 s, cool for 50 s, ...: circuit-hot (a built-in rule) fires after 30 s each time.
    for (int i = 0; i < 140; ++i) {
        listener->OnSample("n", 1, Sample(i, i % 100 < 50 ? 80.0F : 20.0F), json::object());
    }
    done = true;
    reader.join();
    EXPECT_LE(seen, 1u);
    ASSERT_EQ(listener->Active().size(), 1u);
    EXPECT_EQ(listener->Active()[0].rule, "circuit-hot");
}

TEST_F(app_cli_AlertListener, OptionsRefused) {
    const std::string bad = (files.path() / "bad.json").string();
    // The rule has no channel, which produces the first message below.
    std::ofstream(bad) << R"({"rules": [{"id": "x", "kind": "above"}]})";
    struct Case {
        AlertOptions options;
        std::string message;
    };
    // The fields are, in order: the rules file, --no-alerts, the --on-alert program and the
    // time-out in seconds. --no-alerts together with a program is refused, and so is a time-out of
    // 0.
    const Case cases[] = {
        {{bad, false, "", 10},
         "--alerts: " + bad +
             ": rule 1 (x): \"channel\" must be a channel's name or a list of "
             "them"},
        {{(files.path() / "none.json").string(), false, "", 10},
         "--alerts: " + (files.path() / "none.json").string() + ": cannot be read"},
        {{"", true, "sh", 10}, "--no-alerts excludes --alerts and --on-alert"},
        {{"", false, "sh", 0}, "--on-alert-timeout takes seconds above 0, at most 3600"},
    };
    for (const Case& c : cases) {
        try {
            (void)AlertRulesOf(c.options);
            ADD_FAILURE() << c.message;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // --no-alerts with no program yields no rules at all, rather than an error.
    EXPECT_FALSE(AlertRulesOf(AlertOptions{"", true, "", 10}));
    EXPECT_EQ(AlertRulesOf(AlertOptions{}), DefaultAlertRules());
}

}  // namespace
}  // namespace kelt::cli
