/*
 * Checks the adapter between the connector library and a parent state machine, using a fake
 * connector and a simulated dispatcher. After the connector has started, the adapter watches the
 * transaction type's state, connects once it is both activated and allowed to connect, and then
 * reports eReady. From then on it passes requests down and turns library callbacks into reports.
 * Callbacks take effect through the dispatcher's queue, so a test calls Settle before it looks at
 * their outcome. A failure after Start has returned true gives one eError, ends the machine and
 * stops the connector.
 */
#include <gtest/gtest.h>

#include "FakeZeoConnector.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/LogCapture.h"
#include "oska_test/RecordingParent.h"
#include "oska_test/SimulatedDispatcher.h"
#include "service/OskaPubSubCommunicator.h"

namespace oska::session_handler {
namespace {

using namespace oska_test;
using zeo_connector::ActivationStateUpdate;
using zeo_connector::ConnectionStateUpdate;
using zeo_connector::PubSubConnectionState;
using zeo_connector::SCConnectionState;
using zeo_connector::SessionStatus;
using Reports = PubSubCommunicatorEvents;

// Updates that name another transaction type are logged and otherwise ignored, so the helpers must
// use exactly this id.
constexpr const char* kTT = "XOLA-OskaKeyEst-8124";

class OskaPubSubCommunicator_test : public ::testing::Test {
protected:
    void SetUp() override { parent_->Attach(dispatcher_); }

    // Returns what Start itself said. Settle then works off the queued events, among them those
    // that follow from the connector's immediate answer.
    bool StartSut() {
        const bool started = sut_->Start(dispatcher_, parent_, 0);
        dispatcher_->Settle();
        return started;
    }

    // Activation is told by a list of reasons against it: an empty list means activated, and any
    // entry, such as "off", means not activated.
    void Allow(bool activated, SCConnectionState state) {
        sut_->ZeoSCActivationState(
            ActivationStateUpdate{kTT, activated ? std::vector<std::string>{} : std::vector<std::string>{"off"}});
        sut_->ZeoSCConnectionState(ConnectionStateUpdate{kTT, state});
        dispatcher_->Settle();
    }

    // The connected report counts after the gate has opened, so Allow comes first. The final check
    // also ensures that eReady was reported exactly once, which later comparisons of the report
    // list rely on.
    void BringToReady() {
        ASSERT_TRUE(StartSut());
        Allow(true, SCConnectionState::eConnected);
        sut_->ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
        dispatcher_->Settle();
        ASSERT_EQ(parent_->Infos(), std::vector<int>{Reports::eReady});
    }

    // Refers to the connector the factory made last, so it may be used only after a start that
    // produced one.
    FakeZeoConnector& Connector() { return *connectorFactory_->last; }
    bool Stopped() { return sut_->IsInState(&fsm::Fsm::FsmStateTerminated); }

