/*
 * Turns ready descriptors and due queued events into calls of state functions. AddFsm and
 * AddIoDescriptor fill a list of groups, one machine with its descriptors each; UpdatePollStruct
 * flattens it into two parallel arrays, the entries for poll and pointers back into the lists.
 * Adding or removing a descriptor marks the arrays as outdated for DispatchStep to rebuild, while
 * ConfigureIoDescriptor edits both forms in place. Descriptor and queued events alike pass through
 * Invoke, which hands an exit request back to the step. A machine must be added before its
 * descriptors.
 */
#include "fsm/EventDispatcher.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "VerboseLog.h"
#include "fsm/AsyncEventQueue.h"
#include "hvl_logging/HVLLogging.h"

namespace fsm {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

// An empty mask does not silence a descriptor: poll reports POLLERR, POLLHUP and POLLNVAL even
// when they are not requested. Keeping it quiet takes the negative fd of a suspended entry.
short RequestedEvents(const EventDispatcher::IoData& io) {
    short events = 0;
    if (io.readable) events |= POLLIN;
    if (io.writable) events |= POLLOUT;
    if (io.rdhup) events |= POLLRDHUP;
    return events;
}

// Pads to eight digits, so 17 gives "00000011". The cast makes a negative value print as its bit
// pattern, which still fits the buffer.
std::string Hex8(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(value));
    return text;
}

}  // namespace

// The asynchronous queue is left to the first AddFsm, because it needs shared_from_this, which
// does not work until a shared_ptr owns the dispatcher.
EventDispatcher::EventDispatcher(std::string dispatcherName, bool asyncQueueEnabledArg, Clock clock)
    : EventQueue(std::move(dispatcherName), std::move(clock)), asyncQueueEnabled_(asyncQueueEnabledArg) {}

// The poll arrays go before the groups, since ioData_ points into the group lists. Events still
// pending belong to the base class and are destroyed after this body, so a machine with a pending
// event can outlive its group.
EventDispatcher::~EventDispatcher() {
    HVLLogging::LogInfo("~EventDispatcher");
    asyncEventQueue_.store(nullptr);
    pollFds_.clear();
    ioData_.clear();
    fsmIoGroups_.clear();
    currentEventData.reset();
}

// Matches by object identity, not by name. The pointer stays valid while other groups come and go,
// because list nodes do not move, but not past the removal of this group.
EventDispatcher::fsmIoGroup* EventDispatcher::FindGroup(const std::shared_ptr<Fsm>& fsm) {
    for (auto& group : fsmIoGroups_) {
        if (group.fsm.get() == fsm.get()) return &group;
    }
    return nullptr;
}

const EventDispatcher::fsmIoGroup* EventDispatcher::FindGroup(const std::shared_ptr<Fsm>& fsm) const {
    for (const auto& group : fsmIoGroups_) {
        if (group.fsm.get() == fsm.get()) return &group;
    }
    return nullptr;
}

void EventDispatcher::AddFsm(const std::shared_ptr<Fsm>& fsm) {
    HVLLogging::LogInfo(HVLLogEntry("AddFsm: ") << fsm->GetName());
    // The flag is needed besides the null check: asyncEventQueue_ is still empty while Initialize
    // runs, so the nested call would otherwise create another queue without end.
    if (asyncQueueEnabled_ && !creatingAsyncQueue_ && !asyncEventQueue_.load()) {
        creatingAsyncQueue_ = true;  // the queue registers itself through this function
        auto queue = std::make_shared<AsyncEventQueue>(name_ + "/AsyncEventQueue");
        // Registers the queue itself, so its group comes before the one of `fsm`.
        if (queue->Initialize(shared_from_this())) {
            // Published after Initialize has succeeded, so a thread calling GetAsyncEventQueue
            // gets either nothing or an initialised queue.
            asyncEventQueue_.store(queue);
        } else {
            HVLLogging::LogFatal(HVLLogEntry(name_) << " AddFsm: the asynchronous event queue could not be created;"
                                                    << " no other thread can reach the state machines");
        }
        // Reset after a failure too, so the next registration tries again to create the queue.
        creatingAsyncQueue_ = false;
    }
    // The poll arrays stay current here, as a new group has no descriptors yet.
    fsmIoGroups_.push_back(fsmIoGroup{fsm, {}});
}

