// LogProtocol: starting and stopping the log's worker processes, and the nodes each one reads.
#include "cli/LogProtocol.h"

#include <cmath>
#include <cstdio>

#include "readings/ReadingsLog.h"

namespace kelt::cli {

// A USB node by its chip's serial where it has one: identical nodes may swap numbers.
std::string KeyOf(const Selection& s) {
    // A network address takes precedence, so a network node is never keyed by chip or port.
    if (s.net) {
        return "net:" + *s.net;
    }
    // A chip serial "A7" gives "chip:A7". Without a serial the port number is used, and a
    // selection with neither gives "usb:0".
    return s.serial ? "chip:" + *s.serial : "usb:" + std::to_string(s.port.value_or(0));
}

nlohmann::json SampleEvent(const std::string& key, const ReadingsSample& sample) {
    nlohmann::json values = nlohmann::json::array();
    // NaN and infinities have no JSON number form, so they are written as null, which the events
    // use for a gap.
    for (const float v : sample.values) {
        values.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr));
    }
    return {{"event", "sample"}, {"key", key}, {"t", LogMillisOf(sample.time)}, {"v", values}};
}

ReadingsSample SampleOfEvent(const nlohmann::json& event) {
    ReadingsSample sample;
    // An event without "t" gets the time of millisecond 0.
    sample.time = LogTimeOf(event.value("t", std::int64_t{0}));
    const auto values = event.find("v");
    const bool listed = values != event.end() && values->is_array();
    // Always fills all kChannelCount channels. A channel past the end of the list, or with a
    // non-number entry, becomes kGap; list entries beyond kChannelCount are ignored.
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        sample.values[i] = listed && i < values->size() && (*values)[i].is_number()
                               ? (*values)[i].get<float>()
                               : ReadingsSample::kGap;
    }
    return sample;
}

bool Spawn(Worker& worker, double every, bool once, bool readings) {
    char every_text[32];
    // "%g" writes the period in short form: 2.5 as "2.5" and 10 as "10".
    std::snprintf(every_text, sizeof every_text, "%g", every);
    std::vector<std::string> args{"log-worker", "--every", every_text};
    if (once) {
        args.emplace_back("--once");
    }
    if (!readings) {
        args.emplace_back("--identity");
    }
    std::string nets;
    // Each USB node gets its own --port, plus --chip when its serial is known. Any selection
    // without a network address must carry a port, since the port is dereferenced here.
    for (const Selection& s : worker.targets) {
        if (s.net) {
            nets += (nets.empty() ? "" : ",") + *s.net;
        } else {
            args.insert(args.end(), {"--port", std::to_string(*s.port)});
            if (s.serial) {
                args.insert(args.end(), {"--chip", *s.serial});
            }
        }
    }
    // All network nodes are passed together as one comma-separated --net value.
    if (!nets.empty()) {
        args.insert(args.end(), {"--net", nets});
    }
    // The workers leave the writer's stop signals to the writer: it stops them itself after
    // its last commit.
    worker.process = WorkerProcess::Start(std::move(args), true);
    return worker.process != nullptr;
}

void StopWorker(Worker& worker) {
    if (worker.process) {
        // The wait comes after the stop, so the process has ended before its handle is dropped. A
        // worker with no process is left as it is.
        worker.process->Stop();
        (void)worker.process->Wait();
        worker.process.reset();
    }
}

std::vector<Worker> LogTargets(const RigChoice& request) {
    std::vector<Worker> workers;
    // Creates one worker per chosen USB port, labelled with the port's number and name.
    for (const UsbPort& port : ChosenUsbPorts(request)) {
        Worker worker;
        worker.targets.push_back(Selection{
            port.number, {}, {}, port.serial.empty() ? std::nullopt : std::optional(port.serial)});
        worker.label = "USB " + std::to_string(port.number) + " (" + port.name + ")";
        workers.push_back(std::move(worker));
    }
    if (!request.net.empty()) {
        // One worker takes the network nodes in turn: each session binds the local port.
        Worker worker;
        worker.label = "network";
        for (const std::string& address : request.net) {
            // Every address is checked while the list is built, so a single malformed address
            // refuses the whole request.
            if (!ParseIpv4(address)) {
                throw UsageError("not an IPv4 address: \"" + address + "\"");
            }
            worker.targets.push_back(Selection{{}, {}, address});
        }
        workers.push_back(std::move(worker));
    }
    // Neither USB ports nor network addresses were chosen, so there is nothing to log.
    if (workers.empty()) {
        throw UsageError("no node chosen: no USB port is attached");
    }
    return workers;
}

}  // namespace kelt::cli