    LogCapture log_;
    std::shared_ptr<SimulatedDispatcher> dispatcher_ = std::make_shared<SimulatedDispatcher>();
    std::shared_ptr<RecordingParent> parent_ = std::make_shared<RecordingParent>();
    // Must stay declared before sut_, whose initialiser uses it; members are initialised in order
    // of declaration.
    std::shared_ptr<FakeZeoConnectorFactory> connectorFactory_ = std::make_shared<FakeZeoConnectorFactory>();
    std::shared_ptr<OskaPubSubCommunicator> sut_ =
        std::make_shared<OskaPubSubCommunicator>(connectorFactory_, "OskaPubSubCommunicator");
};

TEST_F(OskaPubSubCommunicator_test, StartsConnectorPassesGateConnectsAndServesItsParent) {
    BringToReady();
    // This exact list shows that the connection is requested last, after the state subscription.
    EXPECT_EQ(Connector().calls,
              (std::vector<std::string>{"Start", "SubscribeTransactionTypeState " + std::string(kTT) + " 0",
                                        "PubSubConnect"}));

    EXPECT_TRUE(sut_->Publish("topic.A", "Type_v1", {1, 2, 3}));
    EXPECT_EQ(Connector().published, std::vector<std::string>{"topic.A Type_v1"});
    EXPECT_EQ(Connector().lastPayload, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(Connector().publishExpiry, 0u);
    EXPECT_EQ(static_cast<int>(Connector().publishFormat), 1);
    EXPECT_EQ(Connector().calls.back(), "PubSubPublish true");
    // The fake hands out request and message ids from one running count: 7 and 8 for the first
    // request, 9 and 10 for the next.
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Publish status=Success, requestId=7, messageId=8"));
    EXPECT_TRUE(sut_->Subscribe("topic.B"));
    EXPECT_EQ(Connector().calls.back(), "PubSubSubscribe topic.B true");
    EXPECT_TRUE(sut_->GetBrokerUrl());
    EXPECT_EQ(Connector().calls.back(), "GetInvocationUrl XOLA-BrokerConnections.COMQTTTarvex");
    EXPECT_EQ(Connector().serviceController, sut_.get());

    // Each library answer becomes one report, in order.
    sut_->ZeoPublishAcknowledgeReceived("topic.A", 7);
    sut_->ZeoPublishFailed("topic.A", 8);
    sut_->ZeoSubscribeAcknowledgeReceived("topic.B", 0, 9);
    // In MQTT a reason code of 0x80 or above means refusal, so an acknowledgement with 0x87 is
    // reported as eSubFailed, just like the outright failure below it.
    sut_->ZeoSubscribeAcknowledgeReceived("topic.B", 0x87, 10);
    sut_->ZeoSubscribeFailed("topic.B", 11);
    // The two unsubscribe answers and the session status produce no report. Ten callbacks
    // therefore give seven reports, which with the earlier eReady make the eight expected below.
    sut_->ZeoUnsubscribeAcknowledgeReceived("topic.B", 12);
    sut_->ZeoUnsubscribeFailed("topic.B", 13);
    sut_->ZeoSCSessionStatus(1);
    sut_->ZeoPublishReceived("topic.B", {9, 9}, 42);
    sut_->ZeoSCInvocationURL({0, "XOLA-BrokerConnections.COMQTTTarvex", "mqtts://broker:8883"});
    dispatcher_->Settle();
    EXPECT_EQ(parent_->Infos(), (std::vector<int>{Reports::eReady, Reports::ePubAck, Reports::ePubFailed,
                                                  Reports::eSubAck, Reports::eSubFailed, Reports::eSubFailed,
                                                  Reports::eMessageReceived, Reports::eUrlReceived}));
    // Index 6 is the received message and 7 the URL, counting eReady as 0. The cast gives null if
    // the report carries another data type, and the ASSERT ends the test before the pointer is
    // used.
    auto* message = dynamic_cast<OskaPubSubCommunicatorIf::PublishEventData*>(parent_->deliveries[6].data.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->oid, "topic.B");
    EXPECT_EQ(message->payload, (std::vector<unsigned char>{9, 9}));
    auto* url = dynamic_cast<OskaPubSubCommunicatorIf::UrlEventData*>(parent_->deliveries[7].data.get());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->url, "mqtts://broker:8883");
    EXPECT_FALSE(Stopped());

    sut_->StopFsm();
    // Checked without a Settle in between: stopping reaches the connector within the StopFsm call.
    EXPECT_EQ(Connector().stops, 1);
}

TEST_F(OskaPubSubCommunicator_test, StartUpFailuresReportOneErrorAndStopTheConnector) {
    // configure prepares the connector before it is started, for failures in its direct answers;
    // afterGate sends callbacks once the gate has been opened.
    struct Case {
        const char* name;
        std::function<void(FakeZeoConnector&)> configure;
        std::function<void(OskaPubSubCommunicator&)> afterGate;
    };
    // Covers refusals by the connector, callbacks that do not fit the state, and failures after
    // ready. A second eStarted is among the misfits: it is welcome while the start is pending but
    // an error later.
    const Case cases[] = {
        {"start rejected", [](FakeZeoConnector& c) { c.startResult = SessionStatus::eRejected; }, nullptr},
        {"connect refused", [](FakeZeoConnector& c) { c.connectResult = zeo_connector::PubSubConnectResult::eFailed; },
         nullptr},
        {"connection failed", nullptr,
         [](OskaPubSubCommunicator& s) { s.ZeoPubSubConnectionState(PubSubConnectionState::eConnectionFailed); }},
        {"status after start", nullptr,
         [](OskaPubSubCommunicator& s) { s.ZeoConnectorStatus(SessionStatus::eStarted); }},
        {"publish outcome before ready", nullptr,
         [](OskaPubSubCommunicator& s) { s.ZeoPublishAcknowledgeReceived("t", 1); }},
        {"url without url", [](FakeZeoConnector&) {},
         [](OskaPubSubCommunicator& s) {
             // The machine has to be connected first, because the URL answer is judged in the
             // ready state. An accepted answer needs both the requested oid and a URL that is not
             // empty.
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoSCInvocationURL({0, "XOLA-BrokerConnections.COMQTTTarvex", ""});
         }},
        {"url of another oid", [](FakeZeoConnector&) {},
         [](OskaPubSubCommunicator& s) {
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoSCInvocationURL({0, "Other", "mqtt://x"});
         }},
        {"connection lost when ready", [](FakeZeoConnector&) {},
         [](OskaPubSubCommunicator& s) {
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnected);
             s.ZeoPubSubConnectionState(PubSubConnectionState::eConnectionLost);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parent_->deliveries.clear();
        connectorFactory_ = std::make_shared<FakeZeoConnectorFactory>();
        connectorFactory_->configure = c.configure;
        sut_ = std::make_shared<OskaPubSubCommunicator>(connectorFactory_, "OskaPubSubCommunicator");
        ASSERT_TRUE(StartSut());
        // A rejected start has already ended the machine, so there is no gate left to open.
        // eOnDemand is used here to show that it permits connecting just as eConnected does.
        if (!Stopped()) Allow(true, SCConnectionState::eOnDemand);
        if (c.afterGate) c.afterGate(*sut_);
        dispatcher_->Settle();
        auto infos = parent_->Infos();
        ASSERT_FALSE(infos.empty());
        // The list may be eReady followed by eError or eError alone, depending on how far the case
        // got. Hence the last entry and the number of errors are compared, not the whole list.
        EXPECT_EQ(infos.back(), Reports::eError);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), Reports::eError), 1);
        EXPECT_TRUE(Stopped());
        EXPECT_EQ(Connector().stops, 1);
    }
}

