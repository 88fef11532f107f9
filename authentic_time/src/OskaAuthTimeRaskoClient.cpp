#include "authentic_time/OskaAuthTimeRaskoClient.h"

#include <chrono>

#include "authentictimeclient/AuthenticTimeClient.h"
#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using zulobjects_ZUL::AuthentictimeService::CurrentAuthenticTime;

std::shared_ptr<OskaAuthTimeRaskoClientIf> OskaAuthTimeRaskoClientIf::Create(const std::string& configurationFile) {
    return std::make_shared<OskaAuthTimeRaskoClient>(configurationFile);
}

OskaAuthTimeRaskoClient::OskaAuthTimeRaskoClient(const std::string& configurationFile)
    : OskaAuthTimeRaskoClient(std::make_unique<authentictimeclient::AuthenticTimeClient>(configurationFile)) {}

OskaAuthTimeRaskoClient::OskaAuthTimeRaskoClient(std::unique_ptr<authentictimeclient::AuthenticTimeClientIf> client,
                                                 BootClock bootClock)
    : bootClock_(std::move(bootClock)), client_(std::move(client)) {
    // The library gets a raw pointer to this object, so the object must outlive the notifications.
    // The destructor stops the client for that reason.
    client_->AssignCallback(this);
}

OskaAuthTimeRaskoClient::~OskaAuthTimeRaskoClient() { StopClient(); }

void OskaAuthTimeRaskoClient::StartClient() {
    // One client thread per facade: a second start, or a start after stop, does nothing.
    if (clientThread_.joinable() || !running_.load()) {
        return;
    }
    clientThread_ = std::thread([this] { StartClientThread(); });
}

void OskaAuthTimeRaskoClient::StopClient() {
    // Both flags are cleared before the event is posted, so the woken thread sees them. With
    // connected_ still true, the thread could spend that single event on its first wait and then
    // block in the second.
    running_.store(false);
    connected_.store(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        authenticTimeElementId_.clear();
    }
    NotifyEvent();
    if (clientThread_.joinable()) {
        // The thread is joined before the client is stopped, so no subscribe call of this thread
        // is running or can follow when Stop() unsubscribes.
        clientThread_.join();
    }
    client_->Stop();
}

std::int64_t OskaAuthTimeRaskoClient::GetCurrentAuthenticTime() { return currentAuthenticTime_.load(); }

AuthenticTimeSample OskaAuthTimeRaskoClient::GetLatestAuthenticTime() {
    // Value and time of receipt are copied under one lock, so they belong to the same
    // notification.
    std::lock_guard<std::mutex> lock(latestMutex_);
    return latest_;
}

void OskaAuthTimeRaskoClient::ConnectionNotification(bool available) {
    if (available) {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient connection available.");
        connected_.store(true);
    } else {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient connection unavailable.");
        connected_.store(false);
        // An id from the lost connection must not be used again; the next times list supplies a
        // new one. The lock ends with this block, which matters because NotifyEvent() locks the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        authenticTimeElementId_.clear();
    }
    NotifyEvent();
}

void OskaAuthTimeRaskoClient::AuthenticTimeNotification(std::int64_t unixDate) {
    // Debug, not info: the time service pushes about once a second, which would be most of
    // the log at the operators' level; losing and regaining the time are logged as outcomes.
    HVLLogging::LogDebug(HVLLogEntry("OskaAuthTimeRaskoClient AuthenticTimeNotification, time=") << unixDate);
    // Read before taking the lock, so waiting for a reader does not shift the recorded time of
    // receipt.
    const std::chrono::nanoseconds receivedAt = bootClock_();
    {
        std::lock_guard<std::mutex> lock(latestMutex_);
        latest_ = AuthenticTimeSample{unixDate, receivedAt};
    }
    currentAuthenticTime_.store(unixDate);
}

