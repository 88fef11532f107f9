#include "session_handler/OskaSessionHandlerFsm.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "fsm/AsyncEventQueueIf.h"
#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_ports/OskaEvents.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska::session_handler {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using Events = SessionHandlerEvents;

HVLLogEntry Entry() { return HVLLogEntry("OSKA Session Handler: "); }

int ToTimerDelayMs(std::chrono::milliseconds delay) {
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(delay.count(), std::numeric_limits<int>::max()));
}

// A delay in whole seconds, rounded, for the log lines that speak in seconds.
int RoundedSeconds(int delayMs) { return static_cast<int>((static_cast<long long>(delayMs) + 500) / 1000); }

}  // namespace

OskaSessionHandlerFsm::OskaSessionHandlerFsm(
    const ProcessLifecycleAdapterFactoryIf& lifecycleAdapterFactory, std::shared_ptr<SessionCryptoIf> sessionCrypto,
    std::shared_ptr<OskaSessionIdProviderIf> idProvider, const OskaKeyAgreementFactoryIf& keyAgreementFactory,
    const OskaBackEndInitiatedDhFactoryIf& backEndInitiatedDhFactory,
    const OskaSessionExpiryTimerFactoryIf& expiryTimerFactory, std::chrono::nanoseconds authenticTimeJitter,
    std::chrono::nanoseconds dh0FreshnessTimeframe, ComponentMakers makers, Timing timing)
    : OskaSessionHandlerFsmIf("OskaSessionHandlerFsm"),
      lifecycleAdapter_(lifecycleAdapterFactory.Create()),
      sessionCrypto_(std::move(sessionCrypto)),
      idProvider_(std::move(idProvider)),
      keyAgreementFactory_(keyAgreementFactory),
      backEndInitiatedDhFactory_(backEndInitiatedDhFactory),
      expiryTimer_(expiryTimerFactory.Create(idProvider_)),
      messageFactory_(makers.messageFactory(sessionCrypto_)),
      authenticTimeJitter_(authenticTimeJitter),
      dh0FreshnessTimeframe_(dh0FreshnessTimeframe),
      makePubSubCommunicatorFactory_(std::move(makers.pubSubCommunicatorFactory)),
      random_(std::move(makers.random)),
      retryBackoff_(timing.retry, random_),
      boundarySpread_(timing.boundarySpread),
      agreeAhead_(timing.agreeAhead),
      loopProbe_(std::make_shared<fsm::LoopProgressProbe>(std::chrono::milliseconds(kLoopStuckAfterMs))),
      status_(std::move(makers.statusSink)) {
    HVLLogging::LogDebug(Entry() << "OskaSessionHandlerFsm");
}

OskaSessionHandlerFsm::~OskaSessionHandlerFsm() { HVLLogging::LogDebug(Entry() << "~OskaSessionHandlerFsm"); }

// The machine must already be owned by a shared_ptr, as shared_from_this throws std::bad_weak_ptr
// otherwise, so this work cannot move into the constructor. No key is removed here: the timer
// event gives FsmStateStartupCleanup its first attempt.
void OskaSessionHandlerFsm::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher) {
    HVLLogging::LogDebug(Entry() << "Start");
    SetupFsm(dispatcher, nullptr, kSessionHandlerReportId);
    loopProbe_->Attach(dispatcher);  // before the first alive indication
    // Its only failure is a keep-alive thread without its name.
    static_cast<void>(lifecycleAdapter_->Initialize(kProcessName, this));
    expiryTimer_->StartFsm(dispatcher, shared_from_this(), kSessionExpiryTimerReportId);
    RaiseTimerEvent(Events::eStartupCleanup, 0, kStartupCleanupDelayMs, nullptr);
    EnterState(&OskaSessionHandlerFsm::FsmStateStartupCleanup, "FsmStateStartupCleanup");
}

