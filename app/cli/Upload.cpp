// Upload: single-node uploads with their progress, the rig worker, and the rig's parent side.
#include "cli/Upload.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "cli/Console.h"
#include "cli/WorkerProcess.h"
#include "core/ErrTrap.h"
#include "nodes/COM_Node.h"
#include "nodes/COM_World.h"
#include "nodes/LinkBinding.h"

namespace kelt::cli {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Either call may throw ProgramError; each caller catches it and turns it into text.
FirmwareRead ReadFirmware(COM_Node& node) {
    FirmwareRead read;
    read.version = node.FirmwareVer();
    read.build = node.FirmwareBuild();
    return read;
}

// The new firmware, asked a few times: a node may take a moment to start it. Nothing when it
// cannot be read.
std::optional<FirmwareRead> FirmwareAfter(COM_Node& node, std::string* error) {
    // Makes at most four attempts, 0 to 3, with 500 ms between them: about 1.5 s of waiting in
    // all. The first read that succeeds returns at once. *error keeps the text of the latest
    // failure, and the fourth failure returns without sleeping.
    for (int attempt = 0;; ++attempt) {
        try {
            return ReadFirmware(node);
        } catch (const ProgramError&) {
            *error = CaughtErrorText();
            if (attempt == 3) {
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void CheckFile(const std::string& file) {
    std::error_code ec;
    // The error_code overload makes a missing path return false instead of throwing. A directory
    // is rejected here as well.
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw UsageError("no such firmware file: " + file);
    }
}

int RecordsOf(const std::string& file) {
    // The record count feeds the progress figures. An empty optional means the file could not be
    // read as firmware, and this is reported as a usage error.
    const auto records = CountRecords(file);
    if (!records) {
        throw UsageError("cannot read the firmware file: " + file);
    }
    return *records;
}

}  // namespace

const char* CompleteText(const UploadOutcome& outcome) {
    return outcome.unchanged ? "Upload Complete - Firmware Unchanged" : "Upload Complete";
}

UploadOutcome RunUpload(
    Session& session, const std::string& file, int records_total,
    const std::function<void(const UploadStep&, const ProgressFigures&)>& progress,
    std::chrono::milliseconds interval) {
    UploadOutcome outcome;
    COM_Node& node = session.Node();
    const auto start = Clock::now();
    // Every exit path goes through finish, which sets the message and the time since start and
    // then returns the outcome as it stands at that moment.
    const auto finish = [&](std::string message) {
        outcome.message = std::move(message);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return outcome;
    };
    FirmwareRead before;
    // If the firmware read succeeds but ReProgram throws, before is kept and ok stays false. If
    // the read itself throws, both are left empty.
    try {
        before = ReadFirmware(node);
        outcome.before = before.Text();
        node.ReProgram(file);
    } catch (const ProgramError&) {
        return finish(CaughtErrorText());
    }
    UploadWatch watch(
        static_cast<int>(kStallTime / std::max(interval, std::chrono::milliseconds(1))));
    auto last_read = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(interval);
        UploadStep step;
        try {
            // Anything that holds this loop up (a blocked output) must not let a lost job
            // pass for a confirmed one.
            const auto previous = std::exchange(last_read, Clock::now());
            // The gap handed to Poll covers the sleep and any time spent in the previous progress
            // callback.
            const std::int32_t state = node.ProgState();
            step = watch.Poll(state, Clock::now() - previous);
        } catch (const ProgramError& e) {
            const std::string text = CaughtErrorText();
            // The watch gets the error's number and text and decides from them whether this step
            // fails the upload.
            step = watch.Error(e.number(), text);
        }
        // Progress is called after every poll, the failing step included, with the time elapsed
        // since the upload began.
        progress(step, Figures(step.percent, records_total, Clock::now() - start));
        if (step.phase == UploadStep::Phase::Failed) {
            return finish(step.message);
        }
        if (step.phase == UploadStep::Phase::Done) {
            break;
        }
    }
    std::string error;
    const std::optional<FirmwareRead> after = FirmwareAfter(node, &error);
    outcome.after = after ? after->Text() : "?";
    // ResultOf weighs whether the last step was unconfirmed against the firmware read before and
    // after.
    const UploadResult result = ResultOf(watch.Last().unconfirmed, before, after);
    if (result == UploadResult::Failed) {
        // The job's 0 came after a pause and may be a failure forgotten: without a new
        // firmware there is no sign of success.
        return finish(after && after->Known() && before.Known()
                          ? "Upload Failed: the upload's result was lost (its state was not read "
                            "for a second) and the node's firmware did not change"
                          : "Upload Failed: the upload's result was lost (its state was not read "
                            "for a second) and the node did not report its firmware in full");
    }
    // The upload counts as ok even when the new firmware could not be read. In that case after is
    // "?" and the message carries the reason.
    outcome.unchanged = result == UploadResult::Unchanged;
    outcome.ok = true;
    return finish(after ? "" : "firmware not readable afterwards: " + error);
}

int UploadOne(const Selection& selection, const std::string& file, bool json_out) {
    // The file is checked before the session opens, so a bad path or file fails without contacting
    // a node.
    CheckFile(file);
    const int records = RecordsOf(file);
    auto session = Session::Open(selection);
    const bool terminal = !json_out && OutputRedraws();
    // -1 means nothing has been drawn yet. It keeps the plain output from repeating a percentage
    // and tells the code below whether a progress bar needs its line ended.
    int shown = -1;
    std::string last_line;
    const UploadOutcome outcome =
        RunUpload(*session, file, records, [&](const UploadStep& step, const ProgressFigures& f) {
            // A failed step is not drawn; its message is printed on the error stream once the
            // upload returns.
            if (json_out || step.phase == UploadStep::Phase::Failed) {
                return;
            }
            if (terminal) {
                // \r goes back to the start of the line and ESC[K clears what is left of it, so
                // the bar is redrawn in place after every poll.
                Out("\r%s\x1b[K", ProgressBar(f).c_str());
                std::fflush(stdout);
            } else if (f.percent != shown) {
                Out("upload: %s\n", ProgressLine(f).c_str());
                std::fflush(stdout);
            }
            shown = f.percent;
        });
    if (terminal && shown >= 0) {
        Out("\n");
    }
    // In JSON mode the object is printed even for a failed upload; the failure text then also goes
    // to the error stream, with the failure exit code.
    if (json_out) {
        const json out{{"node", session->Description()}, {"ok", outcome.ok},
                       {"before", outcome.before},       {"after", outcome.after},
                       {"unchanged", outcome.unchanged}, {"message", outcome.message},
                       {"seconds", outcome.seconds}};
        OutUtf8("%s\n", out.dump(2).c_str());
    }
    if (!outcome.ok) {
        Err("kelt-cli: %s\n", outcome.message.c_str());
        return kExitFailure;
    }
    if (!json_out) {
        Out("%s\nFirmware: %s (was %s)\n", CompleteText(outcome), outcome.after.c_str(),
            outcome.before.c_str());
        // A non-empty message on success means the firmware was unreadable afterwards. It is
        // printed as a warning, and the exit code still reports success.
        if (!outcome.message.empty()) {
            Err("kelt-cli: %s\n", outcome.message.c_str());
        }
    }
    return kExitDone;
}

int UploadWorker(const Selection& selection, const std::string& file) {
    // Each JSON event goes on its own line and is flushed at once, so the parent rig process can
    // read it while the upload runs.
    const auto emit = [](const json& event) {
        OutUtf8("%s\n", event.dump().c_str());
        std::fflush(stdout);
    };
    UploadOutcome outcome;
    try {
        CheckFile(file);
        const int records = RecordsOf(file);
        auto session = Session::Open(selection, false);
        int shown = -1;
        outcome = RunUpload(
            *session, file, records, [&](const UploadStep& step, const ProgressFigures& f) {
                // Only a change of percentage is sent, which keeps the number of lines small.
                if (f.percent != shown && step.phase != UploadStep::Phase::Failed) {
                    emit(
                        {{"event", "progress"}, {"percent", f.percent}, {"line", ProgressLine(f)}});
                    shown = f.percent;
                }
            });
    } catch (const ProgramEnded&) {
        outcome.message = "the node reported a fatal status";
    } catch (...) {
        outcome.message = CaughtErrorText();
    }
    emit({{"event", "result"},
          {"ok", outcome.ok},
          {"before", outcome.before},
          {"after", outcome.after},
          {"unchanged", outcome.unchanged},
          {"message", outcome.message}});
    // The parent treats exit statuses from 0 to kExitFailure as a clean end.
    return outcome.ok ? kExitDone : kExitFailure;
}

// ---- The rig ---------------------------------------------------------------------------------

namespace {

struct RigNode {
    std::string label;
    // Appended after "upload-worker FILE" on the worker's command line, for example --port 3.
    std::vector<std::string> select;  // the worker's selection options
    // Network nodes are run one at a time, never side by side.
    bool network = false;
    // Run state
    std::unique_ptr<WorkerProcess> worker;
    // Used as the failure text when the worker ends without a result of its own.
    std::string note;  // the worker's last line that was not an event
    bool started = false;
    bool ended = false;
    Clock::time_point start;
    std::string line = "waiting";
    // -1 until the first progress event arrives.
    int percent = -1;
    UploadOutcome outcome;
};

bool Spawn(RigNode& node, const std::string& file) {
    std::vector<std::string> args{"upload-worker", file};
    args.insert(args.end(), node.select.begin(), node.select.end());
    // If the start fails, the node keeps started false and the caller marks it as ended.
    node.worker = WorkerProcess::Start(std::move(args));
    if (!node.worker) {
        return false;
    }
    node.started = true;
    node.start = Clock::now();
    node.line = "starting";
    return true;
}

void TakeLine(RigNode& node, const std::string& text) {
    // Parsing with exceptions off returns a discarded value for text that is not JSON. Such lines,
    // other non-event lines and event names that are not known are not taken as events.
    const json event = json::parse(text, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event")) {
        if (!text.empty()) {
            node.note = text;
        }
        return;
    }
    if (event["event"] == "progress") {
        node.percent = event.value("percent", 0);
        node.line = event.value("line", std::string());
    } else if (event["event"] == "result") {
        node.outcome.ok = event.value("ok", false);
        node.outcome.before = event.value("before", std::string());
        node.outcome.after = event.value("after", std::string());
        node.outcome.unchanged = event.value("unchanged", false);
        node.outcome.message = event.value("message", std::string());
    }
}

// Reads what the worker wrote; on its end collects its exit and completes the outcome.
void ReadWorker(RigNode& node) {
    // ReadLines returning true leaves the worker running. Otherwise its output has ended, so the
    // exit status is collected and the worker is released.
    if (node.worker->ReadLines([&node](const std::string& line) { TakeLine(node, line); })) {
        return;
    }
    const std::optional<int> status = node.worker->Wait();
    node.worker.reset();
    node.ended = true;
    node.outcome.seconds = std::chrono::duration<double>(Clock::now() - node.start).count();
    const bool clean = status && *status >= 0 && *status <= kExitFailure;
    // A worker that ended badly, or that failed without giving a message, is marked as failed. It
    // takes its latest non-event line or a text built from its exit status, unless a message is
    // already there.
    if (!clean || (!node.outcome.ok && node.outcome.message.empty())) {
        node.outcome.ok = false;
        if (node.outcome.message.empty()) {
            node.outcome.message =
                !node.note.empty()
                    ? node.note
                    : "the worker ended without a result (" +
                          (status ? "status " + std::to_string(*status) : std::string("stopped")) +
                          ")";
        }
    }
    node.line = !node.outcome.ok         ? "FAILED: " + node.outcome.message
                : node.outcome.unchanged ? "complete, firmware unchanged: " + node.outcome.after
                                         : "updated to " + node.outcome.after;
}

std::string Pad(const std::string& text, std::size_t width) {
    // Text that is already at or past the width is returned whole; it is never cut.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

class RigDisplay {
public:
    // The display holds a reference to nodes, so that vector must outlive it and must not be
    // resized while it is in use.
    RigDisplay(const std::vector<RigNode>& nodes, bool terminal, bool quiet)
        : nodes_(nodes), terminal_(terminal), quiet_(quiet) {
        for (const RigNode& node : nodes_) {
            width_ = std::max(width_, node.label.size());
        }
        shown_.assign(nodes_.size(), std::string());
    }
    void Show() {
        if (quiet_) {
            return;
        }
        if (terminal_) {
            if (drawn_) {
                // ESC[nA moves the cursor back up over the block drawn last time, and ESC[2K
                // clears each line before it is written again.
                Out("\x1b[%zuA", nodes_.size());
            }
            for (const RigNode& node : nodes_) {
                Out("\r\x1b[2K%s  %s\n", Pad(node.label, width_).c_str(), node.line.c_str());
            }
            drawn_ = true;
        } else {
            // Plain output: a line when a node starts, passes ten percent more, or ends.
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                const RigNode& node = nodes_[i];
                const std::string key =
                    node.ended ? "end" : std::to_string(node.percent < 0 ? -1 : node.percent / 10);
                if (key != shown_[i] && node.started) {
                    shown_[i] = key;
                    Out("%s  %s\n", Pad(node.label, width_).c_str(), node.line.c_str());
                }
            }
        }
        std::fflush(stdout);
    }

private:
    const std::vector<RigNode>& nodes_;
    bool terminal_;
    bool quiet_;
    bool drawn_ = false;
    std::size_t width_ = 4;
    std::vector<std::string> shown_;
};

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

void PrintSummary(const std::vector<RigNode>& nodes) {
    // The heading row goes in first, so that the column widths take the headings into account.
    std::vector<std::array<std::string, 5>> rows{{"Node", "Before", "After", "Result", "Time"}};
    for (const RigNode& node : nodes) {
        rows.push_back({node.label, node.outcome.before.empty() ? "-" : node.outcome.before,
                        node.outcome.after.empty() ? "-" : node.outcome.after,
                        !node.outcome.ok         ? "FAILED: " + node.outcome.message
                        : node.outcome.unchanged ? "complete, firmware unchanged"
                                                 : "updated",
                        Seconds(node.outcome.seconds)});
    }
    std::array<std::size_t, 5> width{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    Out("\n");
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The result column can be long; the time goes before it.
            const std::size_t column = c == 3 ? 4 : c == 4 ? 3 : c;
            line += c + 1 < row.size() ? Pad(row[column], width[column] + 2) : row[column];
        }
        Out("%s\n", line.c_str());
    }
    const auto failed =
        std::count_if(nodes.begin(), nodes.end(), [](const RigNode& n) { return !n.outcome.ok; });
    const auto unchanged = std::count_if(nodes.begin(), nodes.end(), [](const RigNode& n) {
        return n.outcome.ok && n.outcome.unchanged;
    });
    // The updated count is the total less the failed and the unchanged: five nodes with one failed
    // and one unchanged give "3 of 5 updated, 1 unchanged, 1 failed".
    std::string counts =
        std::to_string(nodes.size() - static_cast<std::size_t>(failed + unchanged)) + " of " +
        std::to_string(nodes.size()) + " updated";
    if (unchanged > 0) {
        counts += ", " + std::to_string(unchanged) + " unchanged";
    }
    Out("\n%s, %ld failed\n", counts.c_str(), static_cast<long>(failed));
}

std::vector<RigNode> RigTargets(const RigRequest& request) {
    std::vector<RigNode> nodes;
    // USB ports come first, then the network addresses in the order given. A malformed address
    // stops the whole request before any worker starts.
    for (const UsbPort& port : ChosenUsbPorts(request)) {
        RigNode node;
        node.label = "USB " + std::to_string(port.number) + " (" + port.name + ")";
        node.select = {"--port", std::to_string(port.number)};
        nodes.push_back(std::move(node));
    }
    for (const std::string& address : request.net) {
        if (!ParseIpv4(address)) {
            throw UsageError("not an IPv4 address: \"" + address + "\"");
        }
        RigNode node;
        node.label = "net " + address;
        node.select = {"--net", address};
        node.network = true;
        nodes.push_back(std::move(node));
    }
    if (nodes.empty()) {
        throw UsageError("no node to update: no USB port is attached");
    }
    return nodes;
}

}  // namespace

int UploadRig(const RigRequest& request, const std::string& file) {
    CheckFile(file);
    (void)RecordsOf(file);
    std::vector<RigNode> nodes = RigTargets(request);
    if (request.dry_run) {
        if (request.json) {
            json list = json::array();
            for (const RigNode& node : nodes) {
                list.push_back(node.label);
            }
            OutUtf8("%s\n", json{{"file", file}, {"would_update", list}}.dump(2).c_str());
        } else {
            Out("Would update with %s:\n", file.c_str());
            for (const RigNode& node : nodes) {
                Out("  %s\n", node.label.c_str());
            }
        }
        return kExitDone;
    }

    // USB workers all start at once; network workers one after another, since each binds the
    // local port 17236.
    std::deque<std::size_t> network_queue;
    // USB workers start here, and a failed spawn is recorded at once; network nodes wait in the
    // queue.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].network) {
            network_queue.push_back(i);
        } else if (!Spawn(nodes[i], file)) {
            nodes[i].ended = true;
            nodes[i].outcome.message = "the worker process could not be started";
            nodes[i].line = "FAILED: " + nodes[i].outcome.message;
        }
    }
    RigDisplay display(nodes, !request.json && OutputRedraws(), request.json);
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // The index of the one network worker now running, or kNone.
    std::size_t network_running = kNone;
    for (;;) {
        if (network_running != kNone && nodes[network_running].ended) {
            network_running = kNone;
        }
        // A failed spawn moves straight on to the next queued address, so the queue cannot stall.
        while (network_running == kNone && !network_queue.empty()) {
            const std::size_t i = network_queue.front();
            network_queue.pop_front();
            if (Spawn(nodes[i], file)) {
                network_running = i;
            } else {
                nodes[i].ended = true;
                nodes[i].outcome.message = "the worker process could not be started";
            }
        }
        std::vector<WorkerProcess*> running;
        // One entry per node, in node order, with null for nodes not running. The indices
        // WaitForWorkers returns can therefore index nodes directly.
        for (RigNode& node : nodes) {
            running.push_back(node.worker.get());
        }
        // The loop ends when no worker is running and no network node is waiting.
        if (std::all_of(running.begin(), running.end(), [](auto* w) { return w == nullptr; }) &&
            network_queue.empty()) {
            break;
        }
        // The 200 ms limit keeps the display refreshing while workers are quiet.
        for (const std::size_t i : WaitForWorkers(running, std::chrono::milliseconds(200))) {
            ReadWorker(nodes[i]);
        }
        display.Show();
    }
    // This last draw shows each node's final line.
    display.Show();

    // Spawn failures count as failures as well, since their outcome.ok was never set.
    const bool any_failed =
        std::any_of(nodes.begin(), nodes.end(), [](const RigNode& n) { return !n.outcome.ok; });
    if (request.json) {
        json list = json::array();
        for (const RigNode& node : nodes) {
            list.push_back({{"node", node.label},
                            {"ok", node.outcome.ok},
                            {"before", node.outcome.before},
                            {"after", node.outcome.after},
                            {"unchanged", node.outcome.unchanged},
                            {"message", node.outcome.message},
                            {"seconds", node.outcome.seconds}});
        }
        OutUtf8("%s\n", json{{"file", file}, {"nodes", list}}.dump(2).c_str());
    } else {
        PrintSummary(nodes);
    }
    return any_failed ? kExitFailure : kExitDone;
}

}  // namespace kelt::cli
