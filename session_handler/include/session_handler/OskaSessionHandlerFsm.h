#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "fsm/LoopProgressProbe.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaBackEndInitiatedDhFactoryIf.h"
#include "oska_ports/OskaBackEndInitiatedDhIf.h"
#include "oska_ports/OskaKeyAgreementFactoryIf.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_ports/OskaSessionExpiryTimerFactoryIf.h"
#include "oska_ports/OskaSessionExpiryTimerIf.h"
#include "oska_ports/OskaSessionHandlerFsmIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/ProcessLifecycleAdapterFactoryIf.h"
#include "oska_ports/ProcessLifecycleAdapterIf.h"
#include "oska_ports/PubSubCommunicatorFactoryIf.h"
#include "oska_ports/RandomSource.h"
#include "oska_ports/RetryBackoff.h"
#include "oska_ports/SessionCryptoIf.h"
#include "session_handler/ServiceStatus.h"

namespace oska::session_handler {

// The top-level machine. Removes obsolete keys once authentic time is known, makes sure a
// confirmed shared master secret exists for the current master session (running key
// agreements until one succeeds), then waits for the backend's DH0. Every failure is
// retried with new child instances after a jittered, growing wait (RetryBackoff); after a
// master-session end the new agreement starts at a random instant of a spread window.
// Terminating it ends the dispatcher loop.
class OskaSessionHandlerFsm : public OskaSessionHandlerFsmIf,
                              public process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf {
public:
    static constexpr int kStartupCleanupDelayMs = 500;
    // The least wait after a master-session end before the secret check of the new one;
    // Timing::boundarySpread adds a uniformly random part.
    static constexpr int kBoundaryDelayMs = 10000;
    static constexpr const char* kProcessName = "oska-session-service";
    // A loop busy in one stretch of work for this long counts as hung; well above one slow
    // trust-store write, well below the service manager's 3 s watchdog.
    static constexpr int kLoopStuckAfterMs = 2000;

    // How the machine makes the message factory (once) and a pub/sub communicator factory
    // (for every child it starts), and where its status line goes.
    struct ComponentMakers {
        std::function<std::shared_ptr<MessageFactoryIf>(std::shared_ptr<SessionCryptoIf>)> messageFactory;
        std::function<std::shared_ptr<PubSubCommunicatorFactoryIf>()> pubSubCommunicatorFactory;
        ServiceStatus::Sink statusSink;
        // The randomness of the retry waits and of the start after a master-session end;
        // required unless the timing is fixed with no spread.
        std::shared_ptr<RandomSourceIf> random;
    };

    // When the machine tries again.
    struct Timing {
        // Every retry: after a failure (growing) and while time is unavailable (first window).
        RetryBackoffSettings retry;
        // After a master-session end the new agreement starts kBoundaryDelayMs plus a
        // uniformly random part of this window later, so that a fleet whose master sessions
        // all end at the same instant does not reach the backend in the same second.
        std::chrono::milliseconds boundarySpread{std::chrono::hours(1)};
        // Agreement ahead: in the last session of master session m, at a uniformly random
        // instant of it, agree for m+1 (primary m), so that the boundary finds its secret
        // already confirmed. Off unless the backend accepts such a DH1 (docs/protocol.md).
        bool agreeAhead = false;
    };

    // The factories must outlive this object. The service passes the makers of
    // ProductionComponentMakers(); tests pass fakes.
    OskaSessionHandlerFsm(const ProcessLifecycleAdapterFactoryIf& lifecycleAdapterFactory,
                          std::shared_ptr<SessionCryptoIf> sessionCrypto,
                          std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                          const OskaKeyAgreementFactoryIf& keyAgreementFactory,
                          const OskaBackEndInitiatedDhFactoryIf& backEndInitiatedDhFactory,
                          const OskaSessionExpiryTimerFactoryIf& expiryTimerFactory,
                          std::chrono::nanoseconds authenticTimeJitter, std::chrono::nanoseconds dh0FreshnessTimeframe,
                          ComponentMakers makers, Timing timing);
    ~OskaSessionHandlerFsm() override;
    OskaSessionHandlerFsm(const OskaSessionHandlerFsm&) = delete;
    OskaSessionHandlerFsm& operator=(const OskaSessionHandlerFsm&) = delete;

    void OnTerminate() override;
    void Start(std::shared_ptr<fsm::EventDispatcher> dispatcher) override;

    // Called on a thread of the lifecycle adapter: only hands a terminate request to the
    // dispatcher thread.
    void ProcessLifecycleAdapterTerminate() override;
    // Called on a thread of the lifecycle adapter before each alive indication.
    [[nodiscard]] int ProcessLifecycleAdapterGetHealthStatus() override;

private:
    void FsmStateStartupCleanup(int eventId, int eventInfo);
    void FsmStateCheckSharedSecret(int eventId, int eventInfo);
    void FsmStateWaitKeyAgreement(int eventId, int eventInfo);
    void FsmStateWaitDh0(int eventId, int eventInfo);
    void FsmStateWaitTimeout(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);

    [[nodiscard]] bool StartupCleanup();
    void CheckSharedSecret();
    void StartKeyAgreement(std::uint32_t masterSessionId, std::uint32_t sessionId);
    // Waits for DH0 and, with agreement ahead, arms its timer no sooner than `aheadAfterMs`.
    void StartWaitingBackEndInitiatedDh(const TimeStamp& now, int aheadAfterMs = 0);
    // Agreement ahead: the drawn instant for the master session of `now`, whether the
    // agreement for the next one is due at `now`, and the timer that wakes it.
    [[nodiscard]] TimeStamp AheadInstant(const TimeStamp& now);
    [[nodiscard]] bool AheadAgreementDue(const TimeStamp& now);
    void ArmAheadTimer(const TimeStamp& now, int notBeforeMs);
    void StartAheadAgreement(const TimeStamp& now);
    // Obsolete master secrets and session keys (or session keys only) for the current
    // ids; skipped with a log line naming `state` when time is not available.
    TimeStamp CleanUpObsoleteKeys(const char* state);
    void CleanUpObsoleteSessionKeys(const char* state);
    TimeStamp CurrentTimeForCleanUp(const char* state);
    // Waits in FsmStateWaitTimeout for `delayMs`, then checks the secret again.
    void StartRetryTimer(int delayMs);
    // The wait after one more failure, and the wait for a local condition (time) to appear.
    [[nodiscard]] int NextFailureDelayMs();
    [[nodiscard]] int NextPollDelayMs();
    void EnterState(void (OskaSessionHandlerFsm::*state)(int, int), const char* name);
    static void LogStateEntry(const char* state, int eventId, int eventInfo);

    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> lifecycleAdapter_;
    std::shared_ptr<SessionCryptoIf> sessionCrypto_;
    std::shared_ptr<OskaSessionIdProviderIf> idProvider_;
    const OskaKeyAgreementFactoryIf& keyAgreementFactory_;
    std::shared_ptr<OskaKeyAgreementIf> keyAgreement_;
    // The master session the current (or last) key agreement was started for.
    std::uint32_t agreementMasterSessionId_ = 0;
    const OskaBackEndInitiatedDhFactoryIf& backEndInitiatedDhFactory_;
    std::shared_ptr<OskaBackEndInitiatedDhIf> backEndInitiatedDh_;
    std::shared_ptr<OskaSessionExpiryTimerIf> expiryTimer_;
    std::shared_ptr<MessageFactoryIf> messageFactory_;
    std::chrono::nanoseconds authenticTimeJitter_;
    std::chrono::nanoseconds dh0FreshnessTimeframe_;
    std::function<std::shared_ptr<PubSubCommunicatorFactoryIf>()> makePubSubCommunicatorFactory_;
    std::shared_ptr<RandomSourceIf> random_;
    RetryBackoff retryBackoff_;
    std::chrono::milliseconds boundarySpread_;
    bool agreeAhead_;
    // The master session whose last session the drawn instant aheadAt_ lies in (0: none drawn).
    std::uint32_t aheadMasterSessionId_ = 0;
    TimeStamp aheadAt_;
    std::shared_ptr<fsm::LoopProgressProbe> loopProbe_;
    ServiceStatus status_;
};

}  // namespace oska::session_handler