// Only queues the request; the state current when it is dispatched passes it to
// DefaultEventHandler, which calls StopFsm. Teardown thus runs among the machine's other events
// instead of on the adapter's thread.
void OskaSessionHandlerFsm::ProcessLifecycleAdapterTerminate() {
    HVLLogging::LogInfo(Entry() << "ProcessLifecycleAdapterTerminate");
    // The one strong reference taken on this (adapter) thread is handed over to the queue.
    // Were this thread to drop the last reference instead, the machine would be destroyed
    // here and its adapter would join the very thread it runs on.
    const auto queue = GetAsyncEventQueue();
    if (!queue) {
        return;
    }
    // lock() gives null once the last owner has gone, where shared_from_this would throw.
    std::shared_ptr<fsm::Fsm> self = weak_from_this().lock();
    if (!self) {
        return;  // already being destroyed: the dispatcher loop is over
    }
    queue->RaiseAsyncEvent(std::move(self), Events::eTerminateRequest, 0, nullptr);
}

int OskaSessionHandlerFsm::ProcessLifecycleAdapterGetHealthStatus() {
    HVLLogging::LogDebug(Entry() << "ProcessLifecycleAdapterGetHealthStatus");
    // Alive only while the loop that runs every state machine makes progress: a hung loop
    // stops the alive indications, and the watchdog of the service manager restarts the process.
    if (loopProbe_->LoopMakesProgress()) {
        return 0;
    }
    HVLLogging::LogFatal(Entry() << "event loop stuck for " << kLoopStuckAfterMs
                                 << " ms or ended, alive indications stop");
    return 1;
}

void OskaSessionHandlerFsm::OnTerminate() {
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    // Pending events of its own hold this machine: cleared, it is released by its owner
    // (which joins the lifecycle adapter's threads), not inside the dispatcher's destructor.
    if (auto dispatcher = GetDispatcher()) {
        const auto self = shared_from_this();
        dispatcher->ClearEvent(self, Events::eStartupCleanup, true);
        dispatcher->ClearEvent(self, Events::eCheckSharedSecret, true);
        dispatcher->ClearEvent(self, Events::eRetryTimer, true);
        dispatcher->ClearEvent(self, Events::eAgreeAheadTimer, true);
    }
    if (expiryTimer_) {
        expiryTimer_->StopFsm();
        expiryTimer_.reset();
    }
    if (keyAgreement_) {
        keyAgreement_->StopFsm();
        keyAgreement_.reset();
    }
    if (backEndInitiatedDh_) {
        backEndInitiatedDh_->StopFsm();
        backEndInitiatedDh_.reset();
    }
    if (auto dispatcher = GetDispatcher()) {
        dispatcher->ExitDispatching(true);
    }
}

void OskaSessionHandlerFsm::EnterState(void (OskaSessionHandlerFsm::*state)(int, int), const char* name) {
    SetFsmState(static_cast<void (fsm::Fsm::*)(int, int)>(state), name);
    // The phase as the operator sees it in the service manager's status line.
    static const std::pair<void (OskaSessionHandlerFsm::*)(int, int), const char*> kPhases[] = {
        {&OskaSessionHandlerFsm::FsmStateStartupCleanup, "waiting for authentic time"},
        {&OskaSessionHandlerFsm::FsmStateCheckSharedSecret, "checking the trust store"},
        {&OskaSessionHandlerFsm::FsmStateWaitKeyAgreement, "key agreement running"},
        {&OskaSessionHandlerFsm::FsmStateWaitDh0, "key agreed, waiting for DH0"},
        {&OskaSessionHandlerFsm::FsmStateWaitTimeout, "waiting to retry"},
    };
    for (const auto& [phaseState, phase] : kPhases) {
        if (phaseState == state) {
            status_.SetPhase(phase);
        }
    }
}

void OskaSessionHandlerFsm::LogStateEntry(const char* state, int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << state << " eventId=" << eventId << ", eventInfo=" << eventInfo);
}

