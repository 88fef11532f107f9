/*
 * Plays the broker side of a key agreement against the state machine that runs it, with fake
 * communicator and message factory and a simulated clock. The good path goes from ready through
 * broker URL, DH2 subscription and DH1 publish to an accepted DH2, then DH3 and its
 * acknowledgement. Up to the accepted DH2 a failure gives result 1; from then on the result is 0
 * whatever becomes of DH3. Time limits are checked to the millisecond by stopping 1 ms short of
 * them. Tests that run several agreements build a new machine for each and clear the parent's
 * deliveries where they check results.
 */
#include <gtest/gtest.h>

#include "AgreementFsmFixture.h"
#include "oska_ports/OskaEvents.h"
#include "session_handler/OskaKeyAgreement.h"
#include "session_handler/OskaKeyAgreementFactory.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

constexpr int kReportId = 3;
// Topic the machine subscribes to before it publishes DH1, so that the answer cannot arrive ahead
// of the subscription.
const std::string kDh2Topic = "XOLA-OskaKeyEst-8124.CTDH2";

class OskaKeyAgreement_test : public AgreementFsmFixture<OskaKeyAgreementIf, kReportId> {
protected:
    void SetUp() override {
        parent_->Attach(dispatcher_);
        sut_ = OskaKeyAgreementFactory().Create(nullptr, idProvider_, communicators_, messages_);
    }
    // An agreement still running at the end holds itself through its dispatcher: stop it as
    // its owner would, so nothing outlives the test.
    void TearDown() override {
        // Covers just the machine that sut_ holds at the end. A test that replaces sut_ must let
        // the previous agreement terminate first.
        if (!Stopped()) {
            sut_->StopFsm();
            dispatcher_->Settle();
        }
    }

    // Hides the base version to supply default ids. Master session 124 and primary 123 differ, so
    // swapped arguments would show in the recorded "CreateDH1Message 124 123" and in the log.
    bool StartSut(std::uint32_t msid = 124, std::uint32_t primary = 123) {
        return AgreementFsmFixture::StartSut(msid, primary);
    }

    // Runs the agreement up to the published DH1.
    void BringToDh2Wait() {
        // The reports must come in this order, as each one is expected in a single state: eReady
        // triggers the URL request, the URL the subscription, and eSubAck the DH1. The
        // communicator must still accept publishes at this point, so a test that wants DH3 refused
        // changes that afterwards.
        ASSERT_TRUE(StartSut());
        Report(Reports::eReady);
        Report(Reports::eUrlReceived, Url("mqtts://broker.example:8883"));
        Report(Reports::eSubAck);
        ASSERT_TRUE(sut_->IsInState(&fsm::Fsm::FsmStateTerminated) == false);
        ASSERT_EQ(Comm().calls.back(), "Publish XOLA-OskaKeyEst-8124.CODH1 XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1");
    }
};