void OskaAuthTimeRaskoClient::TimesNotification(std::vector<zulobjects_ZUL::AuthentictimeService::Time> times) {
    for (const auto& time : times) {
        const auto type = time.getType();
        const std::string id = time.getId();
        // The type is optional and may be read only when valid. Entries of another type or without
        // an id are passed over; if several match, the last id stays.
        if (type.isValid() && type.getValue() == CurrentAuthenticTime && !id.empty()) {
            HVLLogging::LogInfo("OskaAuthTimeRaskoClient TimesNotification, authentictime available.");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                authenticTimeElementId_ = id;
            }
            NotifyEvent();
        }
    }
}

void OskaAuthTimeRaskoClient::NotifyEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Events are counted rather than flagged, so one posted while the thread is busy is not
        // lost. Two events before a wait let two waits return at once.
        ++pendingEvents_;
    }
    eventSignal_.notify_one();
}

void OskaAuthTimeRaskoClient::WaitForEvent(int timeoutMs) {
    if (timeoutMs == kWaitWithoutLimit) {
        HVLLogging::LogDebug("OskaAuthTimeRaskoClient::WaitForEvent");
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate absorbs spurious wake-ups and returns immediately when an event is already
        // pending. Each successful wait uses up exactly one event.
        eventSignal_.wait(lock, [this] { return pendingEvents_ > 0; });
        --pendingEvents_;
        return;
    }
    HVLLogging::LogDebug(HVLLogEntry("OskaAuthTimeRaskoClient::WaitForEvent, timeout: ") << timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // After a time-out the count is left alone, since no event was used. The caller is not told
    // which case occurred and has to check the state again.
    if (eventSignal_.wait_until(lock, deadline, [this] { return pendingEvents_ > 0; })) {
        --pendingEvents_;
    }
}

std::string OskaAuthTimeRaskoClient::ElementId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return authenticTimeElementId_;
}

void OskaAuthTimeRaskoClient::StartClientThread() {
    client_->Start();
    while (running_.load()) {
        // In a normal run the first event is the connection and the second the times list with the
        // id. After a disconnect the second wait is skipped, the id is empty, and the loop returns
        // here.
        WaitForEvent(kWaitWithoutLimit);
        SubscribeToTimes();
        if (connected_.load()) {
            WaitForEvent(kWaitWithoutLimit);
        }
        SubscribeToAuthenticTime();
    }
}

// The retry loops also end once StopClient() has cleared running: the library may report
// the service connected again after the stop, and the loops would then never return.
void OskaAuthTimeRaskoClient::SubscribeToTimes() {
    while (connected_.load() && running_.load()) {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient SubscribeToTimes");
        if (client_->SubscribeTimes()) {
            HVLLogging::LogInfo("mRaskoCLient->SubscribeToTimes() succesful");
            return;
        }
        HVLLogging::LogInfo("mRaskoCLient->SubscribeToTimes() failed, waiting for retry");
        // An event ends this pause early. After a disconnect the loop condition then fails and the
        // method returns without another attempt.
        WaitForEvent(kRetryWaitMs);
    }
}

void OskaAuthTimeRaskoClient::SubscribeToAuthenticTime() {
    std::string id = ElementId();
    if (id.empty()) {
        return;
    }
    for (;;) {
        if (!connected_.load() || !running_.load()) {
            return;
        }
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient SubscribeToAuthenticTime");
        if (client_->SubscribeAuthenticTime(id)) {
            HVLLogging::LogInfo("mRaskoCLient->SubscribeAuthenticTime() succesful");
            return;
        }
        HVLLogging::LogInfo("mRaskoCLient->SubscribeAuthenticTime() failed, waiting for retry");
        WaitForEvent(kRetryWaitMs);
        // The id is read again because a notification may have replaced or cleared it during the
        // pause. A retry with the old copy could ask for an element that is no longer valid.
        id = ElementId();
        if (id.empty()) {
            return;
        }
    }
}

}  // namespace oska::session_handler
