#include "session_handler/OskaSessionExpiryTimer.h"

#include <utility>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "session_handler/OskaEvents.h"

namespace oska::session_handler {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using Events = SessionExpiryTimerEvents;

constexpr const char* kPrefix = "OskaSessionExpiryTimer: ";

HVLLogEntry Entry()
{
    return HVLLogEntry(kPrefix);
}

}  // namespace

OskaSessionExpiryTimer::OskaSessionExpiryTimer(std::shared_ptr<OskaSessionIdProviderIf> idProvider)
    : OskaSessionExpiryTimerIf("OskaSessionExpiryTimer"), idProvider_(std::move(idProvider))
{
    HVLLogging::LogDebug(Entry() << "OskaSessionExpiryTimer");
}

OskaSessionExpiryTimer::~OskaSessionExpiryTimer()
{
    HVLLogging::LogDebug(Entry() << "~OskaSessionExpiryTimer");
}

void OskaSessionExpiryTimer::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher,
    std::shared_ptr<fsm::Fsm> parent, int reportId)
{
    HVLLogging::LogDebug(Entry() << "StartFsm");
    SetupFsm(std::move(dispatcher), std::move(parent), reportId);
    RaiseEvent(Events::eStartTimer, 0, nullptr);
    SetFsmState(static_cast<void (fsm::Fsm::*)(int, int)>(&OskaSessionExpiryTimer::FsmStateStarted),
        "FsmStateStarted");
}

void OskaSessionExpiryTimer::OnTerminate()
{
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    CancelSessionTimer();
}

void OskaSessionExpiryTimer::CancelSessionTimer()
{
    if (auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), Events::eSessionTimerExpires, true);
    }
}

void OskaSessionExpiryTimer::StartSessionExpiryTimer(const TimeStamp& start)
{
    HVLLogging::LogInfo(Entry() << "Current master session expires in "
                                << static_cast<long long>(masterRemaining_.count() / 1000000000LL) << " seconds");
    const long long seconds = start.GetTimeToNextSession().count() / 1000000000LL;
    HVLLogging::LogInfo(Entry() << "Current session expires in " << seconds << " seconds");
    CancelSessionTimer();
    // At most one session (604800 s), so the milliseconds fit an int.
    RaiseTimerEvent(Events::eSessionTimerExpires, 0, static_cast<int>(seconds * 1000), nullptr);
    masterRemaining_ -= std::chrono::seconds(seconds);
}

void OskaSessionExpiryTimer::FsmStateStarted(int eventId, int eventInfo)
{
    HVLLogging::LogDebug(Entry() << "FsmStateStarted" << " event=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
    case Events::eStartTimer: {
        const TimeStamp now = idProvider_->GetCurrentTime();
        if (now.IsValid()) {
            masterRemaining_ = now.GetTimeToNextMasterSession();
            StartSessionExpiryTimer(now);
        } else {
            HVLLogging::LogDebug(Entry() << "FsmStateStarted" << ": Current time is not available.");
            RaiseTimerEvent(Events::eStartTimer, 0, kTimeRetryDelayMs, nullptr);
        }
        break;
    }
    case Events::eSessionTimerExpires:
        HVLLogging::LogDebug(Entry() << "eSessionTimerExpires");
        if (masterRemaining_.count() <= 0) {
            HVLLogging::LogInfo(Entry() << "Master session expired");
            RaiseEvent(target, targetEventId, SessionHandlerEvents::eMasterSessionExpired, nullptr);
            masterRemaining_ = TimeStamp::kMasterSessionPeriod;
        } else {
            HVLLogging::LogInfo(Entry() << "Session expired");
            RaiseEvent(target, targetEventId, SessionHandlerEvents::eSessionExpired, nullptr);
        }
        // From the epoch the next session is one full period away.
        StartSessionExpiryTimer(TimeStamp(std::chrono::nanoseconds(0)));
        break;
    default:
        break;
    }
}

}  // namespace oska::session_handler
