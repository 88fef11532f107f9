#include <gtest/gtest.h>

#include "FakeZeoConnector.h"
#include "oska_test/LogCapture.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaEvents.h"
#include "session_handler/OskaPubSubCommunicator.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using zeo_connector::ActivationStateUpdate;
using zeo_connector::ConnectionStateUpdate;
using zeo_connector::PubSubConnectionState;
using zeo_connector::SCConnectionState;
using zeo_connector::SessionStatus;
using Reports = PubSubCommunicatorEvents;

constexpr const char* kTT = "XOLA-OskaKeyEst-8124";

class OskaPubSubCommunicator_test : public ::testing::Test {
protected:
    void SetUp() override { parent->Attach(dispatcher); }

    bool StartSut()
    {
        const bool started = sut->Start(dispatcher, parent, 0);
        dispatcher->Settle();
        return started;
    }

    void Allow(bool activated, SCConnectionState state)
    {
        sut->ZeoSCActivationState(ActivationStateUpdate{kTT, activated ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"off"}});
        sut->ZeoSCConnectionState(ConnectionStateUpdate{kTT, state});
        dispatcher->Settle();
    }

    void BringToReady()
    {
        ASSERT_TRUE(StartSut());
        Allow(true, SCConnectionState::eConnected);
        sut->ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
        dispatcher->Settle();
        ASSERT_EQ(parent->Infos(), std::vector<int>{Reports::eReady});
    }

    FakeZeoConnector& Connector() { return *connectorFactory->last; }
    bool Stopped() { return sut->IsInState(&fsm::Fsm::FsmStateTerminated); }

    LogCapture log;
    std::shared_ptr<SimulatedDispatcher> dispatcher = std::make_shared<SimulatedDispatcher>();
    std::shared_ptr<RecordingParent> parent = std::make_shared<RecordingParent>();
    std::shared_ptr<FakeZeoConnectorFactory> connectorFactory = std::make_shared<FakeZeoConnectorFactory>();
    std::shared_ptr<OskaPubSubCommunicator> sut =
        std::make_shared<OskaPubSubCommunicator>(connectorFactory, "OskaPubSubCommunicator");
};

TEST_F(OskaPubSubCommunicator_test, StartsConnectorPassesGateConnectsAndServesItsParent)
{
    BringToReady();
    EXPECT_EQ(Connector().calls, (std::vector<std::string>{"Start", "SubscribeTransactionTypeState " + std::string(kTT) + " 0",
                                     "PubSubConnect"}));

    EXPECT_TRUE(sut->Publish("topic.A", "Type_v1", {1, 2, 3}));
    EXPECT_EQ(Connector().published, std::vector<std::string>{"topic.A Type_v1"});
    EXPECT_EQ(Connector().lastPayload, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(Connector().publishExpiry, 0u);
    EXPECT_EQ(static_cast<int>(Connector().publishFormat), 1);
    EXPECT_EQ(Connector().calls.back(), "PubSubPublish true");
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: Publish status=Success, requestId=7, messageId=8"));
    EXPECT_TRUE(sut->Subscribe("topic.B"));
    EXPECT_EQ(Connector().calls.back(), "PubSubSubscribe topic.B true");
    EXPECT_TRUE(sut->GetBrokerUrl());
    EXPECT_EQ(Connector().calls.back(), "GetInvocationUrl XOLA-BrokerConnections.COMQTTTarvex");
    EXPECT_EQ(Connector().serviceController, sut.get());

    // Each library answer becomes one report, in order.
    sut->ZeoPublishAcknowledgeReceived("topic.A", 7);
    sut->ZeoPublishFailed("topic.A", 8);
    sut->ZeoSubscribeAcknowledgeReceived("topic.B", 0, 9);
    sut->ZeoSubscribeAcknowledgeReceived("topic.B", 0x87, 10);
    sut->ZeoSubscribeFailed("topic.B", 11);
    sut->ZeoUnsubscribeAcknowledgeReceived("topic.B", 12);
    sut->ZeoUnsubscribeFailed("topic.B", 13);
    sut->ZeoSCSessionStatus(1);
    sut->ZeoPublishReceived("topic.B", {9, 9}, 42);
    sut->ZeoSCInvocationURL({0, "XOLA-BrokerConnections.COMQTTTarvex", "mqtts://broker:8883"});
    dispatcher->Settle();
    EXPECT_EQ(parent->Infos(), (std::vector<int>{Reports::eReady, Reports::ePubAck, Reports::ePubFailed, Reports::eSubAck,
                                   Reports::eSubFailed, Reports::eSubFailed, Reports::eMessageReceived,
                                   Reports::eUrlReceived}));
    auto* message = dynamic_cast<OskaPubSubCommunicatorIf::PublishEventData*>(parent->deliveries[6].data.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->oid, "topic.B");
    EXPECT_EQ(message->payload, (std::vector<unsigned char>{9, 9}));
    auto* url = dynamic_cast<OskaPubSubCommunicatorIf::UrlEventData*>(parent->deliveries[7].data.get());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->url, "mqtts://broker:8883");
    EXPECT_FALSE(Stopped());

    sut->StopFsm();
    EXPECT_EQ(Connector().stops, 1);
}