TEST_F(OskaKeyAgreement_test, SuccessfulAgreementRunsUrlSubscriptionDh1Dh2Dh3InOrder) {
    BringToDh2Wait();
    EXPECT_EQ(Comm().calls, (std::vector<std::string>{
                                "Start 0", "GetBrokerUrl", "Subscribe " + kDh2Topic,
                                "Publish XOLA-OskaKeyEst-8124.CODH1 XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1"}));
    // The list holds one entry, so DH1 is built once and DH3 is not prepared in advance.
    EXPECT_EQ(messages_->calls, std::vector<std::string>{"CreateDH1Message 124 123"});
    EXPECT_EQ(messages_->times.at(0), idProvider_->now);
    EXPECT_EQ(messages_->hostnames.at(0), "broker.example");
    EXPECT_EQ(Comm().payloads.at(0), messages_->dh1);

    // The DH1 publish outcome does not end the wait for DH2.
    Report(Reports::ePubAck);
    Report(Reports::ePubFailed);
    EXPECT_TRUE(parent_->deliveries.empty());

    // The DH2's certificates are judged at the authentic time of its arrival.
    dispatcher_->RunFor(4312us);
    // Authentic time and the dispatcher's clock are independent. The first jumps by 30 minutes
    // while the second has moved 4.312 ms, and the duration logged at the end follows the second.
    const TimeStamp arrival = idProvider_->now + std::chrono::minutes(30);
    idProvider_->now = arrival;
    Report(Reports::eMessageReceived, Message(kDh2Topic, {0xd2}));
    EXPECT_EQ(messages_->calls,
              (std::vector<std::string>{"CreateDH1Message 124 123", "HandleDH2Message 124", "CreateDH3Message 124"}));
    EXPECT_EQ(messages_->messages.at(0), std::vector<unsigned char>{0xd2});
    // Entry 0 is the time used for DH1, entry 1 the one for DH2. Reusing the earlier time would
    // fail here by 30 minutes.
    EXPECT_EQ(messages_->times.at(1), arrival);
    EXPECT_EQ(Comm().calls.back(), "Publish XOLA-OskaKeyEst-8124.CODH3 XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1");
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: DH2 message handled successfully"));
    // DH2 is accepted and DH3 is out, but the parent hears nothing until DH3 is acknowledged or
    // the wait for that ends.
    EXPECT_TRUE(parent_->deliveries.empty());

    // The same report that was ignored after DH1 now completes the agreement: its meaning depends
    // on the state, not on the message it acknowledges.
    Report(Reports::ePubAck);
    EXPECT_EQ(Results(), std::vector<int>{0});
    EXPECT_TRUE(Stopped());
    EXPECT_TRUE(Comm().stopped);
    EXPECT_TRUE(log_.Contains(
        "OskaKeyAgreement: agreement confirmed: master session 124, primary 123, broker host broker.example, 4 ms "
        "(DH1 publish to DH3 PUBACK 4.312 ms)"));
}

TEST_F(OskaKeyAgreement_test, TimeOutsFollowTheInjectedClock) {
    // No answer to the DH2 subscription.
    ASSERT_TRUE(StartSut());
    Report(Reports::eReady);
    Report(Reports::eUrlReceived, Url("mqtt://broker"));
    // The limit for the subscription's acknowledgement is 10 s: nothing at 9999 ms, result 1 one
    // millisecond later.
    dispatcher_->RunFor(9999ms);
    EXPECT_TRUE(parent_->deliveries.empty());
    dispatcher_->RunFor(1ms);
    EXPECT_EQ(Results(), std::vector<int>{1});
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitForDH2SubAck: DH2 suback timeout"));
}

// One deadline, counted from the DH1 publish: a stream of rejected DH2s (wrong topic or
// refused by the message factory) keeps the agreement waiting, but never past 90 minutes.
TEST_F(OskaKeyAgreement_test, RejectedDh2sDoNotPostponeTheNinetyMinuteDeadline) {
    BringToDh2Wait();
    messages_->dh2Result = OskaReturnCodes::eInvalidMessage;
    // Even minutes bring a DH2 that the factory refuses, odd minutes a message on the wrong topic,
    // so both kinds of rejection are tried against the deadline.
    for (int minute = 0; minute < 89; ++minute) {
        dispatcher_->RunFor(60000ms);
        Report(Reports::eMessageReceived, Message(minute % 2 == 0 ? kDh2Topic : "XOLA-OskaKeyEst-8124.CTDH0", {2}));
    }
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: Message received with an invalid OID=XOLA-OskaKeyEst-8124.CTDH0"));
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: DH2 message handling failed"));
    EXPECT_TRUE(parent_->deliveries.empty());
    // 89 minutes are 5340000 ms; with 59999 ms more the clock stands at 5399999 ms, 1 ms before
    // the limit. The next step reaches 5400000 ms, the figure in the failure line.
    dispatcher_->RunFor(59999ms);
    EXPECT_TRUE(parent_->deliveries.empty());
    dispatcher_->RunFor(1ms);
    EXPECT_EQ(Results(), std::vector<int>{1});
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitForDH2Message: DH2 message timeout"));
    EXPECT_TRUE(
        log_.Contains("OskaKeyAgreement: agreement failed: master session 124, primary 123, broker host "
                      "broker.example, 5400000 ms, reason: no valid DH2 within 90 minutes of DH1"));
}

