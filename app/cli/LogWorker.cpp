// LogWorker: the hidden worker process of the log and of the rig commands: it reads its nodes
// and writes what it finds as event lines to the writer.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/Console.h"
#include "cli/LogCommand.h"
#include "cli/LogProtocol.h"
#include "cli/Upload.h"
#include "cli/WorkerProcess.h"
#include "controller/ManageCycle.h"
#include "controller/TOR_Temp.h"
#include "core/Bytes.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
#include "readings/ReadingsCsv.h"
#include "readings/ReadingsLog.h"
#include "readings/ReadingsRecorder.h"

namespace kelt::cli {
namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// A worker whose writer is gone ends.
void Emit(const json& event) {
    OutUtf8("%s\n", event.dump().c_str());
    if (std::fflush(stdout) != 0) {
        std::_Exit(kExitFailure);
    }
}

// The commands the writer sends on standard input, one JSON object a line.
class Commands {
public:
    // Waits until `until`, a stop signal or a command line; the lines that came, in order.
    std::vector<std::string> WaitUntil(Steady::time_point until) {
        std::vector<std::string> lines;
        while (!StopRequested() && lines.empty()) {
            const auto left = until - Steady::now();
            if (left <= Steady::duration::zero()) {
                break;
            }
            // Short waits: a stop signal that came just before the poll is seen soon.
            const auto wait = std::min<Steady::duration>(left, std::chrono::milliseconds(50));
            const int ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            if (!open_) {
                std::this_thread::sleep_for(wait);
                continue;
            }
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            if (::poll(&fd, 1, ms) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) {
                TakeLines(pending_, chunk, static_cast<std::size_t>(n),
                          [&lines](const std::string& line) { lines.push_back(line); });
            } else if (n == 0) {
                // The writer is gone (killed): nobody takes what this worker finds. A worker of
                // an absent node, which writes nothing, would otherwise go on trying it for good.
                std::_Exit(kExitFailure);
            } else if (errno != EINTR) {
                open_ = false;  // no commands to read: sleep from now on
            }
        }
        return lines;
    }

private:
    bool open_ = true;
    std::string pending_;
};

// The "sample" event of one reading, with the texts of its faulty sensors.
json SampleOfReadings(const std::string& key, const ReadingsSnapshot& readings) {
    json event = SampleEvent(key, readings.sample);
    json faults = json::object();
    const auto& columns = ReadingColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string_view text = TrimBlanks(readings.text[i]);
        if (!readings.value[i] && (text == "FAULT" || text == "#ERROR#")) {
            faults[std::string(InfoOf(columns[i].channel).name)] = std::string(text);
        }
    }
    if (!faults.empty()) {
        event["faults"] = faults;
    }
    return event;
}

struct Target {
    Selection selection;
    std::string key;
    std::unique_ptr<Session> session;
    bool online = false;
    bool lost_told = false;
    bool fatal = false;
};

json IdentityOf(Session& session, const Selection& selection, const std::string& key) {
    COM_Node& node = session.Node();
    const std::int32_t plate = node.ModelPlate();
    std::string label;
    if (plate == kControllerPlate) {
        TOR_Temp tor(node);
        try {
            label = tor.Label();
        } catch (const ProgramError& e) {
            // A controller without a label: said as the management window says it.
            if (e.number() != kErrLabelNotAnOption) {
                throw;
            }
            label = kLabelNotSupported;
        }
    }
    std::string address = session.Description();
    if (address.rfind("USB ", 0) == 0) {
        address.erase(0, 4);
    } else if (selection.net) {
        address = *selection.net;
    }
    return {{"event", "identity"},
            {"key", key},
            {"t", LogMillisOf(SystemClock::now())},
            {"unique_id", HexText(node.NodeUID(), " ")},
            {"model", node.ModelName()},
            {"plate", plate},
            {"serial", node.SerialNo()},
            {"label", label},
            {"hardware", node.HardwareVer()},
            {"firmware", node.FirmwareVer()},
            {"build", node.FirmwareBuild()},
            {"link", selection.net ? "net" : "usb"},
            {"address", address}};
}

// One reading of `target`, opening it first when needed. Network nodes share the local port,
// so with several of them each session is closed after its reading.
void ReadOnce(Target& target, bool close_after, bool readings) {
    try {
        if (!target.session) {
            target.session = Session::Open(target.selection, false);
            if (readings) {
                // A node of another model has no readings: it is never taken for logged.
                RequireController(target.session->Node());
            }
            if (!target.online) {
                Emit(IdentityOf(*target.session, target.selection, target.key));
                target.online = true;
                target.lost_told = false;
            }
        }
        if (!readings) {
            target.session.reset();
            return;
        }
        TOR_Temp tor(target.session->Node());
        tor.Update();
        Emit(SampleOfReadings(target.key, TakeReadings(tor, SystemClock::now())));
        if (close_after) {
            target.session.reset();
        }
    } catch (const NodeFailure& e) {
        // Not a lamp controller: it has no readings to log.
        Emit({{"event", "fatal"}, {"key", target.key}, {"message", e.what()}});
        target.fatal = true;
        target.session.reset();
    } catch (...) {
        const std::string text = CaughtErrorText();
        target.session.reset();
        if (target.online || !target.lost_told) {
            Emit({{"event", "lost"},
                  {"key", target.key},
                  {"t", LogMillisOf(SystemClock::now())},
                  {"message", text}});
        }
        target.online = false;
        target.lost_told = true;
    }
}

