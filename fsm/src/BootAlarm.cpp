/*
 * Wraps a timerfd that becomes readable once the boot-time clock, which also counts time spent in
 * suspend, reaches a deadline. Create opens it, ArmAt sets or replaces the deadline, and
 * Acknowledge must read it after it has fired, or poll goes on reporting it. Disarm stops it
 * through the same SetTimer call.
 */
#include "fsm/BootAlarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "hvl_logging/HVLLogging.h"

namespace fsm {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Splits the deadline into whole seconds and the rest: 2.5 s gives tv_sec 2 and tv_nsec 500000000.
// A deadline already past fires at once.
bool SetTimer(int fd, std::chrono::nanoseconds deadline) {
    itimerspec timerValue{};
    const auto secondsPart = std::chrono::floor<std::chrono::seconds>(deadline);
    timerValue.it_value.tv_sec = static_cast<time_t>(secondsPart.count());
    timerValue.it_value.tv_nsec = static_cast<long>((deadline - secondsPart).count());
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &timerValue, nullptr) != 0) {
        const int error = errno;
        HVLLogging::LogError(HVLLogEntry("BootAlarm: ") << "timerfd_settime failed, errno " << error);
        return false;
    }
    return true;
}

}  // namespace

// Null when the kernel refuses the timer, so the caller must check.
std::unique_ptr<BootAlarm> BootAlarm::Create() {
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        HVLLogging::LogWarning(HVLLogEntry("BootAlarm: ") << "timerfd_create failed, errno " << error);
        return nullptr;
    }
    return std::unique_ptr<BootAlarm>(new BootAlarm(fd));
}

BootAlarm::~BootAlarm() { ::close(fd_); }

bool BootAlarm::ArmAt(std::chrono::nanoseconds bootDeadline) {
    // Zero would disarm the timer: a deadline at or before the clock's start is simply due.
    return SetTimer(fd_, std::max(bootDeadline, std::chrono::nanoseconds(1)));
}

void BootAlarm::Disarm() { (void)SetTimer(fd_, std::chrono::nanoseconds(0)); }

void BootAlarm::Acknowledge() {
    std::uint64_t expirations = 0;
    // Non-blocking: nothing to read (EAGAIN) simply means the alarm was re-armed meanwhile.
    (void)!::read(fd_, &expirations, sizeof(expirations));
}

}  // namespace fsm
