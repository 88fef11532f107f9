#include "session_handler/OskaSessionExpiryTimer.h"

#include <algorithm>
#include <utility>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_ports/OskaEvents.h"

namespace oska::session_handler {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using Events = SessionExpiryTimerEvents;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kPrefix = "OskaSessionExpiryTimer: ";

HVLLogEntry Entry() { return HVLLogEntry(kPrefix); }

long long WholeSeconds(nanoseconds duration) {
    return static_cast<long long>(std::chrono::duration_cast<seconds>(duration).count());
}

}  // namespace

OskaSessionExpiryTimer::OskaSessionExpiryTimer(std::shared_ptr<OskaSessionIdProviderIf> idProvider, BootClock bootClock,
                                               std::unique_ptr<fsm::BootAlarmIf> alarm)
    : OskaSessionExpiryTimerIf("OskaSessionExpiryTimer"),
      idProvider_(std::move(idProvider)),
      bootClock_(std::move(bootClock)),
      alarm_(std::move(alarm)) {
    HVLLogging::LogDebug(Entry() << "OskaSessionExpiryTimer");
}

OskaSessionExpiryTimer::~OskaSessionExpiryTimer() { HVLLogging::LogDebug(Entry() << "~OskaSessionExpiryTimer"); }

void OskaSessionExpiryTimer::StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher,
                                      std::shared_ptr<fsm::Fsm> parent, int reportId) {
    HVLLogging::LogDebug(Entry() << "StartFsm");
    SetupFsm(dispatcher, std::move(parent), reportId);
    if (alarm_) {
        dispatcher->AddIoDescriptor(shared_from_this(), alarm_->Descriptor(), Events::eBootAlarm);
        dispatcher->ConfigureIoDescriptor(shared_from_this(), alarm_->Descriptor(), fsm::EventDispatcher::eIoRead,
                                          true);
    }
    // The first time reading is left to the eStartTimer handler, so the first attempt and later
    // retries take the same path.
    RaiseEvent(Events::eStartTimer, 0, nullptr);
    SetFsmState(static_cast<void (fsm::Fsm::*)(int, int)>(&OskaSessionExpiryTimer::FsmStateStarted), "FsmStateStarted");
}

void OskaSessionExpiryTimer::OnTerminate() {
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    CancelSessionTimer();
    // A pending retry would keep this stopped machine alive until the dispatcher goes.
    if (auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), Events::eStartTimer, true);
    }
}

// Clears both wake-up sources, since an earlier sleep may have used the alarm or the dispatcher
// timer.
void OskaSessionExpiryTimer::CancelSessionTimer() {
    if (alarm_) {
        alarm_->Disarm();
    }
    if (auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), Events::eSessionTimerExpires, true);
    }
}

void OskaSessionExpiryTimer::StartSessionExpiryTimer(const TimeStamp& now) {
    const nanoseconds remaining = now.GetTimeToNextSession();
    HVLLogging::LogInfo(Entry() << "Current master session expires in "
                                << WholeSeconds(now.GetTimeToNextMasterSession()) << " seconds");
    HVLLogging::LogInfo(Entry() << "Current session expires in " << WholeSeconds(remaining) << " seconds");
    // The boundary and the ids come from one reading and describe the session being waited out;
    // OnWakeUp compares a later reading with them.
    boundary_ = now + remaining;
    sessionId_ = now.GetSessionId();
    masterSessionId_ = now.GetMasterSessionId();
    // Wake early by a thousandth (whole seconds) so that a fast clock cannot carry the
    // wake-up past the boundary; the short rest is armed exactly after a fresh reading.
    const nanoseconds early =
        remaining < kExactArmBelow ? nanoseconds(0) : std::chrono::floor<seconds>(remaining / 1000);
    // With 3600 s remaining, and if that is not below kExactArmBelow, a thousandth is 3.6 s,
    // floored to 3 s. The sleep then lasts 3597 s, and the wake-up arms the last stretch from a
    // new reading.
    SleepUntil(bootClock_() + remaining - early);
}

