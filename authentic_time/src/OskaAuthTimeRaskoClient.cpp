#include "oska/session_handler/OskaAuthTimeRaskoClient.h"

#include <chrono>

#include "authentictimeclient/AuthenticTimeClient.h"
#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using zulobjects_ZUL::AuthentictimeService::CurrentAuthenticTime;

std::shared_ptr<OskaAuthTimeRaskoClientIf> OskaAuthTimeRaskoClientIf::Create() {
    return std::make_shared<OskaAuthTimeRaskoClient>();
}

OskaAuthTimeRaskoClient::OskaAuthTimeRaskoClient()
    : OskaAuthTimeRaskoClient(std::make_unique<authentictimeclient::AuthenticTimeClient>()) {}

OskaAuthTimeRaskoClient::OskaAuthTimeRaskoClient(std::unique_ptr<authentictimeclient::AuthenticTimeClientIf> client,
                                                 BootClock bootClock)
    : mBootClock(std::move(bootClock)), mClient(std::move(client)) {
    mClient->AssignCallback(this);
}

OskaAuthTimeRaskoClient::~OskaAuthTimeRaskoClient() { StopClient(); }

void OskaAuthTimeRaskoClient::StartClient() {
    // One client thread per facade: a second start, or a start after stop, does nothing.
    if (mClientThread.joinable() || !mRunning.load()) {
        return;
    }
    mClientThread = std::thread([this] { StartClientThread(); });
}

void OskaAuthTimeRaskoClient::StopClient() {
    mRunning.store(false);
    mConnected.store(false);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAuthenticTimeElementId.clear();
    }
    NotifyEvent();
    if (mClientThread.joinable()) {
        mClientThread.join();
    }
    mClient->Stop();
}

std::int64_t OskaAuthTimeRaskoClient::GetCurrentAuthenticTime() { return mCurrentAuthenticTime.load(); }

AuthenticTimeSample OskaAuthTimeRaskoClient::GetLatestAuthenticTime() {
    std::lock_guard<std::mutex> lock(mLatestMutex);
    return mLatest;
}

void OskaAuthTimeRaskoClient::ConnectionNotification(bool available) {
    if (available) {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient connection available.");
        mConnected.store(true);
    } else {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient connection unavailable.");
        mConnected.store(false);
        std::lock_guard<std::mutex> lock(mMutex);
        mAuthenticTimeElementId.clear();
    }
    NotifyEvent();
}

void OskaAuthTimeRaskoClient::AuthenticTimeNotification(std::int64_t unixDate) {
    // Debug, not info: the time service pushes about once a second, which would be most of
    // the log at the operators' level; losing and regaining the time are logged as outcomes.
    HVLLogging::LogDebug(HVLLogEntry("OskaAuthTimeRaskoClient AuthenticTimeNotification, time=") << unixDate);
    const std::chrono::nanoseconds receivedAt = mBootClock();
    {
        std::lock_guard<std::mutex> lock(mLatestMutex);
        mLatest = AuthenticTimeSample{unixDate, receivedAt};
    }
    mCurrentAuthenticTime.store(unixDate);
}

void OskaAuthTimeRaskoClient::TimesNotification(std::vector<zulobjects_ZUL::AuthentictimeService::Time> times) {
    for (const auto& time : times) {
        const auto type = time.getType();
        const std::string id = time.getId();
        if (type.isValid() && type.getValue() == CurrentAuthenticTime && !id.empty()) {
            HVLLogging::LogInfo("OskaAuthTimeRaskoClient TimesNotification, authentictime available.");
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mAuthenticTimeElementId = id;
            }
            NotifyEvent();
        }
    }
}

void OskaAuthTimeRaskoClient::NotifyEvent() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mPendingEvents;
    }
    mEventSignal.notify_one();
}

void OskaAuthTimeRaskoClient::WaitForEvent(int timeoutMs) {
    if (timeoutMs == kWaitWithoutLimit) {
        HVLLogging::LogDebug("OskaAuthTimeRaskoClient::WaitForEvent");
        std::unique_lock<std::mutex> lock(mMutex);
        mEventSignal.wait(lock, [this] { return mPendingEvents > 0; });
        --mPendingEvents;
        return;
    }
    HVLLogging::LogDebug(HVLLogEntry("OskaAuthTimeRaskoClient::WaitForEvent, timeout: ") << timeoutMs);
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (mEventSignal.wait_until(lock, deadline, [this] { return mPendingEvents > 0; })) {
        --mPendingEvents;
    }
}

std::string OskaAuthTimeRaskoClient::ElementId() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAuthenticTimeElementId;
}

void OskaAuthTimeRaskoClient::StartClientThread() {
    mClient->Start();
    while (mRunning.load()) {
        WaitForEvent(kWaitWithoutLimit);
        SubscribeToTimes();
        if (mConnected.load()) {
            WaitForEvent(kWaitWithoutLimit);
        }
        SubscribeToAuthenticTime();
    }
}

// The retry loops also end once StopClient() has cleared running: the library may report
// the service connected again after the stop, and the loops would then never return.
void OskaAuthTimeRaskoClient::SubscribeToTimes() {
    while (mConnected.load() && mRunning.load()) {
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient SubscribeToTimes");
        if (mClient->SubscribeTimes()) {
            HVLLogging::LogInfo("mRaskoCLient->SubscribeToTimes() succesful");
            return;
        }
        HVLLogging::LogInfo("mRaskoCLient->SubscribeToTimes() failed, waiting for retry");
        WaitForEvent(kRetryWaitMs);
    }
}

void OskaAuthTimeRaskoClient::SubscribeToAuthenticTime() {
    std::string id = ElementId();
    if (id.empty()) {
        return;
    }
    for (;;) {
        if (!mConnected.load() || !mRunning.load()) {
            return;
        }
        HVLLogging::LogInfo("OskaAuthTimeRaskoClient SubscribeToAuthenticTime");
        if (mClient->SubscribeAuthenticTime(id)) {
            HVLLogging::LogInfo("mRaskoCLient->SubscribeAuthenticTime() succesful");
            return;
        }
        HVLLogging::LogInfo("mRaskoCLient->SubscribeAuthenticTime() failed, waiting for retry");
        WaitForEvent(kRetryWaitMs);
        id = ElementId();
        if (id.empty()) {
            return;
        }
    }
}

}  // namespace oska::session_handler
