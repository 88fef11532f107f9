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

short RequestedEvents(const EventDispatcher::IoData& io) {
    short events = 0;
    if (io.readable) events |= POLLIN;
    if (io.writable) events |= POLLOUT;
    if (io.rdhup) events |= POLLRDHUP;
    return events;
}

std::string Hex8(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(value));
    return text;
}

}  // namespace

EventDispatcher::EventDispatcher(std::string dispatcherName, bool asyncQueueEnabledArg)
    : EventQueue(std::move(dispatcherName)), asyncQueueEnabled(asyncQueueEnabledArg) {}

EventDispatcher::~EventDispatcher() {
    HVLLogging::LogInfo("~EventDispatcher");
    asyncEventQueue.store(nullptr);
    pollFds.clear();
    ioData.clear();
    fsmIoGroups.clear();
    currentEventData.reset();
}

EventDispatcher::fsmIoGroup* EventDispatcher::FindGroup(const std::shared_ptr<Fsm>& fsm) {
    for (auto& group : fsmIoGroups) {
        if (group.fsm.get() == fsm.get()) return &group;
    }
    return nullptr;
}

const EventDispatcher::fsmIoGroup* EventDispatcher::FindGroup(const std::shared_ptr<Fsm>& fsm) const {
    for (const auto& group : fsmIoGroups) {
        if (group.fsm.get() == fsm.get()) return &group;
    }
    return nullptr;
}

void EventDispatcher::AddFsm(const std::shared_ptr<Fsm>& fsm) {
    HVLLogging::LogInfo(HVLLogEntry("AddFsm: ") << fsm->GetName());
    if (asyncQueueEnabled && !creatingAsyncQueue && !asyncEventQueue.load()) {
        creatingAsyncQueue = true;  // the queue registers itself through this function
        auto queue = std::make_shared<AsyncEventQueue>(name + "/AsyncEventQueue");
        // Registers the queue itself, so its group comes before the one of `fsm`.
        if (queue->Initialize(shared_from_this())) {
            asyncEventQueue.store(queue);
        } else {
            HVLLogging::LogFatal(HVLLogEntry(name) << " AddFsm: the asynchronous event queue could not be created;"
                                                   << " no other thread can reach the state machines");
        }
        creatingAsyncQueue = false;
    }
    fsmIoGroups.push_back(fsmIoGroup{fsm, {}});
}

void EventDispatcher::RemoveFsm(const std::shared_ptr<Fsm>& fsm) {
    HVLLogging::LogInfo(HVLLogEntry(name) << " RemoveFsm: " << fsm->GetName());
    for (auto it = fsmIoGroups.begin(); it != fsmIoGroups.end(); ++it) {
        if (it->fsm.get() == fsm.get()) {
            fsmIoGroups.erase(it);
            pollStructDirty = true;
            return;
        }
    }
    HVLLogging::LogFatal(HVLLogEntry(name) << " RemoveFsm: fsm " << fsm->GetName() << " not found");
}

bool EventDispatcher::IsFsmRegistered(const std::shared_ptr<Fsm>& fsm) const {
    HVLLogging::LogDebug(HVLLogEntry(name) << " IsFsmRegistered: " << fsm->GetName());
    return FindGroup(fsm) != nullptr;
}

void EventDispatcher::AddIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, int eventId) {
    if (fd < 0) {
        HVLLogging::LogFatal(HVLLogEntry(name) << " " << "AddIoDescriptor"
                                               << ": IO descriptor must not be negative : FSM " << fsm->GetName());
        return;
    }
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name) << " AddIoDescriptor: FSM " << fsm->GetName() << " not found");
        return;
    }
    for (const auto& io : group->ioData) {
        if (io.fd == fd) {
            HVLLogging::LogFatal(HVLLogEntry(name) << " AddIoDescriptor: FSM " << fsm->GetName()
                                                   << " cannot add IO descriptor again");
            pollStructDirty = true;
            return;
        }
    }
    IoData io;
    io.fd = fd;
    io.eventId = eventId;
    io.fsm = fsm;
    group->ioData.push_back(std::move(io));
    pollStructDirty = true;
}

void EventDispatcher::ConfigureIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd, IoEventType type,
                                            bool enable) {
    if (pollStructDirty) UpdatePollStruct();  // the flag stays set for the loop
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name) << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                               << " FSM not found");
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
        HVLLogging::LogFatal(HVLLogEntry(name) << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                               << " IO descriptor not found");
        return;
    }
    switch (type) {
        case eIoRead: io->readable = enable; break;
        case eIoWrite: io->writable = enable; break;
        case eIoSuspend: io->suspended = enable; break;
        case eIoRdHup: io->rdhup = enable; break;
        default:
            HVLLogging::LogFatal(HVLLogEntry(name) << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                                   << " unknown event type in ioData set: " << static_cast<int>(type));
            break;
    }
    for (auto& entry : pollFds) {
        if (entry.fd != fd && entry.fd != ~fd) continue;
        const auto setBit = [&entry, enable](short bit) {
            entry.events = static_cast<short>(enable ? (entry.events | bit) : (entry.events & ~bit));
        };
        switch (type) {
            case eIoRead: setBit(POLLIN); break;
            case eIoWrite: setBit(POLLOUT); break;
            case eIoSuspend: entry.fd = enable ? ~fd : fd; break;
            case eIoRdHup: setBit(POLLRDHUP); break;
            default:
                HVLLogging::LogFatal(HVLLogEntry(name) << " ConfigureIoDescriptor: FSM " << fsm->GetName()
                                                       << " unknown event type in PollStruct set: "
                                                       << static_cast<int>(type));
                break;
        }
        return;
    }
    HVLLogging::LogFatal(HVLLogEntry(name) << " ConfigureIoDescriptor: FSM " << fsm->GetName() << " ioDescriptor "
                                           << fd << " not found, internal dispatcher error");
}

