#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/EventQueue.h"
#include "fsm/Fsm.h"
#include "fsm/FsmEventData.h"

namespace fsm {

// The single-threaded event loop: polls the registered descriptors with the time until the
// earliest queued event as time-out, then delivers descriptor events (in registration
// order) and the due queued events. Must be owned by a std::shared_ptr; dispatcher thread
// only (other threads use the asynchronous queue).
class EventDispatcher : public EventQueue, public std::enable_shared_from_this<EventDispatcher> {
public:
    // Fixed underlying type: callers may pass any int (ConfigureIoDescriptor refuses
    // unknown values), and only then is a value outside the enumerators well defined.
    enum IoEventType : int {
        eIoRead = 0,     // POLLIN
        eIoWrite = 1,    // POLLOUT
        eIoSuspend = 2,  // leave the descriptor out of polling (~fd)
        eIoRdHup = 3,    // POLLRDHUP
    };

    struct IoData {
        int fd = -1;
        int eventId = 0;
        bool readable = false;
        bool writable = false;
        bool suspended = false;
        bool rdhup = false;
        std::shared_ptr<Fsm> fsm;
    };

    struct fsmIoGroup {
        std::shared_ptr<Fsm> fsm;
        std::list<IoData> ioData;  // a list, so poll entries can point into it
    };

    EventDispatcher(std::string name, bool asyncQueueEnabled, Clock clock = &std::chrono::steady_clock::now);
    ~EventDispatcher() override;

    // The first registration creates the asynchronous queue (when enabled).
    void AddFsm(const std::shared_ptr<Fsm>& fsm);
    void RemoveFsm(const std::shared_ptr<Fsm>& fsm);
    bool IsFsmRegistered(const std::shared_ptr<Fsm>& fsm) const;

    // A new descriptor is polled for nothing until ConfigureIoDescriptor enables an aspect.
    // A negative descriptor is refused (logged as fatal): suspending it would poll ~fd.
    void AddIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, int eventId);
    // Changes one aspect in place; visible to the next poll without a rebuild.
    void ConfigureIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, IoEventType type, bool enable);
    void RemoveIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd);
    void UpdatePollStruct();

    // Runs the loop until a state function calls ExitDispatching; returns its result.
    [[nodiscard]] bool DispatchEvents();
    // One iteration; false when the loop must end.
    [[nodiscard]] bool DispatchStep();
    // Ends the loop once the calling state function returns.
    void ExitDispatching(bool result);
    // Stops and releases the asynchronous queue.
    void TerminateDispatching();
    // Delivers one event: the payload goes to currentEventData, then the state function
    // runs. Returns whether exit was requested.
    [[nodiscard]] bool Invoke(Fsm& fsm, int eventId, int eventInfo, std::unique_ptr<FsmEventData> data);

    // Events delivered so far (queued, asynchronous and descriptor events alike).
    std::uint64_t DeliveredEventCount() const { return deliveredEvents_; }

    // Where the loop is, for any thread: counts up on entering and on leaving poll, so an
    // odd value means asleep in poll and an even one busy (delivering events, or not yet
    // or no longer looping); an even value seen twice means one unbroken stretch of work.
    std::uint64_t LoopPhase() const { return loopPhase_.load(std::memory_order_acquire); }
    static bool WaitsInPoll(std::uint64_t phase) { return (phase & 1U) != 0; }

    // Empty until the first registration, when disabled, when its pipe could not be made
    // (logged), and after TerminateDispatching. Any thread may call it.
    std::shared_ptr<AsyncEventQueueIf> GetAsyncEventQueue() const { return asyncEventQueue_.load(); }

    // Payload of the event being delivered; a state function may move it out and own it.
    std::unique_ptr<FsmEventData> currentEventData;

protected:
    // How long one step may wait in poll: until the earliest queued event is due.
    virtual int PollTimeoutMillisec() const { return NextTimeoutMillisec(); }

private:
    fsmIoGroup* FindGroup(const std::shared_ptr<Fsm>& fsm);
    const fsmIoGroup* FindGroup(const std::shared_ptr<Fsm>& fsm) const;

    void AdvanceLoopPhase() {
        loopPhase_.store(loopPhase_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::uint64_t deliveredEvents_ = 0;
    std::atomic<std::uint64_t> loopPhase_{0};  // written by the loop only
    bool exitRequested_ = false;
    bool exitResult_ = false;
    std::list<fsmIoGroup> fsmIoGroups_;
    bool pollStructDirty_ = false;
    std::vector<IoData*> ioData_;
    std::vector<pollfd> pollFds_;
    bool asyncQueueEnabled_;
    bool creatingAsyncQueue_ = false;
    // Read by foreign threads (Fsm::RaiseAsyncEvent) while the loop may release it.
    std::atomic<std::shared_ptr<AsyncEventQueueIf>> asyncEventQueue_;
};

// Helpers for state functions that handle descriptor events (the info is poll's revents).
[[nodiscard]] int SetNonBlocking(int fd);
bool IoEventReadable(int revents);
bool IoEventWritable(int revents);
bool IoEventHangup(int revents);
bool IoEventRdhup(int revents);
bool IoEventError(int revents);
bool IoEventInvalid(int revents);
// "POLLIN POLLOUT POLLHUP POLLERR POLLNVAL POLLRDHUP " for the flags present, in this order.
std::string PollFlagString(int revents);

}  // namespace fsm
