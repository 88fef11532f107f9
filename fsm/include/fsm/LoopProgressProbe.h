#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace fsm {

class EventDispatcher;

// Tells another thread whether the dispatcher loop still makes progress, without waking
// it: a loop asleep in poll wakes for whatever falls due, so it counts as healthy; a loop
// that stays in one stretch of work (a blocked state function, a dead lock, a state
// function that never returns) for the grace counts as stuck. Asked once per alive period
// by the keep-alive thread, so the watchdog is fed only while the loop makes progress.
class LoopProgressProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // One stretch of work shorter than `grace` (a slow trust-store write) is not a stuck
    // loop; one of `grace` or longer is.
    explicit LoopProgressProbe(std::chrono::milliseconds grace, Clock clock = &std::chrono::steady_clock::now);

    // Names the loop to watch; before that every question is answered with true.
    void Attach(const std::shared_ptr<EventDispatcher>& dispatcher);
    // Any thread, one caller at a time. False while the loop has been busy in one stretch
    // of work since a question at least the grace ago, and once it has ended.
    [[nodiscard]] bool LoopMakesProgress();

private:
    const std::chrono::milliseconds grace_;
    const Clock clock_;
    std::weak_ptr<EventDispatcher> dispatcher_;  // written before attached_ is set
    std::atomic<bool> attached_{false};
    // The caller's own: the busy phase last seen and when it was first seen.
    std::uint64_t busyPhase_ = 1;  // odd: no busy phase seen yet
    std::chrono::steady_clock::time_point busySince_{};
};

}  // namespace fsm
