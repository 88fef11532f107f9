#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "authentic_time/OskaAuthTimeRaskoClient.h"
#include "hvl_logging/HVLLogging.h"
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
    // Kept apart from the fake and held by shared pointer, so the counts can still be read after
    // the facade has destroyed the fake. The counters are atomic and the id list has a mutex
    // because the client thread writes while the test thread reads.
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
    // Keeps a plain pointer without ownership. It has to be assigned before a subscription runs a
    // handler, because the handler call dereferences it.
    void AssignCallback(authentictimeclient::AuthenticTimeCallbackIf* callback) override { callback_ = callback; }
    bool SubscribeAuthenticTime(const std::string& uuid) override {
        {
            // The lock covers only the append. The handler below runs without it, so it may call
            // back into the facade or block without holding up a test that reads the ids.
            std::lock_guard<std::mutex> lock(calls_->mutex);
            calls_->elementIds.push_back(uuid);
        }
        // Without a handler the subscription succeeds but delivers nothing.
        return onElement ? onElement(*callback_, uuid) : true;
    }
    bool SubscribeTimes() override {
        ++calls_->times;
        return onTimes ? onTimes(*callback_) : true;
    }
    void UnsubscribeAuthenticTime() override {}
    void UnsubscribeTimes() override {}

    // Read by the client thread without a lock, so a test must set the handlers before the
    // connection notification that makes the thread subscribe.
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
        auto client = std::make_unique<FakeTimeClient>(calls_);
        // Ownership moves to the facade on the next line; this raw pointer stays usable only as
        // long as sut_ exists.
        fake_ = client.get();
        sut_ = std::make_unique<OskaAuthTimeRaskoClient>(std::move(client));
    }

    std::vector<std::string> ElementIds() {
        std::lock_guard<std::mutex> lock(calls_->mutex);
        return calls_->elementIds;
    }

    oska_test::LogCapture log_;
    std::shared_ptr<FakeTimeClient::Calls> calls_ = std::make_shared<FakeTimeClient::Calls>();
    FakeTimeClient* fake_ = nullptr;
    // Declared last so that it is destroyed first, while the log capture and the counters its
    // thread may touch still exist.
    std::unique_ptr<OskaAuthTimeRaskoClient> sut_;
};

TEST_F(AuthTimeFacade_test, TimeIsAvailableAfterBothFirstDeliveriesAndKeptWhenTheServiceIsLost) {
    fake_->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        // Only the middle entry qualifies: the first has another type and the third has no id. The
        // element subscription must therefore ask for "c" alone.
        cb.TimesNotification({MakeTime(R"({"id":"a","type":"AuthenticationTime","unixDate":1})"),
                              MakeTime(R"({"id":"c","type":"CurrentAuthenticTime","unixDate":2})"),
                              MakeTime(R"({"type":"CurrentAuthenticTime"})")});
        return true;
    };
    fake_->onElement = [](authentictimeclient::AuthenticTimeCallbackIf& cb, const std::string&) {
        cb.AuthenticTimeNotification(1700000000);
        return true;
    };
    // -1 stands for no authentic time received yet.
    EXPECT_EQ(sut_->GetCurrentAuthenticTime(), -1);
    sut_->StartClient();
    EXPECT_TRUE(oska_test::WaitUntil([&] { return calls_->starts == 1; }, 1s));
    EXPECT_EQ(calls_->times, 0);  // nothing is tried before the service is there

    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return sut_->GetCurrentAuthenticTime() == 1700000000; }, 2s));
    EXPECT_EQ(ElementIds(), std::vector<std::string>{"c"});
    EXPECT_EQ(log_.Count("OskaAuthTimeRaskoClient TimesNotification, authentictime available."), 1U);

    sut_->ConnectionNotification(false);
    sut_->AuthenticTimeNotification(1700000005);  // a change arriving without the thread
    EXPECT_EQ(sut_->GetCurrentAuthenticTime(), 1700000005);
    ASSERT_TRUE(log_.WaitFor("OskaAuthTimeRaskoClient::WaitForEvent", 1s));
    EXPECT_TRUE(oska_test::WaitUntil([&] { return log_.Count("OskaAuthTimeRaskoClient::WaitForEvent") >= 3; }, 1s));
    EXPECT_EQ(calls_->times, 1);  // the loss made no further attempt
    EXPECT_EQ(ElementIds().size(), 1U);
    EXPECT_EQ(sut_->GetCurrentAuthenticTime(), 1700000005);

    sut_->StopClient();
    EXPECT_EQ(calls_->stops, 1);
    // Stopping the client keeps the last value, just as losing the connection does.
    EXPECT_EQ(sut_->GetCurrentAuthenticTime(), 1700000005);
}

TEST_F(AuthTimeFacade_test, ListWithoutCurrentAuthenticTimeStartsNoElementSubscription) {
    fake_->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.TimesNotification({MakeTime(R"({"id":"a","type":"AuthenticationTime"})")});
        return true;
    };
    sut_->StartClient();
    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls_->times == 1; }, 1s));
    sut_->ConnectionNotification(true);  // lets the thread past its second wait
    // Something that must not happen cannot be waited for, so the thread gets a fixed time in
    // which a wrong element subscription would show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ElementIds().empty());
    EXPECT_FALSE(log_.Contains("authentictime available"));
}

