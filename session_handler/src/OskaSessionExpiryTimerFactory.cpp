/*
 * Builds each expiry timer from the caller's id provider, the factory's boot clock and the alarm
 * makeAlarm_ returns, or a null alarm when no maker is set.
 */
#include "session_handler/OskaSessionExpiryTimerFactory.h"

#include <utility>

#include "session_handler/OskaSessionExpiryTimer.h"

namespace oska::session_handler {

std::shared_ptr<OskaSessionExpiryTimerIf> OskaSessionExpiryTimerFactory::Create(
    std::shared_ptr<OskaSessionIdProviderIf> idProvider) const {
    return std::make_shared<OskaSessionExpiryTimer>(std::move(idProvider), bootClock_,
                                                    makeAlarm_ ? makeAlarm_() : nullptr);
}

}  // namespace oska::session_handler
