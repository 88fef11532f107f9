#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "fsm/FsmEventData.h"

namespace fsm {

class Fsm;

// All pending immediate and timed events of one dispatcher, ordered by due time. A timer
// is an event due later; it is cancelled by removing its event with ClearEvent. Every
// due-time computation asks the queue's clock, the steady clock unless a test gives its
// own. Dispatcher thread only.
class EventQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct EventQueueEvent {
        std::shared_ptr<Fsm> fsm;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<FsmEventData> data;
        TimePoint time;
    };

    // By due time alone; equal due times keep their raise order.
    struct CompareEvents {
        bool operator()(const EventQueueEvent& a, const EventQueueEvent& b) const { return a.time < b.time; }
    };

    explicit EventQueue(std::string name, Clock clock = &std::chrono::steady_clock::now);
    virtual ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Immediate event (due now). `target` must not be empty; `source` only names the raiser.
    void RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                    std::unique_ptr<FsmEventData> data);
    // Event due `msec` ms from now; 0 or negative is due at once.
    virtual void RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                                 int eventInfo, std::unique_ptr<FsmEventData> data, int msec);
    // Virtual as the queue's interface has it; it reads the injected clock, which is the
    // one way the tree sets the time (see docs/architecture.md, "Clocks").
    virtual TimePoint GetCurrentTime() const { return clock_(); }

    // Remove events of `fsm` with `eventId` (and `eventInfo`); the first only unless `all`.
    bool ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, bool all);
    bool ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, int eventInfo, bool all);

    // poll() time-out until the earliest event is due: -1 when empty, 0 when due within 1 ms.
    int NextTimeoutMillisec() const;
    // Takes the earliest event out if it is due (or due within 1 ms).
    bool PopNextEvent(std::shared_ptr<Fsm>& fsm, int& eventId, int& eventInfo, std::unique_ptr<FsmEventData>& data);
    // Whether an event was added or removed since the last call; resets the flag.
    bool EventQueueModified();

    const std::string& GetName() const { return name_; }
    std::size_t PendingEventCount() const { return events_.size(); }

protected:
    std::string name_;

private:
    void Insert(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                std::unique_ptr<FsmEventData> data, TimePoint due);
    template <typename Match>
    bool RemoveMatching(Match match, bool all);

    const Clock clock_;
    std::multiset<EventQueueEvent, CompareEvents> events_;
    bool modified_ = false;
};

}  // namespace fsm
