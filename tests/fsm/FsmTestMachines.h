/*
 * Gives state machine tests a machine that logs what reaches it, a payload whose end can be
 * counted, and a queue and dispatcher whose time the test sets. Machines built on one shared log
 * append to it as they are delivered to, so a single comparison checks the order across them. The
 * queue and the dispatcher read a hand-moved clock, which lets a test cross a deadline without
 * sleeping.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fsm/EventDispatcher.h"
#include "fsm/EventQueue.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"
#include "hvl_logging/HVLLogging.h"

namespace fsm_test {

struct Delivery {
    std::string machine;
    int eventId;
    int eventInfo;
    bool operator==(const Delivery&) const = default;
};

inline void PrintTo(const Delivery& delivery, std::ostream* out) {
    *out << "{" << delivery.machine << ", " << delivery.eventId << ", " << delivery.eventInfo << "}";
}

// Records every delivery in a log shared by several machines, so tests see the global order.
class RecordingFsm : public fsm::Fsm {
public:
    RecordingFsm(std::string machineName, std::shared_ptr<std::vector<Delivery>> log)
        : Fsm(std::move(machineName)), deliveries(std::move(log)) {}

    // Registered and in its working state.
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher, std::shared_ptr<fsm::Fsm> parent = nullptr,
               int reportId = 0) {
        SetupFsm(dispatcher, std::move(parent), reportId);
        SetFsmState(&RecordingFsm::StateActive, "StateActive");
    }

    void StateActive(int eventId, int eventInfo) {
        // Logged before the hook runs, so a hook that looks at the log finds its own event already
        // there.
        deliveries->push_back({name_, eventId, eventInfo});
        // The hook is optional; calling an empty std::function would throw.
        if (onEvent) onEvent(eventId, eventInfo);
    }

    void OnTerminate() override { ++terminateCalls; }

    void ReportToParent(int info) { RaiseEvent(target_, targetEventId_, info); }

    std::shared_ptr<std::vector<Delivery>> deliveries;
    std::function<void(int, int)> onEvent;
    int terminateCalls = 0;
};

// Counts its destructions, so tests see when a payload dies.
class CountedPayload : public fsm::FsmEventData {
public:
    CountedPayload(int payloadValue, std::shared_ptr<std::atomic<int>> destroyed)
        : value(payloadValue), destroyedCount_(std::move(destroyed)) {}
    ~CountedPayload() override { ++*destroyedCount_; }
    int value;

private:
    // Shared with the test, so the count can still be read after the payload is gone.
    std::shared_ptr<std::atomic<int>> destroyedCount_;
};

// Time stands still until the test moves it.
class ManualClock {
public:
    fsm::EventQueue::TimePoint Now() const { return now_; }
    void Advance(std::chrono::nanoseconds step) { now_ += step; }

private:
    fsm::EventQueue::TimePoint now_{std::chrono::seconds(1000)};
};

class ManualClockQueue : public fsm::EventQueue {
public:
    // The clock is captured by reference: it must outlive the queue, and an Advance shows at the
    // queue's next reading.
    explicit ManualClockQueue(const ManualClock& manualClock)
        : EventQueue("Q", [&manualClock] { return manualClock.Now(); }) {}
};

class ManualClockDispatcher : public fsm::EventDispatcher {
public:
    ManualClockDispatcher(const ManualClock& manualClock, bool asyncQueue)
        : EventDispatcher("D", asyncQueue, [&manualClock] { return manualClock.Now(); }) {}
};

inline void EnableVerboseLogging() {
    hvl_logging::HVLLogging::InitLogging("FSM-TEST", hvl_logging::EHVLLogLevel::kVerbose);
}

}  // namespace fsm_test
