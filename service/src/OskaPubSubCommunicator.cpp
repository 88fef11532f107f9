#include "service/OskaPubSubCommunicator.h"

#include <exception>
#include <optional>
#include <utility>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/EnumNames.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_ports/OskaEvents.h"
#include "zeo_connector/ZeoConnector.h"

namespace oska::session_handler {

namespace {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using Events = PubSubCommunicatorEvents;
using zeo_connector::PubSubConnectResult;
using zeo_connector::SessionStatus;

constexpr const char* kPrefix = "OskaPubSubCommunicator: ";

// Each log line starts from a fresh entry that already holds the prefix.
HVLLogEntry Entry() { return HVLLogEntry(kPrefix); }

// Callbacks run on the connector's threads: nothing may unwind into the library. The
// conversions below return no text for a value outside its enumeration, so this boundary
// only guards against what the runtime itself may throw.
template <typename Body>
void AtCallbackBoundary(const char* callback, Body&& body) noexcept {
    // The function is noexcept, so an exception that got past both handlers would end the process.
    try {
        body();
    } catch (const std::exception& error) {
        HVLLogging::LogError(Entry() << callback << ": " << error.what());
    } catch (...) {
        HVLLogging::LogError(Entry() << callback << ": unknown exception");
    }
}

// The request-status text for a log line; a value outside the enumeration is logged and
// written as its number.
std::string RequestStatusText(zeo_connector::PubSubReqStatus status) {
    if (auto text = OskaPubSubCommunicator::PubSubReqStatusToString(status)) return *std::move(text);
    HVLLogging::LogError(Entry() << "PubSubReqStatusToString: invalid PubSubReqStatus " << static_cast<int>(status));
    return std::to_string(static_cast<int>(status));
}

}  // namespace

namespace {

using hvl_logging::EnumName;
using zeo_connector::PubSubReqStatus;
using zeo_connector::SCConnectionState;

constexpr EnumName<SessionStatus> kSessionStatusNames[] = {{SessionStatus::eIdle, "Idle"},
                                                           {SessionStatus::eStarting, "Starting"},
                                                           {SessionStatus::eStarted, "Started"},
                                                           {SessionStatus::eRejected, "Rejected"}};
constexpr EnumName<PubSubReqStatus> kRequestStatusNames[] = {
    {PubSubReqStatus::eSuccess, "Success"},
    {PubSubReqStatus::eBadParameter, "BadParameter"},
    {PubSubReqStatus::eNotStarted, "NotStarted"},
    {PubSubReqStatus::eDisconnected, "Disconnected"},
    {PubSubReqStatus::eMqttProtocolError, "MqttProtocolError"}};
constexpr EnumName<SCConnectionState> kConnectionStateNames[] = {{SCConnectionState::eNotAvailable, "NotAvailable"},
                                                                 {SCConnectionState::eDisconnected, "Disconnected"},
                                                                 {SCConnectionState::eOnDemand, "OnDemand"},
                                                                 {SCConnectionState::eConnected, "Connected"}};

// The connector's value by name; none for a value outside its enumeration, a fault of the
// connector that the caller logs.
template <typename Enum, std::size_t N>
std::optional<std::string> NameOrNone(Enum value, const EnumName<Enum> (&table)[N]) {
    const char* name = hvl_logging::NameOf(value, table, nullptr);
    if (name == nullptr) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> OskaPubSubCommunicator::ZeoSessionStatusToString(SessionStatus status) {
    return NameOrNone(status, kSessionStatusNames);
}

std::optional<std::string> OskaPubSubCommunicator::PubSubReqStatusToString(zeo_connector::PubSubReqStatus status) {
    return NameOrNone(status, kRequestStatusNames);
}

std::optional<std::string> OskaPubSubCommunicator::SCConnectionStateToString(zeo_connector::SCConnectionState state) {
    return NameOrNone(state, kConnectionStateNames);
}

OskaPubSubCommunicator::OskaPubSubCommunicator(std::shared_ptr<ZeoConnectorFactoryIf> connectorFactory,
                                               std::string name)
    : OskaPubSubCommunicatorIf(std::move(name)), connectorFactory_(std::move(connectorFactory)) {
    HVLLogging::LogDebug(Entry() << "OskaPubSubCommunicator");
}

OskaPubSubCommunicator::~OskaPubSubCommunicator() {
    HVLLogging::LogDebug(Entry() << "~OskaPubSubCommunicator");
    // A connector still running would call back into this half-destroyed object.
    if (connector_) {
        // Stopping is explicit because the pointer is shared: dropping this reference need not
        // destroy the connector. After OnTerminate the pointer is null and this step is skipped.
        connector_->Stop();
    }
    connector_.reset();
    connectorFactory_.reset();
}

bool OskaPubSubCommunicator::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                   int reportId) {
    // Comes first because the events and reports below need the dispatcher and the parent.
    SetupFsm(dispatcher, std::move(parent), reportId);
    HVLLogging::LogDebug(Entry() << "Start");
    if (connectorFactory_) {
        // The connector gets this object as a plain pointer for both callback roles, so it must be
        // stopped before the object goes away.
        connector_ = connectorFactory_->Create(this, this);
    }
    if (!connector_) {
        HVLLogging::LogDebug(Entry() << "Start"
                                     << ": ZeoConnector is nullptr");
        // The parent gets no eError report on this path; the false result is the only sign of
        // failure.
        StopFsm();
        return false;
    }
    // The event is meant for the state set on the next line, whose handler starts the connector.
    // ConnectorStarted and CheckGate use the same pair of steps.
    RaiseEvent(Events::eStartConnector, 0);
    SetFsmState(&OskaPubSubCommunicator::FsmStateZeoConnectorStarting, "FsmStateZeoConnectorStarting");
    return true;
}

// The ready state is entered only from PubSubConnected, so a true result also means that a
// connector was created and has connected.
bool OskaPubSubCommunicator::IsReady() const { return IsInState(&OskaPubSubCommunicator::FsmStatePubSubReady); }

bool OskaPubSubCommunicator::Publish(const std::string& oid, const std::string& messageType,
                                     std::vector<unsigned char> payload) {
    // Refused before the connector is touched, since it may not exist yet.
    if (!IsReady()) {
        HVLLogging::LogError(Entry() << "Publish"
                                     << ": not ready for PubSub");
        return false;
    }
    const auto result = connector_->PubSubPublish(oid, payload, 0, zeo_connector::PayloadFormat{1}, messageType, true);
    // RequestStatusText is used because an unknown status would otherwise throw out of this method
    // after the request was made.
    HVLLogging::LogInfo(Entry() << "Publish"
                                << " status=" << RequestStatusText(result.status) << ", requestId=" << result.requestId
                                << ", messageId=" << result.messageId);
    // Success here means accepted, not delivered. Delivery is answered by
    // ZeoPublishAcknowledgeReceived or ZeoPublishFailed.
    return result.status == zeo_connector::PubSubReqStatus::eSuccess;
}

bool OskaPubSubCommunicator::Subscribe(const std::string& oid) {
    HVLLogging::LogDebug(Entry() << "Subscribe"
                                 << ": oid=" << oid);
    if (!IsReady()) {
        HVLLogging::LogError(Entry() << "Subscribe"
                                     << ": not ready for PubSub");
        return false;
    }
    const auto result = connector_->PubSubSubscribe(oid, true);
    HVLLogging::LogInfo(Entry() << "Subscribe"
                                << " status=" << RequestStatusText(result.status) << ", requestId=" << result.requestId
                                << ", messageId=" << result.messageId);
    // The broker's answer comes later through a callback and may still be a refusal, which the
    // ready state reports as eSubFailed.
    return result.status == zeo_connector::PubSubReqStatus::eSuccess;
}

bool OskaPubSubCommunicator::GetBrokerUrl() {
    HVLLogging::LogDebug(Entry() << "GetBrokerUrl");
    if (!IsReady()) {
        HVLLogging::LogError(Entry() << "GetBrokerUrl"
                                     << ": not ready for PubSub");
        return false;
    }
    // The answer comes back through ZeoSCInvocationURL and is checked in the ready state, where
    // the OID must match again.
    return connector_->GetInvocationUrl(kBrokerConnectionOid, this);
}

void OskaPubSubCommunicator::OnTerminate() {
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    if (connector_) {
        connector_->Stop();
        // Clearing the pointer keeps the destructor from stopping the connector a second time.
        connector_.reset();
    }
}

// ---- connector callbacks (connector threads) ------------------------------------------

void OskaPubSubCommunicator::ZeoConnectorStatus(SessionStatus status) {
    AtCallbackBoundary("ZeoConnectorStatus", [&] {
        const auto text = ZeoSessionStatusToString(status);
        if (!text) {
            HVLLogging::LogError(Entry() << "ZeoConnectorStatus: ZeoSessionStatusToString: invalid SessionStatus "
                                         << static_cast<int>(status));
            return;
        }
        HVLLogging::LogDebug(Entry() << "ZeoConnectorStatus"
                                     << ": status=" << *text);
        RaiseAsyncEvent(Events::eConnectorStatus, static_cast<int>(status));
    });
}

void OskaPubSubCommunicator::ZeoSCActivationState(zeo_connector::ActivationStateUpdate update) {
    AtCallbackBoundary("ZeoSCActivationState", [&] {
        // The machine follows one transaction type; an update for another must not open or close
        // its gate.
        if (update.transactionTypeId != kTransactionType) {
            HVLLogging::LogError(Entry() << "ZeoSCActivationState"
                                         << " unexpected transaction type ID=" << update.transactionTypeId);
            return;
        }
        // Activation is expressed as the absence of reasons against it: an empty list gives 1, and
        // a single reason gives 0.
        const bool activated = update.deactivationReasons.empty();
        HVLLogging::LogInfo(Entry() << "ZeoSCActivationState"
                                    << ": isActivated=" << (activated ? "true" : "false"));
        RaiseAsyncEvent(Events::eActivationState, activated ? 1 : 0);
    });
}

void OskaPubSubCommunicator::ZeoSCConnectionState(zeo_connector::ConnectionStateUpdate update) {
    AtCallbackBoundary("ZeoSCConnectionState", [&] {
        if (update.transactionTypeId != kTransactionType) {
            HVLLogging::LogError(Entry() << "ZeoSCConnectionState"
                                         << " unexpected transaction type ID=" << update.transactionTypeId);
            return;
        }
        const auto text = SCConnectionStateToString(update.connectionState);
        if (!text) {
            HVLLogging::LogError(
                Entry() << "ZeoSCConnectionState: SCConnectionStateToString: invalid SCConnectionState "
                        << static_cast<int>(update.connectionState));
            return;
        }
        HVLLogging::LogInfo(Entry() << "ZeoSCConnectionState"
                                    << ": connectionState=" << *text);
        const bool allowed = update.connectionState == zeo_connector::SCConnectionState::eOnDemand ||
                             update.connectionState == zeo_connector::SCConnectionState::eConnected;
        RaiseAsyncEvent(Events::eConnectionState, allowed ? 1 : 0);
    });
}

void OskaPubSubCommunicator::ZeoPubSubConnectionState(zeo_connector::PubSubConnectionState state) {
    AtCallbackBoundary("ZeoPubSubConnectionState", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoPubSubConnectionState"
                                     << ": state=" << static_cast<int>(state));
        // The number is passed on unchecked; FsmStatePubSubStarting treats values other than 0 and
        // 1 as a failed connection.
        RaiseAsyncEvent(Events::ePubSubConnectionState, static_cast<int>(state));
    });
}

