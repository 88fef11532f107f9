/*
 * Judges whether an event loop still moves: one waiting in poll passes, and one busy in an
 * unchanged phase passes until the grace period, counted from the question that first saw that
 * phase, is used up.
 */
#include "fsm/LoopProgressProbe.h"

#include "fsm/EventDispatcher.h"

namespace fsm {

LoopProgressProbe::LoopProgressProbe(std::chrono::milliseconds grace, Clock clock)
    : grace_(grace), clock_(std::move(clock)) {}

void LoopProgressProbe::Attach(const std::shared_ptr<EventDispatcher>& dispatcher) {
    dispatcher_ = dispatcher;
    attached_ = true;
}

bool LoopProgressProbe::LoopMakesProgress() {
    if (!attached_) return true;
    const auto dispatcher = dispatcher_.lock();
    if (!dispatcher || !dispatcher->GetAsyncEventQueue()) return false;  // the loop has ended
    const std::uint64_t phase = dispatcher->LoopPhase();
    if (EventDispatcher::WaitsInPoll(phase)) return true;
    const auto now = clock_();
    if (phase != busyPhase_) {  // busy again since the last question: a new stretch
        busyPhase_ = phase;
        busySince_ = now;
        return true;
    }
    // With a grace of 500 ms, a phase first seen at 1000 ms passes at 1499 and fails at 1500.
    return now - busySince_ < grace_;
}

}  // namespace fsm
