#pragma once

#include <chrono>
#include <optional>

namespace zul {

// The ping/pong watchdog of one WebSocket. It works on the millisecond scale of its
// settings, so any configured interval compares without overflow (the steady clock
// counts nanoseconds: a long interval converted to it would wrap).
class WebsocketWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { eNothing, ePing, eExpired };

    // An interval of 0 or less: no watchdog. A pong time-out of 0 or less: pings only.
    WebsocketWatchdog(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout,
                      Clock::time_point start);

    // What falls due at `now`: expiry when no pong came for longer than the time-out,
    // else a ping once the interval since the last one has passed.
    Due Check(Clock::time_point now) const;
    void Pinged(Clock::time_point now) { lastPing_ = now; }
    void PongReceived(Clock::time_point now) { lastPong_ = now; }
    // How long the reader may block at `now` before `Check` has something to do;
    // nothing when no watchdog runs (block until data arrives).
    std::optional<std::chrono::milliseconds> WaitLimit(Clock::time_point now) const;

private:
    static std::chrono::milliseconds Since(Clock::time_point then, Clock::time_point now);

    std::chrono::milliseconds pingInterval_;
    std::chrono::milliseconds pongTimeout_;
    Clock::time_point lastPing_;
    Clock::time_point lastPong_;
};

}  // namespace zul
