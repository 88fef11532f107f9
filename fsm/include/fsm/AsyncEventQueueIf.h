#pragma once

#include <functional>
#include <memory>

#include "fsm/FsmEventData.h"

namespace fsm {

class EventDispatcher;
class Fsm;

// Carries events from any thread into the dispatcher loop.
class AsyncEventQueueIf {
public:
    using Predicate = std::function<bool(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo)>;

    AsyncEventQueueIf() = default;
    AsyncEventQueueIf(const AsyncEventQueueIf&) = delete;
    AsyncEventQueueIf& operator=(const AsyncEventQueueIf&) = delete;
    virtual ~AsyncEventQueueIf() = default;

    // Dispatcher thread: sets the queue up on `dispatcher`; true on success.
    [[nodiscard]] virtual bool Initialize(std::shared_ptr<EventDispatcher> dispatcher) = 0;
    // Any thread; never blocks on the dispatcher. A failed hand-over drops the event.
    virtual void RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                 std::unique_ptr<FsmEventData> data) = 0;
    // Any thread: removes pending events matching `predicate` (the first only unless `all`).
    virtual bool ClearAsyncEvent(Predicate predicate, bool all) = 0;
    // Dispatcher thread: closes the queue; later raises fail and are dropped.
    virtual void Stop() = 0;
};

}  // namespace fsm