void OskaPubSubCommunicator::ZeoPublishReceived(const std::string& oid, const std::vector<unsigned char>& payload,
                                                std::uint32_t messageId) {
    AtCallbackBoundary("ZeoPublishReceived", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoPublishReceived"
                                     << " oid=" << oid << ", messageId=" << messageId);
        // The arguments are references from the connector's thread, so the event data is built
        // from them before the callback returns.
        RaiseAsyncEvent(Events::ePublishReceived, 0, std::make_unique<PublishEventData>(oid, payload));
    });
}

void OskaPubSubCommunicator::ZeoPublishAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) {
    AtCallbackBoundary("ZeoPublishAcknowledgeReceived", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoPublishAcknowledgeReceived"
                                     << " oid=" << oid << ", reqId=" << requestId);
        // The OID and request ID go to the log only. The parent learns that a publish was
        // acknowledged, not which one, and the same holds for the other publish and subscribe
        // outcomes.
        RaiseAsyncEvent(Events::ePublishAcknowledged, 0);
    });
}

void OskaPubSubCommunicator::ZeoPublishFailed(const std::string& oid, std::uint16_t requestId) {
    AtCallbackBoundary("ZeoPublishFailed", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoPublishFailed"
                                     << " oid=" << oid << ", reqId=" << requestId);
        RaiseAsyncEvent(Events::ePublishFailed, 0);
    });
}