void EventDispatcher::RemoveIoDescriptor(const std::shared_ptr<Fsm>& fsm, int fd) {
    fsmIoGroup* group = FindGroup(fsm);
    if (group == nullptr) {
        HVLLogging::LogFatal(HVLLogEntry(name) << " RemoveIoDescriptor: fsm " << fsm->GetName() << " not found");
        return;
    }
    for (auto it = group->ioData.begin(); it != group->ioData.end(); ++it) {
        if (it->fd == fd) {
            group->ioData.erase(it);
            pollStructDirty = true;
            return;
        }
    }
    HVLLogging::LogFatal(HVLLogEntry(name) << " RemoveIoDescriptor " << fd << " not found");
}

void EventDispatcher::UpdatePollStruct() {
    std::size_t count = 0;
    for (const auto& group : fsmIoGroups) count += group.ioData.size();
    ioData.resize(count);
    pollFds.resize(count);
    std::size_t i = 0;
    for (auto& group : fsmIoGroups) {
        for (auto& io : group.ioData) {
            ioData[i] = &io;
            pollFds[i].fd = io.suspended ? ~io.fd : io.fd;
            pollFds[i].events = RequestedEvents(io);
            pollFds[i].revents = 0;
            ++i;
        }
    }
}

bool EventDispatcher::Invoke(Fsm& fsm, int eventId, int eventInfo, std::unique_ptr<FsmEventData> data) {
    currentEventData = std::move(data);
    ++deliveredEvents;
    fsm.InvokeStateMethod(eventId, eventInfo);
    return exitRequested;
}

bool EventDispatcher::DispatchStep() {
    if (pollStructDirty) {
        UpdatePollStruct();
        pollStructDirty = false;
    }
    const int timeout = PollTimeoutMillisec();
    // Without descriptors poll still sleeps until the next event is due, instead of the
    // loop spinning while timers are pending; with nothing at all to wait for it returns.
    if (!pollFds.empty() || timeout >= 0) {
        AdvanceLoopPhase();
        const int result = ::poll(pollFds.empty() ? nullptr : pollFds.data(), pollFds.size(), timeout);
        AdvanceLoopPhase();
        if (result < 0) {
            const int error = errno;
            HVLLogging::LogDebug(HVLLogEntry(name) << " poll result " << result << " errno: " << error);
            return true;
        }
        for (std::size_t i = 0; result > 0 && i < pollFds.size(); ++i) {
            const int revents = pollFds[i].revents;
            if (revents == 0) continue;
            // Held locally: the state function may remove its own registration.
            const std::shared_ptr<Fsm> fsm = ioData[i]->fsm;
            const int eventId = ioData[i]->eventId;
            if (detail::VerboseEnabled()) {
                HVLLogging::LogVerbose(HVLLogEntry(name) << " EVENT dispatch <IOEVENT> -> " << fsm->GetName()
                                                         << ", eventId " << eventId << " eventInfo "
                                                         << PollFlagString(revents) << " (" << "0x" << Hex8(revents)
                                                         << ")");
            }
            if (Invoke(*fsm, eventId, revents, nullptr)) {
                TerminateDispatching();
                return false;
            }
            if (pollStructDirty) break;
        }
    }

    EventQueueModified();
    std::shared_ptr<Fsm> fsm;
    int eventId = 0;
    int eventInfo = 0;
    std::unique_ptr<FsmEventData> data;
    while (PopNextEvent(fsm, eventId, eventInfo, data)) {
        if (detail::VerboseEnabled()) {
            HVLLogging::LogVerbose(HVLLogEntry(name) << " EVENT dispatch <EVENT QUEUE>" << " -> " << fsm->GetName()
                                                     << ", eventId " << eventId << " eventInfo " << eventInfo);
        }
        const bool exit = Invoke(*fsm, eventId, eventInfo, std::move(data));
        currentEventData.reset();
        fsm.reset();
        if (exit) {
            TerminateDispatching();
            return false;
        }
        if (EventQueueModified()) return true;
    }
    return true;
}

bool EventDispatcher::DispatchEvents() {
    exitRequested = false;
    while (DispatchStep()) {
    }
    return exitResult;
}

void EventDispatcher::ExitDispatching(bool result) {
    HVLLogging::LogInfo(HVLLogEntry(name) << " ExitDispatching");
    exitRequested = true;
    exitResult = result;
}

void EventDispatcher::TerminateDispatching() {
    if (auto queue = asyncEventQueue.load()) {
        queue->Stop();
        asyncEventQueue.store(nullptr);
    }
}

int SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return flags;  // never write back an error code as flags
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IoEventReadable(int revents) { return (revents & POLLIN) != 0; }
bool IoEventWritable(int revents) { return (revents & POLLOUT) != 0; }
bool IoEventHangup(int revents) { return (revents & POLLHUP) != 0; }
bool IoEventRdhup(int revents) { return (revents & POLLRDHUP) != 0; }
bool IoEventError(int revents) { return (revents & POLLERR) != 0; }
bool IoEventInvalid(int revents) { return (revents & POLLNVAL) != 0; }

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
