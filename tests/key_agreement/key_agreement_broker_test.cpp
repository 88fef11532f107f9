// The key agreement machines on a real dispatcher, through the real connector and a real
// mosquitto broker, against a scripted backend peer. The message factory is a fake here:
// what travels is checked, not the cryptography (see the backend simulator tests for that).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "BrokerTestLoop.h"
#include "oska_ports/OskaBackEndInitiatedDhIf.h"
#include "oska_ports/OskaEvents.h"
#include "oska_ports/OskaKeyAgreementIf.h"
#include "oska_test/BrokerAcl.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/LogCapture.h"
#include "oska_test/MosquittoBroker.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/TempDir.h"
#include "service/PubSubCommunicatorFactory.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "zeo_connector/MqttClient.h"
#include "zeo_connector/TransactionTypeGate.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using namespace std::chrono_literals;

// The backend side: subscribes to what the vehicle publishes and answers as told.
class ScriptedBackend {
public:
    // One message as the broker delivered it. The content type is kept because the tests check it
    // as well as the payload.
    struct Received {
        std::string topic;
        std::vector<unsigned char> payload;
        std::string contentType;
    };

    // Returns once the broker has confirmed both subscriptions, so a test that builds the backend
    // before it starts a machine cannot miss the vehicle's DH1. A failed expectation here marks
    // the test as failed but does not stop it.
    explicit ScriptedBackend(const std::string& url) {
        zeo_connector::ZeoConnectorSettings settings;
        settings.brokerUrl = url;
        zeo_connector::MqttClient::Handlers handlers;
        handlers.message = [this](const std::string& topic, std::vector<unsigned char> payload,
                                  const std::string& contentType) {
            // The lock covers both the recording and the answer, because the test reads received_
            // through ReceivedOn while messages may still be arriving.
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the DH2 goes out: by the time an agreement has succeeded, its DH1 is
            // in the list and a test can read it without waiting.
            received_.push_back({topic, std::move(payload), contentType});
            if (topic == "XOLA-OskaKeyEst-8124.CODH1" && !dh2Answer.empty()) {
                EXPECT_EQ(client_
                              ->Publish("XOLA-OskaKeyEst-8124.CTDH2", dh2Answer,
                                        "XOLA_CT_E2EKeyAndCapabilityAgreementDH2_v1", 0, true, "")
                              .status,
                          zeo_connector::PubSubReqStatus::eSuccess);
            }
        };
        // The vehicle must not publish before the broker holds both subscriptions.
        handlers.subscribeDone = [this](std::uint16_t, const std::string&, zeo_connector::SubscriptionStatus status,
                                        bool ok) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(status, 0);
            // Counted even if the status was bad. A refused subscription then shows up in the two
            // expectations above and not as a five second time-out below.
            ++subscribed_;
        };
        std::string error;
        // The handlers use client_, which is still null while Create runs. They may do so because
        // Connect is called after the assignment, and messages need a connection first.
        client_ = zeo_connector::MqttClient::Create(settings, "scripted-backend", handlers, error);
        EXPECT_TRUE(client_) << error;
        EXPECT_TRUE(client_->Connect());
        EXPECT_TRUE(WaitUntil([&] { return client_->Connected(); }, 5s));
        for (const char* topic : {"XOLA-OskaKeyEst-8124.CODH1", "XOLA-OskaKeyEst-8124.CODH3"}) {
            EXPECT_EQ(client_->Subscribe(topic, true, "").status, zeo_connector::PubSubReqStatus::eSuccess);
        }
        // The 2 is the number of topics in the loop above; a topic added there has to be counted
        // here too.
        EXPECT_TRUE(WaitUntil([&] { return subscribed_ == 2; }, 5s)) << "no SUBACK for both subscriptions";
    }

    // Sends a message unprompted, with an empty content type. The DH0 test uses it, where the
    // payload alone decides what happens.
    void Publish(const std::string& topic, const std::vector<unsigned char>& payload) {
        EXPECT_EQ(client_->Publish(topic, payload, "", 0, true, "").status, zeo_connector::PubSubReqStatus::eSuccess);
    }

    // Gives back copies in order of arrival, so the caller can look at them without the lock. The
    // list is empty if nothing came on the topic.
    std::vector<Received> ReceivedOn(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> result;
        for (const auto& message : received_)
            if (message.topic == topic) result.push_back(message);
        return result;
    }

    // The handler reads this when a DH1 arrives, so a test that wants silence clears it before it
    // starts the agreement. A single byte will do as a DH2, since the fake message factory does no
    // cryptography.
    std::vector<unsigned char> dh2Answer{0xd2};  // empty: stay silent