void OskaPubSubCommunicator::ZeoSubscribeAcknowledgeReceived(const std::string& oid,
                                                             zeo_connector::SubscriptionStatus subscriptionStatus,
                                                             std::uint16_t requestId) {
    AtCallbackBoundary("ZeoSubscribeAcknowledgeReceived", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoSubscribeAcknowledgeReceived"
                                     << " oid=" << oid << ", reqId=" << requestId);
        // The broker's status travels as the event info, and the ready state decides whether it is
        // a success.
        RaiseAsyncEvent(Events::eSubscribeAcknowledged, static_cast<int>(subscriptionStatus));
    });
}

void OskaPubSubCommunicator::ZeoSubscribeFailed(const std::string& oid, std::uint16_t requestId) {
    AtCallbackBoundary("ZeoSubscribeFailed", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoSubscribeFailed"
                                     << " oid=" << oid << ", reqId=" << requestId);
        // Raised when the request itself failed. The parent gets the same eSubFailed report as for
        // a refusing acknowledgement.
        RaiseAsyncEvent(Events::eSubscribeFailed, 0);
    });
}

void OskaPubSubCommunicator::ZeoUnsubscribeAcknowledgeReceived(const std::string& oid, std::uint16_t requestId) {
    AtCallbackBoundary("ZeoUnsubscribeAcknowledgeReceived", [&] {
        // Logged without raising an event: no state handles one for this, and an unexpected event
        // would stop the machine.
        HVLLogging::LogDebug(Entry() << "ZeoUnsubscribeAcknowledgeReceived"
                                     << " oid=" << oid << ", reqId=" << requestId);
    });
}

