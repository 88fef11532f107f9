#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>

#include "fsm/FsmEventData.h"

namespace fsm {

class EventDispatcher;
class AsyncEventQueueIf;

// Base class of every state machine. A state is a member function taking an event id and
// an event info; every event delivered to the machine is a call of the current state
// function. Machines must be owned by a std::shared_ptr and are used on the dispatcher
// thread only, except RaiseAsyncEvent, which any thread may call.
class Fsm : public std::enable_shared_from_this<Fsm> {
public:
    using StateFunction = void (Fsm::*)(int eventId, int eventInfo);

    Fsm();
    explicit Fsm(std::string name);
    virtual ~Fsm();
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    // Logs "StopFsm"; while a dispatcher is set: OnTerminate(), then Terminate().
    virtual void StopFsm();
    virtual void FsmStateNotStarted(int eventId, int eventInfo);
    virtual void FsmStateTerminated(int eventId, int eventInfo);
    // The derived machine's clean-up, called by StopFsm before Terminate.
    virtual void OnTerminate() = 0;

    void SetName(std::string name);
    const std::string& GetName() const { return name_; }
    const std::string& GetLogPrefix() const { return logPrefix_; }
    const std::string& GetStateName() const { return stateName_; }

    // Logs the transition at info level and makes `state` the current state.
    void SetFsmState(StateFunction state, std::string stateName);
    // Derived machines pass their own member functions. (clang-format 14 cannot lay out a
    // requires clause on a line of its own.)
    // clang-format off
    template <typename Machine>
        requires(std::is_base_of_v<Fsm, Machine> && !std::is_same_v<Fsm, Machine>)
    void SetFsmState(void (Machine::*state)(int, int), std::string stateName) {
        SetFsmState(static_cast<StateFunction>(state), std::move(stateName));
    }
    // Whether `state` is the current state function.
    bool IsInState(StateFunction state) const { return state_ == state; }
    template <typename Machine>
        requires(std::is_base_of_v<Fsm, Machine> && !std::is_same_v<Fsm, Machine>)
    bool IsInState(void (Machine::*state)(int, int)) const {
        return IsInState(static_cast<StateFunction>(state));
    }
    // clang-format on

    // Calls the current state function; only the dispatcher calls it.
    void InvokeStateMethod(int eventId, int eventInfo);

    // Registers this machine with `dispatcher` and sets where it reports.
    void SetupFsm(const std::shared_ptr<EventDispatcher>& dispatcher, std::shared_ptr<Fsm> target, int targetEventId);
    void SetTarget(std::shared_ptr<Fsm> target, int targetEventId);
    const std::shared_ptr<Fsm>& GetTarget() const { return target_; }
    int GetTargetEventId() const { return targetEventId_; }

    // Empty when not set up, after Terminate, or when the dispatcher is gone.
    std::shared_ptr<EventDispatcher> GetDispatcher() const;
    // The dispatcher's asynchronous queue; empty (with a fatal record) when there is none.
    std::shared_ptr<AsyncEventQueueIf> GetAsyncEventQueue() const;

    // Immediate event to this machine / to `target`.
    void RaiseEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data = nullptr);
    void RaiseEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                    std::unique_ptr<FsmEventData> data = nullptr);
    // Event to this machine, due `msec` milliseconds from now.
    void RaiseTimerEvent(int eventId, int eventInfo, int msec, std::unique_ptr<FsmEventData> data = nullptr);
    // From any thread, through the dispatcher's asynchronous queue.
    void RaiseAsyncEvent(int eventId, int eventInfo, std::unique_ptr<FsmEventData> data = nullptr);
    void RaiseAsyncEvent(const std::shared_ptr<Fsm>& target, int eventId, int eventInfo,
                         std::unique_ptr<FsmEventData> data = nullptr) const;
    // Remove pending asynchronous events for this machine (of one id); true if any was removed.
    bool ClearAsyncEvents();
    bool ClearAsyncEvents(int eventId);

    // Drops the target, leaves the dispatcher and switches to FsmStateTerminated.
    void Terminate();

protected:
    std::shared_ptr<Fsm> target_;
    int targetEventId_ = 0;
    std::string name_;
    std::string logPrefix_;

private:
    StateFunction state_ = nullptr;
    std::string stateName_;
    // Read by RaiseAsyncEvent on foreign threads while the dispatcher thread may reset it.
    std::atomic<std::weak_ptr<EventDispatcher>> dispatcher_;
};

}  // namespace fsm
