#include "fsm/LoopProgressProbe.h"

#include "fsm/EventDispatcher.h"

namespace fsm {

LoopProgressProbe::LoopProgressProbe(std::chrono::milliseconds grace, Clock clock)
    : Fsm("LoopProgressProbe"), grace_(grace), clock_(std::move(clock)) {}

void LoopProgressProbe::Attach(const std::shared_ptr<EventDispatcher>& dispatcher) {
    SetupFsm(dispatcher, nullptr, 0);
    SetFsmState(&LoopProgressProbe::FsmStateAnswering, "FsmStateAnswering");
    attached_ = true;
}

bool LoopProgressProbe::LoopMakesProgress() {
    if (!attached_) return true;
    const auto dispatcher = GetDispatcher();
    const auto queue = dispatcher ? dispatcher->GetAsyncEventQueue() : nullptr;
    if (!queue) return false;  // the loop has ended
    const auto now = clock_();
    if (answered_.load() != sent_.load()) return now - sentAt_ < grace_;
    sentAt_ = now;
    ++sent_;
    queue->RaiseAsyncEvent(shared_from_this(), 0, 0, nullptr);
    return true;
}

void LoopProgressProbe::FsmStateAnswering(int /*eventId*/, int /*eventInfo*/) { answered_ = sent_.load(); }

}  // namespace fsm