void OskaPubSubCommunicator::ZeoUnsubscribeFailed(const std::string& oid, std::uint16_t requestId) {
    AtCallbackBoundary("ZeoUnsubscribeFailed", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoUnsubscribeFailed"
                                     << " oid=" << oid << ", reqId=" << requestId);
    });
}

void OskaPubSubCommunicator::ZeoSCSessionStatus(std::uint8_t status) {
    AtCallbackBoundary("ZeoSCSessionStatus", [&] {
        // Widened so that the byte is logged as a number and not as a character.
        HVLLogging::LogDebug(Entry() << "ZeoSCSessionStatus"
                                     << " status=" << static_cast<unsigned>(status));
    });
}

void OskaPubSubCommunicator::ZeoSCInvocationURL(zeo_connector::InvocationUrlResult result) {
    AtCallbackBoundary("ZeoSCInvocationURL", [&] {
        HVLLogging::LogDebug(Entry() << "ZeoSCInvocationURL");
        // The result was passed by value, so its strings can be moved into the event data. Status
        // and OID are judged later, on the dispatcher thread.
        RaiseAsyncEvent(Events::eInvocationUrl, 0,
                        std::make_unique<ZeoUrlEventData>(result.status, std::move(result.oid), std::move(result.url)));
    });
}

// ---- states (dispatcher thread) --------------------------------------------------------

