// Doctor: what stands between the user and a node, checked one item at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelt::cli {

struct Finding {
    std::string item;  // "FTDI chips", "USB library", ...
    bool ok = true;
    std::string detail;  // what was found; for a problem, the problem
    std::string fix;     // for a problem: what to do
};

// Runs every check. `net` is the node address from --net, if any (for the local address the
// network library would bind towards it).
[[nodiscard]] std::vector<Finding> Diagnose(const std::optional<std::string>& net);

// `doctor`: prints the findings (or JSON); 1 when any is a problem.
int Doctor(const std::optional<std::string>& net, bool json);

}  // namespace kelt::cli
