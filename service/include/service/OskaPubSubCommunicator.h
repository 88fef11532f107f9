#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oska_ports/OskaPubSubCommunicatorIf.h"
#include "service/ZeoConnectorFactoryIf.h"
#include "zeo_connector/ZeoCallbacks.h"

namespace oska::session_handler {

// Drives one vehicle connector instance through connector start, the transaction type's
// gate and the broker connection, then serves its parent. The connector's callbacks run
// on the connector's threads and only turn into asynchronous events of this machine;
// every field is used on the dispatcher thread only.
class OskaPubSubCommunicator : public OskaPubSubCommunicatorIf,
                               public zeo_connector::ZeoSessionCallbackIf,
                               public zeo_connector::ZeoPubSubCallbackIf,
                               public zeo_connector::ZeoServiceControllerCallbackIf {
public:
    static constexpr const char* kTransactionType = "XOLA-OskaKeyEst-8124";
    static constexpr const char* kBrokerConnectionOid = "XOLA-BrokerConnections.COMQTTTarvex";

    OskaPubSubCommunicator(std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory, std::string name);
    ~OskaPubSubCommunicator() override;
    OskaPubSubCommunicator(const OskaPubSubCommunicator&) = delete;
    OskaPubSubCommunicator& operator=(const OskaPubSubCommunicator&) = delete;

    void OnTerminate() override;
    [[nodiscard]] bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                             int reportId) override;
    [[nodiscard]] bool Publish(const std::string& oid, const std::string& messageType,
                               std::vector<unsigned char> payload) override;
    [[nodiscard]] bool Subscribe(const std::string& oid) override;
    [[nodiscard]] bool GetBrokerUrl() override;

    // Connector callbacks (connector threads).
    void ZeoConnectorStatus(zeo_connector::SessionStatus status) override;
    void ZeoPubSubConnectionState(zeo_connector::PubSubConnectionState state) override;
    void ZeoPublishReceived(const std::string& oid, const std::vector<unsigned char>& payload,
                            std::uint32_t messageId) override;
    void ZeoPublishAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) override;
    void ZeoSubscribeAcknowledgeReceived(const std::string& oid, zeo_connector::SubscriptionStatus subscriptionStatus,
                                         std::uint16_t requestId) override;
    void ZeoUnsubscribeAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) override;
    void ZeoPublishFailed(const std::string& oid, std::uint16_t requestId) override;
    void ZeoSubscribeFailed(const std::string& oid, std::uint16_t requestId) override;
    void ZeoUnsubscribeFailed(const std::string& oid, std::uint16_t requestId) override;
    void ZeoSCSessionStatus(std::uint8_t status) override;
    void ZeoSCInvocationURL(zeo_connector::InvocationUrlResult result) override;
    void ZeoSCActivationState(zeo_connector::ActivationStateUpdate update) override;
    void ZeoSCConnectionState(zeo_connector::ConnectionStateUpdate update) override;

    // Log texts of the connector's enumerations; no text for a value outside the
    // enumeration, which the caller logs as an error and acts on no further.
    [[nodiscard]] static std::optional<std::string> ZeoSessionStatusToString(zeo_connector::SessionStatus status);
    [[nodiscard]] static std::optional<std::string> PubSubReqStatusToString(zeo_connector::PubSubReqStatus status);
    [[nodiscard]] static std::optional<std::string> SCConnectionStateToString(zeo_connector::SCConnectionState state);

private:
    // The URL answer, carried from the connector's thread to the dispatcher thread.
    class ZeoUrlEventData : public fsm::FsmEventData {
    public:
        ZeoUrlEventData(std::uint8_t statusIn, std::string oidIn, std::string urlIn)
            : status(statusIn), oid(std::move(oidIn)), url(std::move(urlIn)) {}
        ~ZeoUrlEventData() override = default;

        std::uint8_t status;
        std::string oid;
        std::string url;
    };

    void FsmStateZeoConnectorStarting(int eventId, int eventInfo);
    void FsmStateWaitForActivation(int eventId, int eventInfo);
    void FsmStatePubSubStarting(int eventId, int eventInfo);
    void FsmStatePubSubReady(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo);

    void ConnectorStarted();
    void CheckGate();
    void PubSubConnected();
    void PubSubConnectFailed();
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr);
    void Fail();
    std::unique_ptr<fsm::FsmEventData> TakeEventData();
    bool IsReady() const;

    bool activated_ = false;
    bool connectionAllowed_ = false;
    std::shared_ptr<zeo_connector::ZeoConnector> connector_;
    std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory_;
};

}  // namespace oska::session_handler