void OskaPubSubCommunicator::FsmStateZeoConnectorStarting(int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << "FsmStateZeoConnectorStarting"
                                 << ": eventId=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::eStartConnector: {
            // Start can answer at once or return eStarting. In the second case the machine stays
            // in this state until eConnectorStatus brings the outcome.
            const SessionStatus status = connector_->Start();
            if (status == SessionStatus::eStarted) {
                ConnectorStarted();
            } else if (status != SessionStatus::eStarting) {
                HVLLogging::LogError(Entry() << "FsmStateZeoConnectorStarting"
                                             << ": ZeoConnector failed to start, stopping FSM");
                Fail();
            }
            break;
        }
        case Events::eConnectorStatus:
            // The same rule as for the direct result: eStarted moves on, eStarting keeps waiting,
            // and Idle or Rejected ends the machine.
            if (eventInfo == static_cast<int>(SessionStatus::eStarted)) {
                ConnectorStarted();
            } else if (eventInfo != static_cast<int>(SessionStatus::eStarting)) {
                HVLLogging::LogError(Entry() << "ZeoConnector failed to start, stopping FSM");
                Fail();
            }
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaPubSubCommunicator::ConnectorStarted() {
    // The subscription is made by the next state, so that its updates arrive where they are
    // handled.
    RaiseEvent(Events::eSubscribeTransactionTypeState, 0);
    SetFsmState(&OskaPubSubCommunicator::FsmStateWaitForActivation, "FsmStateWaitForActivation");
}

