/*
 * Feeds scripted communicator reports to the state machine that waits for a DH0 message, on a
 * simulated clock, and checks what reaches its parent. A test starts the machine, sends it reports
 * through Report, moves time with RunFor, then reads the parent's results, the call records of the
 * fakes and the captured log. The fakes are shared with the machine under test, so setting one of
 * their fields in mid-test changes how the machine's next step turns out. Result 0 means an
 * accepted DH0; 1 and 2 are the failure results.
 */
#include <gtest/gtest.h>

#include "AgreementFsmFixture.h"
#include "oska_ports/OskaEvents.h"
#include "session_handler/OskaBackEndInitiatedDh.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

constexpr int kReportId = 4;
// Serves both as the topic the machine must subscribe to and as the topic of a genuine DH0; a
// message with another topic is refused before the message factory is asked.
const std::string kDh0Topic = "XOLA-OskaKeyEst-8124.CTDH0";

class OskaBackEndInitiatedDh_test : public AgreementFsmFixture<OskaBackEndInitiatedDhIf, kReportId> {
protected:
    // The parent is attached once, because Recreate replaces the fakes and the machine but keeps
    // parent and dispatcher.
    void SetUp() override {
        parent_->Attach(dispatcher_);
        Recreate();
    }

    // Gives table-driven tests a fresh machine per case. Parent and log survive the call, so they
    // are cleared here; otherwise Results() and the log checks would still see the previous case.
    // Simulated time is not reset and simply runs on.
    void Recreate() {
        parent_->deliveries.clear();
        log_.Clear();
        idProvider_ = std::make_shared<FakeIdProvider>();
        messages_ = std::make_shared<FakeMessageFactory>();
        communicators_ = std::make_shared<FakePubSubCommunicatorFactory>();
        // The two durations differ so that a mix-up would show: they must arrive at the message
        // factory as jitter (120 s) and freshness (300 s).
        sut_ = OskaBackEndInitiatedDhFactory().Create(idProvider_, communicators_, messages_, 120s, 300s);
    }

    // eReady makes the machine subscribe and eSubAck confirms the subscription, so the order
    // matters. A failed ASSERT leaves this helper but not the test that called it.
    void BringToDh0Wait() {
        ASSERT_TRUE(StartSut());
        Report(Reports::eReady);
        Report(Reports::eSubAck);
        ASSERT_TRUE(log_.Contains("OskaBackEndInitiatedDh: FsmStateWaitForDH0SubAck: Waiting for DH0"));
    }
};

TEST_F(OskaBackEndInitiatedDh_test, ValidDh0IsHandedToTheMessageFactoryAndAccepted) {
    BringToDh0Wait();
    EXPECT_EQ(Comm().calls, (std::vector<std::string>{"Start 0", "Subscribe " + kDh0Topic}));

    // No DH0 for days: still waiting.
    dispatcher_->RunFor(std::chrono::hours(24 * 10));
    // Ten simulated days without a delivery show that the wait for DH0 has no deadline, unlike the
    // 10 s wait for the subscription's acknowledgement.
    EXPECT_TRUE(parent_->deliveries.empty());

    Report(Reports::eMessageReceived, Message(kDh0Topic, {0xd0}));
    EXPECT_EQ(Results(), std::vector<int>{0});
    EXPECT_EQ(messages_->calls, std::vector<std::string>{"HandleDH0Message"});
    EXPECT_EQ(messages_->messages.at(0), std::vector<unsigned char>{0xd0});
    EXPECT_EQ(messages_->times.at(0), idProvider_->now);
    EXPECT_EQ(messages_->jitter, 120s);
    EXPECT_EQ(messages_->freshness, 300s);
    EXPECT_TRUE(log_.Contains("OskaBackEndInitiatedDh: DH0 was handled successfully"));
    EXPECT_TRUE(Stopped());
    // An accepted DH0 ends the run completely: the machine terminates and its communicator is
    // stopped with it.
    EXPECT_TRUE(Comm().stopped);
}