TEST_F(OskaPubSubCommunicator_test, StartUpFailuresReportOneErrorAndStopTheConnector)
{
    struct Case {
        const char* name;
        std::function<void(FakeZeoConnector&)> configure;
        std::function<void(OskaPubSubCommunicator&)> afterGate;
    };
    const Case cases[] = {
        {"start rejected", [](FakeZeoConnector& c) { c.startResult = SessionStatus::eRejected; }, nullptr},
        {"connect refused", [](FakeZeoConnector& c) { c.connectResult = zeo_connector::PubSubConnectResult::eFailed; },
            nullptr},
        {"connection failed", nullptr,
            [](OskaPubSubCommunicator& s) { s.ZeoPubSubConnectionState(PubSubConnectionState::eConnectionFailed); }},
        {"status after start", nullptr, [](OskaPubSubCommunicator& s) { s.ZeoConnectorStatus(SessionStatus::eStarted); }},
        {"publish outcome before ready", nullptr, [](OskaPubSubCommunicator& s) { s.ZeoPublishAcknowledgeReceived("t", 1); }},
        {"url without url", [](FakeZeoConnector&) {}, [](OskaPubSubCommunicator& s) {
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoSCInvocationURL({0, "XOLA-BrokerConnections.COMQTTTarvex", ""});
         }},
        {"url of another oid", [](FakeZeoConnector&) {}, [](OskaPubSubCommunicator& s) {
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoSCInvocationURL({0, "Other", "mqtt://x"});
         }},
        {"connection lost when ready", [](FakeZeoConnector&) {}, [](OskaPubSubCommunicator& s) {
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnectionLost);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parent->deliveries.clear();
        connectorFactory = std::make_shared<FakeZeoConnectorFactory>();
        connectorFactory->configure = c.configure;
        sut = std::make_shared<OskaPubSubCommunicator>(connectorFactory, "OskaPubSubCommunicator");
        ASSERT_TRUE(StartSut());
        if (!Stopped()) Allow(true, SCConnectionState::eOnDemand);
        if (c.afterGate) c.afterGate(*sut);
        dispatcher->Settle();
        auto infos = parent->Infos();
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ(infos.back(), Reports::eError);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), Reports::eError), 1);
        EXPECT_TRUE(Stopped());
        EXPECT_EQ(Connector().stops, 1);
    }
}

TEST_F(OskaPubSubCommunicator_test, PendingConnectorStartMovesOnExactlyOnce)
{
    connectorFactory->configure = [](FakeZeoConnector& c) { c.startResult = SessionStatus::eStarting; };
    ASSERT_TRUE(StartSut());
    EXPECT_EQ(Connector().calls, std::vector<std::string>{"Start"});
    sut->ZeoConnectorStatus(SessionStatus::eStarting);
    dispatcher->Settle();
    EXPECT_EQ(Connector().calls.size(), 1u);
    sut->ZeoConnectorStatus(SessionStatus::eStarted);
    dispatcher->Settle();
    EXPECT_EQ(Connector().calls.back(), "SubscribeTransactionTypeState XOLA-OskaKeyEst-8124 0");
    EXPECT_TRUE(parent->deliveries.empty());
}

