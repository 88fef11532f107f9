#pragma once

#include <utility>

#include "session_handler/BootClock.h"
#include "session_handler/OskaSessionExpiryTimerFactoryIf.h"

namespace oska::session_handler {

class OskaSessionExpiryTimerFactory : public OskaSessionExpiryTimerFactoryIf {
public:
    // Timers on the given boot clock (tests move it to simulate a suspend).
    explicit OskaSessionExpiryTimerFactory(BootClock bootClock = BootClockNow) : bootClock_(std::move(bootClock)) {}

    std::shared_ptr<OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider) const override;

private:
    BootClock bootClock_;
};

}  // namespace oska::session_handler
