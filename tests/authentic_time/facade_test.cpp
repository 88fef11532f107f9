#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "hvl_logging/HVLLogging.h"
#include "oska/session_handler/OskaAuthTimeRaskoClient.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "zulutil/JsonFactory.h"

namespace {

using hvl_logging::EHVLLogLevel;
using oska::session_handler::OskaAuthTimeRaskoClient;
using zulobjects_ZUL::AuthentictimeService::Time;
using namespace std::chrono_literals;

Time MakeTime(const std::string& json) { return Time(zulutil::JsonFactory::parseObject(json)); }

// Stands in for the time service client; records calls, answers as told.
class FakeTimeClient final : public authentictimeclient::AuthenticTimeClientIf {
public:
    struct Calls {
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
        std::atomic<int> times{0};
        std::mutex mutex;
        std::vector<std::string> elementIds;
    };

    explicit FakeTimeClient(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    void Start() override { ++calls_->starts; }
    void Stop() override { ++calls_->stops; }
    void AssignCallback(authentictimeclient::AuthenticTimeCallbackIf* callback) override { callback_ = callback; }
    bool SubscribeAuthenticTime(const std::string& uuid) override {
        {
            std::lock_guard<std::mutex> lock(calls_->mutex);
            calls_->elementIds.push_back(uuid);
        }
        return onElement ? onElement(*callback_, uuid) : true;
    }
    bool SubscribeTimes() override {
        ++calls_->times;
        return onTimes ? onTimes(*callback_) : true;
    }
    void UnsubscribeAuthenticTime() override {}
    void UnsubscribeTimes() override {}

    std::function<bool(authentictimeclient::AuthenticTimeCallbackIf&)> onTimes;
    std::function<bool(authentictimeclient::AuthenticTimeCallbackIf&, const std::string&)> onElement;

private:
    std::shared_ptr<Calls> calls_;
    authentictimeclient::AuthenticTimeCallbackIf* callback_ = nullptr;
};

class AuthTimeFacade_test : public ::testing::Test {
protected:
    void SetUp() override {
        hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose);
        auto client = std::make_unique<FakeTimeClient>(calls);
        fake = client.get();
        sut = std::make_unique<OskaAuthTimeRaskoClient>(std::move(client));
    }

    std::vector<std::string> ElementIds() {
        std::lock_guard<std::mutex> lock(calls->mutex);
        return calls->elementIds;
    }

    oska_test::LogCapture log;
    std::shared_ptr<FakeTimeClient::Calls> calls = std::make_shared<FakeTimeClient::Calls>();
    FakeTimeClient* fake = nullptr;
    std::unique_ptr<OskaAuthTimeRaskoClient> sut;
};

TEST_F(AuthTimeFacade_test, TimeIsAvailableAfterBothFirstDeliveriesAndKeptWhenTheServiceIsLost) {
    fake->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.TimesNotification({MakeTime(R"({"id":"a","type":"AuthenticationTime","unixDate":1})"),
                              MakeTime(R"({"id":"c","type":"CurrentAuthenticTime","unixDate":2})"),
                              MakeTime(R"({"type":"CurrentAuthenticTime"})")});
        return true;
    };
    fake->onElement = [](authentictimeclient::AuthenticTimeCallbackIf& cb, const std::string&) {
        cb.AuthenticTimeNotification(1700000000);
        return true;
    };
    EXPECT_EQ(sut->GetCurrentAuthenticTime(), -1);
    sut->StartClient();
    EXPECT_TRUE(oska_test::WaitUntil([&] { return calls->starts == 1; }, 1s));
    EXPECT_EQ(calls->times, 0);  // nothing is tried before the service is there

    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return sut->GetCurrentAuthenticTime() == 1700000000; }, 2s));
    EXPECT_EQ(ElementIds(), std::vector<std::string>{"c"});
    EXPECT_EQ(log.Count("OskaAuthTimeRaskoClient TimesNotification, authentictime available."), 1U);

    sut->ConnectionNotification(false);
    sut->AuthenticTimeNotification(1700000005);  // a change arriving without the thread
    EXPECT_EQ(sut->GetCurrentAuthenticTime(), 1700000005);
    ASSERT_TRUE(log.WaitFor("OskaAuthTimeRaskoClient::WaitForEvent", 1s));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log.Count("OskaAuthTimeRaskoClient::WaitForEvent") >= 3; }, 1s));
    EXPECT_EQ(calls->times, 1);  // the loss made no further attempt
    EXPECT_EQ(ElementIds().size(), 1U);
    EXPECT_EQ(sut->GetCurrentAuthenticTime(), 1700000005);

    sut->StopClient();
    EXPECT_EQ(calls->stops, 1);
    EXPECT_EQ(sut->GetCurrentAuthenticTime(), 1700000005);
}