// A valid DH2 after rejected ones still completes the agreement within the deadline.
TEST_F(OskaKeyAgreement_test, ValidDh2AfterRejectedOnesSucceedsAndCancelsTheDeadline) {
    BringToDh2Wait();
    messages_->dh2Result = OskaReturnCodes::eInvalidMessage;
    Report(Reports::eMessageReceived, Message(kDh2Topic, {2}));
    dispatcher_->RunFor(80min);
    messages_->dh2Result = OskaReturnCodes::eOk;
    Report(Reports::eMessageReceived, Message(kDh2Topic, {0xd2}));
    Report(Reports::ePubAck);
    EXPECT_EQ(Results(), std::vector<int>{0});
    // 80 and 20 minutes make 100, well past the 90 minute deadline. If success had left that timer
    // running, a second result would appear here.
    dispatcher_->RunFor(20min);
    EXPECT_EQ(Results(), std::vector<int>{0});
}

// Waiting on for a DH2 that can no longer complete the agreement would hold the retry back
// for 90 minutes: a failed communicator delivers nothing more, and a DH2 whose tag check
// used the one-time key leaves no key for another one.
TEST_F(OskaKeyAgreement_test, DeadCommunicatorOrSpentOneTimeKeyEndsTheDh2WaitAtOnce) {
    {
        SCOPED_TRACE("communicator error");
        BringToDh2Wait();
        Report(Reports::eError);
        EXPECT_EQ(Results(), std::vector<int>{1});
        EXPECT_TRUE(Stopped());
        EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitForDH2Message: PubSubCommunicator raised eError"));
        // The 90 minute timer was armed when the error came; an empty queue shows that ending the
        // wait also cancelled it.
        EXPECT_EQ(dispatcher_->PendingEventCount(), 0u) << "no time-out left behind";
    }
    {
        SCOPED_TRACE("spent one-time key");
        // Results() would otherwise still contain the 1 of the first block and hide whether the
        // second machine reported at all.
        parent_->deliveries.clear();
        messages_->dh2Result = OskaReturnCodes::eInvalidMessage;
        // Makes the difference between waiting on and giving up. With the flag left alone, the
        // same eInvalidMessage keeps the agreement waiting, as the deadline test shows; once the
        // factory no longer awaits a DH2, the rejection is final.
        messages_->awaitingDh2 = false;
        sut_ = OskaKeyAgreementFactory().Create(nullptr, idProvider_, communicators_, messages_);
        BringToDh2Wait();
        Report(Reports::eMessageReceived, Message(kDh2Topic, {2}));
        EXPECT_EQ(Results(), std::vector<int>{1});
        EXPECT_TRUE(Stopped());
        EXPECT_TRUE(
            log_.Contains("FsmStateWaitForDH2Message: one-time key used by a rejected DH2, key agreement failed"));
    }
}

