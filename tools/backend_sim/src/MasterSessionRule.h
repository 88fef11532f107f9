#pragma once

#include <cstdint>
#include <string>

namespace backend_sim {

// Which master session a DH1 may name, judged by its container time (the simulator has no
// authentic time of its own; the vehicle signs its own). The next master session is refused
// unless agreement ahead is accepted (--accept-ahead), and then only while the container time
// lies in the last session (7 days) of the current one. The current one, and ids far from
// the clock, are taken as they come, so that tests and benches can number agreements freely.
// Empty when the DH1 may go on, otherwise why not.
inline std::string JudgeMasterSession(std::uint32_t msid, std::int64_t containerSeconds, bool acceptAhead) {
    constexpr std::int64_t kSessionSeconds = 604800;
    constexpr std::int64_t kSessionsPerMasterSession = 24;
    if (containerSeconds < 0) return {};
    const std::int64_t current = containerSeconds / (kSessionSeconds * kSessionsPerMasterSession) + 1;
    if (static_cast<std::int64_t>(msid) != current + 1) return {};
    const std::string next = "master session " + std::to_string(msid) +
                             " is the next one (the container time lies in " + std::to_string(current) + ")";
    if (!acceptAhead) return next + ", and agreement ahead is not accepted";
    const std::int64_t session = containerSeconds / kSessionSeconds + 1;
    if (session != current * kSessionsPerMasterSession) return next + ", before its last session";
    return {};
}

}  // namespace backend_sim
