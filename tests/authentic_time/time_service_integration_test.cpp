// The authentic time client against the time service simulator running as a separate
// process on a loopback port. The web-service client bundle is process-wide, so every
// case needs its own process: run these through ctest, which starts one per case.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hvl_logging/HVLLogging.h"
#include "oska/session_handler/OskaAuthTimeRaskoClientIf.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "oska_test/Network.h"
#include "oska_test/TempDir.h"
#include "rasko_client/RaskoLogger.h"
#include "session_handler/OskaSessionIdProviderIf.h"
#include "zulutil/LoggerFactory.h"

namespace {

using hvl_logging::EHVLLogLevel;
using oska::session_handler::OskaAuthTimeRaskoClientIf;
using oska::session_handler::OskaSessionIdProviderIf;
using oska::session_handler::TimeStamp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TimeStamp::TimePoint SystemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

class TimeService_test : public ::testing::Test {
protected:
    void SetUp() override {
        hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kDebug);
        zulutil::LoggerFactory::setDefaultLoggerFactory(std::make_shared<rasko_client::RaskoLoggerFactory>());
        WriteConfig(R"("services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" + std::to_string(port) +
                    R"(", "watchdogTimeout": 0}})");
    }

    void TearDown() override {
        provider.reset();
        facade.reset();
        zulutil::LoggerFactory::setDefaultLoggerFactory(nullptr);
        if (HasFailure()) {
            for (const auto& sim : sims) {
                std::cerr << "--- simulator log\n" << sim->Log();
            }
        }
    }

    void WriteConfig(const std::string& members) {
        oska_test::WriteFile(dir / "ClientConfig.json", "{" + members + "}");
        setenv("OSKA_CLIENT_CONFIG", (dir / "ClientConfig.json").c_str(), 1);
    }

    oska_test::ChildProcess& StartSim(std::vector<std::string> args, bool waitForListener = true) {
        args.insert(args.begin(), {"--port", std::to_string(port)});
        sims.push_back(std::make_unique<oska_test::ChildProcess>(oska_test::ChildProcess::Options{
            OSKA_TIME_SIM, args, {}, dir / ("sim" + std::to_string(sims.size()) + ".log")}));
        if (waitForListener) {
            EXPECT_TRUE(sims.back()->WaitForLog("listening on", 5s)) << sims.back()->Log();
        }
        return *sims.back();
    }

    void StopSim(oska_test::ChildProcess& sim) {
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.WaitExitCode(5s), 0);
    }

    // Authentic seconds from the provider, or -1 while it answers invalid.
    std::int64_t ProviderSeconds() {
        const TimeStamp now = provider->GetCurrentTime();
        return now.IsValid() ? now.ToUnixTime() : -1;
    }

    static std::chrono::milliseconds Measure(const std::function<void()>& action) {
        const auto start = Clock::now();
        action();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    oska_test::TempDir dir;
    std::uint16_t port = oska_test::FreeLoopbackPort();
    oska_test::LogCapture log;
    std::vector<std::unique_ptr<oska_test::ChildProcess>> sims;
    std::shared_ptr<OskaSessionIdProviderIf> provider;
    std::shared_ptr<OskaAuthTimeRaskoClientIf> facade;
};

TEST_F(TimeService_test, AuthenticTimeIsAvailableAfterBothFirstDeliveriesAndFollowsTheService) {
    StartSim({});
    provider = OskaSessionIdProviderIf::Create(SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));
    const std::int64_t first = ProviderSeconds();
    EXPECT_NEAR(static_cast<double>(first), static_cast<double>(SystemSeconds()), 2.0);

    const long times = log.IndexOf("AuthenticTimeAccess: SubscribeTimes done");
    const long delivered = log.IndexOf("OskaAuthTimeRaskoClient AuthenticTimeNotification, time=");
    const long element = log.IndexOf("AuthenticTimeAccess: SubscribeAuthenticTime done");
    EXPECT_TRUE(times >= 0 && times < delivered && delivered < element) << times << " " << delivered << " " << element;

    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() >= first + 2; }, 4s));  // pushed changes
    EXPECT_EQ(log.Count("AuthenticTimeAccess: SubscribeAuthenticTime done"), 1U);
    EXPECT_LT(Measure([&] { provider.reset(); }), 1000ms);
    EXPECT_TRUE(log.Contains("AuthenticTimeClientImpl:Stop(), unsubscribe"));
}

