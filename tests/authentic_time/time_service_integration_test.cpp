// The authentic time facade and the web-service layer against the simulator.

#include "time_service_fixture.h"

namespace {

using namespace oska_time_test;

TEST_F(TimeService_test, WatchdogNoticesAServiceThatStopsAnswering) {
    // Replaces the configuration from SetUp, which has the watchdog off. The interval of 200 ms
    // gives a pong time-out of three times that, the 600 ms in the log line expected below.
    WriteConfig(R"("services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" + std::to_string(port_) +
                R"(", "watchdogTimeout": 200}})");
    StartSim({"--stop-answering-after", "1500"});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    ASSERT_TRUE(oska_test::WaitUntil([&] { return facade_->GetCurrentAuthenticTime() > 0; }, 5s));
    ASSERT_TRUE(log_.WaitFor("OskaAuthTimeRaskoClient connection unavailable.", 4s));
    EXPECT_TRUE(log_.WaitFor("watchdog: nothing received within 600 ms", 1s));
    // Losing the connection does not discard the time already delivered; the facade goes on giving
    // it.
    EXPECT_GT(facade_->GetCurrentAuthenticTime(), 0);
    // The registry may be inside a probe of the silent service, bounded by its time-out.
    EXPECT_LT(Measure([&] { facade_->StopClient(); }), 2500ms);
}

TEST_F(TimeService_test, LargestWatchdogTimeoutKeepsTheConnection) {
    // Clamped to a third of the int64 range in milliseconds; in nanoseconds that wrapped
    // and the watchdog fired at once, again after every reconnection.
    WriteConfig(R"("services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" + std::to_string(port_) +
                R"(", "watchdogTimeout": 9223372036854775807}})");
    StartSim({});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    ASSERT_TRUE(oska_test::WaitUntil([&] { return facade_->GetCurrentAuthenticTime() > 0; }, 5s));
    // Expecting false here means waiting out the whole 1500 ms, a window in which a wrapped
    // interval would have fired at once.
    EXPECT_FALSE(log_.WaitFor("watchdog", 1500ms));
    EXPECT_FALSE(log_.Contains("OskaAuthTimeRaskoClient connection unavailable."));
}

TEST_F(TimeService_test, ConnectedServiceLeavesTheRegistryAsleep) {
    StartSim({});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    ASSERT_TRUE(oska_test::WaitUntil([&] { return facade_->GetCurrentAuthenticTime() > 0; }, 5s));
    // Counted after the first time has arrived, so the wake-ups needed to find and connect the
    // service are not included.
    const auto before = oska_test::SleepsOfThread("zulRegistry");
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(2500ms);  // a window to count wake-ups in, not a timing
    // The one sleep allowed leaves room for a thread that was still on its way to sleep at the
    // first count. Polling once a second would add at least two in the window.
    EXPECT_LE(*oska_test::SleepsOfThread("zulRegistry") - *before, 1) << "the registry polls a connected service";
}

TEST_F(TimeService_test, DroppedConnectionsAreSetUpAgain) {
    StartSim({"--drop-every", "1500"});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    // The second "done" is the proof of recovery, since the first belongs to the initial
    // connection. With a drop every 1.5 s it fits well into 6 s.
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log_.Count("SubscribeAuthenticTime done") >= 2; }, 6s));
    EXPECT_TRUE(log_.WaitFor("OskaAuthTimeRaskoClient connection unavailable.", 1s));
    const std::int64_t now = facade_->GetCurrentAuthenticTime();
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(SystemSeconds()), 2.0);
}

