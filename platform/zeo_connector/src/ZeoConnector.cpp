/*
 * Joins a publish/subscribe client and the transaction type gate to the callback interfaces of one
 * session. Start() creates the MQTT client and a callback thread; until then, and after Stop(),
 * requests are refused. Broker events come back through handlers that translate them into calls on
 * the publish/subscribe callback, while gate changes and invocation URL answers are posted to the
 * callback thread. Shutdown detaches from the gate before it stops that thread and the client.
 */
#include "zeo_connector/ZeoConnector.h"

#include <unistd.h>

#include <atomic>

#include "CallbackThread.h"
#include "hvl_logging/HVLLogging.h"
#include "zeo_connector/MqttClient.h"
#include "zeo_connector/TransactionTypeGate.h"

namespace zeo_connector {
namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

// Every connector of the process gets its own client id: a key agreement and a
// backend-initiated DH may be connected at the same time, and the broker would drop
// one of two clients with the same id.
std::string InstanceClientId(const ZeoConnectorSettings& settings) {
    // Shared by all connectors and atomic, so two that start on different threads still get
    // different numbers. With the client id "gw" the first becomes "gw-1" and the next "gw-2". A
    // default id also carries the process id, which keeps processes on one host apart.
    static std::atomic<unsigned> instances{0};
    std::string base = settings.clientId;
    if (base.empty()) base = DefaultClientId() + "-" + std::to_string(::getpid());
    return base + "-" + std::to_string(++instances);
}

}  // namespace

// The gate is held by reference and used again in the destructor, so it must outlive the
// connector.
ZeoConnector::ZeoConnector(ZeoSessionCallbackIf* sessionCallback, ZeoPubSubCallbackIf* pubSubCallback,
                           ZeoConnectorSettings settings, TransactionTypeGate& gate)
    : sessionCallback_(sessionCallback), pubSubCallback_(pubSubCallback), settings_(std::move(settings)), gate_(gate) {}

ZeoConnector::~ZeoConnector() { StopThreads(); }

SessionStatus ZeoConnector::Start() {
    if (started_) return SessionStatus::eStarted;
    if (stopped_) return SessionStatus::eRejected;
    // The number is drawn for each attempt: a start that fails at the client uses one up, and the
    // next attempt gets another id.
    clientId_ = InstanceClientId(settings_);
    MqttClient::Handlers handlers;
    // The handlers capture `this`, which is why the destructor stops the client before the members
    // go away.
    handlers.connectionState = [this](PubSubConnectionState state) {
        if (pubSubCallback_) pubSubCallback_->ZeoPubSubConnectionState(state);
    };
    // The counter gives received messages a running number in the order they are handed on.
    // Messages that arrive without a callback are not counted.
    handlers.message = [this](const std::string& topic, const std::vector<unsigned char>& payload, const std::string&) {
        if (pubSubCallback_) pubSubCallback_->ZeoPublishReceived(OidOf(topic), payload, ++receiveCounter_);
    };
    handlers.publishDone = [this](std::uint16_t requestId, const std::string& oid, bool acknowledged) {
        if (!pubSubCallback_) return;
        if (acknowledged)
            pubSubCallback_->ZeoPublishAcknowledgeReceived(oid, requestId);
        else
            pubSubCallback_->ZeoPublishFailed(oid, requestId);
    };
    // `status` is passed on only when the broker answered; without an answer the request is
    // reported as failed and the status is dropped.
    handlers.subscribeDone = [this](std::uint16_t requestId, const std::string& oid, SubscriptionStatus status,
                                    bool answered) {
        if (!pubSubCallback_) return;
        if (answered)
            pubSubCallback_->ZeoSubscribeAcknowledgeReceived(oid, status, requestId);
        else
            pubSubCallback_->ZeoSubscribeFailed(oid, requestId);
    };
    handlers.unsubscribeDone = [this](std::uint16_t requestId, const std::string& oid, bool answered) {
        if (!pubSubCallback_) return;
        if (answered)
            pubSubCallback_->ZeoUnsubscribeAcknowledgeReceived(oid, requestId);
        else
            pubSubCallback_->ZeoUnsubscribeFailed(oid, requestId);
    };
    std::string error;
    client_ = MqttClient::Create(settings_, clientId_, std::move(handlers), error);
    if (!client_) {
        HVLLogging::LogError(HVLLogEntry("ZeoConnector: start rejected: ") << error);
        return SessionStatus::eRejected;
    }
    // Created only once the client exists, so a rejected start leaves no thread behind and
    // `started_` false. The other methods rely on `started_` to mean that both pointers are set.
    scThread_ = std::make_unique<CallbackThread>();
    started_ = true;
    HVLLogging::LogDebug(HVLLogEntry("ZeoConnector: started, client id ") << clientId_);
    return SessionStatus::eStarted;
}