private:
    std::atomic<int> subscribed_{0};
    std::mutex mutex_;
    std::vector<Received> received_;
    // Declared last and so destroyed first: the handlers it holds use the mutex, the list and the
    // counter above.
    std::unique_ptr<zeo_connector::MqttClient> client_;
};

// Runs the vehicle's machines on a dispatcher that the test drives through RunUntil, while the
// backend works on its own connection. Results arrive as deliveries at parent_, where eventInfo 0
// stands for success and 1 for failure.
class KeyAgreementBroker_test : public ::testing::Test {
protected:
    void SetUp() override {
        parent_->Attach(dispatcher_);
        ticker_->Begin(dispatcher_);
    }
    void TearDown() override {
        // Also reaches machines that have already ended, as after a full agreement, so StopFsm has
        // to cope with a terminated machine.
        for (auto& machine : machines_) machine->StopFsm();
    }

    zeo_connector::TransactionTypeGate& gate() { return *gate_; }

    // The communicators of the vehicle under test: over the current broker and its gate.
    std::shared_ptr<PubSubCommunicatorFactory> Communicators() const {
        // Settings are built anew for each machine because a test may replace broker_. The gate is
        // shared instead, so a change made through gate() reaches communicators that already
        // exist.
        zeo_connector::ZeoConnectorSettings settings;
        settings.brokerUrl = broker_->Url();
        settings.connectTimeout = std::chrono::milliseconds(3000);
        return std::make_shared<PubSubCommunicatorFactory>(settings, gate_);
    }

    std::shared_ptr<OskaKeyAgreementIf> StartAgreement(std::uint32_t msid = 124, std::uint32_t primary = 0) {
        auto agreement = OskaKeyAgreementFactory().Create(nullptr, idProvider_, Communicators(), messages_);
        EXPECT_TRUE(agreement->Start(dispatcher_, parent_, 3, msid, primary));
        // Several tests drop the returned pointer; this list keeps the machine and lets TearDown
        // stop it.
        machines_.push_back(agreement);
        return agreement;
    }

    std::shared_ptr<OskaBackEndInitiatedDhIf> StartDh0Wait() {
        auto dh = OskaBackEndInitiatedDhFactory().Create(idProvider_, Communicators(), messages_, 120s, 300s);
        // The 4 comes back as eventId in the parent's delivery, which tells a DH0 result from that
        // of an agreement, started with 3.
        EXPECT_TRUE(dh->Start(dispatcher_, parent_, 4));
        machines_.push_back(dh);
        return dh;
    }

    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        return oska_test::RunUntil(*dispatcher_, condition, timeout);
    }
    bool Reported() { return !parent_->deliveries.empty(); }

    TempDir dir_;
    LogCapture log_;
    // Must stay below dir_, whose path it needs when it is initialised; the reverse order of
    // destruction also ends the broker before its folder goes.
    std::unique_ptr<MosquittoBroker> broker_ =
        std::make_unique<MosquittoBroker>(MosquittoBroker::Options{dir_.Path(), "", ""});
    std::shared_ptr<JumpClockDispatcher> dispatcher_ = std::make_shared<JumpClockDispatcher>();
    std::shared_ptr<Ticker> ticker_ = std::make_shared<Ticker>();
    std::shared_ptr<RecordingParent> parent_ = std::make_shared<RecordingParent>();
    std::shared_ptr<FakeMessageFactory> messages_ = std::make_shared<FakeMessageFactory>();
    std::shared_ptr<FakeIdProvider> idProvider_ = std::make_shared<FakeIdProvider>();
    // Starts out open, so tests that do not touch the gate connect straight away.
    std::shared_ptr<zeo_connector::TransactionTypeGate> gate_ =
        std::make_shared<zeo_connector::TransactionTypeGate>(true, zeo_connector::SCConnectionState::eConnected);
    std::vector<std::shared_ptr<fsm::Fsm>> machines_;
};

