#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "fsm/EventDispatcher.h"

namespace oska_test {

// A dispatcher on a clock that only the test moves. Polling never waits, so a step never
// blocks; RunUntil jumps from one due event to the next, so months of timers take
// microseconds. Events raised through the asynchronous queue (by the test, or by a thread
// it has joined) are picked up by the next Settle.
class SimulatedDispatcher : public fsm::EventDispatcher {
public:
    explicit SimulatedDispatcher(bool asyncQueueEnabled = true)
        : fsm::EventDispatcher("TestDispatcher", asyncQueueEnabled, [this] { return now_; }) {}

    std::chrono::nanoseconds Elapsed() const { return now_ - TimePoint{}; }

    // Delivers everything due now, asynchronous events included, until a whole step
    // delivers nothing. False when a machine ended the loop. Throws when the machines
    // keep raising immediate events without end (a test fault, not a hang).
    bool Settle() {
        for (int step = 0; step < kMaxStepsPerSettle; ++step) {
            const std::uint64_t before = DeliveredEventCount();
            if (!DispatchStep()) {
                return false;
            }
            if (DeliveredEventCount() == before) {
                return true;
            }
        }
        throw std::logic_error("SimulatedDispatcher: the machines never become idle");
    }

    // Delivers everything due up to `elapsed` after the start, moving the clock to each due
    // time, and leaves the clock at `elapsed`. False when a machine ended the loop.
    bool RunUntil(std::chrono::nanoseconds elapsed) {
        const TimePoint end = TimePoint{} + elapsed;
        while (Settle()) {
            const int timeout = NextTimeoutMillisec();
            if (timeout < 0 || now_ + std::chrono::milliseconds(timeout) > end) {
                now_ = end;
                return Settle();
            }
            now_ += std::chrono::milliseconds(timeout);
        }
        return false;
    }

    bool RunFor(std::chrono::nanoseconds duration) { return RunUntil(Elapsed() + duration); }

    // One loop iteration at the next due time, so a test can act between two deliveries.
    // False when a machine ended the loop.
    bool StepOnce() {
        const int timeout = NextTimeoutMillisec();
        if (timeout > 0) {
            now_ += std::chrono::milliseconds(timeout);
        }
        return DispatchStep();
    }

protected:
    int PollTimeoutMillisec() const override { return 0; }

private:
    static constexpr int kMaxStepsPerSettle = 1000000;
    TimePoint now_{};
};

}  // namespace oska_test