TEST_F(OskaKeyAgreement_test, AcceptedDh2CountsAsSuccessWhateverHappensToDh3) {
    // arrange runs before the start, afterDh2 once DH2 has been delivered. Either may be empty,
    // and calling an empty std::function throws, hence the checks in the loop.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> afterDh2;
    };
    // In the first two cases no DH3 goes out, so the result must come straight from handling DH2.
    // The other three end the wait for DH3's acknowledgement by a failure report, by the 10 s
    // limit and by an unrelated message.
    const Case cases[] = {
        {"DH3 not built", [&] { messages_->dh3.clear(); }, nullptr},
        {"DH3 publish refused", nullptr, nullptr},
        {"DH3 publish failed", nullptr, [&] { Report(Reports::ePubFailed); }},
        {"no DH3 acknowledgement", nullptr, [&] { dispatcher_->RunFor(10000ms); }},
        {"another message", nullptr, [&] { Report(Reports::eMessageReceived, Message(kDh2Topic, {3})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parent_->deliveries.clear();
        // The factories are replaced before arrange is called, as it alters the new message
        // factory.
        messages_ = std::make_shared<FakeMessageFactory>();
        communicators_ = std::make_shared<FakePubSubCommunicatorFactory>();
        sut_ = OskaKeyAgreementFactory().Create(nullptr, idProvider_, communicators_, messages_);
        if (c.arrange) c.arrange();
        BringToDh2Wait();
        // This case cannot use arrange: refusing publishes from the start would stop DH1 as well,
        // and the agreement would fail instead. It is picked by its name, so the two strings must
        // stay equal.
        if (std::string(c.name) == "DH3 publish refused") Comm().publishResult = false;
        Report(Reports::eMessageReceived, Message(kDh2Topic, {0xd2}));
        if (c.afterDh2) c.afterDh2();
        EXPECT_EQ(Results(), std::vector<int>{0});
        EXPECT_TRUE(Stopped());
    }
}

TEST_F(OskaKeyAgreement_test, EachFailureReportsOnceAndStops) {
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* logLine;
    };
    // The cases follow the path of the agreement, from the wait for the communicator to the DH1
    // publish. The last three fail at the same step and therefore share the log text
    // "SendDH1Message".
    const Case cases[] = {
        {"communicator error", [&] { Report(Reports::eError); },
         "FsmStateWaitPubSubReady: PubSubCommunicator raised eError"},
        {"unexpected report", [&] { Report(Reports::ePubAck); },
         "FsmStateWaitPubSubReady: PubSubCommunicator raised unexpected eventInfo 1"},
        {"unexpected event id",
         [&] {
             // Raises an event with id 1 directly at the machine instead of going through Report,
             // to reach the default handler.
             dispatcher_->RaiseEvent(nullptr, sut_, 1, 0, nullptr);
             dispatcher_->Settle();
         },
         "DefaultEventHandler event=1, eventInfo=0"},
        {"URL refused",
         [&] {
             // The communicator's answers can be set here because act runs after StartSut, when
             // Comm() exists.
             Comm().urlResult = false;
             Report(Reports::eReady);
         },
         "FsmStateWaitPubSubReady: URL request failed, stopping FSM"},
        {"empty host",
         [&] {
             Report(Reports::eReady);
             // Nothing stands between "//" and the port, so the host is empty. DH1 is built with
             // the host, so the run ends here rather than going on to subscribe.
             Report(Reports::eUrlReceived, Url("mqtt://:1883"));
         },
         "No broker hostname, stopping FSM"},
        {"subscribe refused",
         [&] {
             Comm().subscribeResult = false;
             Report(Reports::eReady);
             Report(Reports::eUrlReceived, Url("broker:1883"));
         },
         "FsmStateWaitInvocationUrl: Subscription failed, stopping FSM"},
        {"subscription refused by broker",
         [&] {
             Report(Reports::eReady);
             Report(Reports::eUrlReceived, Url("broker"));
             Report(Reports::eSubFailed);
         },
         "FsmStateWaitForDH2SubAck event=0, eventInfo=4"},
        {"no authentic time",
         [&] {
             // Without authentic time no DH1 can be made, and the agreement fails at once. The
             // machine that waits for DH0 behaves differently: it holds the message and tries
             // again.
             idProvider_->now = TimeStamp();
             Report(Reports::eReady);
             Report(Reports::eUrlReceived, Url("broker"));
             Report(Reports::eSubAck);
         },
         "SendDH1Message"},
        {"no DH1",
         [&] {
             // An empty message is the factory's way of saying that it could not build one.
             messages_->dh1.clear();
             Report(Reports::eReady);
             Report(Reports::eUrlReceived, Url("broker"));
             Report(Reports::eSubAck);
         },
         "SendDH1Message"},
        {"DH1 publish refused",
         [&] {
             Comm().publishResult = false;
             Report(Reports::eReady);
             Report(Reports::eUrlReceived, Url("broker"));
             Report(Reports::eSubAck);
         },
         "SendDH1Message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parent_->deliveries.clear();
        log_.Clear();
        idProvider_ = std::make_shared<FakeIdProvider>();
        messages_ = std::make_shared<FakeMessageFactory>();
        communicators_ = std::make_shared<FakePubSubCommunicatorFactory>();
        sut_ = OskaKeyAgreementFactory().Create(nullptr, idProvider_, communicators_, messages_);
        // Start itself succeeds in these cases; the failure arrives later and is reported to the
        // parent.
        ASSERT_TRUE(StartSut());
        c.act();
        // Gives a second report the chance to arrive, so that the exact comparison with one result
        // also proves that there was no repeat.
        dispatcher_->RunFor(1ms);
        EXPECT_EQ(Results(), std::vector<int>{1});
        EXPECT_TRUE(Stopped());
        EXPECT_TRUE(Comm().stopped);
        EXPECT_TRUE(log_.Contains(std::string("OskaKeyAgreement: ") + c.logLine)) << c.logLine;
        // A failed agreement must not have sent DH3, since that message belongs after an accepted
        // DH2.
        EXPECT_EQ(std::count(Comm().calls.begin(), Comm().calls.end(),
                             "Publish XOLA-OskaKeyEst-8124.CODH3 XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1"),
                  0);
    }
}

// However the agreement ends, the message factory is told once, so that an unused one-time
// key pair does not outlive it.
TEST_F(OskaKeyAgreement_test, EveryEndOfTheAgreementAbandonsItsOneTimeKey) {
    // Two hours are enough to pass the 90 minute limit. Stopping by the parent counts as an ending
    // too, although no failure has occurred.
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"DH2 time-out", [&] { dispatcher_->RunFor(std::chrono::hours(2)); }},
        {"communicator error", [&] { Report(Reports::eError); }},
        {"stopped by its parent",
         [&] {
             sut_->StopFsm();
             dispatcher_->Settle();
         }},
        {"success",
         [&] {
             Report(Reports::eMessageReceived, Message(kDh2Topic, {0xd2}));
             Report(Reports::ePubAck);
         }},
    };
    // Deliveries are not cleared between the endings, as this test looks at the count of abandon
    // calls and not at results.
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        messages_ = std::make_shared<FakeMessageFactory>();
        communicators_ = std::make_shared<FakePubSubCommunicatorFactory>();
        sut_ = OskaKeyAgreementFactory().Create(nullptr, idProvider_, communicators_, messages_);
        BringToDh2Wait();
        // Still 0 during the wait, because the key is needed for the DH2 to come. Exactly 1
        // afterwards rules out both a forgotten and a doubled call, also after success.
        EXPECT_EQ(messages_->abandoned, 0);
        end();
        EXPECT_TRUE(Stopped());
        EXPECT_EQ(messages_->abandoned, 1);
    }
}

