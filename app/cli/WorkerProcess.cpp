// Worker processes: what both platforms share.
#include "cli/WorkerProcess.h"

namespace kelt::cli {

void TakeLines(std::string& pending, const char* data, std::size_t size,
               const std::function<void(const std::string&)>& take) {
    pending.append(data, size);
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // A worker on Windows may end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        take(line);
    }
}

}  // namespace kelt::cli
