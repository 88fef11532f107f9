#pragma once

// The loop of tests that run the key agreement machines against a real broker: a
// dispatcher on real time that the test can jump forward, and a machine that keeps the
// loop turning. The other doubles are the shared ones in oska_test/.

#include <atomic>
#include <chrono>
#include <memory>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"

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

}  // namespace oska_test
