// The WebSocket watchdog's decisions across the whole range of configured intervals.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zul/WebsocketWatchdog.h"

namespace {

using std::chrono::milliseconds;
using zul::WebsocketWatchdog;
using Due = WebsocketWatchdog::Due;

// The largest interval the client configuration passes on: three times it is the pong
// time-out and must still exist.
constexpr milliseconds kLargestInterval{std::numeric_limits<std::int64_t>::max() / 3};
constexpr milliseconds kYear{365LL * 24 * 3600 * 1000};

struct Case {
    std::string name;
    milliseconds interval;
    milliseconds pongTimeout;
    milliseconds elapsed;  // since the start, with no ping sent and nothing received
    Due due;
    std::optional<milliseconds> waitLimit;
};

TEST(WebsocketWatchdog_test, DecidesPingExpiryAndWaitWithoutOverflowAtEveryBound) {
    const std::vector<Case> cases = {
        {"no watchdog, at once", milliseconds(0), milliseconds(0), milliseconds(0), Due::eNothing, std::nullopt},
        {"no watchdog, years later", milliseconds(0), milliseconds(0), 50 * kYear, Due::eNothing, std::nullopt},
        {"negative interval is none", milliseconds(-5), milliseconds(-15), kYear, Due::eNothing, std::nullopt},
        {"1 ms, at once", milliseconds(1), milliseconds(3), milliseconds(0), Due::eNothing, milliseconds(1)},
        {"1 ms, interval passed", milliseconds(1), milliseconds(3), milliseconds(1), Due::ePing, milliseconds(0)},
        {"1 ms, at the pong time-out", milliseconds(1), milliseconds(3), milliseconds(3), Due::ePing, milliseconds(0)},
        {"1 ms, past the pong time-out", milliseconds(1), milliseconds(3), milliseconds(4), Due::eExpired,
         milliseconds(0)},
        {"1 s, just before the ping", milliseconds(1000), milliseconds(3000), milliseconds(999), Due::eNothing,
         milliseconds(1)},
        {"1 s, ping due", milliseconds(1000), milliseconds(3000), milliseconds(1000), Due::ePing, milliseconds(0)},
        {"1 s, expired", milliseconds(1000), milliseconds(3000), milliseconds(3001), Due::eExpired, milliseconds(0)},
        {"pings only, never expires", milliseconds(1000), milliseconds(0), 50 * kYear, Due::ePing, milliseconds(0)},
        {"largest, at once", kLargestInterval, 3 * kLargestInterval, milliseconds(0), Due::eNothing, kLargestInterval},
        {"largest, a second later", kLargestInterval, 3 * kLargestInterval, milliseconds(1000), Due::eNothing,
         kLargestInterval - milliseconds(1000)},
        {"largest, fifty years later", kLargestInterval, 3 * kLargestInterval, 50 * kYear, Due::eNothing,
         kLargestInterval - 50 * kYear},
        {"largest ping, 1 ms pong", kLargestInterval, milliseconds(1), milliseconds(2), Due::eExpired, milliseconds(1)},
        {"int64 maximum as both", milliseconds::max(), milliseconds::max(), 50 * kYear, Due::eNothing,
         milliseconds::max() - 50 * kYear},
    };
    const auto start = WebsocketWatchdog::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WebsocketWatchdog watchdog(c.interval, c.pongTimeout, start);
        const auto now = start + c.elapsed;
        EXPECT_EQ(watchdog.Check(now), c.due);
        EXPECT_EQ(watchdog.WaitLimit(now), c.waitLimit);
    }
}

// Pushed data keeps the connection alive: a service that sends more often than the
// interval is never pinged, nor counted dead.
TEST(WebsocketWatchdog_test, DataArrivingWithinTheIntervalNeedsNoPing) {
    const auto start = WebsocketWatchdog::Clock::now();
    WebsocketWatchdog watchdog(milliseconds(1000), milliseconds(3000), start);
    for (auto at = milliseconds(999); at < milliseconds(60000); at += milliseconds(999)) {
        EXPECT_EQ(watchdog.Check(start + at - milliseconds(1)), Due::eNothing);
        watchdog.Received(start + at);
        EXPECT_EQ(watchdog.WaitLimit(start + at), milliseconds(1000));
    }
}

// Silence brings a ping after the interval and another every interval; only something
// received (a pong or data) puts off the expiry, which comes past the pong time-out.
TEST(WebsocketWatchdog_test, SilencePingsEveryIntervalAndExpiresPastThePongTimeout) {
    const auto start = WebsocketWatchdog::Clock::now();
    WebsocketWatchdog watchdog(milliseconds(1000), milliseconds(3000), start);
    watchdog.Received(start + milliseconds(500));
    EXPECT_EQ(watchdog.Check(start + milliseconds(1499)), Due::eNothing);
    EXPECT_EQ(watchdog.WaitLimit(start + milliseconds(1499)), milliseconds(1));
    EXPECT_EQ(watchdog.Check(start + milliseconds(1500)), Due::ePing);
    watchdog.Pinged(start + milliseconds(1500));
    EXPECT_EQ(watchdog.Check(start + milliseconds(2000)), Due::eNothing);
    EXPECT_EQ(watchdog.WaitLimit(start + milliseconds(2000)), milliseconds(500));
    EXPECT_EQ(watchdog.Check(start + milliseconds(2500)), Due::ePing);
    watchdog.Pinged(start + milliseconds(2500));
    watchdog.Pinged(start + milliseconds(3500));
    // The next ping would be due at 4500, the expiry first: 3000 ms since 500, plus one.
    EXPECT_EQ(watchdog.WaitLimit(start + milliseconds(3500)), milliseconds(1));
    EXPECT_EQ(watchdog.Check(start + milliseconds(3500)), Due::eNothing);
    EXPECT_EQ(watchdog.Check(start + milliseconds(3501)), Due::eExpired);

    // A pong just in time keeps it.
    watchdog.Received(start + milliseconds(3500));
    EXPECT_EQ(watchdog.Check(start + milliseconds(3501)), Due::eNothing);
    EXPECT_EQ(watchdog.WaitLimit(start + milliseconds(3501)), milliseconds(999));
    EXPECT_EQ(watchdog.Check(start + milliseconds(6501)), Due::eExpired);
}

}  // namespace