void OskaSessionHandlerFsm::StartRetryTimer(int delayMs) {
    RaiseTimerEvent(Events::eRetryTimer, 0, delayMs, nullptr);
    EnterState(&OskaSessionHandlerFsm::FsmStateWaitTimeout, "FsmStateWaitTimeout");
}

int OskaSessionHandlerFsm::NextFailureDelayMs() {
    const int delayMs = ToTimerDelayMs(retryBackoff_.NextDelay());
    HVLLogging::LogDebug(Entry() << "failure " << retryBackoff_.ConsecutiveFailures() << " in a row, next try in "
                                 << delayMs << " ms");
    return delayMs;
}

int OskaSessionHandlerFsm::NextPollDelayMs() { return ToTimerDelayMs(retryBackoff_.PollDelay()); }

bool OskaSessionHandlerFsm::StartupCleanup() {
    HVLLogging::LogDebug(Entry() << "StartupCleanup");
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (!now.IsValid()) {
        const int delayMs = NextPollDelayMs();
        HVLLogging::LogInfo(Entry() << "Current time is not available, retry check in " << delayMs << " ms");
        RaiseTimerEvent(Events::eStartupCleanup, 0, delayMs, nullptr);
        return false;
    }
    const std::uint32_t masterSessionId = now.GetMasterSessionId();
    sessionCrypto_->RemoveObsoleteKeys(masterSessionId);
    sessionCrypto_->RemoveObsoleteSessionKeys(masterSessionId, now.GetSessionId());
    return true;
}

void OskaSessionHandlerFsm::CheckSharedSecret() {
    HVLLogging::LogDebug(Entry() << "CheckSharedSecret");
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (!now.IsValid()) {
        const int delayMs = NextPollDelayMs();
        HVLLogging::LogInfo(Entry() << "Current time is not available, retry check in " << delayMs << " ms");
        StartRetryTimer(delayMs);
        return;
    }
    const std::uint32_t masterSessionId = now.GetMasterSessionId();
    const std::uint32_t sessionId = now.GetSessionId();
    if (sessionCrypto_->SharedSecretExists(masterSessionId) == OskaReturnCodes::eOk) {
        HVLLogging::LogDebug(Entry() << "SMS for the current session is already available"
                                     << ", MSID: " << masterSessionId << ", SID: " << sessionId);
        if (AheadAgreementDue(now)) {
            StartAheadAgreement(now);
        } else {
            StartWaitingBackEndInitiatedDh(now);
        }
    } else {
        StartKeyAgreement(masterSessionId, sessionId);
    }
}

void OskaSessionHandlerFsm::StartKeyAgreement(std::uint32_t masterSessionId, std::uint32_t sessionId) {
    HVLLogging::LogDebug(Entry() << "StartKeyAgreement");
    auto pubSubCommunicatorFactory = makePubSubCommunicatorFactory_();
    unsigned int primaryMasterSessionId = 0;
    if (sessionCrypto_->FindPrimaryMasterSession(masterSessionId, primaryMasterSessionId) != OskaReturnCodes::eOk) {
        HVLLogging::LogWarning(Entry() << "StartKeyAgreement"
                                       << ": Error in finding primary master session");
        HVLLogging::LogDebug(Entry() << "Neither the primary nor the secondary SMS are available"
                                     << ", MSID: " << masterSessionId << ", SID: " << sessionId);
    }
    status_.SetMasterSession(masterSessionId);
    keyAgreement_ =
        keyAgreementFactory_.Create(sessionCrypto_, idProvider_, pubSubCommunicatorFactory, messageFactory_);
    agreementMasterSessionId_ = masterSessionId;
    if (keyAgreement_->Start(GetDispatcher(), shared_from_this(), kKeyAgreementReportId, masterSessionId,
                             primaryMasterSessionId)) {
        EnterState(&OskaSessionHandlerFsm::FsmStateWaitKeyAgreement, "FsmStateWaitKeyAgreement");
        return;
    }
    keyAgreement_.reset();
    const int delayMs = NextFailureDelayMs();
    HVLLogging::LogError(Entry() << "OskaKeyAgreement failed to start, retry after " << delayMs << "ms");
    StartRetryTimer(delayMs);
}

