#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "fsm/BootAlarm.h"
#include "oska_ports/BootClock.h"
#include "oska_ports/OskaSessionExpiryTimerIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Reports the end of every session and master session, judged by authentic time.
//
// The local clocks drift against authentic time (crystals are off by up to 100 ppm), so
// a timer armed for a whole session would fire up to a minute early or late. The timer
// therefore wakes a little before the boundary (a thousandth of the remaining time),
// reads authentic time again and arms for the rest; it reports only once authentic time
// has reached the boundary. The wait is measured on the boot clock, which counts time
// spent suspended. With a boot alarm (the service's case) the kernel wakes the loop at the
// deadline, at once after a resume when the deadline passed during a suspend. Without one
// the dispatcher is never asked to sleep longer than kMaxSleep: its steady clock stops in
// suspend, so after a resume the timer notices within kMaxSleep that a boundary has passed.
class OskaSessionExpiryTimer : public OskaSessionExpiryTimerIf {
public:
    static constexpr int kTimeRetryDelayMs = 1000;
    // Longest single sleep on the dispatcher's clock: bounds the delay after a resume.
    static constexpr std::chrono::seconds kMaxSleep{60};
    // Below this remainder the timer arms for it exactly: a 1000 ppm clock error over
    // 600 s is 0.6 s, less than the second that authentic time resolves.
    static constexpr std::chrono::seconds kExactArmBelow{600};

    // `alarm` must run on the same clock as `bootClock`; null means steady-clock slices.
    explicit OskaSessionExpiryTimer(std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                                    BootClock bootClock = BootClockNow,
                                    std::unique_ptr<fsm::BootAlarmIf> alarm = nullptr);
    ~OskaSessionExpiryTimer() override;
    OskaSessionExpiryTimer(const OskaSessionExpiryTimer&) = delete;
    OskaSessionExpiryTimer& operator=(const OskaSessionExpiryTimer&) = delete;

    void OnTerminate() override;
    void StartFsm(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                  int reportId) override;

private:
    void FsmStateStarted(int eventId, int eventInfo);
    void OnWakeUp();
    // Plans the next wake-up towards the end of the session that `now` lies in.
    void StartSessionExpiryTimer(const TimeStamp& now);
    void SleepUntil(std::chrono::nanoseconds bootDeadline);
    void CancelSessionTimer();
    void OnDeadline();

    std::shared_ptr<OskaSessionIdProviderIf> idProvider_;
    BootClock bootClock_;
    std::unique_ptr<fsm::BootAlarmIf> alarm_;
    // Authentic time of the boundary being waited for, and the ids before it.
    TimeStamp boundary_;
    std::uint32_t sessionId_ = 0;
    std::uint32_t masterSessionId_ = 0;
    // Boot-clock time at which authentic time is read again.
    std::chrono::nanoseconds bootDeadline_{0};
};

}  // namespace oska::session_handler