// Drops the machine's descriptors along with its group, but not its queued events: those hold
// their own reference and are still delivered unless cleared.
void EventDispatcher::RemoveFsm(const std::shared_ptr<Fsm>& fsm) {
    HVLLogging::LogInfo(HVLLogEntry(name_) << " RemoveFsm: " << fsm->GetName());
    for (auto it = fsmIoGroups_.begin(); it != fsmIoGroups_.end(); ++it) {
        if (it->fsm.get() == fsm.get()) {
            fsmIoGroups_.erase(it);
            // ioData_ may now point at destroyed entries. The flag makes a running delivery pass
            // stop before it reads the next one.
            pollStructDirty_ = true;
            return;
        }
    }
    HVLLogging::LogFatal(HVLLogEntry(name_) << " RemoveFsm: fsm " << fsm->GetName() << " not found");
}

bool EventDispatcher::IsFsmRegistered(const std::shared_ptr<Fsm>& fsm) const {
    HVLLogging::LogDebug(HVLLogEntry(name_) << " IsFsmRegistered: " << fsm->GetName());
    return FindGroup(fsm) != nullptr;
}

void EventDispatcher::AddIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, int eventId) {
    if (fd < 0) {
        HVLLogging::LogFatal(HVLLogEntry(name_)
                             << " AddIoDescriptor: IO descriptor must not be negative : FSM " << fsm->GetName());
        return;
    }
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name_) << " AddIoDescriptor: FSM " << fsm->GetName() << " not found");
        return;
    }
    // The duplicate check covers this machine's own descriptors.
    for (const auto& io : group->ioData) {
        if (io.fd == fd) {
            HVLLogging::LogFatal(HVLLogEntry(name_)
                                 << " AddIoDescriptor: FSM " << fsm->GetName() << " cannot add IO descriptor again");
            pollStructDirty_ = true;
            return;
        }
    }
    IoData io;
    io.fd = fd;
    io.eventId = eventId;
    io.fsm = fsm;
    group->ioData.push_back(std::move(io));
    pollStructDirty_ = true;
}

// Each setting lives twice: in IoData, from which a rebuild starts, and in the pollfd entry, which
// the next poll reads. Changing just the first would take effect late, changing just the second
// would be lost at the next rebuild.
void EventDispatcher::ConfigureIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, IoEventType type, bool enable) {
    // A descriptor added a moment ago has no pollfd entry until the arrays are rebuilt. Leaving
    // the flag set also tells a delivery pass in progress that its indexes no longer hold.
    if (pollStructDirty_) UpdatePollStruct();  // the flag stays set for the loop
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name_)
                             << " ConfigureIoDescriptor: FSM " << fsm->GetName() << " FSM not found");
        return;
    }
    IoData* io = nullptr;
    for (auto& candidate : group->ioData) {
        if (candidate.fd == fd) {
            io = &candidate;
            break;
        }
    }
    if (io == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name_)
                             << " ConfigureIoDescriptor: FSM " << fsm->GetName() << " IO descriptor not found");
        return;
    }
    switch (type) {
        case eIoRead:
            io->readable = enable;
            break;
        case eIoWrite:
            io->writable = enable;
            break;
        case eIoSuspend:
            io->suspended = enable;
            break;
        case eIoRdHup:
            io->rdhup = enable;
            break;
        default:
            HVLLogging::LogFatal(HVLLogEntry(name_) << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                                    << " unknown event type in ioData set: " << static_cast<int>(type));
            break;
    }
    for (auto& entry : pollFds_) {
        // A suspended entry carries ~fd, so both forms must match: descriptor 7 is stored as -8
        // while suspended.
        if (entry.fd != fd && entry.fd != ~fd) continue;
        const auto setBit = [&entry, enable](short bit) {
            entry.events = static_cast<short>(enable ? (entry.events | bit) : (entry.events & ~bit));
        };
        switch (type) {
            case eIoRead:
                setBit(POLLIN);
                break;
            case eIoWrite:
                setBit(POLLOUT);
                break;
            case eIoSuspend:
                // poll skips negative descriptors. The complement works for descriptor 0 as well
                // (~0 is -1), where a minus sign would leave it at 0. The events mask is
                // untouched, so resuming restores the earlier interest.
                entry.fd = enable ? ~fd : fd;
                break;
            case eIoRdHup:
                setBit(POLLRDHUP);
                break;
            default:
                HVLLogging::LogFatal(HVLLogEntry(name_)
                                     << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                     << " unknown event type in PollStruct set: " << static_cast<int>(type));
                break;
        }
        return;
    }
    HVLLogging::LogFatal(HVLLogEntry(name_) << " ConfigureIoDescriptor: FSM " << fsm->GetName() << " ioDescriptor "
                                            << fd << " not found, internal dispatcher error");
}

