#pragma once

// Event vocabulary of the session handler core and the key agreement machines. Event ids
// and infos are plain integers per receiving machine; the numbers below are fixed because
// machines built separately (and their logs) rely on them.

namespace oska::session_handler {

// Report ids under which the children report to their parents.
inline constexpr int kSessionHandlerReportId = 0;  // the session handler has no parent
inline constexpr int kSessionExpiryTimerReportId = 2;
inline constexpr int kKeyAgreementReportId = 3;
inline constexpr int kBackEndInitiatedDhReportId = 4;
inline constexpr int kPubSubCommunicatorReportId = 0;

// Events received by OskaSessionHandlerFsm.
struct SessionHandlerEvents {
    enum EventId : int {
        eStartupCleanup = 0,
        eCheckSharedSecret = 1,
        eSessionExpiry = 2,             // report of the expiry timer
        eKeyAgreementResult = 3,        // report of the key agreement
        eBackEndInitiatedDhResult = 4,  // report of the backend-initiated DH
        eRetryTimer = 5,
        eTerminateRequest = 6,  // raised through the asynchronous queue
        eAgreeAheadTimer = 7,   // the instant of the agreement for the next master session
    };
    // Info of eSessionExpiry.
    enum SessionExpiryInfo : int {
        eMasterSessionExpired = 0,
        eSessionExpired = 1,
    };
    // Info of eKeyAgreementResult.
    enum KeyAgreementResultInfo : int {
        eKeyAgreementSucceeded = 0,
        eKeyAgreementFailed = 1,
    };
    // Info of eBackEndInitiatedDhResult.
    enum BackEndInitiatedDhResultInfo : int {
        eDh0Accepted = 0,
        eDh0Failed = 1,
        // An unexpected event id, or an unexpected report of the communicator before it
        // was ready.
        eDh0UnexpectedEvent = 2,
    };
};

// Events received by OskaSessionExpiryTimer (all raised on itself).
struct SessionExpiryTimerEvents {
    enum EventId : int {
        eStartTimer = 0,
        eSessionTimerExpires = 1,
        eBootAlarm = 2,  // the boot-clock alarm's descriptor turned readable
    };
};

// Events received by OskaPubSubCommunicator. Ids 0 to 9 come from the connector's
// callbacks through the asynchronous queue; 10 to 12 are raised by the machine on itself.
struct PubSubCommunicatorEvents {
    enum EventId : int {
        eConnectorStatus = 0,        // info: session status 0 Idle, 1 Starting, 2 Started, 3 Rejected
        eActivationState = 1,        // info: 1 activated, 0 not activated
        eConnectionState = 2,        // info: 1 OnDemand or Connected, else 0
        ePubSubConnectionState = 3,  // info: 0 connected, 1 connecting, other failed
        ePublishReceived = 4,        // payload PublishEventData
        ePublishAcknowledged = 5,
        ePublishFailed = 6,
        eSubscribeAcknowledged = 7,  // info: 0 granted, other refused
        eSubscribeFailed = 8,
        eInvocationUrl = 9,  // payload ZeoUrlEventData
        eStartConnector = 10,
        eSubscribeTransactionTypeState = 11,
        ePubSubConnect = 12,
    };
    // Infos of the communicator's reports to its parent (event id = its report id).
    enum ReportInfo : int {
        eReady = 0,
        ePubAck = 1,
        ePubFailed = 2,
        eSubAck = 3,
        eSubFailed = 4,
        eMessageReceived = 5,  // payload PublishEventData
        eUrlReceived = 6,      // payload UrlEventData
        eError = 7,            // the communicator has stopped itself
    };
};

// Events received by OskaKeyAgreement and by OskaBackEndInitiatedDh.
struct KeyAgreementEvents {
    enum EventId : int {
        ePubSubEvent = 0,  // report of its communicator; info is a PubSubCommunicatorEvents::ReportInfo
        eTimeout = 1,
    };
};
using BackEndInitiatedDhEvents = KeyAgreementEvents;

}  // namespace oska::session_handler
