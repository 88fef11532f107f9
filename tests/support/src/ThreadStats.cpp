/*
 * Reads from Linux /proc how often a named thread of this process has gone to sleep by itself.
 */
#include "oska_test/ThreadStats.h"

#include <filesystem>
#include <fstream>

namespace oska_test {

std::optional<long> SleepsOfThread(const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        if (!std::getline(comm, taskName) || taskName != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Matching at position 0 skips the nonvoluntary_ctxt_switches line, which contains the
            // same text.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

}  // namespace oska_test