void OskaSessionHandlerFsm::StartWaitingBackEndInitiatedDh(const TimeStamp& now, int aheadAfterMs) {
    // Also after an agreement ahead: the current master session, not the one agreed.
    status_.SetMasterSession(now.GetMasterSessionId());
    auto pubSubCommunicatorFactory = makePubSubCommunicatorFactory_();
    backEndInitiatedDh_ = backEndInitiatedDhFactory_.Create(idProvider_, pubSubCommunicatorFactory, messageFactory_,
                                                            authenticTimeJitter_, dh0FreshnessTimeframe_);
    if (backEndInitiatedDh_->Start(GetDispatcher(), shared_from_this(), kBackEndInitiatedDhReportId)) {
        EnterState(&OskaSessionHandlerFsm::FsmStateWaitDh0, "FsmStateWaitDh0");
        ArmAheadTimer(now, aheadAfterMs);
        return;
    }
    backEndInitiatedDh_.reset();
    HVLLogging::LogError(Entry() << "Backend intiated DH0 Fsm could not started.");
    StartRetryTimer(NextFailureDelayMs());
}

TimeStamp OskaSessionHandlerFsm::AheadInstant(const TimeStamp& now) {
    const std::uint32_t masterSessionId = now.GetMasterSessionId();
    if (aheadMasterSessionId_ != masterSessionId) {
        const TimeStamp end = now + now.GetTimeToNextMasterSession();
        const TimeStamp lastSession = end - TimeStamp::kSessionPeriod;
        // Started (or restarted) within the last session: the rest of it, from the next whole
        // second, so that a fleet restarting at once does not agree at once.
        const TimeStamp from =
            now >= lastSession
                ? TimeStamp(std::chrono::nanoseconds(std::chrono::ceil<std::chrono::seconds>(now.SinceEpoch())))
                : lastSession;
        // A whole second of the window (boundaries are whole seconds).
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(end.SinceEpoch() - from.SinceEpoch());
        aheadAt_ =
            from + std::chrono::floor<std::chrono::seconds>(UniformDelay(*random_, window - std::chrono::seconds(1)));
        aheadMasterSessionId_ = masterSessionId;
    }
    return aheadAt_;
}

bool OskaSessionHandlerFsm::AheadAgreementDue(const TimeStamp& now) {
    if (!agreeAhead_ || !now.IsValid()) return false;
    // Only the last session: the drawn instant lies in it, and a secret for the next master
    // session that is already confirmed needs no second agreement.
    return now >= AheadInstant(now) &&
           sessionCrypto_->SharedSecretExists(now.GetMasterSessionId() + 1) != OskaReturnCodes::eOk;
}

void OskaSessionHandlerFsm::ArmAheadTimer(const TimeStamp& now, int notBeforeMs) {
    if (!agreeAhead_ || !now.IsValid() ||
        sessionCrypto_->SharedSecretExists(now.GetMasterSessionId() + 1) == OskaReturnCodes::eOk) {
        return;
    }
    // Rounded up: a wake short of the instant by a fraction of a millisecond would find the
    // agreement not yet due and arm a timer of no length.
    const auto untilInstant =
        std::chrono::ceil<std::chrono::milliseconds>(AheadInstant(now).SinceEpoch() - now.SinceEpoch());
    // A timer reaches about 24 days; a farther instant is reached by waking and arming again.
    const int delayMs = std::max(ToTimerDelayMs(std::max(untilInstant, std::chrono::milliseconds(0))), notBeforeMs);
    if (auto dispatcher = GetDispatcher()) dispatcher->ClearEvent(shared_from_this(), Events::eAgreeAheadTimer, true);
    RaiseTimerEvent(Events::eAgreeAheadTimer, 0, delayMs, nullptr);
    HVLLogging::LogInfo(Entry() << "agreement ahead for MSID " << now.GetMasterSessionId() + 1 << " at "
                                << AheadInstant(now).ToDateTime() << ", wake in " << RoundedSeconds(delayMs) << " s");
}

