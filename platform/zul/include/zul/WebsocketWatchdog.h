#pragma once

#include <chrono>
#include <optional>

namespace zul {

// The keep-alive watchdog of one WebSocket: a ping only when nothing has been received for
// the ping interval (a service that pushes data more often is never pinged), and the
// connection counted dead when nothing at all (data, pong or ping) has arrived for longer
// than the pong time-out. It works on the millisecond scale of its settings, so any
// configured interval compares without overflow (the steady clock counts nanoseconds: a
// long interval converted to it would wrap).
class WebsocketWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { eNothing, ePing, eExpired };

    // An interval of 0 or less: no watchdog. A pong time-out of 0 or less: pings only.
    WebsocketWatchdog(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout,
                      Clock::time_point start);

    // What falls due at `now`: expiry when nothing came for longer than the time-out, else
    // a ping once the interval has passed since the last frame received or ping sent.
    Due Check(Clock::time_point now) const;
    void Pinged(Clock::time_point now) { lastPing_ = now; }
    // Any frame from the service.
    void Received(Clock::time_point now) { lastReceived_ = now; }
    // How long the reader may block at `now` before `Check` has something to do;
    // nothing when no watchdog runs (block until data arrives).
    std::optional<std::chrono::milliseconds> WaitLimit(Clock::time_point now) const;

private:
    static std::chrono::milliseconds Since(Clock::time_point then, Clock::time_point now);
    // Since the last sign of the connection in either direction.
    std::chrono::milliseconds SinceLastTraffic(Clock::time_point now) const;

    std::chrono::milliseconds pingInterval_;
    std::chrono::milliseconds pongTimeout_;
    Clock::time_point lastPing_;
    Clock::time_point lastReceived_;
};

}  // namespace zul
