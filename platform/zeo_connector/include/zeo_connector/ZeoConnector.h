#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zeo_connector/ZeoCallbacks.h"
#include "zeo_connector/ZeoConnectorSettings.h"
#include "zeo_connector/ZeoTypes.h"

namespace zeo_connector {

class TransactionTypeGate;
class MqttClient;
class CallbackThread;

// The vehicle connector: one connector session, the service controller's gate for
// transaction types, and one MQTT v5 broker connection. Oids map to topics under the
// configured topic prefix.
//
// Operations are called from one owner thread; callbacks come on the connector's own
// threads (the MQTT network thread for pub/sub callbacks, a service-controller thread
// for the others). The operations are virtual so that tests can stand in a fake.
class ZeoConnector {
public:
    ZeoConnector(ZeoSessionCallbackIf* sessionCallback, ZeoPubSubCallbackIf* pubSubCallback,
                 ZeoConnectorSettings settings, TransactionTypeGate& gate);
    virtual ~ZeoConnector();
    ZeoConnector(const ZeoConnector&) = delete;
    ZeoConnector& operator=(const ZeoConnector&) = delete;

    // eStarted, or eRejected when the settings are unusable (logged).
    virtual SessionStatus Start();
    // Reports the transaction type's activation and connection state at once and on each
    // change. False when not started or without callback.
    [[nodiscard]] virtual bool SubscribeTransactionTypeState(const std::string& transactionTypeId,
                                                             ZeoServiceControllerCallbackIf* callback,
                                                             std::uint32_t flags);
    // ePending: the outcome follows as `ZeoPubSubConnectionState`.
    virtual PubSubConnectResult PubSubConnect();
    // `acknowledged` true publishes with QoS 1; the message type name travels as the MQTT
    // content type; `messageExpirySeconds` 0 means no expiry.
    virtual PubSubRequestResult PubSubPublish(const std::string& oid, const std::vector<unsigned char>& payload,
                                              std::uint32_t messageExpirySeconds, PayloadFormat payloadFormat,
                                              const std::string& messageTypeName, bool acknowledged);
    virtual PubSubRequestResult PubSubSubscribe(const std::string& oid, bool acknowledged);
    virtual PubSubRequestResult PubSubUnsubscribe(const std::string& oid);
    // Answers through `ZeoSCInvocationURL`; only "XOLA-BrokerConnections.COMQTTTarvex" is known.
    [[nodiscard]] virtual bool GetInvocationUrl(const std::string& oid, ZeoServiceControllerCallbackIf* callback);
    // Disconnects, joins the connector's threads; no callback runs afterwards. Idempotent.
    virtual void Stop();

    std::string TopicOf(const std::string& oid) const { return settings_.topicPrefix + oid; }
    const std::string& ClientId() const { return clientId_; }

    static constexpr const char* kBrokerConnectionOid = "XOLA-BrokerConnections.COMQTTTarvex";

private:
    std::string OidOf(const std::string& topic) const;
    void StopThreads();

    ZeoSessionCallbackIf* sessionCallback_;
    ZeoPubSubCallbackIf* pubSubCallback_;
    ZeoConnectorSettings settings_;
    TransactionTypeGate& gate_;
    std::string clientId_;
    std::uint32_t requestCounter_ = 0;
    std::uint32_t receiveCounter_ = 0;  // network thread only
    std::vector<std::uint64_t> gateListeners_;
    std::unique_ptr<CallbackThread> scThread_;
    std::unique_ptr<MqttClient> client_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace zeo_connector
