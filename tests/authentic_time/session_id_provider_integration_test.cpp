// The session id provider over the real authentic time client against the simulator.

#include "time_service_fixture.h"

#include "oska_ports/OskaSessionIdProviderIf.h"
#include "service/OskaSessionIdProvider.h"

namespace {

using namespace oska_time_test;
using oska::session_handler::OskaAuthTimeRaskoClientIf;
using oska::session_handler::OskaSessionIdProvider;
using oska::session_handler::OskaSessionIdProviderIf;
using oska::session_handler::TimeStamp;

TimeStamp::TimePoint SystemNow() {
    // The tick of system_clock differs between platforms, so the value is converted to the
    // nanosecond time point that the provider's clock function returns.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Adds a session id provider to the simulator fixture. The provider has to be released before the
// base class tears down, because its client may still be talking to the simulator and writing to
// the log.
class ProviderTimeService_test : public TimeService_test {
protected:
    void TearDown() override {
        provider_.reset();
        TimeService_test::TearDown();
    }

    // Authentic seconds from the provider, or -1 while it answers invalid.
    std::int64_t ProviderSeconds() {
        // Validity and seconds come from the same reading, so the answer cannot change between the
        // check and the conversion.
        const TimeStamp now = provider_->GetCurrentTime();
        return now.IsValid() ? now.ToUnixTime() : -1;
    }

    std::shared_ptr<OskaSessionIdProviderIf> provider_;
};

TEST_F(ProviderTimeService_test, AuthenticTimeIsAvailableAfterBothFirstDeliveriesAndFollowsTheService) {
    StartSim({});
    provider_ = std::make_shared<OskaSessionIdProvider>(OskaAuthTimeRaskoClientIf::Create(ConfigFile()), SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));
    const std::int64_t first = ProviderSeconds();
    EXPECT_NEAR(static_cast<double>(first), static_cast<double>(SystemSeconds()), 2.0);

    // The subscriber logs its success once the first delivery has stored the time: after it.
    ASSERT_TRUE(log_.WaitFor("AuthenticTimeAccess: SubscribeAuthenticTime done", 5s));
    const long times = log_.IndexOf("AuthenticTimeAccess: SubscribeTimes done");
    const long delivered = log_.IndexOf("OskaAuthTimeRaskoClient AuthenticTimeNotification, time=");
    const long element = log_.IndexOf("AuthenticTimeAccess: SubscribeAuthenticTime done");
    EXPECT_TRUE(times >= 0 && times < delivered && delivered < element) << times << " " << delivered << " " << element;

    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() >= first + 2; }, 4s));  // pushed changes
    EXPECT_EQ(log_.Count("AuthenticTimeAccess: SubscribeAuthenticTime done"), 1U);
    EXPECT_LT(Measure([&] { provider_.reset(); }), 1000ms);
    EXPECT_TRUE(log_.Contains("AuthenticTimeClientImpl:Stop(), unsubscribe"));
}

// Runs the same body once for each offset listed in the instantiation, one on either side of the
// limit.
class TimeServiceOffset_test : public ProviderTimeService_test, public ::testing::WithParamInterface<int> {};

TEST_P(TimeServiceOffset_test, AuthenticTimeFurtherThan3600SecondsFromTheSystemClockIsInvalid) {
    const int offset = GetParam();
    StartSim({"--offset", std::to_string(offset)});
    provider_ = std::make_shared<OskaSessionIdProvider>(OskaAuthTimeRaskoClientIf::Create(ConfigFile()), SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return log_.Contains("SubscribeAuthenticTime done"); }, 5s));
    if (offset == 3600) {
        EXPECT_GT(ProviderSeconds(), SystemSeconds() + 3590);
        EXPECT_TRUE(log_.Contains("OskaSessionIdProvider: Authentic time is valid"));
    } else {
        EXPECT_EQ(ProviderSeconds(), -1);
        // Behind the system clock by 3601 s plus the age of the last push.
        EXPECT_TRUE(log_.Contains("OskaSessionIdProvider: Authentic time deviation too big: 3601s") ||
                    log_.Contains("OskaSessionIdProvider: Authentic time deviation too big: 3602s"));
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, TimeServiceOffset_test, ::testing::Values(3600, -3601));

TEST_F(ProviderTimeService_test, LastValueMovesOnWhileTheServiceIsAwayAndSubscriptionsComeBack) {
    auto& first = StartSim({});
    provider_ = std::make_shared<OskaSessionIdProvider>(OskaAuthTimeRaskoClientIf::Create(ConfigFile()), SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));

    StopSim(first);
    ASSERT_TRUE(log_.WaitFor("OskaAuthTimeRaskoClient connection unavailable.", 3s));
    const std::int64_t kept = ProviderSeconds();
    EXPECT_GT(kept, 0);
    std::this_thread::sleep_for(1200ms);
    // Carried forward by the local clock while the service is away (stale only after 300 s).
    EXPECT_GE(ProviderSeconds(), kept + 1);

    StartSim({});
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log_.Count("SubscribeAuthenticTime done") == 2; }, 5s));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > kept + 1; }, 4s));
    EXPECT_TRUE(
        oska_test::WaitUntil([&] { return log_.Count("OskaAuthTimeRaskoClient connection available.") >= 2; }, 1s));
    EXPECT_EQ(log_.Count("OskaAuthTimeRaskoClient connection available."), 2U);
}

TEST_F(ProviderTimeService_test, ServiceUnavailableAtStartGivesInvalidTimeUntilItAppears) {
    StartSim({"--available-after", "1500"}, false);
    provider_ = std::make_shared<OskaSessionIdProvider>(OskaAuthTimeRaskoClientIf::Create(ConfigFile()), SystemNow);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(ProviderSeconds(), -1);
    EXPECT_TRUE(log_.Contains("OskaSessionIdProvider: Authentic time not available."));
    EXPECT_FALSE(log_.Contains("OskaAuthTimeRaskoClient SubscribeToTimes"));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));
}

TEST_F(ProviderTimeService_test, ServiceThatAcceptsButNeverAnswersGivesNoTimeAndDoesNotHoldTheStop) {
    StartSim({"--stop-answering-after", "0"});
    provider_ = std::make_shared<OskaSessionIdProvider>(OskaAuthTimeRaskoClientIf::Create(ConfigFile()), SystemNow);
    std::this_thread::sleep_for(2500ms);  // longer than one request time-out
    EXPECT_EQ(ProviderSeconds(), -1);
    EXPECT_FALSE(log_.Contains("OskaAuthTimeRaskoClient connection available."));
    EXPECT_LT(Measure([&] { provider_.reset(); }), 2500ms);
}

}  // namespace