TEST_F(OskaBackEndInitiatedDh_test, Dh0WithoutAuthenticTimeIsHeldBackAndValidatedLater) {
    BringToDh0Wait();
    // A default-constructed TimeStamp is how the id provider says that it has no authentic time.
    idProvider_->now = TimeStamp();
    Report(Reports::eMessageReceived, Message(kDh0Topic, {0xd0}));
    EXPECT_TRUE(log_.Contains(
        "OskaBackEndInitiatedDh: Current time is not available, cannot handle DH0. Retry after 10 seconds"));
    // The first log line comes at arrival, the second from the retry 10 s later, hence a count of
    // 2 with the factory still untouched.
    dispatcher_->RunFor(10000ms);  // still no time: held back again
    EXPECT_EQ(log_.Count("Current time is not available"), 2u);
    EXPECT_TRUE(messages_->calls.empty());

    const TimeStamp later(std::chrono::nanoseconds(std::chrono::seconds(1800000020)));
    idProvider_->now = later;
    // The retry period starts anew at the failed retry: that was at 10 s, so the next is due at 20
    // s. At 19.999 s nothing has happened, and the last millisecond triggers it.
    dispatcher_->RunFor(9999ms);
    EXPECT_TRUE(messages_->calls.empty());
    dispatcher_->RunFor(1ms);
    EXPECT_EQ(Results(), std::vector<int>{0});
    // The factory gets the time read at the retry, not one from the arrival, together with the
    // unchanged payload.
    EXPECT_EQ(messages_->times.at(0), later);
    EXPECT_EQ(messages_->messages.at(0), std::vector<unsigned char>{0xd0});
}

