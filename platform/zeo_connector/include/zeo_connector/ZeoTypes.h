#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeo_connector {

// Status of a connector session (answer of `ZeoConnector::Start` and of
// `ZeoSessionCallbackIf::ZeoConnectorStatus`).
enum class SessionStatus : std::uint8_t {
    eIdle = 0,
    eStarting = 1,
    eStarted = 2,
    eRejected = 3,
};

// Immediate answer to a publish, subscribe or unsubscribe request.
enum class PubSubReqStatus : std::uint8_t {
    eSuccess = 0,
    eBadParameter = 1,
    eNotStarted = 2,
    eDisconnected = 3,
    eMqttProtocolError = 4,
};

// Whether the service controller lets a transaction type use the broker.
enum class SCConnectionState : std::uint8_t {
    eNotAvailable = 0,
    eDisconnected = 1,
    eOnDemand = 2,
    eConnected = 3,
};

// Immediate answer of `ZeoConnector::PubSubConnect`.
enum class [[nodiscard]] PubSubConnectResult : std::uint8_t{
    eConnected = 0,
    eAlreadyConnected = 1,
    eFailed = 2,
    ePending = 3,
};

// Broker connection state reported through `ZeoPubSubCallbackIf::ZeoPubSubConnectionState`.
enum class PubSubConnectionState : std::uint8_t {
    eConnected = 0,
    eConnecting = 1,
    eConnectionLost = 2,    // was connected; the broker or the network went away
    eConnectionFailed = 3,  // never got connected: unreachable, refused, TLS or login failure, time-out
};

// Subscription status reported by `ZeoPubSubCallbackIf::ZeoSubscribeAcknowledgeReceived`:
// 0 granted; otherwise the MQTT v5 reason code of the refusal (0x80 or above).
using SubscriptionStatus = std::uint8_t;
inline constexpr SubscriptionStatus kSubscriptionGranted = 0;

// Result of a publish or subscribe request.
struct [[nodiscard]] PubSubRequestResult {
    PubSubReqStatus status = PubSubReqStatus::eNotStarted;
    std::uint16_t requestId = 0;  // MQTT packet id; matches the later acknowledge or failure callback
    std::uint32_t messageId = 0;  // running number of the requests of this connector
};

// Payload format argument of `PubSubPublish`.
enum class PayloadFormat : std::uint8_t {
    eUnspecified = 0,
    eBinary = 1,  // opaque bytes (protobuf, signed containers)
};

// Activation update of a transaction type. The transaction type is activated exactly
// when `deactivationReasons` is empty.
struct ActivationStateUpdate {
    std::string transactionTypeId;
    std::vector<std::string> deactivationReasons;
};

// Connection-state update of a transaction type.
struct ConnectionStateUpdate {
    std::string transactionTypeId;
    SCConnectionState connectionState = SCConnectionState::eNotAvailable;
};

// Answer to `GetInvocationUrl`: status 0 and the URL, or a non-zero status and no URL.
struct InvocationUrlResult {
    std::uint8_t status = 0;
    std::string oid;
    std::string url;
};

inline constexpr std::uint8_t kInvocationUrlOk = 0;
inline constexpr std::uint8_t kInvocationUrlUnknownOid = 1;
inline constexpr std::uint8_t kInvocationUrlNotStarted = 2;

// Flags of `SubscribeTransactionTypeState`: 0 reports the current state at once and
// every later change.
inline constexpr std::uint32_t kReportCurrentAndChanges = 0;

}  // namespace zeo_connector
