// AlertHook: the program of `log --on-alert`, run once for each alert that starts firing or
// resolves, with the alert in its environment and as JSON on its standard input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readings/Alerts.h"

namespace kelt::cli {

// Runs the program for each change handed to Add, one run at a time, on a thread of its own,
// so that the log's writer never waits on it. The program is started directly (posix_spawn,
// never a shell) without arguments, in a process group of its own; nothing of the node's data
// reaches its command line. Its environment is the one kelt-cli had when the hook was made, plus
//
//   KELT_ALERT_STATE     firing | resolved
//   KELT_ALERT_RULE      the rule's id
//   KELT_ALERT_TEXT      the rule's text
//   KELT_ALERT_SEVERITY  warning | critical
//   KELT_ALERT_VALUE     the reading ("71.5"), the seconds silent ("65") or the firmware
//   KELT_ALERT_UNIT      the reading's unit ("°C"; "s" for silence; empty otherwise)
//   KELT_ALERT_LIMIT     the limit crossed ("70"), the seconds of a silence rule, the firmware
//                        versions expected
//   KELT_ALERT_TIME      when it fired or resolved, ISO 8601 with the offset
//   KELT_NODE_SERIAL, KELT_NODE_LABEL
//
// and the same as one JSON object on its standard input (JsonOf: state, rule, text, kind,
// severity, value and limit as numbers (texts for firmware; null for none), unit, channel, time,
// since, serial, label). A run that outlasts the
// time-out gets SIGTERM (its whole process group), and SIGKILL two seconds later. How each run
// ended is told through `report`, from the hook's thread.
class AlertHook {
public:
    using Report = std::function<void(const std::string&)>;
    static constexpr std::size_t kMaxQueued = 256;
    static constexpr std::chrono::seconds kKillGrace{2};

    // `program`: a path (see Find).
    AlertHook(std::string program, std::chrono::milliseconds timeout, Report report);
    // Lets the run under way end (within its time-out); runs still waiting are dropped (said).
    ~AlertHook();
    AlertHook(const AlertHook&) = delete;
    AlertHook& operator=(const AlertHook&) = delete;

    // Queues a run; never waits. Past kMaxQueued waiting runs the oldest is dropped (said).
    void Add(const AlertChange& change);

    // The program's path: as given when it holds a "/", else looked up in PATH; it must be an
    // executable file. Raises UsageError.
    [[nodiscard]] static std::string Find(const std::string& program);
    // The environment's KELT_ variables of a change, as "NAME=value".
    [[nodiscard]] static std::vector<std::string> EnvironmentOf(const AlertChange& change);
    // The change as the program reads it on its standard input.
    [[nodiscard]] static std::string JsonOf(const AlertChange& change);

private:
    void Loop();
    // Runs the program for one change; says how it ended.
    void RunOne(const AlertChange& change);

    std::string program_;
    std::chrono::milliseconds timeout_;
    Report report_;
    std::vector<std::string> environment_;  // kelt-cli's, without KELT_ALERT_ and KELT_NODE_

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<AlertChange> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kelt::cli
