// LogProtocol: the lines between the log's writer and its workers, and the writer's workers.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CliSupport.h"
#include "cli/WorkerProcess.h"
#include "readings/ReadingsRecorder.h"

namespace kelt::cli {

// A worker writes one JSON object a line on its standard output, each with "event" and the
// "key" of its node: "identity" (the node's identity, when it is first found and when it is back),
// "sample" ("t": the time in ms, "v": the readings, null for a gap; "faults": the fault texts of
// faulty sensors by channel name, when there are any), "lost" and "fatal"
// ("message": why). Any other line is a note, the worker's last words when it ends.

// The key a node goes by in the events: "usb:2" or "net:127.0.0.2".
[[nodiscard]] std::string KeyOf(const Selection& s);

// The "sample" event of the node `key`; values that are no number go as null.
[[nodiscard]] nlohmann::json SampleEvent(const std::string& key, const ReadingsSample& sample);
// The sample of a "sample" event; a value that is missing or null is a gap.
[[nodiscard]] ReadingsSample SampleOfEvent(const nlohmann::json& event);

// One worker process of the writer and the nodes it reads.
struct Worker {
    std::vector<Selection> targets;
    std::string label;  // for messages
    std::unique_ptr<WorkerProcess> process;
    std::string note;  // its last line that was not an event
    std::chrono::steady_clock::time_point restart_at{};
};

// Starts `worker`'s process: `once`: one round and no more; `readings` false: the identities
// only. False when it could not be started.
bool Spawn(Worker& worker, double every, bool once = false, bool readings = true);

void StopWorker(Worker& worker);

// The workers of the chosen nodes: one a USB port, one for all network nodes.
[[nodiscard]] std::vector<Worker> LogTargets(const RigChoice& request);

}  // namespace kelt::cli