TEST_F(OskaPubSubCommunicator_test, PendingConnectorStartMovesOnExactlyOnce) {
    // The connector answers that its start is still under way, so the next step must wait for a
    // status callback.
    connectorFactory_->configure = [](FakeZeoConnector& c) { c.startResult = SessionStatus::eStarting; };
    ASSERT_TRUE(StartSut());
    EXPECT_EQ(Connector().calls, std::vector<std::string>{"Start"});
    sut_->ZeoConnectorStatus(SessionStatus::eStarting);
    dispatcher_->Settle();
    // A repeated eStarting is no progress: the call list still holds just "Start".
    EXPECT_EQ(Connector().calls.size(), 1u);
    sut_->ZeoConnectorStatus(SessionStatus::eStarted);
    dispatcher_->Settle();
    EXPECT_EQ(Connector().calls.back(), "SubscribeTransactionTypeState XOLA-OskaKeyEst-8124 0");
    EXPECT_TRUE(parent_->deliveries.empty());
}

TEST_F(OskaPubSubCommunicator_test, GateOpensOnlyWhenActivatedAndConnectionAllowed) {
    ASSERT_TRUE(StartSut());
    // Activated but not available: one of the two conditions is missing, so no connection is
    // requested.
    Allow(true, SCConnectionState::eNotAvailable);
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: FsmStateWaitForActivation: connection not allowed yet"));
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: ZeoSCConnectionState: connectionState=NotAvailable"));

    // An update of another transaction type changes nothing.
    sut_->ZeoSCConnectionState(ConnectionStateUpdate{"Other-TT", SCConnectionState::eConnected});
    dispatcher_->Settle();
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: ZeoSCConnectionState unexpected transaction type ID=Other-TT"));

    // Deactivated again: the flag is cleared, the gate stays shut even when connection is allowed.
    sut_->ZeoSCActivationState(ActivationStateUpdate{kTT, {"maintenance"}});
    // Now the other half is missing: connecting is allowed, but the reason "maintenance" has
    // withdrawn the activation that was given before.
    sut_->ZeoSCConnectionState(ConnectionStateUpdate{kTT, SCConnectionState::eConnected});
    dispatcher_->Settle();
    EXPECT_EQ(std::count(Connector().calls.begin(), Connector().calls.end(), "PubSubConnect"), 0);

    // The activation alone opens the gate, because the permission to connect from the previous
    // update has been remembered. The two updates may thus come in either order.
    sut_->ZeoSCActivationState(ActivationStateUpdate{kTT, {}});
    dispatcher_->Settle();
    EXPECT_EQ(Connector().calls.back(), "PubSubConnect");
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_FALSE(Stopped());
}

