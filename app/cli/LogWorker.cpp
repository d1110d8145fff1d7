// LogWorker: the hidden worker process of the log and of the rig commands: it reads its nodes
// and writes what it finds as event lines to the writer.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/Console.h"
#include "cli/LogCommand.h"
#include "cli/LogProtocol.h"
#include "controller/TOR_Temp.h"
#include "core/Bytes.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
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

// Sleeps until `until` or a stop signal.
void SleepUntil(Steady::time_point until) {
    while (!StopRequested() && Steady::now() < until) {
        std::this_thread::sleep_for(
            std::min<Steady::duration>(until - Steady::now(), std::chrono::milliseconds(50)));
    }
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
        label = tor.Label();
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
        RequireController(target.session->Node());
        TOR_Temp tor(target.session->Node());
        tor.Update();
        Emit(SampleEvent(target.key, SampleOf(tor, SystemClock::now())));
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
        SleepUntil(next);
    }
    return kExitDone;
}

}  // namespace kelt::cli