TEST_F(AuthTimeFacade_test, ListWithoutCurrentAuthenticTimeStartsNoElementSubscription) {
    fake->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.TimesNotification({MakeTime(R"({"id":"a","type":"AuthenticationTime"})")});
        return true;
    };
    sut->StartClient();
    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls->times == 1; }, 1s));
    sut->ConnectionNotification(true);  // lets the thread past its second wait
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ElementIds().empty());
    EXPECT_FALSE(log.Contains("authentictime available"));
}

TEST_F(AuthTimeFacade_test, TwoCurrentEntriesKeepTheLaterIdAndCountTwoEvents) {
    sut->TimesNotification({MakeTime(R"({"id":"c1","type":"CurrentAuthenticTime"})"),
                            MakeTime(R"({"id":"c2","type":"CurrentAuthenticTime"})")});
    sut->StartClient();
    // Two remembered events take the thread twice round its loop, then it waits again.
    ASSERT_TRUE(oska_test::WaitUntil([&] { return log.Count("OskaAuthTimeRaskoClient::WaitForEvent") == 3; }, 1s));
    EXPECT_EQ(calls->times, 0);

    fake->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf&) { return true; };
    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls->times == 1; }, 1s));
    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ElementIds().size() == 1; }, 1s));
    EXPECT_EQ(ElementIds().front(), "c2");
}

TEST_F(AuthTimeFacade_test, FailingSubscriptionIsRetriedAfterAOneSecondWaitWhileConnected) {
    // Waits without a limit, as the thread does between connections.
    const auto idleWaits = [this] {
        const auto texts = log.Texts();
        return std::count(texts.begin(), texts.end(), "OskaAuthTimeRaskoClient::WaitForEvent");
    };
    fake->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf&) { return false; };
    sut->StartClient();
    sut->ConnectionNotification(true);

    // Every failure waits up to one second for an event, then tries again.
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls->times >= 2; }, 10s));
    EXPECT_TRUE(log.Contains("OskaAuthTimeRaskoClient::WaitForEvent, timeout: 1000", EHVLLogLevel::kDebug));
    EXPECT_GE(log.Count("mRaskoCLient->SubscribeToTimes() failed, waiting for retry"), 1U);

    // The loss of the connection wakes the wait and ends the retries: the thread is back in
    // its unlimited wait and tries no more.
    sut->ConnectionNotification(false);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return idleWaits() == 2; }, 10s));
    const int attempts = calls->times;
    sut->ConnectionNotification(false);  // another event: one more pass, still disconnected
    ASSERT_TRUE(oska_test::WaitUntil([&] { return idleWaits() == 3; }, 10s));
    EXPECT_EQ(calls->times, attempts);
}

TEST_F(AuthTimeFacade_test, StopEndsTheRetriesEvenWhenTheServiceKeepsReturning) {
    // A failing subscription while the library reports the service back each time.
    fake->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.ConnectionNotification(true);
        return false;
    };
    fake->onElement = [](authentictimeclient::AuthenticTimeCallbackIf& cb, const std::string&) {
        cb.ConnectionNotification(true);
        return false;
    };
    sut->TimesNotification({MakeTime(R"({"id":"c","type":"CurrentAuthenticTime"})")});
    sut->StartClient();
    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls->times >= 2; }, 2s));
    const auto start = std::chrono::steady_clock::now();
    sut->StopClient();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(AuthTimeFacade_test, StopWithoutStartAndRepeatedStopsStopTheClientEachTime) {
    sut->StopClient();
    EXPECT_EQ(calls->stops, 1);
    sut->StopClient();
    EXPECT_EQ(calls->stops, 2);
    sut->StartClient();  // no restart after a stop
    EXPECT_EQ(calls->starts, 0);
    sut.reset();
    EXPECT_EQ(calls->stops, 3);
}

TEST_F(AuthTimeFacade_test, ReadingTheTimeNeverWaitsForTheClientThread) {
    std::promise<void> release;
    auto released = release.get_future().share();
    fake->onTimes = [released](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.AuthenticTimeNotification(42);
        released.wait();
        return true;
    };
    sut->StartClient();
    sut->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return sut->GetCurrentAuthenticTime() == 42; }, 10s));

    // The client thread is held inside its subscription until `release`: a read that waited
    // for it would never return, so finishing the loop is the proof (no timing involved).
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(sut->GetCurrentAuthenticTime(), 42);
    release.set_value();
    sut->StopClient();
}

}  // namespace
