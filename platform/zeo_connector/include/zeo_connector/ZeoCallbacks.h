#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeo_connector/ZeoTypes.h"

namespace zeo_connector {

// Every callback below is called on a thread of the connector, never on the thread that
// called into the connector. Implementations must not block and must not call
// `ZeoConnector::Stop` from inside a callback.

class ZeoSessionCallbackIf {
public:
    virtual ~ZeoSessionCallbackIf() = default;
    virtual void ZeoConnectorStatus(SessionStatus status) = 0;
};

class ZeoPubSubCallbackIf {
public:
    virtual ~ZeoPubSubCallbackIf() = default;
    virtual void ZeoPubSubConnectionState(PubSubConnectionState state) = 0;
    virtual void ZeoPublishReceived(const std::string& oid, const std::vector<unsigned char>& payload,
                                    std::uint32_t messageId) = 0;
    virtual void ZeoPublishAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) = 0;
    virtual void ZeoSubscribeAcknowledgeReceived(const std::string& oid, SubscriptionStatus subscriptionStatus,
                                                 std::uint16_t requestId) = 0;
    virtual void ZeoUnsubscribeAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) = 0;
    virtual void ZeoPublishFailed(const std::string& oid, std::uint16_t requestId) = 0;
    virtual void ZeoSubscribeFailed(const std::string& oid, std::uint16_t requestId) = 0;
    virtual void ZeoUnsubscribeFailed(const std::string& oid, std::uint16_t requestId) = 0;
};

class ZeoServiceControllerCallbackIf {
public:
    virtual ~ZeoServiceControllerCallbackIf() = default;
    virtual void ZeoSCSessionStatus(std::uint8_t status) = 0;
    virtual void ZeoSCInvocationURL(InvocationUrlResult result) = 0;
    virtual void ZeoSCActivationState(ActivationStateUpdate update) = 0;
    virtual void ZeoSCConnectionState(ConnectionStateUpdate update) = 0;
};

}  // namespace zeo_connector