TEST_F(KeyAgreementBroker_test, FullAgreementTravelsThroughTheBroker) {
    ScriptedBackend backend(broker_->Url());
    auto agreement = StartAgreement(124, 123);
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->Infos(), std::vector<int>{0});

    auto dh1 = backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH1");
    ASSERT_EQ(dh1.size(), 1u);
    EXPECT_EQ(dh1[0].payload, messages_->dh1);
    EXPECT_EQ(dh1[0].contentType, "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1");
    // The vehicle can report success before the broker has passed DH3 on to the backend, so unlike
    // DH1 this one has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return !backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH3").empty(); }, 5s));
    auto dh3 = backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH3");
    EXPECT_EQ(dh3[0].payload, messages_->dh3);
    EXPECT_EQ(dh3[0].contentType, "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1");
    // Comparing the whole list proves the order and that no step ran twice. "124 123" is the
    // agreement's own master session followed by its primary.
    EXPECT_EQ(messages_->calls,
              (std::vector<std::string>{"CreateDH1Message 124 123", "HandleDH2Message 124", "CreateDH3Message 124"}));
    EXPECT_EQ(messages_->hostnames.at(0), "127.0.0.1");
    EXPECT_EQ(messages_->messages.at(0), backend.dh2Answer);
    EXPECT_TRUE(agreement->IsInState(&fsm::Fsm::FsmStateTerminated));
}

TEST_F(KeyAgreementBroker_test, GateHoldsTheCommunicatorUntilConnectionIsAllowed) {
    ScriptedBackend backend(broker_->Url());
    gate().SetConnectionState(zeo_connector::SCConnectionState::eNotAvailable);
    StartAgreement();
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("FsmStateWaitForActivation: connection not allowed yet"); }));
    // A condition that is never true simply keeps the loop running for the given time. Without it
    // the two checks below could pass just because the machine had no chance to go wrong.
    RunUntil([] { return false; }, 300ms);
    EXPECT_TRUE(backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH1").empty());
    EXPECT_FALSE(Reported());

    // On demand is enough to open the gate; the waiting machine carries on without being started
    // again.
    gate().SetConnectionState(zeo_connector::SCConnectionState::eOnDemand);
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->Infos(), std::vector<int>{0});
}