bool ZeoConnector::SubscribeTransactionTypeState(const std::string& transactionTypeId,
                                                 ZeoServiceControllerCallbackIf* callback, std::uint32_t /*flags*/) {
    if (!started_ || stopped_ || callback == nullptr) return false;
    // A plain pointer is enough for the listener: StopThreads() removes it from the gate before
    // the thread is stopped.
    CallbackThread* thread = scThread_.get();
    // First both states, later only the one that changed: a receiver may treat a repeated
    // update as unexpected.
    struct Last {
        bool reported = false;
        bool activated = false;
        SCConnectionState state = SCConnectionState::eNotAvailable;
    };
    // Shared, so that the record of what was last reported survives from call to call and is
    // common to all copies of the listener. It needs no lock of its own because the gate calls
    // listeners with its mutex held.
    auto last = std::make_shared<Last>();
    // The gate calls the listener during this call, so the first report of both states is already
    // posted when the method returns true. `callback` is kept as a plain pointer and must stay
    // valid for later changes.
    gateListeners_.push_back(
        gate_.AddListener([thread, transactionTypeId, callback, last](bool activated, SCConnectionState state) {
            // Compared here and not in the posted task, because by the time the task runs `last`
            // may already hold a newer change. For example, after the first report of activated
            // and connected, a switch to on-demand sets only stateChanged, and setting activated
            // to true again sets neither.
            const bool activationChanged = !last->reported || last->activated != activated;
            const bool stateChanged = !last->reported || last->state != state;
            *last = Last{true, activated, state};
            thread->Post([transactionTypeId, callback, activated, state, activationChanged, stateChanged] {
                if (activationChanged) {
                    ActivationStateUpdate activation{transactionTypeId, {}};
                    // The list of reasons is what tells the two cases apart here: it stays empty
                    // for an activation and gets one entry for a deactivation.
                    if (!activated)
                        activation.deactivationReasons.emplace_back("deactivated by the service controller");
                    callback->ZeoSCActivationState(std::move(activation));
                }
                if (stateChanged) callback->ZeoSCConnectionState(ConnectionStateUpdate{transactionTypeId, state});
            });
        }));
    return true;
}

// Does not wait for the broker. Later connection states reach the session through
// ZeoPubSubConnectionState.
PubSubConnectResult ZeoConnector::PubSubConnect() {
    if (!started_ || stopped_) return PubSubConnectResult::eFailed;
    if (client_->Connected()) return PubSubConnectResult::eAlreadyConnected;
    // False only while a connection is under way already, which is pending as well.
    static_cast<void>(client_->Connect());
    return PubSubConnectResult::ePending;
}

PubSubRequestResult ZeoConnector::PubSubPublish(const std::string& oid, const std::vector<unsigned char>& payload,
                                                std::uint32_t messageExpirySeconds, PayloadFormat payloadFormat,
                                                const std::string& messageTypeName, bool acknowledged) {
    // A refused request still gets a new id, from the connector's own counter. The client never
    // sees it, so no acknowledge or failure callback follows; the returned status is the only
    // report.
    if (!started_ || stopped_) return PubSubRequestResult{PubSubReqStatus::eNotStarted, 0, ++requestCounter_};
    if (payloadFormat != PayloadFormat::eBinary && payloadFormat != PayloadFormat::eUnspecified)
        return PubSubRequestResult{PubSubReqStatus::eBadParameter, 0, ++requestCounter_};
    // The oid goes along with the topic because the completion handlers report by oid.
    auto result = client_->Publish(TopicOf(oid), payload, messageTypeName, messageExpirySeconds, acknowledged, oid);
    HVLLogging::LogDebug(HVLLogEntry("ZeoConnector: publish ")
                         << TopicOf(oid) << " bytes=" << payload.size() << " requestId=" << result.requestId);
    return result;
}

PubSubRequestResult ZeoConnector::PubSubSubscribe(const std::string& oid, bool acknowledged) {
    if (!started_ || stopped_) return PubSubRequestResult{PubSubReqStatus::eNotStarted, 0, ++requestCounter_};
    return client_->Subscribe(TopicOf(oid), acknowledged, oid);
}

PubSubRequestResult ZeoConnector::PubSubUnsubscribe(const std::string& oid) {
    if (!started_ || stopped_) return PubSubRequestResult{PubSubReqStatus::eNotStarted, 0, ++requestCounter_};
    return client_->Unsubscribe(TopicOf(oid), oid);
}

// True means only that an answer will be posted, not that a URL was found: an unknown oid is
// answered too, with its own status and no URL set. Only the broker connection's oid has a URL
// here.
bool ZeoConnector::GetInvocationUrl(const std::string& oid, ZeoServiceControllerCallbackIf* callback) {
    if (!started_ || stopped_ || callback == nullptr) return false;
    InvocationUrlResult result;
    result.oid = oid;
    if (oid == kBrokerConnectionOid) {
        result.status = kInvocationUrlOk;
        result.url = settings_.brokerUrl;
    } else {
        result.status = kInvocationUrlUnknownOid;
    }
    // `mutable` lets the task move its own copy of the result into the callback; otherwise the
    // captured copy would be const.
    scThread_->Post([callback, result]() mutable { callback->ZeoSCInvocationURL(std::move(result)); });
    return true;
}

void ZeoConnector::Stop() {
    if (stopped_) return;
    StopThreads();
    HVLLogging::LogDebug(HVLLogEntry("ZeoConnector: stopped ") << clientId_);
}

// The order matters. `stopped_` comes first so that new requests are refused. Removing the
// listeners then waits for any notification in progress, after which the gate can no longer post
// to the thread being stopped. The destructor runs this again after Stop(), so both Stop() calls
// below must tolerate being repeated; the cleared list makes the listener step do nothing.
void ZeoConnector::StopThreads() {
    stopped_ = true;
    for (auto handle : gateListeners_) gate_.RemoveListener(handle);
    gateListeners_.clear();
    if (scThread_) scThread_->Stop();
    if (client_) client_->Stop();
}

std::string ZeoConnector::OidOf(const std::string& topic) const {
    // Searching backwards from position 0 tests only the start of the topic. With the prefix
    // "a/b/", "a/b/1.2" gives "1.2", while "x/a/b/1.2" is returned whole.
    if (topic.rfind(settings_.topicPrefix, 0) == 0) return topic.substr(settings_.topicPrefix.size());
    return topic;  // not ours; the receiver rejects the unknown oid
}

}  // namespace zeo_connector