void OskaSessionHandlerFsm::StartAheadAgreement(const TimeStamp& now) {
    HVLLogging::LogInfo(Entry() << "agreeing ahead for MSID " << now.GetMasterSessionId() + 1 << " with primary MSID "
                                << now.GetMasterSessionId());
    StartKeyAgreement(now.GetMasterSessionId() + 1, now.GetSessionId());
}

TimeStamp OskaSessionHandlerFsm::CurrentTimeForCleanUp(const char* state) {
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (!now.IsValid()) {
        HVLLogging::LogInfo(Entry() << state << ": Current time is not available, cannot do obsolete key cleanup");
    }
    return now;
}

// Returns the stamp the cleanup was based on, so that FsmStateWaitKeyAgreement can judge the
// master session from the same moment. An invalid stamp means nothing was removed, and the caller
// must test for it before asking for ids.
TimeStamp OskaSessionHandlerFsm::CleanUpObsoleteKeys(const char* state) {
    const TimeStamp now = CurrentTimeForCleanUp(state);
    if (now.IsValid()) {
        const std::uint32_t masterSessionId = now.GetMasterSessionId();
        sessionCrypto_->RemoveObsoleteKeys(masterSessionId);
        sessionCrypto_->RemoveObsoleteSessionKeys(masterSessionId, now.GetSessionId());
    }
    return now;
}

void OskaSessionHandlerFsm::CleanUpObsoleteSessionKeys(const char* state) {
    const TimeStamp now = CurrentTimeForCleanUp(state);
    if (now.IsValid()) {
        sessionCrypto_->RemoveObsoleteSessionKeys(now.GetMasterSessionId(), now.GetSessionId());
    }
}

void OskaSessionHandlerFsm::DefaultEventHandler(int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << "DefaultEventHandler"
                                 << " eventId=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::eTerminateRequest:
            HVLLogging::LogInfo(Entry() << "DefaultEventHandler - TerminateRequestevent");
            StopFsm();
            break;
        case Events::eAgreeAheadTimer:
            // Armed in an earlier wait for DH0; the next one arms it again.
            HVLLogging::LogDebug(Entry() << "DefaultEventHandler"
                                         << " agreement ahead timer ignored in current state");
            break;
        case Events::eSessionExpiry:
            // The course of this state goes on (a running agreement finishes, a pending check
            // still comes and looks at the new master session); only the keys that have just
            // become obsolete are removed now rather than a week later.
            if (eventInfo == Events::eMasterSessionExpired) {
                HVLLogging::LogInfo(Entry() << "DefaultEventHandler"
                                            << " Master session expired, clean up obsolete keys");
                CleanUpObsoleteKeys("DefaultEventHandler");
            } else if (eventInfo == Events::eSessionExpired) {
                HVLLogging::LogInfo(Entry() << "DefaultEventHandler"
                                            << " Session expired, clean up obsolete session keys");
                CleanUpObsoleteSessionKeys("DefaultEventHandler");
            }
            break;
        default:
            HVLLogging::LogError(Entry() << "DefaultEventHandler - unexpected eventId=" << eventId
                                         << ", eventInfo=" << eventInfo);
            StopFsm();
            break;
    }
}

void OskaSessionHandlerFsm::FsmStateStartupCleanup(int eventId, int eventInfo) {
    LogStateEntry("FsmStateStartupCleanup", eventId, eventInfo);
    if (eventId != Events::eStartupCleanup) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    if (StartupCleanup()) {  // otherwise it has armed the next try
        RaiseEvent(Events::eCheckSharedSecret, 0, nullptr);
        EnterState(&OskaSessionHandlerFsm::FsmStateCheckSharedSecret, "FsmStateCheckSharedSecret");
    }
}