TEST_F(AuthTimeFacade_test, TwoCurrentEntriesKeepTheLaterIdAndCountTwoEvents) {
    // Sent before the thread exists, so both the id and the events have to be remembered. The id
    // goes from "c1" to "c2", and each matching entry leaves one event: two waits return at once
    // and the third one blocks, which makes three log lines.
    sut_->TimesNotification({MakeTime(R"({"id":"c1","type":"CurrentAuthenticTime"})"),
                             MakeTime(R"({"id":"c2","type":"CurrentAuthenticTime"})")});
    sut_->StartClient();
    // Two remembered events take the thread twice round its loop, then it waits again.
    ASSERT_TRUE(oska_test::WaitUntil([&] { return log_.Count("OskaAuthTimeRaskoClient::WaitForEvent") == 3; }, 1s));
    EXPECT_EQ(calls_->times, 0);

    fake_->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf&) { return true; };
    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls_->times == 1; }, 1s));
    // This fake reports success without sending a list, so a further notification supplies the
    // event the thread waits for after subscribing to the times. It then uses "c2", remembered
    // from before the start.
    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return ElementIds().size() == 1; }, 1s));
    EXPECT_EQ(ElementIds().front(), "c2");
}

TEST_F(AuthTimeFacade_test, FailingSubscriptionIsRetriedAfterAOneSecondWaitWhileConnected) {
    // Waits without a limit, as the thread does between connections.
    const auto idleWaits = [this] {
        // Compares whole texts, because the retry wait logs the same beginning followed by ",
        // timeout: 1000" and must not be counted as an unlimited wait.
        const auto texts = log_.Texts();
        return std::count(texts.begin(), texts.end(), "OskaAuthTimeRaskoClient::WaitForEvent");
    };
    fake_->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf&) { return false; };
    sut_->StartClient();
    sut_->ConnectionNotification(true);

    // Every failure waits up to one second for an event, then tries again.
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls_->times >= 2; }, 10s));
    EXPECT_TRUE(log_.Contains("OskaAuthTimeRaskoClient::WaitForEvent, timeout: 1000", EHVLLogLevel::kDebug));
    EXPECT_GE(log_.Count("mRaskoCLient->SubscribeToTimes() failed, waiting for retry"), 1U);

    // The loss of the connection wakes the wait and ends the retries: the thread is back in
    // its unlimited wait and tries no more.
    sut_->ConnectionNotification(false);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return idleWaits() == 2; }, 10s));
    // Read only after the second unlimited wait has begun, when no attempt is under way. The first
    // such wait came before the connection, the second follows its loss, and the third follows the
    // extra event below.
    const int attempts = calls_->times;
    sut_->ConnectionNotification(false);  // another event: one more pass, still disconnected
    ASSERT_TRUE(oska_test::WaitUntil([&] { return idleWaits() == 3; }, 10s));
    EXPECT_EQ(calls_->times, attempts);
}

TEST_F(AuthTimeFacade_test, StopEndsTheRetriesEvenWhenTheServiceKeepsReturning) {
    // A failing subscription while the library reports the service back each time.
    fake_->onTimes = [](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        // Raises a new event from inside the failing call, so the following retry wait finds one
        // pending and does not sleep. The thread is then kept busy, and a stop has to end the loop
        // although events keep coming.
        cb.ConnectionNotification(true);
        return false;
    };
    fake_->onElement = [](authentictimeclient::AuthenticTimeCallbackIf& cb, const std::string&) {
        cb.ConnectionNotification(true);
        return false;
    };
    sut_->TimesNotification({MakeTime(R"({"id":"c","type":"CurrentAuthenticTime"})")});
    sut_->StartClient();
    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return calls_->times >= 2; }, 2s));
    const auto start = std::chrono::steady_clock::now();
    sut_->StopClient();
    // The limit is half of the one-second retry wait, so a stop that had to sit out a complete
    // wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(AuthTimeFacade_test, StopWithoutStartAndRepeatedStopsStopTheClientEachTime) {
    sut_->StopClient();
    EXPECT_EQ(calls_->stops, 1);
    sut_->StopClient();
    EXPECT_EQ(calls_->stops, 2);
    sut_->StartClient();  // no restart after a stop
    EXPECT_EQ(calls_->starts, 0);
    // Destroying the facade stops the client once more, even after explicit stops, which takes the
    // count from 2 to 3. The fake is gone by then, but the test still holds the counters.
    sut_.reset();
    EXPECT_EQ(calls_->stops, 3);
}

TEST_F(AuthTimeFacade_test, ReadingTheTimeNeverWaitsForTheClientThread) {
    std::promise<void> release;
    // Shared because the handler is stored in a std::function, which needs a copyable callable,
    // and a plain std::future can only be moved. If an assertion leaves the test early, destroying
    // the promise also makes the future ready, so the client thread is not held forever.
    auto released = release.get_future().share();
    fake_->onTimes = [released](authentictimeclient::AuthenticTimeCallbackIf& cb) {
        cb.AuthenticTimeNotification(42);
        released.wait();
        return true;
    };
    sut_->StartClient();
    sut_->ConnectionNotification(true);
    ASSERT_TRUE(oska_test::WaitUntil([&] { return sut_->GetCurrentAuthenticTime() == 42; }, 10s));

    // The client thread is held inside its subscription until `release`: a read that waited
    // for it would never return, so finishing the loop is the proof (no timing involved).
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(sut_->GetCurrentAuthenticTime(), 42);
    // Has to come before StopClient, so that the client thread is no longer held in its
    // subscription when it is told to stop.
    release.set_value();
    sut_->StopClient();
}

}  // namespace