// The "upload" event of a command `id` to `key`.
json UploadEvent(const std::string& key, std::int64_t id, const std::string& state) {
    return {{"event", "upload"}, {"key", key}, {"id", id}, {"state", state}};
}

// Uploads a firmware file to the target's node, with its progress as "upload" events; the
// node's identity is read again afterwards, so that the writer learns its new firmware.
void Upload(Target& target, std::int64_t id, const std::string& file) {
    json result = UploadEvent(target.key, id, "failed");
    try {
        const auto records = CountRecords(file);
        if (!records) {
            throw UsageError("cannot read the firmware file");
        }
        if (!target.session) {
            target.session = Session::Open(target.selection, false);
        }
        int shown = -1;
        const UploadOutcome outcome = RunUpload(
            *target.session, file, *records, [&](const UploadStep& step, const ProgressFigures& f) {
                if (f.percent != shown && step.phase != UploadStep::Phase::Failed) {
                    json event = UploadEvent(target.key, id, "uploading");
                    event["percent"] = f.percent;
                    Emit(event);
                    shown = f.percent;
                }
            });
        // Complete only for a confirmed upload that left another firmware behind.
        result["state"] = !outcome.ok ? "failed" : outcome.unchanged ? "unchanged" : "complete";
        result["before"] = outcome.before;
        result["after"] = outcome.after;
        result["message"] = outcome.message;
    } catch (const ProgramEnded&) {
        result["message"] = "the node reported a fatal status";
    } catch (...) {
        result["message"] = CaughtErrorText();
    }
    Emit(result);
    target.session.reset();
    target.online = false;  // the next round reads its identity again
}

// Carries out one command line of the writer. A command names its node by key and carries an
// id that its answer repeats: "label" (text), "relay" (mode "auto" or "off") answer with a
// "reply" event ("ok", "message"); "upload" (file) answers with "upload" events.
void Carry(std::vector<Target>& targets, const std::string& line, bool readings) {
    const json command = json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        return;
    }
    const std::string key = command.value("key", "");
    const std::string cmd = command.value("cmd", "");
    const std::int64_t id = command.value("id", std::int64_t{0});
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&key](const Target& t) { return t.key == key; });
    json reply{{"event", "reply"}, {"key", key}, {"id", id}, {"ok", false}};
    if (target == targets.end()) {
        reply["message"] = "no such node in this worker";
        Emit(reply);
        return;
    }
    if (cmd == "upload") {
        Upload(*target, id, command.value("file", ""));
        return;
    }
    try {
        if (!target->session) {
            target->session = Session::Open(target->selection, false);
        }
        COM_Node& node = target->session->Node();
        RequireController(node);
        TOR_Temp tor(node);
        if (cmd == "label") {
            tor.Label(command.value("label", ""));
            reply["label"] = tor.Label();
        } else if (cmd == "relay") {
            const std::string mode = command.value("mode", "");
            if (mode != "auto" && mode != "off") {
                throw UsageError("the relay mode is auto or off");
            }
            tor.RelayEnabled(mode == "auto");
            reply["relay"] = mode;
        } else {
            throw UsageError("unknown command \"" + cmd + "\"");
        }
        reply["ok"] = true;
    } catch (...) {
        reply["message"] = CaughtErrorText();
        target->session.reset();
    }
    Emit(reply);
    if (reply["ok"] == true && cmd == "label" && readings) {
        // The label is part of the identity: the writer learns the new one.
        Emit(IdentityOf(*target->session, target->selection, target->key));
    }
    if (targets.size() > 1) {
        target->session.reset();
    }
}

}  // namespace

int LogWorker(const std::vector<Selection>& selections, double every, bool once, bool readings) {
    CatchStopRequests();
    ::signal(SIGPIPE, SIG_DFL);  // the writer ignores it, and children inherit that
    std::vector<Target> targets;
    for (const Selection& s : selections) {
        Target t;
        t.selection = s;
        t.key = KeyOf(s);
        targets.push_back(std::move(t));
    }
    const bool close_after = targets.size() > 1;
    const auto period = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(every, kMinEvery)));
    auto next = Steady::now();
    Commands commands;
    while (!StopRequested()) {
        for (Target& target : targets) {
            if (!target.fatal && !StopRequested()) {
                ReadOnce(target, close_after, readings);
            }
        }
        if (once) {
            return kExitDone;
        }
        if (std::all_of(targets.begin(), targets.end(), [](const Target& t) { return t.fatal; })) {
            return kExitFailure;
        }
        next += period;
        if (next < Steady::now()) {
            next = Steady::now();  // a slow round: no burst to catch up
        }
        // Commands are carried out as they come, between the rounds.
        while (!StopRequested() && Steady::now() < next) {
            for (const std::string& line : commands.WaitUntil(next)) {
                Carry(targets, line, readings);
            }
        }
    }
    return kExitDone;
}

}  // namespace kelt::cli
