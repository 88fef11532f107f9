#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "session_handler/OskaSessionIdProvider.h"

namespace {

using hvl_logging::EHVLLogLevel;
using oska::session_handler::OskaAuthTimeRaskoClientIf;
using oska::session_handler::OskaSessionIdProvider;
using oska::session_handler::TimeStamp;

class FixedAuthenticTime final : public OskaAuthTimeRaskoClientIf {
public:
    void StartClient() override { ++starts; }
    void StopClient() override { ++stops; }
    std::int64_t GetCurrentAuthenticTime() override { return seconds; }
    std::atomic<std::int64_t> seconds{-1};
    int starts = 0;
    int stops = 0;
};

constexpr std::int64_t kNs = 1000000000LL;
constexpr std::int64_t kAuth = 1700000000LL;

class SessionIdProvider_test : public ::testing::Test {
protected:
    void SetUp() override { hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose); }

    TimeStamp At(std::int64_t auth, std::int64_t systemNs) {
        authentic->seconds = auth;
        clockNs = systemNs;
        return sut.GetCurrentTime();
    }

    oska_test::LogCapture log;
    std::shared_ptr<FixedAuthenticTime> authentic = std::make_shared<FixedAuthenticTime>();
    std::int64_t clockNs = 0;
    int clockCalls = 0;
    OskaSessionIdProvider sut{authentic, [this] {
                                  ++clockCalls;
                                  return TimeStamp::TimePoint(std::chrono::nanoseconds(clockNs));
                              }};
};

TEST_F(SessionIdProvider_test, StartsTheClientAtOnceAndStopsItOnRelease) {
    EXPECT_EQ(authentic->starts, 1);
    auto other = std::make_shared<FixedAuthenticTime>();
    { OskaSessionIdProvider provider(other, [] { return TimeStamp::TimePoint(); }); }
    EXPECT_EQ(other->stops, 1);
}

TEST_F(SessionIdProvider_test, NoAuthenticTimeIsInvalidWithoutAskingTheClock) {
    for (const std::int64_t auth : {std::int64_t{-1}, std::int64_t{0}}) {
        log.Clear();
        EXPECT_FALSE(At(auth, kAuth * kNs).IsValid());
        EXPECT_TRUE(log.ContainsExactly("OskaSessionIdProvider: Authentic time not available."));
        EXPECT_TRUE(log.Contains("Authentic time not available.", EHVLLogLevel::kDebug));
    }
    EXPECT_EQ(clockCalls, 0);
}

TEST_F(SessionIdProvider_test, AcceptsLessThan3601SecondsOfDeviationInEitherDirection) {
    struct Case {
        std::int64_t systemNs;
        bool valid;
        std::string line;
    };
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
        log.Clear();
        const TimeStamp result = At(kAuth, c.systemNs);
        EXPECT_EQ(result.IsValid(), c.valid) << c.systemNs;
        if (c.valid) {
            EXPECT_EQ(result, TimeStamp(std::chrono::nanoseconds(kAuth * kNs)));  // never the clock's fraction
        }
        EXPECT_TRUE(log.ContainsExactly("OskaSessionIdProvider: Current authentic time: 1700000000"));
        EXPECT_TRUE(log.ContainsExactly(c.line)) << c.line;
    }
}

TEST_F(SessionIdProvider_test, AuthenticTimeBeyondTheNanosecondRangeIsInvalid) {
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 1000;
    EXPECT_FALSE(At(huge, kAuth * kNs).IsValid());
    EXPECT_TRUE(log.Contains("OskaSessionIdProvider: Authentic time deviation too big: "));
}

}  // namespace
