/*
 * Lets threads other than the dispatcher's hand events to state machines through a pipe that the
 * dispatcher polls. A raise writes one byte to the pipe and appends the event to a list; the byte
 * makes the loop call StateDispatchEvents, which reads one byte, takes the oldest event and
 * delivers it through the dispatcher. Bytes and list entries are changed together under one mutex
 * so that their numbers match, and clearing events takes their bytes back out. Initialize must
 * succeed before a raise can get through, and once stopped the queue drops what is raised.
 */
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

// Gives 1 on success and -1 on failure, which includes a full pipe, as the descriptor is
// non-blocking. A call interrupted by a signal is repeated.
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
    HVLLogging::LogDebug(HVLLogEntry(logPrefix_) << "~AsyncEventQueue");
    // A queue that was never stopped still owns its pipe.
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0) ::close(writeFd_);
}

bool AsyncEventQueue::Initialize(std::shared_ptr<EventDispatcher> dispatcher) {
    // Registration comes first, because AddIoDescriptor looks up the group of this machine and
    // refuses a descriptor without one.
    SetupFsm(dispatcher, nullptr, 0);
    int fds[2] = {-1, -1};
    // Close-on-exec: a child process must not keep the pipe, nor be able to wake the loop.
    // Non-blocking: a full pipe drops an event instead of blocking the raising thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved at once, since logging may change errno.
        const int error = errno;
        HVLLogging::LogError(HVLLogEntry(name_) << " Initialize: pipe failed, errno " << error);
        StopFsm();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    auto self = shared_from_this();
    dispatcher->AddIoDescriptor(self, readFd_, 0);
    dispatcher->ConfigureIoDescriptor(self, readFd_, EventDispatcher::eIoRead, true);
    SetFsmState(&AsyncEventQueue::StateDispatchEvents, "StateDispatchEvents");
    return true;
}

void AsyncEventQueue::RaiseAsyncEvent(std::shared_ptr<Fsm> target, int eventId, int eventInfo,
                                      std::unique_ptr<FsmEventData> data) {
    std::lock_guard lock(mutex_);
    // The byte goes first: when the write fails the event is not queued either, so no entry is
    // left without its byte. The dispatcher thread cannot act on the byte too early, as it needs
    // the same mutex to read the list.
    const ssize_t written = WriteByte(writeFd_, kDeliverOneEvent);
    if (written != 1) {
        HVLLogging::LogError(HVLLogEntry(name_)
                             << " RaiseAsyncEvent error writing pipe: " << static_cast<long>(written));
        return;  // the event and its payload are dropped here
    }
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(HVLLogEntry(name_)
                               << " EVENT async raised #" << sequence_ << " by 0x" << CallingThreadHex() << " -> "
                               << target->GetName() << ", eventId " << eventId << " eventInfo " << eventInfo);
    }
    pending_.push_back(eventQueueEvent{std::move(target), eventId, eventInfo, std::move(data), sequence_});
    ++sequence_;
}

// Delivers one event per call. With 3 events pending the pipe holds 3 bytes; after this call 2 are
// left, so poll reports the pipe again in the next step and other descriptors get their turn in
// between.
void AsyncEventQueue::StateDispatchEvents(int /*eventId*/, int /*eventInfo*/) {
    eventQueueEvent event;
    {
        std::lock_guard lock(mutex_);
        unsigned char command = 0;
        const ssize_t got = ReadByte(readFd_, command);
        if (got != 1) {
            HVLLogging::LogError(HVLLogEntry(name_)
                                 << " StateDispatchEvents error reading pipe: " << static_cast<long>(got));
            return;
        }
        if (command != kDeliverOneEvent) {
            HVLLogging::LogError(HVLLogEntry(name_)
                                 << " StateDispatchEvents reading pipe, unknown command: " << command);
            return;
        }
        if (pending_.empty()) {
            HVLLogging::LogError(HVLLogEntry(name_) << " StateDispatchEvents reading pipe, but no event");
            return;
        }
        event = std::move(pending_.front());
        pending_.pop_front();
    }
    // Delivered without the lock, so the state function may raise asynchronous events itself.
    if (detail::VerboseEnabled()) {
        HVLLogging::LogVerbose(HVLLogEntry(name_)
                               << " EVENT async dispatch #" << event.sequence << " -> " << event.target->GetName()
                               << ", eventId " << event.eventId << " eventInfo " << event.eventInfo);
    }
    if (const auto dispatcher = GetDispatcher()) {
        // An exit request is seen by the dispatcher step that delivered the pipe event.
        static_cast<void>(dispatcher->Invoke(*event.target, event.eventId, event.eventInfo, std::move(event.data)));
    }
}

// Without `all`, just the oldest match is removed. The predicate runs with the mutex held. True
// means that an event was removed, even if reading its byte back failed.
bool AsyncEventQueue::ClearAsyncEvent(Predicate predicate, bool all) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    std::size_t removed = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (predicate(it->target, it->eventId, it->eventInfo)) {
            it = pending_.erase(it);
            ++removed;
            if (!all) break;
        } else {
            ++it;
        }
    }
    if (removed == 0) return false;
    // The bytes are alike, so it does not matter which ones are read: of 5 pending events with 3
    // matches, 3 bytes go and 2 stay for the 2 events left. Surplus bytes would wake the loop for
    // nothing and end in the "but no event" error.
    for (std::size_t i = 0; i < removed; ++i) {
        unsigned char command = 0;
        const ssize_t got = ReadByte(readFd_, command);
        if (got != 1) {
            HVLLogging::LogError(HVLLogEntry(name_)
                                 << " ClearAsyncEvent error reading pipe: " << static_cast<long>(got));
            break;
        }
        if (command != kDeliverOneEvent) {
            const ssize_t written = WriteByte(writeFd_, command);
            if (written != 1) {
                HVLLogging::LogError(HVLLogEntry(name_)
                                     << " ClearAsyncEvent error writing pipe: " << static_cast<long>(written));
                break;
            }
        }
    }
    return true;
}

void AsyncEventQueue::Stop() { StopFsm(); }

void AsyncEventQueue::OnTerminate() {
    std::lock_guard lock(mutex_);
    // Only descriptors this queue opened are closed (none when the pipe could not be made).
    if (readFd_ >= 0 && ::close(readFd_) != 0) HVLLogging::LogError(HVLLogEntry(logPrefix_) << "close() failed");
    if (writeFd_ >= 0 && ::close(writeFd_) != 0) HVLLogging::LogError(HVLLogEntry(logPrefix_) << "close() failed");
    // -1 keeps the destructor from closing these numbers again, when they may already belong to
    // other files, and makes a later raise fail in write, so its event is dropped with an error
    // record.
    readFd_ = -1;
    writeFd_ = -1;
}

}  // namespace fsm