TEST_F(OskaBackEndInitiatedDh_test, ReportsFailureOrUnexpectedEventAsTheStateTablesSay) {
    struct Case {
        const char* name;
        std::function<void()> act;
        int result;
        const char* logLine;
        bool listened = false;  // the subscription had stood
    };
    // The lambdas reach sut_ and Comm() through the captured this, so they act on the objects that
    // exist when the case runs, after Recreate has replaced them. Result 2 belongs to the error
    // before ready and the unknown event id, result 1 to the failures from the subscription
    // onwards.
    const Case cases[] = {
        {"error before ready", [&] { Report(Reports::eError); }, 2,
         "FsmStateWaitPubSubReady: unexpected eventInfo from PubSubCommunicator, eventInfo=7"},
        {"unknown event id",
         [&] {
             dispatcher_->RaiseEvent(nullptr, sut_, 5, 1, nullptr);
             dispatcher_->Settle();
         },
         2, "Unknown event=5 eventInfo=1"},
        {"subscribe refused",
         [&] {
             Comm().subscribeResult = false;
             Report(Reports::eReady);
         },
         1, "FsmStateWaitPubSubReady: Subscription failed, stopping FSM"},
        {"subscription refused by broker",
         [&] {
             Report(Reports::eReady);
             Report(Reports::eSubFailed);
         },
         1, "FsmStateWaitForDH0SubAck: unexpected eventInfo from PubSubCommunicator, eventInfo=4"},
        {"no suback",
         [&] {
             Report(Reports::eReady);
             // The 10 s limit runs from the subscription: silence at 9999 ms, result 1 at 10000
             // ms.
             dispatcher_->RunFor(9999ms);
             EXPECT_TRUE(parent_->deliveries.empty());
             dispatcher_->RunFor(1ms);
         },
         1, "FsmStateWaitForDH0SubAck: DH0 PubAck timeout"},
        {"error while waiting for DH0",
         [&] {
             Report(Reports::eReady);
             Report(Reports::eSubAck);
             Report(Reports::eError);
         },
         1, "FsmStateWaitForDH0Message: unexpected eventInfo from PubSubCommunicator, eventInfo=7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate();
        ASSERT_TRUE(StartSut());
        c.act();
        EXPECT_EQ(Results(), std::vector<int>{c.result});
        EXPECT_TRUE(Stopped());
        EXPECT_TRUE(Comm().stopped);
        EXPECT_TRUE(log_.Contains(std::string("OskaBackEndInitiatedDh: ") + c.logLine)) << c.logLine;
        // HasListened is true just for the last case, the one in which eSubAck had arrived before
        // the failure.
        EXPECT_EQ(sut_->HasListened(), c.listened);
    }
}

// A refused DH0 (wrong topic or refused by the message factory) does not end the wait:
// the same subscription stays, nothing is reported, and a genuine DH0 that follows is
// accepted. Ending the wait made one retained garbage message a reconnect storm.
TEST_F(OskaBackEndInitiatedDh_test, RefusedDh0sKeepTheWaitAndAGenuineOneStillCounts) {
    BringToDh0Wait();
    messages_->dh0Result = OskaReturnCodes::eFailure;
    messages_->dh0Refusal = Dh0Refusal{Dh0RefusalReason::kTooOld, TimeStamp(), "container time X, freshness 300 s"};
    // Two refusals per round, one by the factory and one for the topic, make 5 lines of each kind
    // and 10 with the common ending.
    for (int i = 0; i < 5; ++i) {
        Report(Reports::eMessageReceived, Message(kDh0Topic, {1}));
        Report(Reports::eMessageReceived, Message("XOLA-OskaKeyEst-8124.CTDH2", {1}));
    }
    // One line per refusal, naming the factory's reason.
    EXPECT_EQ(log_.Count("OskaBackEndInitiatedDh: DH0 refused: too old (container time X, freshness 300 s); "
                         "still waiting for DH0"),
              5u);
    EXPECT_FALSE(log_.Contains("Got error status"));
    EXPECT_TRUE(
        log_.Contains("OskaBackEndInitiatedDh: Message received with an invalid OID=XOLA-OskaKeyEst-8124.CTDH2"));
    EXPECT_EQ(log_.Count("; still waiting for DH0"), 10u);
    EXPECT_TRUE(log_.Contains("OskaBackEndInitiatedDh: DH0 refused: not on the DH0 topic; still waiting for DH0"));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_FALSE(Stopped());
    EXPECT_FALSE(Comm().stopped);
    // The unchanged call list proves that no refusal led to a second start or subscription.
    EXPECT_EQ(Comm().calls, (std::vector<std::string>{"Start 0", "Subscribe " + kDh0Topic}));
    // A factory that gives no reason still gets its result into the line.
    messages_->dh0Refusal.reset();
    // dh0Result is still eFailure here, which is the 3 in the expected line.
    Report(Reports::eMessageReceived, Message(kDh0Topic, {1}));
    EXPECT_TRUE(log_.Contains(
        "OskaBackEndInitiatedDh: DH0 refused: refused by the message factory, result 3; still waiting for DH0"));

    messages_->dh0Result = OskaReturnCodes::eOk;
    Report(Reports::eMessageReceived, Message(kDh0Topic, {0xd0}));
    // Eleven refusals came before, yet the parent sees one single result.
    EXPECT_EQ(Results(), std::vector<int>{0});
    EXPECT_TRUE(Stopped());
}

TEST_F(OskaBackEndInitiatedDh_test, CommunicatorStartFailureFailsStartWithoutReport) {
    // startResult has to be set through configure, because the communicator is started within the
    // Start call under test. The caller learns of the failure from the return value alone and must
    // not wait for a report.
    communicators_->configure = [](FakePubSubCommunicator& c) { c.startResult = false; };
    EXPECT_FALSE(StartSut());
    EXPECT_TRUE(log_.Contains("OskaBackEndInitiatedDh: Start: PubSubCommunicator failed to start"));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_TRUE(Stopped());
}

TEST_F(OskaBackEndInitiatedDh_test, StoppingWhileADh0IsHeldBackDropsIt) {
    BringToDh0Wait();
    idProvider_->now = TimeStamp();
    Report(Reports::eMessageReceived, Message(kDh0Topic, {0xd0}));
    sut_->StopFsm();
    idProvider_->now = TimeStamp(std::chrono::nanoseconds(std::chrono::seconds(1800000000)));
    // Covers two retry periods with the time available again, so a timer left running would show
    // up as a factory call or as an event logged in the terminated state.
    dispatcher_->RunFor(20s);
    EXPECT_TRUE(messages_->calls.empty());
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_FALSE(log_.Contains("no event expected in state FsmStateTerminated"));
}

}  // namespace
}  // namespace oska::session_handler