class TimeServiceOffset_test : public TimeService_test, public ::testing::WithParamInterface<int> {};

TEST_P(TimeServiceOffset_test, AuthenticTimeFurtherThan3600SecondsFromTheSystemClockIsInvalid) {
    const int offset = GetParam();
    StartSim({"--offset", std::to_string(offset)});
    provider = OskaSessionIdProviderIf::Create(SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return log.Contains("SubscribeAuthenticTime done"); }, 5s));
    if (offset == 3600) {
        EXPECT_GT(ProviderSeconds(), SystemSeconds() + 3590);
        EXPECT_TRUE(log.Contains("OskaSessionIdProvider: Authentic time is valid"));
    } else {
        EXPECT_EQ(ProviderSeconds(), -1);
        // Behind the system clock by 3601 s plus the age of the last push.
        EXPECT_TRUE(log.Contains("OskaSessionIdProvider: Authentic time deviation too big: 3601s") ||
                    log.Contains("OskaSessionIdProvider: Authentic time deviation too big: 3602s"));
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, TimeServiceOffset_test, ::testing::Values(3600, -3601));

TEST_F(TimeService_test, LastValueIsKeptWhileTheServiceIsAwayAndSubscriptionsComeBack) {
    auto& first = StartSim({});
    provider = OskaSessionIdProviderIf::Create(SystemNow);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));

    StopSim(first);
    ASSERT_TRUE(log.WaitFor("OskaAuthTimeRaskoClient connection unavailable.", 3s));
    const std::int64_t kept = ProviderSeconds();
    EXPECT_GT(kept, 0);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(ProviderSeconds(), kept);

    StartSim({});
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log.Count("SubscribeAuthenticTime done") == 2; }, 5s));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > kept + 1; }, 4s));
    EXPECT_EQ(log.Count("OskaAuthTimeRaskoClient connection available."), 2U);
}

TEST_F(TimeService_test, ServiceUnavailableAtStartGivesInvalidTimeUntilItAppears) {
    StartSim({"--available-after", "1500"}, false);
    provider = OskaSessionIdProviderIf::Create(SystemNow);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(ProviderSeconds(), -1);
    EXPECT_TRUE(log.Contains("OskaSessionIdProvider: Authentic time not available."));
    EXPECT_FALSE(log.Contains("OskaAuthTimeRaskoClient SubscribeToTimes"));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return ProviderSeconds() > 0; }, 5s));
}

TEST_F(TimeService_test, WatchdogNoticesAServiceThatStopsAnswering) {
    WriteConfig(R"("services": {"AuthenticTime": {"serverBaseUri": "http://127.0.0.1:)" + std::to_string(port) +
                R"(", "watchdogTimeout": 200}})");
    StartSim({"--stop-answering-after", "1500"});
    facade = OskaAuthTimeRaskoClientIf::Create();
    facade->StartClient();
    ASSERT_TRUE(oska_test::WaitUntil([&] { return facade->GetCurrentAuthenticTime() > 0; }, 5s));
    ASSERT_TRUE(log.WaitFor("OskaAuthTimeRaskoClient connection unavailable.", 4s));
    EXPECT_TRUE(log.Contains("watchdog: no pong within 600 ms"));
    EXPECT_GT(facade->GetCurrentAuthenticTime(), 0);
    // The registry may be inside a probe of the silent service, bounded by its time-out.
    EXPECT_LT(Measure([&] { facade->StopClient(); }), 2500ms);
}

TEST_F(TimeService_test, DroppedConnectionsAreSetUpAgain) {
    StartSim({"--drop-every", "1500"});
    facade = OskaAuthTimeRaskoClientIf::Create();
    facade->StartClient();
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log.Count("SubscribeAuthenticTime done") >= 2; }, 6s));
    EXPECT_GE(log.Count("OskaAuthTimeRaskoClient connection unavailable."), 1U);
    const std::int64_t now = facade->GetCurrentAuthenticTime();
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(SystemSeconds()), 2.0);
}

