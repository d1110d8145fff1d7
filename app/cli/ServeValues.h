// ServeValues: the readings, events and metrics as `serve` writes them: JSON values rounded to
// what the log keeps, and the Prometheus text format.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "readings/ReadingsLog.h"

namespace kelt::cli {

// A reading as JSON: the value in thousandths of its unit, as the log keeps it; null for a gap.
[[nodiscard]] nlohmann::json ValueJson(float value);
// Every reading of a sample by its channel name.
[[nodiscard]] nlohmann::json ReadingsJson(const ReadingsSample& sample);
// An event of the log: id, time, the node's serial and label (when known), kind and detail.
[[nodiscard]] nlohmann::json EventJson(const LogEvent& event, const LogNodeIdentity* node);

// What the metrics show of one node.
struct MetricsNode {
    const LogNodeIdentity* identity;
    bool present;
    const ReadingsSample* last;  // null before its first sample
    std::int64_t samples;
};
// An alert firing now, for the metrics.
struct MetricsAlert {
    std::string rule;
    std::string serial;
    std::string severity;
};
// The Prometheus text format (version 0.0.4) of the nodes, the uploads by result and the alerts
// firing. Readings in base units: volts, amperes, degrees Celsius, ratios for humidity and fan
// drive, revolutions per minute; an absent or faulty reading, or one of an absent node, is
// left out.
[[nodiscard]] std::string FormatMetrics(const std::vector<MetricsNode>& nodes,
                                        const std::map<std::string, std::int64_t>& uploads,
                                        const std::vector<MetricsAlert>& alerts = {});
// A label value with backslash, double quote and line feed escaped.
[[nodiscard]] std::string MetricsLabel(const std::string& value);

}  // namespace kelt::cli