void OskaSessionExpiryTimer::SleepUntil(nanoseconds bootDeadline) {
    bootDeadline_ = bootDeadline;
    CancelSessionTimer();
    // If the alarm is missing or refuses the deadline, the dispatcher timer below takes over.
    if (alarm_ && alarm_->ArmAt(bootDeadline_)) {
        return;
    }
    // A deadline already passed gives 0 and wakes at once. A distant one is cut to kMaxSleep,
    // while bootDeadline_ keeps the full target so that the next slice can carry on towards it.
    const nanoseconds left = std::clamp(bootDeadline_ - bootClock_(), nanoseconds(0), nanoseconds(kMaxSleep));
    // Whole milliseconds, rounded up so that the wake-up never comes before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    RaiseTimerEvent(Events::eSessionTimerExpires, 0, static_cast<int>(ms.count()), nullptr);
}

void OskaSessionExpiryTimer::OnWakeUp() {
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (!now.IsValid()) {
        HVLLogging::LogDebug(Entry() << "eSessionTimerExpires"
                                     << ": Current time is not available.");
        // Replaces the boot deadline but leaves boundary_ alone, so the retry still checks against
        // the same session end.
        SleepUntil(bootClock_() + std::chrono::milliseconds(kTimeRetryDelayMs));
        return;
    }
    if (!(now >= boundary_)) {
        // The local clock ran ahead of authentic time (or authentic time was corrected
        // back): wait for the rest.
        StartSessionExpiryTimer(now);
        return;
    }
    HVLLogging::LogDebug(Entry() << "eSessionTimerExpires");
    // One report however many boundaries lie behind (after a long suspend); a master
    // session end includes the session end.
    if (now.GetMasterSessionId() != masterSessionId_) {
        HVLLogging::LogInfo(Entry() << "Master session expired");
        RaiseEvent(target_, targetEventId_, SessionHandlerEvents::eMasterSessionExpired, nullptr);
    } else {
        HVLLogging::LogInfo(Entry() << "Session expired");
        RaiseEvent(target_, targetEventId_, SessionHandlerEvents::eSessionExpired, nullptr);
    }
    // Has to follow the comparison above, because it overwrites masterSessionId_ and boundary_
    // with those of the new session.
    StartSessionExpiryTimer(now);
}

void OskaSessionExpiryTimer::OnDeadline() {
    if (bootClock_() < bootDeadline_) {
        SleepUntil(bootDeadline_);  // one more slice of a long wait: not worth a log line
        return;
    }
    OnWakeUp();
}

void OskaSessionExpiryTimer::FsmStateStarted(int eventId, int eventInfo) {
    if (eventId == Events::eBootAlarm) {
        // Acknowledged first, because OnDeadline may arm the alarm again.
        alarm_->Acknowledge();
        OnDeadline();
        return;
    }
    // Handles the end of a slice before the log line below, so a long wait does not fill the log.
    if (eventId == Events::eSessionTimerExpires && bootClock_() < bootDeadline_) {
        SleepUntil(bootDeadline_);
        return;
    }
    HVLLogging::LogDebug(Entry() << "FsmStateStarted"
                                 << " event=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::eStartTimer: {
            const TimeStamp now = idProvider_->GetCurrentTime();
            if (now.IsValid()) {
                StartSessionExpiryTimer(now);
            } else {
                HVLLogging::LogDebug(Entry() << "FsmStateStarted"
                                             << ": Current time is not available.");
                // Retries through eStartTimer rather than the session timer, because there is no
                // boundary_ yet for OnWakeUp to compare with.
                RaiseTimerEvent(Events::eStartTimer, 0, kTimeRetryDelayMs, nullptr);
            }
            break;
        }
        case Events::eSessionTimerExpires:
            OnWakeUp();
            break;
        default:
            break;
    }
}

}  // namespace oska::session_handler