TEST_F(TimeService_test, ReadingNeverBlocksAndStopWaitsOnlyForTheSubscriptionInProgress) {
    // The first delivery comes 1.5 s late, within the HTTP time-out of 2 s.
    StartSim({"--first-delivery-delay", "1500"});
    facade = OskaAuthTimeRaskoClientIf::Create();
    facade->StartClient();
    ASSERT_TRUE(log.WaitFor("OskaAuthTimeRaskoClient SubscribeToTimes", 5s));
    auto slowest = Clock::duration::zero();
    const auto until = Clock::now() + 1000ms;
    while (Clock::now() < until) {
        const auto start = Clock::now();
        EXPECT_EQ(facade->GetCurrentAuthenticTime(), -1);
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(slowest, 200ms);  // a blocked read would take the rest of the 1.5 s
    EXPECT_FALSE(log.Contains("SubscribeTimes done"));
    EXPECT_LT(Measure([&] { facade->StopClient(); }), 1500ms);
    EXPECT_TRUE(log.Contains("SubscribeTimes done"));
}

TEST_F(TimeService_test, ServiceThatAcceptsButNeverAnswersGivesNoTimeAndDoesNotHoldTheStop) {
    StartSim({"--stop-answering-after", "0"});
    provider = OskaSessionIdProviderIf::Create(SystemNow);
    std::this_thread::sleep_for(2500ms);  // longer than one request time-out
    EXPECT_EQ(ProviderSeconds(), -1);
    EXPECT_FALSE(log.Contains("OskaAuthTimeRaskoClient connection available."));
    EXPECT_LT(Measure([&] { provider.reset(); }), 2500ms);
}

class TimeServiceBadAnswers_test : public TimeService_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimeServiceBadAnswers_test, BadValuesAreLoggedAndGiveNoTime) {
    const std::string answers = GetParam();
    StartSim({"--answers", answers});
    facade = OskaAuthTimeRaskoClientIf::Create();
    facade->StartClient();
    if (answers == "not-json") {
        // No first delivery: the subscription gives up after its 5000 ms and is retried.
        ASSERT_TRUE(log.WaitFor("AuthenticTimeAccess: SubscribeTimes request timeout", 8s));
        EXPECT_TRUE(log.Contains("subscription to http://127.0.0.1:" + std::to_string(port) + "/times failed: "));
        EXPECT_EQ(facade->GetCurrentAuthenticTime(), -1);
        return;
    }
    ASSERT_TRUE(log.WaitFor("AuthenticTimeAccess: SubscribeTimes done", 5s));
    if (answers == "wrong-types") {
        EXPECT_TRUE(log.WaitFor("AuthenticTimeAccess: SubscribeAuthenticTime done", 5s));
        EXPECT_TRUE(log.Contains("could not get unixDate as int64_t, exception="));
    } else {
        EXPECT_TRUE(log.Contains("\"Current\": unknown enum value in type"));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(log.Contains("SubscribeAuthenticTime"));
    }
    EXPECT_EQ(facade->GetCurrentAuthenticTime(), -1);
}

INSTANTIATE_TEST_SUITE_P(Answers, TimeServiceBadAnswers_test, ::testing::Values("wrong-types", "unknown-enum", "not-json"));

class TimeServiceRegistry_test : public TimeService_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimeServiceRegistry_test, ServiceIsFoundThroughTheRegistry) {
    WriteConfig(R"("serviceRegistrySettings": {"mode": ")" + std::string(GetParam()) +
                R"(", "httpUri": "http://127.0.0.1:)" + std::to_string(port) +
                R"(", "serviceSettings": [{"service": "AuthenticTime", "useSeparator": true, "watchdogTimeout": 500}]})");
    StartSim({"--registry"});
    facade = OskaAuthTimeRaskoClientIf::Create();
    facade->StartClient();
    EXPECT_TRUE(oska_test::WaitUntil([&] { return facade->GetCurrentAuthenticTime() > 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Modes, TimeServiceRegistry_test, ::testing::Values("dynamic", "staticBeforeDynamic"));

}  // namespace
