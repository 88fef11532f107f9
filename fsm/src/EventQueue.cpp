/*
 * Keeps pending events sorted by due time, so the front element alone decides how long the loop
 * may sleep and what runs next. Raising an event, at once or with a delay, ends in Insert, which
 * stamps it with a due time from the injected clock. NextTimeoutMillisec and PopNextEvent round to
 * the millisecond in matching ways, so a time-out of 0 goes with an event that can be taken.
 * Inserting and clearing set a modified flag, which the dispatcher reads and resets between
 * deliveries.
 */
#include "fsm/EventQueue.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "VerboseLog.h"
#include "fsm/Fsm.h"
#include "hvl_logging/HVLLogging.h"

namespace fsm {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

// Clock differences are read with count() and compared with this, which relies on steady_clock
// counting in nanoseconds.
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Returns a reference, so the fallback name has to be static; a temporary would be gone on return.
const std::string& SourceName(const std::shared_ptr<Fsm>& source) {
    static const std::string kNoFsm = "NOFSM";
    return source ? source->GetName() : kNoFsm;
}

HVLLogEntry RaisedText(const std::string& queueName, const std::shared_ptr<Fsm>& source,
                       const std::shared_ptr<Fsm>& target, int eventId, int eventInfo) {
    HVLLogEntry entry(queueName);
    entry << " EVENT raised " << SourceName(source) << " -> " << target->GetName() << ", eventId " << eventId
          << " eventInfo " << eventInfo;
    return entry;
}

}  // namespace

EventQueue::EventQueue(std::string queueName, Clock clock) : name_(std::move(queueName)), clock_(std::move(clock)) {}

EventQueue::~EventQueue() { HVLLogging::LogDebug("~EventQueue"); }

void EventQueue::RaiseEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                            std::unique_ptr<FsmEventData> data) {
    // The text is built before target is moved into the queue, as it reads the target's name.
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(RaisedText(name_, source, target, eventId, eventInfo));
    }
    Insert(source, std::move(target), eventId, eventInfo, std::move(data), GetCurrentTime());
}

void EventQueue::RaiseTimerEvent(const std::shared_ptr<Fsm>& source, std::shared_ptr<Fsm> target, int eventId,
                                 int eventInfo, std::unique_ptr<FsmEventData> data, int msec) {
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(RaisedText(name_, source, target, eventId, eventInfo) << " msec " << msec);
    }
    // Calculated in 64 bits, as 3000 ms is already 3,000,000,000 ns, too much for a 32-bit int. A
    // negative delay gives a due time in the past, which sorts ahead of events raised just now.
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(msec) * kNanosPerMilli);
    Insert(source, std::move(target), eventId, eventInfo, std::move(data), GetCurrentTime() + delay);
}

void EventQueue::Insert(const std::shared_ptr<Fsm>& /*source*/, std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                        std::unique_ptr<FsmEventData> data, TimePoint due) {
    // multiset::insert places the new element after all equal ones: raise order is kept.
    events_.insert(EventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), due});
    modified_ = true;
}

// Walks in due order, so without `all` the earliest match goes. Erasing also destroys the payload
// and releases the machine reference.
template <typename Match>
bool EventQueue::RemoveMatching(Match match, bool all) {
    bool removed = false;
    for (auto it = events_.begin(); it != events_.end();) {
        if (match(*it)) {
            it = events_.erase(it);
            removed = true;
            if (!all) break;
        } else {
            ++it;
        }
    }
    if (removed) modified_ = true;
    return removed;
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, bool all) {
    return RemoveMatching(
        [&](const EventQueueEvent& event) { return event.fsm.get() == fsm.get() && event.eventId == eventId; }, all);
}

bool EventQueue::ClearEvent(const std::shared_ptr<Fsm>& fsm, int eventId, int eventInfo, bool all) {
    return RemoveMatching(
        [&](const EventQueueEvent& event) {
            return event.fsm.get() == fsm.get() && event.eventId == eventId && event.eventInfo == eventInfo;
        },
        all);
}

// Rounds down: with 2.7 ms left poll waits 2 ms, and the remaining 0.7 ms then counts as due in
// PopNextEvent.
int EventQueue::NextTimeoutMillisec() const {
    if (events_.empty()) return -1;
    const std::int64_t remaining = (events_.begin()->time - GetCurrentTime()).count();
    // Overdue by 1 ms or more. Without this the division would give -1 or less, which poll takes
    // as waiting without limit; smaller delays truncate to 0 by themselves.
    if (remaining < -(kNanosPerMilli - 1)) return 0;
    // Only an injected clock can put an event further away than an int of milliseconds.
    return static_cast<int>(std::min<std::int64_t>(remaining / kNanosPerMilli, std::numeric_limits<int>::max()));
}

bool EventQueue::PopNextEvent(std::shared_ptr<Fsm>& fsm, int& eventId, int& eventInfo,
                              std::unique_ptr<FsmEventData>& data) {
    if (events_.empty()) return false;
    const std::int64_t remaining = (events_.begin()->time - GetCurrentTime()).count();
    // 999,999 ns left counts as due, while 1,000,000 ns waits and yields a time-out of 1. On false
    // the output arguments are untouched.
    if (remaining > kNanosPerMilli - 1) return false;
    // Set elements are const, so the payload could not be moved out in place; an extracted node
    // allows it. modified_ is left alone, or the dispatcher would return to poll after each event.
    auto node = events_.extract(events_.begin());
    EventQueueEvent& event = node.value();
    fsm = std::move(event.fsm);
    eventId = event.eventId;
    eventInfo = event.eventInfo;
    data = std::move(event.data);
    return true;
}

bool EventQueue::EventQueueModified() {
    const bool wasModified = modified_;
    modified_ = false;
    return wasModified;
}

}  // namespace fsm
