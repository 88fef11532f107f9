#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "fsm/Fsm.h"

namespace fsm {

// Tells another thread whether the dispatcher loop still delivers events. Each question
// sends one probe event through the asynchronous queue, and only the loop can answer it,
// so a loop that hangs (a blocked state function, a dead lock) stops answering while a
// loop that merely sleeps in poll answers at once. Asked once per alive period by the
// keep-alive thread, so the watchdog is fed only while the loop makes progress.
class LoopProgressProbe : public Fsm {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A probe left unanswered for `grace` or longer counts as a stuck loop; a shorter
    // delay (a slow trust-store write) does not.
    explicit LoopProgressProbe(std::chrono::milliseconds grace, Clock clock = &std::chrono::steady_clock::now);

    // Registers the probe with the loop; before that every question is answered with true.
    void Attach(const std::shared_ptr<EventDispatcher>& dispatcher);
    // Any thread, one caller at a time. False once the loop has left a probe unanswered for
    // the grace, or has ended.
    [[nodiscard]] bool LoopMakesProgress();

    void OnTerminate() override {}

private:
    void FsmStateAnswering(int eventId, int eventInfo);

    const std::chrono::milliseconds grace_;
    const Clock clock_;
    std::atomic<bool> attached_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> answered_{0};
    std::chrono::steady_clock::time_point sentAt_{};  // the keep-alive thread's own
};

}  // namespace fsm
