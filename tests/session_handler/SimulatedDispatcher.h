#pragma once

#include <chrono>
#include <string>

#include "fsm/EventDispatcher.h"

namespace oska_test {

// A dispatcher on a clock that only the test moves: RunUntil jumps from one due event to
// the next, so months of timers take microseconds. Descriptors (the asynchronous queue's
// pipe) are polled without waiting because every step happens when something is due.
class SimulatedDispatcher : public fsm::EventDispatcher {
public:
    explicit SimulatedDispatcher(bool asyncQueueEnabled)
        : fsm::EventDispatcher("TestDispatcher", asyncQueueEnabled)
    {
    }

    TimePoint GetCurrentTime() const override { return now_; }

    std::chrono::nanoseconds Elapsed() const { return now_ - TimePoint{}; }

    // Delivers everything due up to `elapsed` after the start, moving the clock to each due
    // time, and leaves the clock at `elapsed`. False when a machine ended the loop.
    bool RunUntil(std::chrono::nanoseconds elapsed)
    {
        const TimePoint end = TimePoint{} + elapsed;
        while (true) {
            const int timeout = NextTimeoutMillisec();
            if (timeout < 0 || now_ + std::chrono::milliseconds(timeout) > end) {
                if (!pendingAsync_) {
                    now_ = end;
                    return true;
                }
            } else {
                now_ += std::chrono::milliseconds(timeout);
            }
            pendingAsync_ = false;
            if (!DispatchStep()) {
                return false;
            }
        }
    }

    bool RunFor(std::chrono::nanoseconds duration) { return RunUntil(Elapsed() + duration); }

    // One loop iteration at the next due time (or now, for an asynchronous event), so a
    // test can act between two deliveries. False when a machine ended the loop.
    bool StepOnce()
    {
        const int timeout = NextTimeoutMillisec();
        if (timeout > 0) {
            now_ += std::chrono::milliseconds(timeout);
        }
        pendingAsync_ = false;
        return DispatchStep();
    }

    // Lets one RunUntil step poll even when nothing is queued, to pick up events raised
    // through the asynchronous queue.
    void ExpectAsyncEvent() { pendingAsync_ = true; }

private:
    TimePoint now_{};
    bool pendingAsync_ = false;
};

}  // namespace oska_test