// Ends the polling but does not close the descriptor; that stays with the caller.
void EventDispatcher::RemoveIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd) {
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name_) << " RemoveIoDescriptor: fsm " << fsm->GetName() << " not found");
        return;
    }
    for (auto it = group->ioData.begin(); it != group->ioData.end(); ++it) {
        if (it->fd == fd) {
            group->ioData.erase(it);
            pollStructDirty_ = true;
            return;
        }
    }
    HVLLogging::LogFatal(HVLLogEntry(name_) << " RemoveIoDescriptor " << fd << " not found");
}

// Index i means the same descriptor in both arrays, in registration order. The pointers hold until
// a list entry is erased, and whatever erases one sets pollStructDirty_. The flag is not cleared
// here, since ConfigureIoDescriptor relies on it staying set.
void EventDispatcher::UpdatePollStruct() {
    std::size_t count = 0;
    for (const auto& group : fsmIoGroups_) count += group.ioData.size();
    ioData_.resize(count);
    pollFds_.resize(count);
    std::size_t i = 0;
    for (auto& group : fsmIoGroups_) {
        for (auto& io : group.ioData) {
            ioData_[i] = &io;
            pollFds_[i].fd = io.suspended ? ~io.fd : io.fd;
            pollFds_[i].events = RequestedEvents(io);
            // resize keeps old elements, whose results may belong to another descriptor.
            pollFds_[i].revents = 0;
            ++i;
        }
    }
}

// Replacing currentEventData destroys a payload left from the previous event; a descriptor event
// passes null and so empties it. The exit flag is read after the state function returns, so a
// request made inside it counts at once.
bool EventDispatcher::Invoke(Fsm& fsm, int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    currentEventData = std::move(data);
    ++deliveredEvents_;
    fsm.InvokeStateMethod(eventId, eventInfo);
    return exitRequested_;
}