TEST_F(OskaKeyAgreement_test, CommunicatorStartFailureFailsStartWithoutReport) {
    communicators_->configure = [](FakePubSubCommunicator& c) { c.startResult = false; };
    EXPECT_FALSE(StartSut());
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: Start: PubSubCommunicator failed to start"));
    EXPECT_TRUE(Stopped());
    // Ten minutes exceed the 10 s limits, so a timer armed before the failed start would have
    // reported by now.
    dispatcher_->RunFor(10min);
    EXPECT_TRUE(parent_->deliveries.empty());
}

TEST_F(OskaKeyAgreement_test, WaitsWithoutLimitForTheCommunicator) {
    ASSERT_TRUE(StartSut());
    // Thirty days without eReady change nothing: the limits begin with the later steps. The
    // machine is still running at the end, and TearDown stops it.
    dispatcher_->RunFor(std::chrono::hours(24 * 30));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_FALSE(Stopped());
}

TEST(OskaKeyAgreementHostname_test, TakesTheHostOutOfTheBrokerUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"mqtts://broker.example:8883/path", "broker.example"},
        {"broker.example:1883", "broker.example"},
        {"broker.example/path", "broker.example"},
        {"broker.example", "broker.example"},
        {"mqtt://broker.example", "broker.example"},
        {"mqtt://[::1]:1883", "::1"},
        {"mqtts://[fd00:0:0:1::5]/", "fd00:0:0:1::5"},
        {"[2001:db8::7]", "2001:db8::7"},
        // Neither letter case nor the spelling of an address is normalised: the MAC data carry
        // the host as the vehicle's broker URL writes it.
        {"mqtt://Broker.Example:1883", "Broker.Example"},
        {"mqtt://[FD00:0:0:1::5]:1883", "FD00:0:0:1::5"},
        {"mqtt://[0:0:0:0:0:0:0:1]", "0:0:0:0:0:0:0:1"},
        {"mqtt://[]:1883", ""},
        {"mqtt://:1883", ""},
        {"mqtt://", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(OskaKeyAgreement::GetUrlHostname(url), host) << url;
    }
}

}  // namespace
}  // namespace oska::session_handler
