/*
 * Drives OskaSessionIdProvider with a fake time client and two injected clocks, so that a whole
 * run of deliveries, ageing and outages is played through without waiting. A test sets the
 * authentic seconds, the boot-clock stamp of their arrival, the system clock and the boot clock,
 * then reads GetCurrentTime. The result is judged by the validity and value of the returned
 * TimeStamp and by the log lines captured in log_. The fixture's members are shared state that the
 * provider's clock lambdas read at call time, so a change to clockNs_ or bootNs_ takes effect at
 * the next reading.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "service/OskaSessionIdProvider.h"

namespace {

using hvl_logging::EHVLLogLevel;
using oska::session_handler::OskaAuthTimeRaskoClientIf;
using oska::session_handler::OskaSessionIdProvider;
using oska::session_handler::TimeStamp;

// Stands in for the time client: a test writes the fields and the provider reads them back. The
// initial -1 means that no time has been delivered yet.
class FixedAuthenticTime final : public OskaAuthTimeRaskoClientIf {
public:
    void StartClient() override { ++starts; }
    void StopClient() override { ++stops; }
    std::int64_t GetCurrentAuthenticTime() override { return seconds; }
    oska::session_handler::AuthenticTimeSample GetLatestAuthenticTime() override {
        return {seconds, std::chrono::nanoseconds(receivedAtNs.load())};
    }
    std::atomic<std::int64_t> seconds{-1};
    std::atomic<std::int64_t> receivedAtNs{0};
    int starts = 0;
    int stops = 0;
};

constexpr std::int64_t kNs = 1000000000LL;
constexpr std::int64_t kAuth = 1700000000LL;

class SessionIdProvider_test : public ::testing::Test {
protected:
    void SetUp() override { hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose); }

    // A fresh delivery of `auth`, read at once.
    TimeStamp At(std::int64_t auth, std::int64_t systemNs) {
        // Stamping the arrival with the current boot reading gives the delivery an age of zero, so
        // the staleness limit plays no part in a reading made through this helper.
        authentic_->seconds = auth;
        authentic_->receivedAtNs = bootNs_;
        clockNs_ = systemNs;
        return sut_.GetCurrentTime();
    }

    oska_test::LogCapture log_;
    std::shared_ptr<FixedAuthenticTime> authentic_ = std::make_shared<FixedAuthenticTime>();
    std::int64_t clockNs_ = 0;
    int clockCalls_ = 0;
    // Starting at 5 s rather than 0 leaves room for the case below that sets the boot clock back
    // by 3 s: it reads 2 s and does not go negative.
    std::int64_t bootNs_ = 5 * kNs;
    // Must stay the last member. Its lambdas read clockCalls_, clockNs_ and bootNs_ through this,
    // so those have to be initialised before it and destroyed after it, as does log_ to capture
    // its lines.
    OskaSessionIdProvider sut_{authentic_,
                               [this] {
                                   ++clockCalls_;
                                   return TimeStamp::TimePoint(std::chrono::nanoseconds(clockNs_));
                               },
                               [this] { return std::chrono::nanoseconds(bootNs_); }};
};

TEST_F(SessionIdProvider_test, StartsTheClientAtOnceAndStopsItOnRelease) {
    EXPECT_EQ(authentic_->starts, 1);
    auto other = std::make_shared<FixedAuthenticTime>();
    {
        // The test keeps its own reference in `other`, so the stop counter can still be read once
        // the provider has gone out of scope.
        OskaSessionIdProvider provider(other, [] { return TimeStamp::TimePoint(); });
    }
    EXPECT_EQ(other->stops, 1);
}

TEST_F(SessionIdProvider_test, NoAuthenticTimeIsInvalidWithoutAskingTheClock) {
    // Zero counts as unavailable just like -1, although it would be a legal Unix time.
    for (const std::int64_t auth : {std::int64_t{-1}, std::int64_t{0}}) {
        log_.Clear();
        EXPECT_FALSE(At(auth, kAuth * kNs).IsValid());
        EXPECT_TRUE(log_.ContainsExactly("OskaSessionIdProvider: Authentic time not available."));
        EXPECT_TRUE(log_.Contains("Authentic time not available.", EHVLLogLevel::kDebug));
    }
    EXPECT_EQ(clockCalls_, 0);
}

TEST_F(SessionIdProvider_test, AcceptsLessThan3601SecondsOfDeviationInEitherDirection) {
    struct Case {
        std::int64_t systemNs;
        bool valid;
        std::string line;
    };
    // The deviation is cut to whole seconds before it is compared. 3600.999999999 s becomes 3600
    // and passes in both directions, one nanosecond more becomes 3601 and fails, and 7200 s plus
    // 500 ns is logged as 7200s.
    const Case cases[] = {
        {kAuth * kNs, true, "OskaSessionIdProvider: Authentic time is valid"},
        {kAuth * kNs + 3600 * kNs, true, "OskaSessionIdProvider: Authentic time is valid"},
        {kAuth * kNs - 3600 * kNs, true, "OskaSessionIdProvider: Authentic time is valid"},
        {kAuth * kNs + 3600999999999LL, true, "OskaSessionIdProvider: Authentic time is valid"},
        {kAuth * kNs - 3600999999999LL, true, "OskaSessionIdProvider: Authentic time is valid"},
        {kAuth * kNs + 3601 * kNs, false, "OskaSessionIdProvider: Authentic time deviation too big: 3601s"},
        {kAuth * kNs + 3600999999999LL + 1, false, "OskaSessionIdProvider: Authentic time deviation too big: 3601s"},
        {kAuth * kNs - 3601 * kNs, false, "OskaSessionIdProvider: Authentic time deviation too big: 3601s"},
        {kAuth * kNs + 7200 * kNs + 500, false, "OskaSessionIdProvider: Authentic time deviation too big: 7200s"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        const TimeStamp result = At(kAuth, c.systemNs);
        EXPECT_EQ(result.IsValid(), c.valid) << c.systemNs;
        if (c.valid) {
            EXPECT_EQ(result, TimeStamp(std::chrono::nanoseconds(kAuth * kNs)));  // never the clock's fraction
        }
        // The authentic time is logged before the verdict, so this line is expected for rejected
        // readings too.
        EXPECT_TRUE(log_.ContainsExactly("OskaSessionIdProvider: Current authentic time: 1700000000"));
        EXPECT_TRUE(log_.ContainsExactly(c.line)) << c.line;
    }
}

// After the time service goes away (or the vehicle sleeps) the last delivery moves on by
// the boot clock for a while and then counts as unavailable: DH1 times keep advancing
// and nothing runs for long on the local clock alone.
TEST_F(SessionIdProvider_test, CarriesTheLastDeliveryForwardAndGivesItUpWhenStale) {
    struct Case {
        std::int64_t ageNs;  // boot-clock time since the delivery
        bool valid;
        std::int64_t expectedSeconds;
    };
    // The age is also cut to whole seconds before use: 1.5 s adds 1, and 300.999999999 s adds 300
    // and is still accepted, while 301 s is stale. A negative age adds nothing instead of moving
    // time backwards.
    const Case cases[] = {
        {0, true, kAuth},
        {1500000000, true, kAuth + 1},
        {299 * kNs, true, kAuth + 299},
        {300 * kNs + 999999999, true, kAuth + 300},
        {301 * kNs, false, 0},
        {10L * 86400 * kNs, false, 0},  // a suspend of ten days
        {-3 * kNs, true, kAuth},        // arrival stamped after the reading began
    };
    for (const auto& c : cases) {
        log_.Clear();
        ASSERT_TRUE(At(kAuth, kAuth * kNs).IsValid());
        // Both clocks move by the same age after the delivery. The carried time and the system
        // clock therefore stay within a few seconds of each other, and a rejected case can be due
        // to staleness alone, not to the deviation check.
        bootNs_ += c.ageNs;
        clockNs_ = kAuth * kNs + c.ageNs;
        const TimeStamp result = sut_.GetCurrentTime();
        EXPECT_EQ(result.IsValid(), c.valid) << c.ageNs;
        if (c.valid) {
            EXPECT_EQ(result.ToUnixTime(), c.expectedSeconds) << c.ageNs;
            EXPECT_EQ(result.SinceEpoch().count() % kNs, 0) << c.ageNs;
        } else {
            EXPECT_TRUE(log_.Contains("OskaSessionIdProvider: Authentic time is stale, last delivery "));
        }
        bootNs_ -= c.ageNs;
    }
    // A new delivery makes time available again at once.
    bootNs_ += 1000 * kNs;
    // The boot clock stands 1000 s further on, far past the limit for the old delivery, but At
    // stamps the new one with that same reading and so its age is zero.
    EXPECT_EQ(At(kAuth + 1000, (kAuth + 1000) * kNs).ToUnixTime(), kAuth + 1000);
}

// The outage lines measure on the injected clock, so an outage of any length is told to
// the second without waiting for it.
TEST_F(SessionIdProvider_test, ToldOnceWhenTimeGoesAndComesBackAfterAnOutageOnTheInjectedClock) {
    ASSERT_TRUE(At(kAuth, kAuth * kNs).IsValid());
    EXPECT_TRUE(log_.ContainsExactly("OskaSessionIdProvider: authentic time available"));

    log_.Clear();
    EXPECT_FALSE(At(-1, (kAuth + 10) * kNs).IsValid());
    EXPECT_FALSE(At(-1, (kAuth + 20) * kNs).IsValid());
    // Two readings failed above, yet the loss is told once: the line marks the change of state,
    // not the failed reading.
    EXPECT_EQ(log_.Count("OskaSessionIdProvider: authentic time lost: the time service gives none"), 1u);

    log_.Clear();
    const std::int64_t back = kAuth + std::int64_t{3} * 3600;  // three hours after the first delivery
    // The half second shows that the duration is cut as well: 10800.5 s minus 10 s is 10790.5 s,
    // logged as 10790. The boot clock does not move in this test, so the figure can come from the
    // system clock alone.
    ASSERT_TRUE(At(back, back * kNs + kNs / 2).IsValid());
    ASSERT_TRUE(At(back + 1, (back + 1) * kNs).IsValid());
    // Lost on the clock at kAuth + 10 s, back at kAuth + 3 h + 0.5 s.
    EXPECT_EQ(log_.Count("OskaSessionIdProvider: authentic time back after 10790 s"), 1u);
    EXPECT_EQ(log_.Count("authentic time back after"), 1u);
}

TEST_F(SessionIdProvider_test, AuthenticTimeBeyondTheNanosecondRangeIsInvalid) {
    // This is 9223372036854775 s. Nanoseconds in an int64 end near 9223372036 s, so multiplying by
    // 1000000000 would overflow. The provider has to reject the value through the deviation check
    // without wrapping round to a plausible time.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 1000;
    EXPECT_FALSE(At(huge, kAuth * kNs).IsValid());
    EXPECT_TRUE(log_.Contains("OskaSessionIdProvider: Authentic time deviation too big: "));
}

}  // namespace
