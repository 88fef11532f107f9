#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Answers "what is the current authentic time?" for every state machine. An invalid
// TimeStamp means no plausible authentic time is available now; callers retry later.
// Dispatcher thread only.
class OskaSessionIdProviderIf {
public:
    // The local system clock, in nanoseconds; only used to judge authentic time.
    using Clock = std::function<TimeStamp::TimePoint()>;

    virtual ~OskaSessionIdProviderIf() = default;

    virtual TimeStamp GetCurrentTime() = 0;
};

}  // namespace oska::session_handler