bool EventDispatcher::DispatchStep() {
    if (pollStructDirty_) {
        UpdatePollStruct();
        pollStructDirty_ = false;
    }
    const int timeout = PollTimeoutMillisec();
    // Without descriptors poll still sleeps until the next event is due, instead of the
    // loop spinning while timers are pending; with nothing at all to wait for it returns.
    if (!pollFds_.empty() || timeout >= 0) {
        // Brackets the sleep for LoopPhase: from 0 the counter goes to 1 while in poll and to 2
        // once awake. Both calls come before any return, or odd and even would swap their meaning.
        AdvanceLoopPhase();
        const int result = ::poll(pollFds_.empty() ? nullptr : pollFds_.data(), pollFds_.size(), timeout);
        AdvanceLoopPhase();
        if (result < 0) {
            // Saved before logging, which could overwrite errno. An interrupted poll thus costs
            // one step: nothing is delivered and the loop polls again.
            const int error = errno;
            HVLLogging::LogDebug(HVLLogEntry(name_) << " poll result " << result << " errno: " << error);
            return true;
        }
        // A result of 0 means the time-out ran out, so no entry needs a look.
        for (std::size_t i = 0; result > 0 && i < pollFds_.size(); ++i) {
            const int revents = pollFds_[i].revents;
            if (revents == 0) continue;
            // Held locally: the state function may remove its own registration.
            const std::shared_ptr<Fsm> fsm = ioData_[i]->fsm;
            const int eventId = ioData_[i]->eventId;
            if (detail::VerboseEnabled()) {
                HVLLogging::LogVerbose(HVLLogEntry(name_)
                                       << " EVENT dispatch <IOEVENT> -> " << fsm->GetName() << ", eventId " << eventId
                                       << " eventInfo " << PollFlagString(revents) << " ("
                                       << "0x" << Hex8(revents) << ")");
            }
            if (Invoke(*fsm, eventId, revents, nullptr)) {
                TerminateDispatching();
                return false;
            }
            // The state function changed the registrations, so the remaining pointers may dangle.
            // Skipped descriptors are not lost: poll reports a condition again as long as it
            // lasts.
            if (pollStructDirty_) break;
        }
    }

    // Clears changes made before this point, such as events raised by the descriptor handlers
    // above, so that they do not cut the following loop short.
    EventQueueModified();
    std::shared_ptr<Fsm> fsm;
    int eventId = 0;
    int eventInfo = 0;
    std::unique_ptr<FsmEventData> data;
    while (PopNextEvent(fsm, eventId, eventInfo, data)) {
        if (detail::VerboseEnabled()) {
            HVLLogging::LogVerbose(HVLLogEntry(name_) << " EVENT dispatch <EVENT QUEUE>"
                                                      << " -> " << fsm->GetName() << ", eventId " << eventId
                                                      << " eventInfo " << eventInfo);
        }
        const bool exit = Invoke(*fsm, eventId, eventInfo, std::move(data));
        // Frees the payload unless the state function moved it out, and then the machine
        // reference, so neither lingers through the next sleep in poll.
        currentEventData.reset();
        fsm.reset();
        if (exit) {
            TerminateDispatching();
            return false;
        }
        // The state function raised or cleared an event, so go back to poll before delivering
        // more. Otherwise a machine that keeps raising events to itself would starve the
        // descriptors.
        if (EventQueueModified()) return true;
    }
    return true;
}

bool EventDispatcher::DispatchEvents() {
    // Forgets the request that ended an earlier run, so the loop can be started again.
    exitRequested_ = false;
    while (DispatchStep()) {}
    return exitResult_;
}

// Sets flags and returns; the loop ends when Invoke reports them. Other events already due then
// stay in the queue.
void EventDispatcher::ExitDispatching(bool result) {
    HVLLogging::LogInfo(HVLLogEntry(name_) << " ExitDispatching");
    exitRequested_ = true;
    exitResult_ = result;
}

void EventDispatcher::TerminateDispatching() {
    // The local reference keeps the queue alive through Stop. A second call finds the pointer
    // empty and does nothing.
    if (auto queue = asyncEventQueue_.load()) {
        queue->Stop();
        asyncEventQueue_.store(nullptr);
    }
}

// Adds O_NONBLOCK to the flags already set instead of replacing them. Returns -1 with errno set if
// either fcntl call fails.
int SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return flags;  // never write back an error code as flags
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Several of these can hold for one event, for instance readable together with hangup, so a
// handler should not treat them as alternatives.
bool IoEventReadable(int revents) { return (revents & POLLIN) != 0; }
bool IoEventWritable(int revents) { return (revents & POLLOUT) != 0; }
bool IoEventHangup(int revents) { return (revents & POLLHUP) != 0; }
bool IoEventRdhup(int revents) { return (revents & POLLRDHUP) != 0; }
bool IoEventError(int revents) { return (revents & POLLERR) != 0; }
bool IoEventInvalid(int revents) { return (revents & POLLNVAL) != 0; }

// Each name brings its own trailing space: POLLIN with POLLHUP gives "POLLIN POLLHUP ", and 0
// gives an empty string.
std::string PollFlagString(int revents) {
    std::string text;
    if (IoEventReadable(revents)) text += "POLLIN ";
    if (IoEventWritable(revents)) text += "POLLOUT ";
    if (IoEventHangup(revents)) text += "POLLHUP ";
    if (IoEventError(revents)) text += "POLLERR ";
    if (IoEventInvalid(revents)) text += "POLLNVAL ";
    if (IoEventRdhup(revents)) text += "POLLRDHUP ";
    return text;
}

}  // namespace fsm