void OskaSessionHandlerFsm::FsmStateCheckSharedSecret(int eventId, int eventInfo) {
    LogStateEntry("FsmStateCheckSharedSecret", eventId, eventInfo);
    if (eventId != Events::eCheckSharedSecret) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    CheckSharedSecret();
}

void OskaSessionHandlerFsm::FsmStateWaitKeyAgreement(int eventId, int eventInfo) {
    LogStateEntry("FsmStateWaitKeyAgreement", eventId, eventInfo);
    if (eventId != Events::eKeyAgreementResult) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    switch (eventInfo) {
        case Events::eKeyAgreementSucceeded: {
            HVLLogging::LogDebug(Entry() << "FsmStateWaitKeyAgreement"
                                         << ": succesfully done");
            retryBackoff_.Reset();
            const TimeStamp now = CleanUpObsoleteKeys("FsmStateWaitKeyAgreement");
            // An agreement can wait up to 90 minutes for DH2 and so end in the next master
            // session; its secret is then the primary of an agreement for the current one.
            if (!now.IsValid()) {
                // Which master session is current cannot be told now; the check after the
                // retry wait finds out and then waits for DH0 or agrees again.
                StartRetryTimer(NextPollDelayMs());
            } else if (now.GetMasterSessionId() != agreementMasterSessionId_ &&
                       sessionCrypto_->SharedSecretExists(now.GetMasterSessionId()) != OskaReturnCodes::eOk) {
                HVLLogging::LogInfo(Entry() << "FsmStateWaitKeyAgreement"
                                            << ": agreed for MSID " << agreementMasterSessionId_ << ", but MSID "
                                            << now.GetMasterSessionId() << " is current now, agree for it");
                StartKeyAgreement(now.GetMasterSessionId(), now.GetSessionId());
            } else {
                StartWaitingBackEndInitiatedDh(now);
            }
            break;
        }
        case Events::eKeyAgreementFailed: {
            // Also the end of a DH2 wait that ran out: its retry is drawn like any other, so
            // vehicles that lost their DH1s together do not come back together.
            const int delayMs = NextFailureDelayMs();
            HVLLogging::LogInfo(Entry() << "FsmStateWaitKeyAgreement"
                                        << ": Key Agreement failed, retry in " << RoundedSeconds(delayMs) << "s");
            status_.SetFailure("key agreement failed", keyAgreement_ ? keyAgreement_->FailureReason() : std::string());
            keyAgreement_.reset();
            const TimeStamp now = idProvider_->GetCurrentTime();
            if (agreeAhead_ && now.IsValid() && agreementMasterSessionId_ == now.GetMasterSessionId() + 1 &&
                sessionCrypto_->SharedSecretExists(now.GetMasterSessionId()) == OskaReturnCodes::eOk) {
                // A failed agreement ahead: the current secret still holds, so the DH0 wait
                // resumes and the ahead timer makes the retry after the same wait.
                StartWaitingBackEndInitiatedDh(now, delayMs);
            } else {
                StartRetryTimer(delayMs);
            }
            break;
        }
        default:
            HVLLogging::LogError(Entry() << ": KeyAgreement raised unexpected eventInfo " << eventInfo);
            StopFsm();
            break;
    }
}