TEST_F(KeyAgreementBroker_test, MissingDh2EndsTheAgreementAfterNinetyMinutesOfInjectedTime) {
    ScriptedBackend backend(broker_->Url());
    backend.dh2Answer.clear();
    StartAgreement();
    ASSERT_TRUE(RunUntil([&] { return !backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH1").empty(); }));
    // Lets the machine settle in its wait for DH2 before the clock jumps, as the backend may hold
    // the DH1 before the vehicle has handled its own publish.
    RunUntil([] { return false; }, 200ms);
    // Ninety minutes are 5400 s, so this stops one second short and the later 5401 s lies one
    // second past. The offset is set, not added up: the second value replaces the first.
    dispatcher_->offset = 5399s;
    RunUntil([] { return false; }, 200ms);
    EXPECT_FALSE(Reported());
    dispatcher_->offset = 5401s;
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->Infos(), std::vector<int>{1});
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitForDH2Message: DH2 message timeout"));
}

TEST_F(KeyAgreementBroker_test, StoppedBrokerFailsTheAgreementAndANewOneSucceedsWhenItReturns) {
    // Broker gone while waiting for DH2: the communicator reports its error, the agreement
    // runs into its time-out.
    {
        // The inner scope ends the backend's connection before the broker is stopped. The last
        // part of the test therefore needs a backend of its own, which answers DH1 again by
        // default.
        ScriptedBackend backend(broker_->Url());
        backend.dh2Answer.clear();
        StartAgreement();
        ASSERT_TRUE(RunUntil([&] { return !backend.ReceivedOn("XOLA-OskaKeyEst-8124.CODH1").empty(); }));
    }
    broker_->Stop();
    ASSERT_TRUE(
        RunUntil([&] { return log_.Contains("OskaPubSubCommunicator: DefaultEventHandler: unexpected eventId=3"); }));
    // Losing the broker does not end an agreement that waits for DH2, so the clock has to pass the
    // 5400 s limit.
    dispatcher_->offset = 5401s;
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->Infos(), std::vector<int>{1});

    // Broker still down: the next attempt fails at once.
    StartAgreement();
    // The clock is not moved this time: the failure comes from the connection and not from the DH2
    // time-out.
    ASSERT_TRUE(RunUntil([&] { return parent_->deliveries.size() == 2; }));
    EXPECT_EQ(parent_->Infos(), (std::vector<int>{1, 1}));
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitPubSubReady: PubSubCommunicator raised eError"));

    broker_->Start();
    ScriptedBackend backend(broker_->Url());
    StartAgreement();
    ASSERT_TRUE(RunUntil([&] { return parent_->deliveries.size() == 3; }));
    // In order: the DH2 time-out, the attempt without a broker, and the success after its return.
    EXPECT_EQ(parent_->Infos(), (std::vector<int>{1, 1, 0}));
}

TEST_F(KeyAgreementBroker_test, SubscriptionsRefusedByTheBrokerFailBothMachines) {
    // Assigning alone would build the new broker while the old one still ran on the same folder,
    // so the old one is destroyed first.
    broker_.reset();
    // The topics the two machines subscribe to, CTDH2 and CTDH0, are in neither list. The
    // connection itself still works, so the failure comes from the subscription.
    broker_ = std::make_unique<MosquittoBroker>(MosquittoBroker::Options{
        dir_.Path(), RefusingAclConfig(dir_.Path(), {"XOLA-OskaKeyEst-8124.CODH1"}, {"XOLA-OskaKeyEst-8124.CODH1"}),
        ""});
    StartAgreement();
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->Infos(), std::vector<int>{1});
    EXPECT_TRUE(log_.Contains("OskaKeyAgreement: FsmStateWaitForDH2SubAck event=0, eventInfo=4"));
    EXPECT_TRUE(messages_->calls.empty());  // no DH1 was built

    // Started after the agreement has reported, which fixes its own result at index 1.
    StartDh0Wait();
    ASSERT_TRUE(RunUntil([&] { return parent_->deliveries.size() == 2; }));
    EXPECT_EQ(parent_->deliveries[1].eventId, 4);
    EXPECT_EQ(parent_->deliveries[1].eventInfo, 1);
}

TEST_F(KeyAgreementBroker_test, Dh0WaiterRejectsGarbageAndAcceptsAValidDh0) {
    ScriptedBackend backend(broker_->Url());
    messages_->dh0Result = OskaReturnCodes::eFailure;
    StartDh0Wait();
    // A DH0 published before the subscription stands could pass the waiter by, so the test waits
    // for this line first.
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("FsmStateWaitForDH0SubAck: Waiting for DH0"); }));
    backend.Publish("XOLA-OskaKeyEst-8124.CTDH0", {0xde, 0xad});
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("still waiting for DH0"); }));
    EXPECT_FALSE(Reported());  // a refused DH0 does not end the wait
    EXPECT_EQ(messages_->messages.at(0), (std::vector<unsigned char>{0xde, 0xad}));

    // Changed after the first refusal has been logged; any earlier and the garbage might be
    // accepted, since the fake decides by this value and not by the bytes.
    messages_->dh0Result = OskaReturnCodes::eOk;
    backend.Publish("XOLA-OskaKeyEst-8124.CTDH0", {0xbe, 0xef});
    ASSERT_TRUE(RunUntil([&] { return Reported(); }));
    EXPECT_EQ(parent_->deliveries[0].eventId, 4);
    EXPECT_EQ(parent_->deliveries[0].eventInfo, 0);
    EXPECT_EQ(messages_->messages.at(1), (std::vector<unsigned char>{0xbe, 0xef}));
    // The genuine DH0 arrived on the same subscription: no reconnection in between.
    EXPECT_EQ(log_.Count("FsmStateWaitForDH0SubAck: Waiting for DH0"), 1);
}

}  // namespace
}  // namespace oska::session_handler
