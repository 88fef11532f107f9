/*
 * Decides from two time stamps, the last ping and the last reception, whether a connection needs a
 * ping, has expired or can be left alone, and how long a caller may wait before asking again.
 */
#include "zul/WebsocketWatchdog.h"

#include <algorithm>

namespace zul {

using std::chrono::milliseconds;

WebsocketWatchdog::WebsocketWatchdog(milliseconds pingInterval, milliseconds pongTimeout, Clock::time_point start)
    : pingInterval_(pingInterval), pongTimeout_(pongTimeout), lastPing_(start), lastReceived_(start) {}

milliseconds WebsocketWatchdog::Since(Clock::time_point then, Clock::time_point now) {
    return std::max(milliseconds::zero(), std::chrono::floor<milliseconds>(now - then));
}

milliseconds WebsocketWatchdog::SinceLastTraffic(Clock::time_point now) const {
    return Since(std::max(lastPing_, lastReceived_), now);
}

WebsocketWatchdog::Due WebsocketWatchdog::Check(Clock::time_point now) const {
    if (pingInterval_ <= milliseconds::zero()) return Due::eNothing;
    // Expiry is tested before the ping and counts received traffic only. With interval 1000,
    // time-out 2500, last reception at 0 and last ping at 2000, a check at 2500 gives eNothing and
    // one at 2501 gives eExpired.
    if (pongTimeout_ > milliseconds::zero() && Since(lastReceived_, now) > pongTimeout_) return Due::eExpired;
    if (SinceLastTraffic(now) >= pingInterval_) return Due::ePing;
    return Due::eNothing;
}

std::optional<milliseconds> WebsocketWatchdog::WaitLimit(Clock::time_point now) const {
    if (pingInterval_ <= milliseconds::zero()) return std::nullopt;
    // Both differences stay within the configured values: no overflow whatever they are.
    milliseconds limit = std::max(milliseconds::zero(), pingInterval_ - SinceLastTraffic(now));
    // With the same values at 2100, the ping is 900 away and expiry 401, so the limit is 401.
    if (pongTimeout_ > milliseconds::zero()) {
        const milliseconds untilTimeout = std::max(milliseconds::zero(), pongTimeout_ - Since(lastReceived_, now));
        // Expiry needs strictly more than the time-out, so one millisecond past it.
        limit = std::min(limit, untilTimeout == milliseconds::max() ? untilTimeout : untilTimeout + milliseconds(1));
    }
    return limit;
}

}  // namespace zul
