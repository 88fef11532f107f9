/*
 * Runs a state machine whose current state is a member function pointer, so delivering an event
 * means calling that pointer with the event's id and info. Events leave through a dispatcher that
 * the machine reaches by a weak pointer: each raise first asks for a live dispatcher or its queue,
 * and drops the event with a log entry when there is none. SetupFsm connects the machine and
 * Terminate disconnects it. Both use shared_from_this(), so the machine must already be owned by a
 * shared_ptr.
 */
#include "fsm/Fsm.h"

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"

namespace fsm {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

Fsm::Fsm() : Fsm("FsmBaseClass") {}

// Joining a dispatcher is left to SetupFsm, because shared_from_this() has no owner to return
// during construction.
Fsm::Fsm(std::string name) {
    SetName(std::move(name));
    SetFsmState(&Fsm::FsmStateNotStarted, "FsmStateNotStarted");
}

Fsm::~Fsm() { HVLLogging::LogDebug(HVLLogEntry(logPrefix_) << "~Fsm"); }

// logPrefix_ is derived from name_, so both change together: "Door" gives the prefix "Door: ".
void Fsm::SetName(std::string newName) {
    name_ = std::move(newName);
    logPrefix_ = name_ + ": ";
}

void Fsm::SetFsmState(StateFunction newState, std::string newStateName) {
    // Logged first, since newStateName is moved from below.
    HVLLogging::LogInfo(HVLLogEntry(logPrefix_) << "State transition to " << newStateName);
    state_ = newState;
    stateName_ = std::move(newStateName);
}

// A machine that has Fsm as a later base (after an interface) stores its states as base
// member pointers with a this-adjustment. GCC's vptr check tests the adjusted pointer
// against Fsm and reports a call that is well-defined, so that check is off here.
__attribute__((no_sanitize("vptr"))) void Fsm::InvokeStateMethod(int eventId, int eventInfo) {
    (this->*state_)(eventId, eventInfo);
}

void Fsm::SetupFsm(const std::shared_ptr<EventDispatcher>& newDispatcher, std::shared_ptr<Fsm> newTarget,
                   int newTargetEventId) {
    // Stored before AddFsm, so GetDispatcher() already works when the dispatcher learns of this
    // machine. newDispatcher must not be null, as it is dereferenced unchecked.
    dispatcher_.store(newDispatcher);
    newDispatcher->AddFsm(shared_from_this());
    SetTarget(std::move(newTarget), newTargetEventId);
}

void Fsm::SetTarget(std::shared_ptr<Fsm> newTarget, int newTargetEventId) {
    target_ = std::move(newTarget);
    targetEventId_ = newTargetEventId;
}

// Yields null before SetupFsm, after Terminate and once the dispatcher has been destroyed. Callers
// keep the result in a local, which holds the dispatcher alive for the length of their call.
std::shared_ptr<EventDispatcher> Fsm::GetDispatcher() const { return dispatcher_.load().lock(); }

// Null covers both a missing dispatcher and a missing queue. Each case is logged here, so callers
// only need to test the pointer.
std::shared_ptr<AsyncEventQueueIf> Fsm::GetAsyncEventQueue() const {
    const auto current = GetDispatcher();
    if (!current) {
        HVLLogging::LogFatal(HVLLogEntry(logPrefix_) << "GetAsyncEventQueue"
                                                     << ": No EventDispatcher");
        return nullptr;
    }
    auto queue = current->GetAsyncEventQueue();
    if (!queue) {
        HVLLogging::LogFatal(HVLLogEntry(logPrefix_) << "GetAsyncEventQueue"
                                                     << ": No AsyncEventQueue");
    }
    return queue;
}

void Fsm::RaiseEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    RaiseEvent(shared_from_this(), eventId, eventInfo, std::move(data));
}

