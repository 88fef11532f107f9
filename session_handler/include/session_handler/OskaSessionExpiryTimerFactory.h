#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "fsm/BootAlarm.h"
#include "oska_ports/BootClock.h"
#include "oska_ports/OskaSessionExpiryTimerFactoryIf.h"

namespace oska::session_handler {

class OskaSessionExpiryTimerFactory : public OskaSessionExpiryTimerFactoryIf {
public:
    // Timers on the system's boot clock, woken by a boot alarm.
    OskaSessionExpiryTimerFactory() = default;
    // Timers on the given boot clock without an alarm (tests move the clock to simulate a
    // suspend); `alarms` makes an alarm on that clock for every timer.
    explicit OskaSessionExpiryTimerFactory(BootClock bootClock,
                                           std::function<std::unique_ptr<fsm::BootAlarmIf>()> alarms = nullptr)
        : bootClock_(std::move(bootClock)), makeAlarm_(std::move(alarms)) {}

    std::shared_ptr<OskaSessionExpiryTimerIf> Create(
        std::shared_ptr<OskaSessionIdProviderIf> idProvider) const override;

private:
    BootClock bootClock_ = BootClockNow;
    std::function<std::unique_ptr<fsm::BootAlarmIf>()> makeAlarm_ = [] { return fsm::BootAlarm::Create(); };
};

}  // namespace oska::session_handler
