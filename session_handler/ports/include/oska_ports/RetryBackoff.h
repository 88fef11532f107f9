#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "oska_ports/RandomSource.h"

namespace oska::session_handler {

// How the waits between attempts at a network peer grow.
struct RetryBackoffSettings {
    enum class Pace {
        eJittered,  // capped exponential window, the wait uniformly random within it
        eFixed,     // every wait `fixedDelay`, nothing random, no growth
    };
    Pace pace = Pace::eJittered;
    // Window of the wait after the first failure: uniform in [0, 20 s], 10 s on average.
    std::chrono::milliseconds firstWindow{20000};
    // Largest window; the window doubles with each consecutive failure until it reaches it.
    std::chrono::milliseconds cap{std::chrono::minutes(15)};
    std::chrono::milliseconds fixedDelay{10000};
};

// Capped exponential backoff with full jitter, for one sequence of attempts: after the n-th
// consecutive failure the wait is uniformly random in [0, min(cap, firstWindow * 2^(n-1))];
// a success starts the sequence again. A fleet that failed together (a broker refusing, a
// backend away) spreads out instead of coming back in waves.
// Not thread-safe: owned by one state machine.
class RetryBackoff {
public:
    // `random` may be empty only at fixed pace, which never draws.
    RetryBackoff(RetryBackoffSettings settings, std::shared_ptr<RandomSourceIf> random);

    // One more consecutive failure: the wait before the next attempt.
    [[nodiscard]] std::chrono::milliseconds NextDelay();
    // A wait of the first window that counts no failure: for polling a local condition,
    // whose absence says nothing about the peer.
    [[nodiscard]] std::chrono::milliseconds PollDelay();
    // The attempt succeeded: the next failure draws from the first window again.
    void Reset() { failures_ = 0; }

    // The window the next failure draws from (the fixed delay at fixed pace).
    [[nodiscard]] std::chrono::milliseconds Window() const;
    [[nodiscard]] std::uint32_t ConsecutiveFailures() const { return failures_; }
    [[nodiscard]] const RetryBackoffSettings& Settings() const { return settings_; }

private:
    RetryBackoffSettings settings_;
    std::shared_ptr<RandomSourceIf> random_;
    std::uint32_t failures_ = 0;
};

}  // namespace oska::session_handler