void OskaSessionHandlerFsm::FsmStateWaitDh0(int eventId, int eventInfo) {
    LogStateEntry("FsmStateWaitDh0", eventId, eventInfo);
    switch (eventId) {
        case Events::eBackEndInitiatedDhResult:
            if (eventInfo == Events::eDh0Accepted) {
                retryBackoff_.Reset();
                const TimeStamp now = idProvider_->GetCurrentTime();
                if (now.IsValid()) {
                    StartKeyAgreement(now.GetMasterSessionId(), now.GetSessionId());
                } else {
                    const int delayMs = NextPollDelayMs();
                    HVLLogging::LogWarning(Entry()
                                           << ": Backend initiated DH, but current time is not available. Retry in "
                                           << RoundedSeconds(delayMs) << "s");
                    StartRetryTimer(delayMs);
                }
            } else {
                status_.SetFailure("DH0 wait failed", "broker connection or subscription");
                // A wait that stood and then broke (a broker restart) starts a new series:
                // months of such breaks must not leave a vehicle at the cap.
                if (backEndInitiatedDh_ && backEndInitiatedDh_->HasListened()) retryBackoff_.Reset();
                StartRetryTimer(NextFailureDelayMs());
            }
            break;
        case Events::eSessionExpiry:
            if (eventInfo == Events::eMasterSessionExpired) {
                HVLLogging::LogInfo(Entry() << "FsmStateWaitDh0"
                                            << ": Master session expired, trigger key agreement");
                // The agreement may take long (backend away); the older secret goes now.
                CleanUpObsoleteKeys("FsmStateWaitDh0");
                // The waiter of the old master session would otherwise stay subscribed and
                // report into a later state, which stops the service.
                if (backEndInitiatedDh_) {
                    backEndInitiatedDh_->StopFsm();
                    backEndInitiatedDh_.reset();
                }
                if (auto dispatcher = GetDispatcher()) {
                    dispatcher->ClearEvent(shared_from_this(), Events::eAgreeAheadTimer, true);
                }
                // The wait held up to the boundary: the new master session starts a new
                // sequence of attempts, at a random instant of the spread window.
                retryBackoff_.Reset();
                const int delayMs = ToTimerDelayMs(std::chrono::milliseconds(kBoundaryDelayMs) +
                                                   UniformDelay(*random_, boundarySpread_));
                HVLLogging::LogInfo(Entry() << "FsmStateWaitDh0"
                                            << ": key agreement for the new master session in " << delayMs << " ms");
                StartRetryTimer(delayMs);
                status_.SetPhase("new master session, key agreement in " + std::to_string(RoundedSeconds(delayMs)) +
                                 " s");
            } else if (eventInfo == Events::eSessionExpired) {
                HVLLogging::LogInfo(Entry() << "FsmStateWaitDh0"
                                            << ": Session expired, clean up obsolete session keys");
                CleanUpObsoleteSessionKeys("FsmStateWaitDh0");
            }
            break;
        case Events::eAgreeAheadTimer: {
            const TimeStamp now = idProvider_->GetCurrentTime();
            if (!now.IsValid()) {
                RaiseTimerEvent(Events::eAgreeAheadTimer, 0, NextPollDelayMs(), nullptr);
            } else if (AheadAgreementDue(now)) {
                // As during any agreement, no DH0 is listened for; the wait resumes after it.
                if (backEndInitiatedDh_) {
                    backEndInitiatedDh_->StopFsm();
                    backEndInitiatedDh_.reset();
                }
                StartAheadAgreement(now);
            } else {
                ArmAheadTimer(now, 0);
            }
            break;
        }
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

// A session expiry during the wait goes to DefaultEventHandler and leaves the timer running, so
// the delay is neither cut short nor restarted by it.
void OskaSessionHandlerFsm::FsmStateWaitTimeout(int eventId, int eventInfo) {
    LogStateEntry("FsmStateWaitTimeout", eventId, eventInfo);
    if (eventId != Events::eRetryTimer) {
        DefaultEventHandler(eventId, eventInfo);
        return;
    }
    RaiseEvent(Events::eCheckSharedSecret, 0, nullptr);
    EnterState(&OskaSessionHandlerFsm::FsmStateCheckSharedSecret, "FsmStateCheckSharedSecret");
}

}  // namespace oska::session_handler