TEST_F(OskaPubSubCommunicator_test, GateOpensOnlyWhenActivatedAndConnectionAllowed)
{
    ASSERT_TRUE(StartSut());
    Allow(true, SCConnectionState::eNotAvailable);
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: FsmStateWaitForActivation: connection not allowed yet"));
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: ZeoSCConnectionState: connectionState=NotAvailable"));

    // An update of another transaction type changes nothing.
    sut->ZeoSCConnectionState(ConnectionStateUpdate{"Other-TT", SCConnectionState::eConnected});
    dispatcher->Settle();
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: ZeoSCConnectionState unexpected transaction type ID=Other-TT"));

    // Deactivated again: the flag is cleared, the gate stays shut even when connection is allowed.
    sut->ZeoSCActivationState(ActivationStateUpdate{kTT, {"maintenance"}});
    sut->ZeoSCConnectionState(ConnectionStateUpdate{kTT, SCConnectionState::eConnected});
    dispatcher->Settle();
    EXPECT_EQ(std::count(Connector().calls.begin(), Connector().calls.end(), "PubSubConnect"), 0);

    sut->ZeoSCActivationState(ActivationStateUpdate{kTT, {}});
    dispatcher->Settle();
    EXPECT_EQ(Connector().calls.back(), "PubSubConnect");
    EXPECT_TRUE(parent->deliveries.empty());
    EXPECT_FALSE(Stopped());
}

TEST_F(OskaPubSubCommunicator_test, OperationsBeforeReadyAreRefusedAndSendNothing)
{
    ASSERT_TRUE(StartSut());
    EXPECT_FALSE(sut->Publish("t", "T", {1}));
    EXPECT_FALSE(sut->Subscribe("t"));
    EXPECT_FALSE(sut->GetBrokerUrl());
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: Publish: not ready for PubSub"));
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: Subscribe: not ready for PubSub"));
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: GetBrokerUrl: not ready for PubSub"));
    EXPECT_TRUE(Connector().published.empty());
    EXPECT_FALSE(Stopped());
}

TEST_F(OskaPubSubCommunicator_test, RefusedRequestsReturnFalse)
{
    BringToReady();
    Connector().requestStatus = zeo_connector::PubSubReqStatus::eDisconnected;
    Connector().urlAccepted = false;
    EXPECT_FALSE(sut->Publish("t", "T", {1}));
    EXPECT_FALSE(sut->Subscribe("t"));
    EXPECT_FALSE(sut->GetBrokerUrl());
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: Subscribe status=Disconnected, requestId=9, messageId=10"));
}

TEST_F(OskaPubSubCommunicator_test, InvalidStatusInCallbackIsLoggedAndRaisesNoEvent)
{
    ASSERT_TRUE(StartSut());
    sut->ZeoConnectorStatus(static_cast<SessionStatus>(9));
    sut->ZeoSCConnectionState(ConnectionStateUpdate{kTT, static_cast<SCConnectionState>(8)});
    dispatcher->Settle();
    EXPECT_TRUE(log.Contains("ZeoSessionStatusToString: invalid SessionStatus"));
    EXPECT_TRUE(log.Contains("SCConnectionStateToString: invalid SCConnectionState"));
    EXPECT_TRUE(parent->deliveries.empty());
    EXPECT_FALSE(Stopped());
    EXPECT_THROW(OskaPubSubCommunicator::PubSubReqStatusToString(static_cast<zeo_connector::PubSubReqStatus>(5)),
        std::runtime_error);
    EXPECT_EQ(OskaPubSubCommunicator::PubSubReqStatusToString(zeo_connector::PubSubReqStatus::eMqttProtocolError),
        "MqttProtocolError");
}

TEST_F(OskaPubSubCommunicator_test, MissingConnectorFailsStartWithoutReport)
{
    connectorFactory->fail = true;
    EXPECT_FALSE(StartSut());
    EXPECT_TRUE(log.Contains("OskaPubSubCommunicator: Start: ZeoConnector is nullptr"));
    EXPECT_TRUE(parent->deliveries.empty());
    EXPECT_TRUE(Stopped());
}

}  // namespace
}  // namespace oska::session_handler
