#pragma once

#include <chrono>
#include <memory>

#include "authentic_time/OskaAuthTimeRaskoClientIf.h"
#include "oska_ports/BootClock.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// Hands out authentic time, and only when it is plausible against the local clock
// (less than 3601 s apart); otherwise an invalid TimeStamp. The system clock is never
// used in its place.
//
// The time service delivers once a second. Between deliveries the last value is carried
// forward by the boot clock (which also counts a suspend), so that time keeps moving;
// once no delivery has arrived for kMaxAuthenticTimeAge the time counts as unavailable,
// so that nothing runs for long on the local clock alone.
class OskaSessionIdProvider : public OskaSessionIdProviderIf {
public:
    // Largest accepted distance between authentic and system time.
    static constexpr std::int64_t kMaxDeviationNs = 3600999999999LL;
    // Oldest delivery still used. Carried forward over 300 s, a clock off by 100 ppm
    // adds 30 ms; longer than any reconnection of a reachable time service takes.
    static constexpr std::chrono::seconds kMaxAuthenticTimeAge{300};

    // Over the given authentic time facade, which it starts.
    OskaSessionIdProvider(std::shared_ptr<OskaAuthTimeRaskoClientIf> client, Clock clock,
                          BootClock bootClock = BootClockNow);
    ~OskaSessionIdProvider() override;
    OskaSessionIdProvider(const OskaSessionIdProvider&) = delete;
    OskaSessionIdProvider& operator=(const OskaSessionIdProvider&) = delete;

    TimeStamp GetCurrentTime() override;

private:
    // One outcome line when authentic time goes away or comes back, not one per question.
    TimeStamp Noted(TimeStamp time, const char* reason);

    std::shared_ptr<OskaAuthTimeRaskoClientIf> authenticTimeClient_;
    Clock clock_;
    BootClock bootClock_;
    bool timeAvailable_ = false;
    bool timeSeen_ = false;
    TimeStamp::TimePoint availabilityChangedAt_{};  // on `clock_`
};

}  // namespace oska::session_handler