void Fsm::RaiseEvent(const std::shared_ptr<Fsm>& eventTarget, int eventId, int eventInfo,
                     std::unique_ptr<FsmEventData> data) {
    const auto current = GetDispatcher();
    if (!current) {
        HVLLogging::LogError(HVLLogEntry(logPrefix_)
                             << "RaiseEvent"
                             << ": No EventDispatcher, eventId: " << eventId << ", eventInfo: " << eventInfo);
        // The event is dropped, and its data is freed with the parameter.
        return;
    }
    current->RaiseEvent(shared_from_this(), eventTarget, eventId, eventInfo, std::move(data));
}

void Fsm::RaiseTimerEvent(int eventId, int eventInfo, int msec, std::unique_ptr<FsmEventData> data) {
    const auto current = GetDispatcher();
    if (!current) {
        HVLLogging::LogError(HVLLogEntry(logPrefix_)
                             << "RaiseTimerEvent"
                             << ": No EventDispatcher, eventId: " << eventId << ", eventInfo: " << eventInfo);
        return;
    }
    auto self = shared_from_this();
    // The machine is both sender and target. The delay goes last here, although this method takes
    // it before the data.
    current->RaiseTimerEvent(self, self, eventId, eventInfo, std::move(data), msec);
}

void Fsm::RaiseAsyncEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    RaiseAsyncEvent(shared_from_this(), eventId, eventInfo, std::move(data));
}

void Fsm::RaiseAsyncEvent(const std::shared_ptr<Fsm>& eventTarget, int eventId, int eventInfo,
                          std::unique_ptr<FsmEventData> data) const {
    // Unlike RaiseEvent, this hands over no sender. A missing queue was already logged by
    // GetAsyncEventQueue, so the event is dropped without another entry.
    if (auto queue = GetAsyncEventQueue()) {
        queue->RaiseAsyncEvent(eventTarget, eventId, eventInfo, std::move(data));
    }
}

bool Fsm::ClearAsyncEvents() {
    auto queue = GetAsyncEventQueue();
    if (!queue) return false;
    // The filter compares plain addresses, so it matches events aimed at this machine and not
    // those it raised for others.
    const Fsm* self = this;
    return queue->ClearAsyncEvent(
        [self](const std::shared_ptr<Fsm>& eventTarget, int, int) { return eventTarget.get() == self; }, true);
}

bool Fsm::ClearAsyncEvents(int eventId) {
    auto queue = GetAsyncEventQueue();
    if (!queue) return false;
    const Fsm* self = this;
    return queue->ClearAsyncEvent([self, eventId](const std::shared_ptr<Fsm>& eventTarget, int id,
                                                  int) { return eventTarget.get() == self && id == eventId; },
                                  true);
}

// OnTerminate runs first, while the dispatcher and target are still set. Terminate empties
// dispatcher_, so a second call only writes the log line.
void Fsm::StopFsm() {
    HVLLogging::LogDebug(HVLLogEntry(logPrefix_) << "StopFsm");
    if (GetDispatcher()) {
        OnTerminate();
        Terminate();
    }
}

void Fsm::Terminate() {
    target_.reset();
    if (const auto current = GetDispatcher()) {
        current->RemoveFsm(shared_from_this());
    }
    SetFsmState(&Fsm::FsmStateTerminated, "FsmStateTerminated");
    // Emptied last, because RemoveFsm above still needs the dispatcher. From here on, raising an
    // event finds none.
    dispatcher_.store(std::weak_ptr<EventDispatcher>());
}

void Fsm::FsmStateNotStarted(int eventId, int eventInfo) {
    HVLLogging::LogError(HVLLogEntry(name_) << ": Error: no event expected in state FsmStateNotStarted, eventId: "
                                            << eventId << ", eventInfo: " << eventInfo);
}

// An event arriving after termination is only a warning, whereas one before the first real state
// is logged as an error.
void Fsm::FsmStateTerminated(int eventId, int eventInfo) {
    HVLLogging::LogWarning(HVLLogEntry(name_) << ": no event expected in state FsmStateTerminated, eventId: " << eventId
                                              << ", eventInfo: " << eventInfo);
}

}  // namespace fsm
