#pragma once

#include <time.h>

#include <chrono>
#include <functional>

namespace oska::session_handler {

// Time since boot including time spent suspended. Timers of a parked vehicle that
// sleeps for days must count that sleep; the steady clock stops during suspend.
using BootClock = std::function<std::chrono::nanoseconds()>;

inline std::chrono::nanoseconds BootClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace oska::session_handler
