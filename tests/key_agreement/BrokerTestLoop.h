#pragma once

// The loop of tests that run the key agreement machines against a real broker: a
// dispatcher on real time that the test can jump forward, and a machine that keeps the
// loop turning. The other doubles are the shared ones in oska_test/.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "oska_ports/OskaSessionIdProviderIf.h"

namespace oska_test {

// Real time plus an offset the test can jump forward.
class JumpClockDispatcher : public fsm::EventDispatcher {
public:
    JumpClockDispatcher()
        : fsm::EventDispatcher("TestDispatcher", true,
                               [this] { return std::chrono::steady_clock::now() + offset.load(); }) {}
    std::atomic<std::chrono::nanoseconds> offset{std::chrono::nanoseconds(0)};
};

// Keeps the loop turning so that a test can check its conditions between polls.
class Ticker : public fsm::Fsm {
public:
    Ticker() : fsm::Fsm("Ticker") {}
    void Begin(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&Ticker::Tick, "Tick");
        RaiseTimerEvent(0, 0, 20);
    }
    void OnTerminate() override {}

private:
    void Tick(int, int) { RaiseTimerEvent(0, 0, 20); }
};

// Authentic time straight from the system clock: the backend simulator judges DH1 by it.
class RealTimeProvider : public oska::session_handler::OskaSessionIdProviderIf {
public:
    oska::session_handler::TimeStamp GetCurrentTime() override {
        return oska::session_handler::TimeStamp(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
    }
};

// Runs the loop until the condition holds (checked between deliveries) or time runs out.
inline bool RunUntil(fsm::EventDispatcher& dispatcher, const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!dispatcher.DispatchStep()) return false;
    }
    return true;
}

}  // namespace oska_test
