#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/Fsm.h"

namespace fsm {

// The raising thread stores the event under the mutex and writes one 0 byte into a
// non-blocking pipe; the dispatcher watches the read end and delivers one stored event
// per byte read. Whenever the mutex is free, bytes in the pipe == pending events.
class AsyncEventQueue : public AsyncEventQueueIf, public Fsm {
public:
    struct eventQueueEvent {
        std::shared_ptr<Fsm> target;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<FsmEventData> data;
        std::uint32_t sequence = 0;
    };

    explicit AsyncEventQueue(std::string name);
    ~AsyncEventQueue() override;

    [[nodiscard]] bool Initialize(std::shared_ptr<EventDispatcher> dispatcher) override;
    void RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                         std::unique_ptr<FsmEventData> data) override;
    bool ClearAsyncEvent(Predicate predicate, bool all) override;
    void Stop() override;
    void OnTerminate() override;

    // The queue's only state: delivers the oldest pending event.
    void StateDispatchEvents(int eventId, int eventInfo);

private:
    std::uint32_t sequence_ = 0;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::mutex mutex_;
    std::deque<eventQueueEvent> pending_;
};

}  // namespace fsm
