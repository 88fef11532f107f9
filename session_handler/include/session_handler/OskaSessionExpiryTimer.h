#pragma once

#include <chrono>
#include <memory>

#include "session_handler/OskaSessionExpiryTimerIf.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "session_handler/TimeStamp.h"

namespace oska::session_handler {

// Once authentic time is known, arms one timer for the end of the current session and
// re-arms it for a full session at every expiry, counting down the master session.
// Authentic time is read once; later expiries run on the dispatcher's monotonic clock.
class OskaSessionExpiryTimer : public OskaSessionExpiryTimerIf {
public:
    static constexpr int kTimeRetryDelayMs = 1000;

    explicit OskaSessionExpiryTimer(std::shared_ptr<OskaSessionIdProviderIf> idProvider);
    ~OskaSessionExpiryTimer() override;
    OskaSessionExpiryTimer(const OskaSessionExpiryTimer&) = delete;
    OskaSessionExpiryTimer& operator=(const OskaSessionExpiryTimer&) = delete;

    void OnTerminate() override;
    void StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
        int reportId) override;

private:
    void FsmStateStarted(int eventId, int eventInfo);
    void StartSessionExpiryTimer(const TimeStamp& start);
    void CancelSessionTimer();

    std::shared_ptr<OskaSessionIdProviderIf> idProvider_;
    // Time left in the master session once the armed timer has fired.
    std::chrono::nanoseconds masterRemaining_{0};
};

}  // namespace oska::session_handler