void OskaPubSubCommunicator::FsmStateWaitForActivation(int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << "FsmStateWaitForActivation"
                                 << ": eventId=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::eSubscribeTransactionTypeState:
            HVLLogging::LogDebug(Entry() << "FsmStateWaitForActivation"
                                         << ": subscribing to transaction type state");
            // The outcome arrives as activation and connection updates; the result says nothing more.
            static_cast<void>(connector_->SubscribeTransactionTypeState(kTransactionType, this, 0));
            break;
        case Events::eActivationState:
            // The update replaces the earlier value, so a deactivation during the wait closes the
            // gate again.
            activated_ = eventInfo == 1;
            CheckGate();
            break;
        case Events::eConnectionState:
            connectionAllowed_ = eventInfo == 1;
            CheckGate();
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaPubSubCommunicator::CheckGate() {
    // Runs after each update. With activation 1 and connection 0 the machine stays where it is; a
    // later connection update of 1 finds both flags set and starts the connection.
    if (activated_ && connectionAllowed_) {
        RaiseEvent(Events::ePubSubConnect, 0);
        SetFsmState(&OskaPubSubCommunicator::FsmStatePubSubStarting, "FsmStatePubSubStarting");
    } else {
        HVLLogging::LogDebug(Entry() << "FsmStateWaitForActivation"
                                     << ": connection not allowed yet");
    }
}

void OskaPubSubCommunicator::FsmStatePubSubStarting(int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << "FsmStatePubSubStarting"
                                 << ": eventId=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::ePubSubConnect:
            // The connector may be connected already, finish at once or need time. When the result
            // is pending, ePubSubConnectionState takes over with the same three outcomes.
            switch (connector_->PubSubConnect()) {
                case PubSubConnectResult::eConnected:
                case PubSubConnectResult::eAlreadyConnected:
                    PubSubConnected();
                    break;
                case PubSubConnectResult::ePending:
                    HVLLogging::LogDebug(Entry() << "FsmStatePubSubStarting"
                                                 << ": Waiting for ZeoPubSubConnectionState");
                    break;
                default:
                    PubSubConnectFailed();
                    break;
            }
            break;
        case Events::ePubSubConnectionState:
            // 0 means connected, 1 means still under way, and other values are failures.
            if (eventInfo == 0) {
                PubSubConnected();
            } else if (eventInfo == 1) {
                HVLLogging::LogDebug(Entry() << "FsmStatePubSubStarting"
                                             << ": Waiting for ZeoPubSubConnectionState");
            } else {
                PubSubConnectFailed();
            }
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaPubSubCommunicator::PubSubConnected() {
    HVLLogging::LogInfo(Entry() << "FsmStatePubSubStarting"
                                << ": PubSubConnect successful");
    // The parent may publish as soon as it handles eReady, but IsReady is true only after the next
    // line. The order therefore relies on the report being handled after this method has returned.
    Report(Events::eReady);
    SetFsmState(&OskaPubSubCommunicator::FsmStatePubSubReady, "FsmStatePubSubReady");
}

void OskaPubSubCommunicator::PubSubConnectFailed() {
    HVLLogging::LogError(Entry() << "FsmStatePubSubStarting"
                                 << ": PubSubConnect failed, stopping FSM");
    // There is no further attempt here; the parent has to decide what follows the eError report.
    Fail();
}

void OskaPubSubCommunicator::FsmStatePubSubReady(int eventId, int eventInfo) {
    HVLLogging::LogDebug(Entry() << "FsmStatePubSubReady"
                                 << ": eventId=" << eventId << ", eventInfo=" << eventInfo);
    switch (eventId) {
        case Events::ePublishReceived:
            // The event data moves on to the parent unopened, so the received message is not
            // examined here.
            Report(Events::eMessageReceived, TakeEventData());
            break;
        case Events::ePublishAcknowledged:
            Report(Events::ePubAck);
            break;
        case Events::ePublishFailed:
            Report(Events::ePubFailed);
            break;
        case Events::eSubscribeAcknowledged:
            // Subscription status 0 is success; other values become eSubFailed.
            Report(eventInfo == 0 ? Events::eSubAck : Events::eSubFailed);
            break;
        case Events::eSubscribeFailed:
            Report(Events::eSubFailed);
            break;
        case Events::eInvocationUrl: {
            // `answer` points into `data`, so `data` must stay alive until the end of this block.
            auto data = TakeEventData();
            // Gives null both for missing data and for data of another type, which the check below
            // treats as a failed request.
            auto* answer = dynamic_cast<ZeoUrlEventData*>(data.get());
            // The null test must come first. A zero status alone is not enough: the answer must
            // also be for the requested OID and carry a URL.
            if (answer != nullptr && answer->oid == kBrokerConnectionOid && answer->status == 0 &&
                !answer->url.empty()) {
                HVLLogging::LogError(Entry() << "FsmStatePubSubReady"
                                             << ": invocation URL received");
                // Moves the URL out of the answer, which is not read again afterwards.
                Report(Events::eUrlReceived, std::make_unique<UrlEventData>(std::move(answer->url)));
            } else {
                // Without an answer the line shows empty texts and status 0, so a status of 0 here
                // does not mean success.
                HVLLogging::LogError(Entry() << "FsmStatePubSubReady"
                                             << ": Invocation URL request failed, oid="
                                             << (answer ? answer->oid : std::string())
                                             << ", status=" << (answer ? static_cast<unsigned>(answer->status) : 0U)
                                             << ", url=" << (answer ? answer->url : std::string()));
                // A failed URL request ends the whole machine, and with it publishing and
                // subscribing.
                Fail();
            }
            break;
        }
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaPubSubCommunicator::DefaultEventHandler(int eventId, int eventInfo) {
    HVLLogging::LogError(Entry() << "DefaultEventHandler"
                                 << ": unexpected eventId=" << eventId << ", eventInfo=" << eventInfo);
    // An event outside its state is a failure and is not ignored. An activation update in the
    // ready state, for example, ends the machine, so a new event must be listed in each state in
    // which it can arrive.
    Fail();
}

void OskaPubSubCommunicator::Report(int info, std::unique_ptr<fsm::FsmEventData> data) {
    // Without a target the data is destroyed when this method returns.
    if (target_) {
        RaiseEvent(target_, targetEventId_, info, std::move(data));
    }
}

void OskaPubSubCommunicator::Fail() {
    // The parent is told before the machine stops. The connector is not stopped here but in
    // OnTerminate or the destructor.
    Report(Events::eError);
    StopFsm();
}

std::unique_ptr<fsm::FsmEventData> OskaPubSubCommunicator::TakeEventData() {
    auto dispatcher = GetDispatcher();
    // Ownership passes to the caller and the dispatcher's pointer is left empty. Without a
    // dispatcher the result is null, so callers that read the data must test it.
    return dispatcher ? std::move(dispatcher->currentEventData) : nullptr;
}

}  // namespace oska::session_handler