TEST_F(TimeService_test, ReadingNeverBlocksAndStopWaitsOnlyForTheSubscriptionInProgress) {
    // The first delivery comes 1.5 s late, within the HTTP time-out of 2 s.
    StartSim({"--first-delivery-delay", "1500"});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    // From this line on the subscription is in progress and its first delivery is held back, which
    // is the state that both the reading and the stopping below are tested in.
    ASSERT_TRUE(log_.WaitFor("OskaAuthTimeRaskoClient SubscribeToTimes", 5s));
    auto slowest = Clock::duration::zero();
    const auto until = Clock::now() + 1000ms;
    while (Clock::now() < until) {
        const auto start = Clock::now();
        // The loop ends after 1 s, before the delayed delivery at 1.5 s, so -1 is the right answer
        // throughout.
        EXPECT_EQ(facade_->GetCurrentAuthenticTime(), -1);
        slowest = std::max(slowest, Clock::now() - start);
    }
    // Even a read that blocked at the very end of the 1 s loop would have about 500 ms left to
    // wait, so 450 ms still tells it apart from a slow machine.
    EXPECT_LT(slowest, 450ms);  // a blocked read would take the rest of the 1.5 s
    EXPECT_FALSE(log_.Contains("SubscribeTimes done"));
    EXPECT_LT(Measure([&] { facade_->StopClient(); }), 1500ms);
    // Not there before StopClient and there after it: the stop let the running subscription finish
    // instead of abandoning it.
    EXPECT_TRUE(log_.Contains("SubscribeTimes done"));
}

// The parameter is passed to the simulator as its --answers mode and also selects the
// expectations.
class TimeServiceBadAnswers_test : public TimeService_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimeServiceBadAnswers_test, BadValuesAreLoggedAndGiveNoTime) {
    const std::string answers = GetParam();
    StartSim({"--answers", answers});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    if (answers == "not-json") {
        // No first delivery: the subscription gives up after its 5000 ms and is retried.
        ASSERT_TRUE(log_.WaitFor("AuthenticTimeAccess: SubscribeTimes request timeout", 8s));
        EXPECT_TRUE(log_.WaitFor("subscription to http://127.0.0.1:" + std::to_string(port_) + "/times failed: ", 1s));
        EXPECT_EQ(facade_->GetCurrentAuthenticTime(), -1);
        // Without a readable delivery the "SubscribeTimes done" awaited below would not come, so
        // this mode ends here.
        return;
    }
    ASSERT_TRUE(log_.WaitFor("AuthenticTimeAccess: SubscribeTimes done", 5s));
    if (answers == "wrong-types") {
        // Here the type can be read, so the client goes on to subscribe to the single time and
        // fails later, at unixDate.
        EXPECT_TRUE(log_.WaitFor("AuthenticTimeAccess: SubscribeAuthenticTime done", 5s));
        EXPECT_TRUE(log_.WaitFor("could not get unixDate as int64_t, exception=", 1s));
    } else {
        EXPECT_TRUE(log_.WaitFor("\"Current\": unknown enum value in type", 1s));
        // The absence of a line proves little at once; the pause gives a mistaken subscription
        // time to show up. An unknown type must not be taken for the current authentic time.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(log_.Contains("SubscribeAuthenticTime"));
    }
    EXPECT_EQ(facade_->GetCurrentAuthenticTime(), -1);
}

INSTANTIATE_TEST_SUITE_P(Answers, TimeServiceBadAnswers_test,
                         ::testing::Values("wrong-types", "unknown-enum", "not-json"));

class TimeServiceRegistry_test : public TimeService_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimeServiceRegistry_test, ServiceIsFoundThroughTheRegistry) {
    // No address for AuthenticTime is configured, just that of the registry, so a time can arrive
    // only if the lookup worked. The simulator plays both roles on the same port.
    WriteConfig(
        R"("serviceRegistrySettings": {"mode": ")" + std::string(GetParam()) + R"(", "httpUri": "http://127.0.0.1:)" +
        std::to_string(port_) +
        R"(", "serviceSettings": [{"service": "AuthenticTime", "useSeparator": true, "watchdogTimeout": 500}]})");
    StartSim({"--registry"});
    facade_ = OskaAuthTimeRaskoClientIf::Create(ConfigFile());
    facade_->StartClient();
    EXPECT_TRUE(oska_test::WaitUntil([&] { return facade_->GetCurrentAuthenticTime() > 0; }, 5s));
}

// With "staticBeforeDynamic" there is no static entry to find in this configuration, so that mode
// has to fall through to the registry as well.
INSTANTIATE_TEST_SUITE_P(Modes, TimeServiceRegistry_test, ::testing::Values("dynamic", "staticBeforeDynamic"));

}  // namespace
