#include "fsm/BootAlarm.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <chrono>

namespace fsm {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds BootNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool Readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

// The kernel's timer on the boot clock: a deadline fires once, re-arming replaces it, and
// a deadline already behind the clock (as after a resume) fires at once.
TEST(BootAlarm_test, FiresAtItsDeadlineOnTheBootClockAndQuietensWhenAcknowledged) {
    auto alarm = BootAlarm::Create();
    ASSERT_NE(alarm, nullptr);
    EXPECT_FALSE(Readable(alarm->Descriptor(), 0));

    ASSERT_TRUE(alarm->ArmAt(BootNow() + 20ms));
    EXPECT_FALSE(Readable(alarm->Descriptor(), 0));
    EXPECT_TRUE(Readable(alarm->Descriptor(), 10000));
    alarm->Acknowledge();
    EXPECT_FALSE(Readable(alarm->Descriptor(), 0));

    ASSERT_TRUE(alarm->ArmAt(BootNow() - 1h));
    EXPECT_TRUE(Readable(alarm->Descriptor(), 10000));
    alarm->Acknowledge();

    ASSERT_TRUE(alarm->ArmAt(BootNow() + 1h));
    ASSERT_TRUE(alarm->ArmAt(BootNow() - 1s));  // replaces the later deadline
    EXPECT_TRUE(Readable(alarm->Descriptor(), 10000));
    alarm->Acknowledge();

    ASSERT_TRUE(alarm->ArmAt(BootNow() - 1s));
    alarm->Disarm();
    alarm->Acknowledge();  // nothing to consume: harmless
    EXPECT_FALSE(Readable(alarm->Descriptor(), 50));
}

}  // namespace
}  // namespace fsm