TEST_F(OskaPubSubCommunicator_test, OperationsBeforeReadyAreRefusedAndSendNothing) {
    ASSERT_TRUE(StartSut());
    // A refused request costs nothing but its return value: the connector receives nothing, the
    // parent gets no error, and the start-up goes on.
    EXPECT_FALSE(sut_->Publish("t", "T", {1}));
    EXPECT_FALSE(sut_->Subscribe("t"));
    EXPECT_FALSE(sut_->GetBrokerUrl());
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Publish: not ready for PubSub"));
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Subscribe: not ready for PubSub"));
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: GetBrokerUrl: not ready for PubSub"));
    EXPECT_TRUE(Connector().published.empty());
    EXPECT_FALSE(Stopped());
}

TEST_F(OskaPubSubCommunicator_test, RefusedRequestsReturnFalse) {
    BringToReady();
    // Publish and Subscribe take their answer from the request status, GetBrokerUrl from a
    // separate flag, so both have to be set.
    Connector().requestStatus = zeo_connector::PubSubReqStatus::eDisconnected;
    Connector().urlAccepted = false;
    EXPECT_FALSE(sut_->Publish("t", "T", {1}));
    EXPECT_FALSE(sut_->Subscribe("t"));
    EXPECT_FALSE(sut_->GetBrokerUrl());
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Subscribe status=Disconnected, requestId=9, messageId=10"));
}

TEST_F(OskaPubSubCommunicator_test, RequestStatusOutsideItsEnumerationIsLoggedAsNumberAndRefused) {
    BringToReady();
    // The value is forced in by a cast, as a library could return a status this code has no name
    // for. It is logged as the bare number 5 and must count as a refusal, not as success.
    Connector().requestStatus = static_cast<zeo_connector::PubSubReqStatus>(5);
    EXPECT_FALSE(sut_->Publish("t", "T", {1}));
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: PubSubReqStatusToString: invalid PubSubReqStatus 5"));
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Publish status=5, requestId=7, messageId=8"));
    EXPECT_FALSE(Stopped());
}

TEST_F(OskaPubSubCommunicator_test, InvalidStatusInCallbackIsLoggedAndRaisesNoEvent) {
    ASSERT_TRUE(StartSut());
    // Values without a name are dropped in the callback itself. No event is raised, so a start
    // that is under way is neither advanced nor ended by them.
    sut_->ZeoConnectorStatus(static_cast<SessionStatus>(9));
    sut_->ZeoSCConnectionState(ConnectionStateUpdate{kTT, static_cast<SCConnectionState>(8)});
    dispatcher_->Settle();
    EXPECT_TRUE(log_.Contains("ZeoConnectorStatus: ZeoSessionStatusToString: invalid SessionStatus 9"));
    EXPECT_TRUE(log_.Contains("ZeoSCConnectionState: SCConnectionStateToString: invalid SCConnectionState 8"));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_FALSE(Stopped());
    // The empty optional lets the caller tell an unknown status from a named one and choose its
    // own text, such as the number.
    EXPECT_EQ(OskaPubSubCommunicator::PubSubReqStatusToString(static_cast<zeo_connector::PubSubReqStatus>(5)),
              std::nullopt);
    EXPECT_EQ(OskaPubSubCommunicator::PubSubReqStatusToString(zeo_connector::PubSubReqStatus::eMqttProtocolError),
              "MqttProtocolError");
}

TEST_F(OskaPubSubCommunicator_test, MissingConnectorFailsStartWithoutReport) {
    // Without a connector there is nothing to start or stop, so Start returns false and the parent
    // gets no report. Connector() must not be used in this test.
    connectorFactory_->fail = true;
    EXPECT_FALSE(StartSut());
    EXPECT_TRUE(log_.Contains("OskaPubSubCommunicator: Start: ZeoConnector is nullptr"));
    EXPECT_TRUE(parent_->deliveries.empty());
    EXPECT_TRUE(Stopped());
}

}  // namespace
}  // namespace oska::session_handler
