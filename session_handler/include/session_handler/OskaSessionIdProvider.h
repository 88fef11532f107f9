#pragma once

#include <memory>

#include "oska/session_handler/OskaAuthTimeRaskoClientIf.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "session_handler/TimeStamp.h"

namespace oska::session_handler {

// Hands out authentic time, and only when it is plausible against the local clock
// (less than 3601 s apart); otherwise an invalid TimeStamp. The system clock is never
// used in its place.
class OskaSessionIdProvider : public OskaSessionIdProviderIf {
public:
    // Largest accepted distance between authentic and system time.
    static constexpr std::int64_t kMaxDeviationNs = 3600999999999LL;

    // Creates and starts the authentic time facade.
    explicit OskaSessionIdProvider(Clock clock);
    // Over a given facade (tests); starts it like the other constructor.
    OskaSessionIdProvider(std::shared_ptr<OskaAuthTimeRaskoClientIf> client, Clock clock);
    ~OskaSessionIdProvider() override;
    OskaSessionIdProvider(const OskaSessionIdProvider&) = delete;
    OskaSessionIdProvider& operator=(const OskaSessionIdProvider&) = delete;

    TimeStamp GetCurrentTime() override;

private:
    std::shared_ptr<OskaAuthTimeRaskoClientIf> mAuthenticTimeClient;
    Clock mClock;
};

}  // namespace oska::session_handler
