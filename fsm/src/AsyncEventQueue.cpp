#include "fsm/AsyncEventQueue.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "VerboseLog.h"
#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"

namespace fsm {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

constexpr unsigned char kDeliverOneEvent = 0;

std::string CallingThreadHex() {
    char text[24];
    // pthread_t is an integer handle on Linux.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(pthread_self()));
    return text;
}

ssize_t WriteByte(int fd, unsigned char byte) {
    ssize_t result = 0;
    do {
        result = ::write(fd, &byte, 1);
    } while (result < 0 && errno == EINTR);
    return result;
}

ssize_t ReadByte(int fd, unsigned char& byte) {
    ssize_t result = 0;
    do {
        result = ::read(fd, &byte, 1);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

AsyncEventQueue::AsyncEventQueue(std::string queueName) : Fsm(std::move(queueName)) {}

AsyncEventQueue::~AsyncEventQueue() {
    HVLLogging::LogDebug(HVLLogEntry(logPrefix) << "~AsyncEventQueue");
    // A queue that was never stopped still owns its pipe.
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
}

bool AsyncEventQueue::Initialize(std::shared_ptr<EventDispatcher> dispatcher) {
    SetupFsm(dispatcher, nullptr, 0);
    int fds[2] = {-1, -1};
    // Close-on-exec: a child process must not keep the pipe, nor be able to wake the loop.
    // Non-blocking: a full pipe drops an event instead of blocking the raising thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        HVLLogging::LogError(HVLLogEntry(name) << " Initialize: pipe failed, errno " << error);
        StopFsm();
        return false;
    }
    {
        std::lock_guard lock(mutex);
        readFd = fds[0];
        writeFd = fds[1];
    }
    auto self = shared_from_this();
    dispatcher->AddIoDescriptor(self, readFd, 0);
    dispatcher->ConfigureIoDescriptor(self, readFd, EventDispatcher::eIoRead, true);
    SetFsmState(&AsyncEventQueue::StateDispatchEvents, "StateDispatchEvents");
    return true;
}

void AsyncEventQueue::RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                      std::unique_ptr<FsmEventData> data) {
    std::lock_guard lock(mutex);
    const ssize_t written = WriteByte(writeFd, kDeliverOneEvent);
    if (written != 1) {
        HVLLogging::LogError(HVLLogEntry(name) << " " << "RaiseAsyncEvent" << " error writing pipe: "
                                               << static_cast<long>(written));
        return;  // the event and its payload are dropped here
    }
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(HVLLogEntry(name) << " EVENT async raised #" << sequence << " by 0x"
                                                 << CallingThreadHex() << " -> " << target->GetName() << ", eventId "
                                                 << eventId << " eventInfo " << eventInfo);
    }
    pending.push_back(eventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), sequence});
    ++sequence;
}

void AsyncEventQueue::StateDispatchEvents(int /*eventId*/, int /*eventInfo*/) {
    eventQueueEvent event;
    {
        std::lock_guard lock(mutex);
        unsigned char command = 0;
        const ssize_t got = ReadByte(readFd, command);
        if (got != 1) {
            HVLLogging::LogError(HVLLogEntry(name) << " " << "StateDispatchEvents" << " error reading pipe: "
                                                   << static_cast<long>(got));
            return;
        }
        if (command != kDeliverOneEvent) {
            HVLLogging::LogError(HVLLogEntry(name) << " " << "StateDispatchEvents"
                                                   << " reading pipe, unknown command: " << command);
            return;
        }
        if (pending.empty()) {
            HVLLogging::LogError(HVLLogEntry(name) << " " << "StateDispatchEvents" << " reading pipe, but no event");
            return;
        }
        event = std::move(pending.front());
        pending.pop_front();
    }
    // Delivered without the lock, so the state function may raise asynchronous events itself.
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(HVLLogEntry(name) << " EVENT async dispatch #" << event.sequence << " -> "
                                                 << event.target->GetName() << ", eventId " << event.eventId
                                                 << " eventInfo " << event.eventInfo);
    }
    if (const auto dispatcher = GetDispatcher()) {
        // An exit request is seen by the dispatcher step that delivered the pipe event.
        static_cast<void>(dispatcher->Invoke(*event.target, event.eventId, event.eventInfo, std::move(event.data)));
    }
}

bool AsyncEventQueue::ClearAsyncEvent(Predicate predicate, bool all) {
    std::lock_guard lock(mutex);
    if (pending.empty()) return false;
    std::size_t removed = 0;
    for (auto it = pending.begin(); it != pending.end();) {
        if (predicate(it->target, it->eventId, it->eventInfo)) {
            it = pending.erase(it);
            ++removed;
            if (!all) break;
        } else {
            ++it;
        }
    }
    if (removed == 0) return false;
    for (std::size_t i = 0; i < removed; ++i) {
        unsigned char command = 0;
        const ssize_t got = ReadByte(readFd, command);
        if (got != 1) {
            HVLLogging::LogError(HVLLogEntry(name) << " " << "ClearAsyncEvent" << " error reading pipe: "
                                                   << static_cast<long>(got));
            break;
        }
        if (command != kDeliverOneEvent) {
            const ssize_t written = WriteByte(writeFd, command);
            if (written != 1) {
                HVLLogging::LogError(HVLLogEntry(name) << " " << "ClearAsyncEvent" << " error writing pipe: "
                                                       << static_cast<long>(written));
                break;
            }
        }
    }
    return true;
}

void AsyncEventQueue::Stop() { StopFsm(); }

void AsyncEventQueue::OnTerminate() {
    std::lock_guard lock(mutex);
    // Only descriptors this queue opened are closed (none when the pipe could not be made).
    if (readFd >= 0 && ::close(readFd) != 0) HVLLogging::LogError(HVLLogEntry(logPrefix) << "close() failed");
    if (writeFd >= 0 && ::close(writeFd) != 0) HVLLogging::LogError(HVLLogEntry(logPrefix) << "close() failed");
    readFd = -1;
    writeFd = -1;
}

}  // namespace fsm
