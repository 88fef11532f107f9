#pragma once

#include <chrono>
#include <memory>

namespace fsm {

// Wakes the event loop at a time of the boot clock (CLOCK_BOOTTIME), which counts time
// spent suspended. The dispatcher's timers run on the steady clock, which stops while the
// vehicle sleeps; a deadline of this alarm that passed during a suspend fires as soon as
// the system resumes. Register Descriptor() with the dispatcher for reading.
class BootAlarmIf {
public:
    virtual ~BootAlarmIf() = default;

    // Turns readable when the alarm fires, until Acknowledge().
    virtual int Descriptor() const = 0;
    // Arms for an absolute boot-clock time, replacing an earlier deadline; a deadline in
    // the past fires at once. False when the kernel refused (logged).
    [[nodiscard]] virtual bool ArmAt(std::chrono::nanoseconds bootDeadline) = 0;
    virtual void Disarm() = 0;
    // Consumes a fired alarm so that the descriptor is quiet again.
    virtual void Acknowledge() = 0;
};

// The alarm on a Linux timerfd.
class BootAlarm : public BootAlarmIf {
public:
    // Null when no timerfd could be made (logged); callers then fall back to the steady clock.
    static std::unique_ptr<BootAlarm> Create();
    ~BootAlarm() override;
    BootAlarm(const BootAlarm&) = delete;
    BootAlarm& operator=(const BootAlarm&) = delete;

    int Descriptor() const override { return fd_; }
    [[nodiscard]] bool ArmAt(std::chrono::nanoseconds bootDeadline) override;
    void Disarm() override;
    void Acknowledge() override;

private:
    explicit BootAlarm(int fd) : fd_(fd) {}

    int fd_;
};

}  // namespace fsm
