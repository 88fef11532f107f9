/*
 * Runs one Diffie-Hellman key agreement for one master session over a publish/subscribe
 * connection. The states follow the exchange: get the broker URL, subscribe to the DH2 topic,
 * publish DH1, wait for a valid DH2, publish DH3 and wait for its acknowledgement. The message
 * factory builds and checks the messages, while this code keeps the order, the deadlines and the
 * broker host name that goes into all three. The waits for acknowledgements and for DH2 share one
 * time-out event, so each is cancelled before the next is armed. Every outcome passes through
 * Finish, which logs it and reports it.
 */
#include "session_handler/OskaKeyAgreement.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "oska_ports/MessageFactoryIf.h"

namespace oska::session_handler {

using hvl_logging::HVLLogging;

OskaKeyAgreement::OskaKeyAgreement(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                                   std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                                   std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                                   std::shared_ptr<MessageFactoryIf> messageFactory)
    : PubSubChildFsm(std::move(idProvider), std::move(pubSubCommunicatorFactory), std::move(messageFactory)),
      sessionCrypto_(std::move(sessionCrypto)) {}

// Both session ids are fixed here for the whole run: DH1, DH2 and DH3 use the stored values even
// if a session boundary passes meanwhile. They are stored before the communicator is started, so
// they are in place when the first state runs.
bool OskaKeyAgreement::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                             int reportId, std::uint32_t masterSessionId, std::uint32_t primaryMasterSessionId) {
    HVLLogging::LogDebug(Entry() << "Start"
                                 << ": masterSessionID=" << masterSessionId
                                 << ", primaryMasterSessionID=" << primaryMasterSessionId);
    if (dispatcher) {
        // The dispatcher's clock, not authentic time: it serves to measure the duration that
        // Finish logs.
        startedAt_ = dispatcher->GetCurrentTime();
    }
    masterSessionId_ = masterSessionId;
    primaryMasterSessionId_ = primaryMasterSessionId;
    return StartOverCommunicator(dispatcher, std::move(parent), reportId, &OskaKeyAgreement::FsmStateWaitPubSubReady,
                                 "FsmStateWaitPubSubReady");
}

void OskaKeyAgreement::OnTerminate() {
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    // A pending time-out would keep this stopped machine alive in the queue for up to 90 minutes.
    CancelTimeout();
    StopCommunicator();
    // However the agreement ended, an unused one-time key pair must not outlive it.
    if (messageFactory_) {
        messageFactory_->AbandonAgreement();
    }
}

std::string OskaKeyAgreement::GetUrlHostname(const std::string& url) {
    HVLLogging::LogInfo(Entry() << "GetUrlHostname"
                                << ": url=" << url);
    std::string text = url;
    // Captures `text` by reference, so each exit logs and returns what is left of it at that
    // moment.
    const auto done = [&text]() {
        HVLLogging::LogInfo(Entry() << "GetUrlHostname"
                                    << ": hostname=" << text);
        return text;
    };
    // Also protects the call of front() further down, which is undefined on an empty string; the
    // check after the scheme is cut does the same.
    if (text.empty()) {
        return done();
    }
    if (const auto scheme = text.find("://"); scheme != std::string::npos) {
        text = text.substr(scheme + 3);
        HVLLogging::LogVerbose(Entry() << "GetUrlHostname"
                                       << ": scheme removed, url=" << text);
        if (text.empty()) {
            return done();
        }
    }
    // A bracketed IPv6 literal: the host is what stands between the brackets, exactly as the
    // connector reads it, so the MAC data name the broker the connection really goes to.
    if (text.front() == '[') {
        if (const auto close = text.find(']'); close != std::string::npos) {
            // With [::1]:8883 the closing bracket is at index 4, so 3 characters from index 1 give
            // ::1. This must come before the port step, which would cut at the first colon inside
            // the address.
            text = text.substr(1, close - 1);
            HVLLogging::LogVerbose(Entry() << "GetUrlHostname"
                                           << ": IPv6 literal, url=" << text);
            return done();
        }
    }
    if (const auto port = text.find(':'); port != std::string::npos) {
        text = text.substr(0, port);
        HVLLogging::LogVerbose(Entry() << "GetUrlHostname"
                                       << ": port removed, url=" << text);
        if (text.empty()) {
            return done();
        }
    }
    if (const auto path = text.find('/'); path != std::string::npos) {
        text = text.substr(0, path);
        HVLLogging::LogVerbose(Entry() << "GetUrlHostname"
                                       << ": path removed, url=" << text);
    }
    return done();
}

// Shared by the two states before the DH2 subscription. An error and an unexpected report differ
// only in the log line; both end the agreement with the same reason.
void OskaKeyAgreement::CommunicatorReportNotReady(const char* state, int eventInfo) {
    if (eventInfo == Reports::eError) {
        HVLLogging::LogError(Entry() << state << ": PubSubCommunicator raised eError");
    } else {
        HVLLogging::LogError(Entry() << state << ": PubSubCommunicator raised unexpected eventInfo " << eventInfo);
    }
    Finish(kReportFailure, "broker connection failed");
}

void OskaKeyAgreement::FsmStateWaitPubSubReady(int eventId, int eventInfo) {
    if (!IsCommunicatorReport("FsmStateWaitPubSubReady", eventId, eventInfo)) {
        return;
    }
    if (eventInfo != Reports::eReady) {
        CommunicatorReportNotReady("FsmStateWaitPubSubReady", eventInfo);
        return;
    }
    HVLLogging::LogInfo(Entry() << "FsmStateWaitPubSubReady"
                                << ": Requesting broker URL");
    // True means that the request is under way; the URL itself arrives as a later eUrlReceived
    // event.
    if (pubSubCommunicator_->GetBrokerUrl()) {
        SetFsmState(&OskaKeyAgreement::FsmStateWaitInvocationUrl, "FsmStateWaitInvocationUrl");
    } else {
        HVLLogging::LogError(Entry() << "FsmStateWaitPubSubReady"
                                     << ": URL request failed, stopping FSM");
        Finish(kReportFailure, "broker URL request refused");
    }
}

void OskaKeyAgreement::FsmStateWaitInvocationUrl(int eventId, int eventInfo) {
    if (!IsCommunicatorReport("FsmStateWaitInvocationUrl", eventId, eventInfo)) {
        return;
    }
    if (eventInfo != Reports::eUrlReceived) {
        CommunicatorReportNotReady("FsmStateWaitInvocationUrl", eventInfo);
        return;
    }
    HVLLogging::LogInfo(Entry() << "URL received");
    auto data = TakeEventData();
    const auto* urlData = dynamic_cast<OskaPubSubCommunicatorIf::UrlEventData*>(data.get());
    // Missing data or data of another type count as an empty URL, so they end in the same failure
    // as a URL without a host.
    brokerHostname_ = GetUrlHostname(urlData != nullptr ? urlData->url : std::string());
    if (brokerHostname_.empty()) {
        HVLLogging::LogError(Entry() << "No broker hostname, stopping FSM");
        Finish(kReportFailure, "no host name in the broker URL");
        return;
    }
    HVLLogging::LogInfo(Entry() << "Subscribing to " << kDh2Topic);
    // The subscription comes before DH1 is sent. If DH1 went out first, a quick DH2 could be
    // published before the broker knows that this vehicle wants it.
    if (!pubSubCommunicator_->Subscribe(kDh2Topic)) {
        HVLLogging::LogError(Entry() << "FsmStateWaitInvocationUrl"
                                     << ": Subscription failed, stopping FSM");
        Finish(kReportFailure, "DH2 subscription refused");
        return;
    }
    RaiseTimerEvent(Events::eTimeout, 0, kSubAckTimeoutMs);
    SetFsmState(&OskaKeyAgreement::FsmStateWaitForDH2SubAck, "FsmStateWaitForDH2SubAck");
}

void OskaKeyAgreement::FsmStateWaitForDH2SubAck(int eventId, int eventInfo) {
    LogState("FsmStateWaitForDH2SubAck", eventId, eventInfo);
    switch (eventId) {
        case Events::ePubSubEvent:
            if (eventInfo != Reports::eSubAck) {
                Finish(kReportFailure, "DH2 subscription refused by the broker");
                return;
            }
            // The sub-ack time-out and the DH2 time-out have the same event id and info. If the
            // first were still queued, the next state would take it for the end of the long DH2
            // wait.
            CancelTimeout();
            // DH1 goes out only after the broker has confirmed the subscription, so the answer has
            // a way back.
            if (!SendDH1Message()) {
                Finish(kReportFailure, "DH1 not sent (no authentic time, no message or publish refused)");
                return;
            }
            // One deadline for the whole wait, armed once after the publish. Messages that are
            // ignored or rejected in the next state do not extend it.
            RaiseTimerEvent(Events::eTimeout, 0, kDh2TimeoutMs);
            SetFsmState(&OskaKeyAgreement::FsmStateWaitForDH2Message, "FsmStateWaitForDH2Message");
            break;
        case Events::eTimeout:
            HVLLogging::LogError(Entry() << "FsmStateWaitForDH2SubAck"
                                         << ": DH2 suback timeout");
            Finish(kReportFailure, "DH2 subscription not acknowledged within 10 s");
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaKeyAgreement::FsmStateWaitForDH2Message(int eventId, int eventInfo) {
    LogState("FsmStateWaitForDH2Message", eventId, eventInfo);
    switch (eventId) {
        case Events::ePubSubEvent:
            // Publish outcomes of DH1 do not end the wait: only a DH2 or the time-out does. A
            // communicator that failed has stopped itself, though: no DH2 can reach us any more.
            if (eventInfo == Reports::eError) {
                HVLLogging::LogError(Entry() << "FsmStateWaitForDH2Message"
                                             << ": PubSubCommunicator raised eError");
                CancelTimeout();
                Finish(kReportFailure, "broker connection lost while waiting for DH2");
                return;
            }
            // For example the ePubAck of DH1, which may come before or after the DH2 itself.
            if (eventInfo != Reports::eMessageReceived) {
                return;
            }
            // False covers a wrong topic, missing data and every factory result other than eOk.
            // Whether the wait can go on is asked separately through IsAwaitingDH2: while the
            // one-time key is unused, a later DH2 can still succeed.
            if (!HandleDH2Message()) {
                HVLLogging::LogInfo(Entry() << "DH2 message handling failed");
                // A rejected DH2 that used the one-time key (its tag did not match) leaves
                // nothing to agree with: fail now so the session handler retries in 10 s.
                if (!messageFactory_->IsAwaitingDH2()) {
                    HVLLogging::LogError(Entry() << "FsmStateWaitForDH2Message"
                                                 << ": one-time key used by a rejected DH2, key agreement failed");
                    Finish(kReportFailure, "DH2 refused: its MAC tag did not match");
                    return;
                }
                // The deadline counted from the DH1 publish stays as it is: anyone who may
                // publish on the DH2 topic could otherwise postpone the agreement for ever.
                return;
            }
            // The long deadline must go before the short one for DH3 is armed, because both arrive
            // as the same event.
            CancelTimeout();
            HVLLogging::LogInfo(Entry() << "DH2 message handled successfully");
            if (SendDH3Message()) {
                RaiseTimerEvent(Events::eTimeout, 0, kDh3PubAckTimeoutMs);
                SetFsmState(&OskaKeyAgreement::FsmStateWaitForDH3PubAck, "FsmStateWaitForDH3PubAck");
            } else {
                // The secret is confirmed on this side already; DH3 only informs the backend.
                Finish(kReportSuccess);
            }
            break;
        case Events::eTimeout:
            HVLLogging::LogError(Entry() << "FsmStateWaitForDH2Message"
                                         << ": DH2 message timeout");
            Finish(kReportFailure, "no valid DH2 within 90 minutes of DH1");
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

// Every event ends the agreement as a success, be it the acknowledgement, an error or the
// time-out, because the secret was confirmed when DH2 was accepted. Only a real ePubAck records a
// time, so Finish leaves the round trip out of its log line in the other cases.
void OskaKeyAgreement::FsmStateWaitForDH3PubAck(int eventId, int eventInfo) {
    LogState("FsmStateWaitForDH3PubAck", eventId, eventInfo);
    if (eventId == Events::ePubSubEvent && eventInfo == Reports::ePubAck) {
        if (auto dispatcher = GetDispatcher()) {
            dh3AcknowledgedAt_ = dispatcher->GetCurrentTime();
        }
    }
    Finish(kReportSuccess);
}

// Reached from the two states that switch on the event id, for ids they do not know. Such an event
// ends the agreement instead of being skipped.
void OskaKeyAgreement::DefaultEventHandler(int eventId, int eventInfo) {
    LogState("DefaultEventHandler", eventId, eventInfo);
    Finish(kReportFailure, "unexpected event");
}

// False when there is no valid time, when the factory returns an empty message or when the publish
// is refused. In all three cases no publish time is recorded, and the caller ends the agreement
// with one common reason.
bool OskaKeyAgreement::SendDH1Message() {
    HVLLogging::LogDebug(Entry() << "SendDH1Message");
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (!now.IsValid()) {
        return false;
    }
    // The host name given here must be the one given later for DH2 and DH3, since the
    // key-confirmation tags are computed with it. It is therefore set once, from the URL, and not
    // changed afterwards.
    auto message = messageFactory_->CreateDH1Message(masterSessionId_, primaryMasterSessionId_, now, brokerHostname_);
    if (message.empty()) {
        return false;
    }
    if (!pubSubCommunicator_->Publish(kDh1Topic, kDh1MessageType, std::move(message))) {
        return false;
    }
    if (auto dispatcher = GetDispatcher()) {
        // Taken when the communicator accepts the message, not when the broker acknowledges it, so
        // the round trip logged at the end includes the delivery of DH1.
        dh1PublishedAt_ = dispatcher->GetCurrentTime();
    }
    return true;
}

// Checks that the event carries a message from the DH2 topic and leaves the content to the
// factory. A message refused for its topic never gets that far, so it cannot use up the one-time
// key.
bool OskaKeyAgreement::HandleDH2Message() {
    HVLLogging::LogDebug(Entry() << "HandleDH2Message");
    auto data = TakeEventData();
    auto* message = dynamic_cast<OskaPubSubCommunicatorIf::PublishEventData*>(data.get());
    if (message == nullptr) {
        HVLLogging::LogInfo(Entry() << "Message received with an invalid OID=");
        return false;
    }
    if (message->oid != kDh2Topic) {
        HVLLogging::LogInfo(Entry() << "Message received with an invalid OID=" << message->oid);
        return false;
    }
    // The master session id is the one stored by Start, so a DH2 is checked against the agreement
    // that DH1 opened. The payload is moved and gone after this call.
    return messageFactory_->HandleDH2Message(masterSessionId_, std::move(message->payload), brokerHostname_,
                                             idProvider_->GetCurrentTime()) == OskaReturnCodes::eOk;
}

// False when no message could be built or the publish was refused. The caller still reports
// success then, without waiting for an acknowledgement.
bool OskaKeyAgreement::SendDH3Message() {
    HVLLogging::LogDebug(Entry() << "SendDH3Message");
    auto message = messageFactory_->CreateDH3Message(masterSessionId_, brokerHostname_);
    if (message.empty()) {
        return false;
    }
    return pubSubCommunicator_->Publish(kDh3Topic, kDh3MessageType, std::move(message));
}

// Adds the log line and the failure reason to the Finish of the base class. `failureReason` is
// used only when `info` is not kReportSuccess, so success calls can leave it out.
void OskaKeyAgreement::Finish(int info, const char* failureReason) {
    // The outcome in one line an operator can act on, whatever the steps logged before.
    std::int64_t elapsedMs = 0;
    // Without a dispatcher there is no clock to ask, and the line shows 0 ms.
    if (auto dispatcher = GetDispatcher()) {
        elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher->GetCurrentTime() - startedAt_).count();
    }
    auto outcome = Entry();
    outcome << (info == kReportSuccess ? "agreement confirmed" : "agreement failed") << ": master session "
            << masterSessionId_ << ", primary " << primaryMasterSessionId_ << ", broker host "
            << (brokerHostname_.empty() ? std::string("(none)") : brokerHostname_) << ", " << elapsedMs << " ms";
    // Both times are needed: DH3 may have been refused or never acknowledged, and the agreement is
    // a success all the same.
    if (info == kReportSuccess && dh1PublishedAt_ && dh3AcknowledgedAt_) {
        // Microseconds: the backend's answer and the broker's acknowledgement take a few
        // milliseconds, which whole milliseconds would hide.
        const auto roundTrip =
            std::chrono::duration_cast<std::chrono::microseconds>(*dh3AcknowledgedAt_ - *dh1PublishedAt_).count();
        char milliseconds[32];
        // The remainder is padded to three digits: 12045 microseconds give 12.045, where an
        // unpadded 45 would read as 12.45.
        std::snprintf(milliseconds, sizeof(milliseconds), "%lld.%03lld", static_cast<long long>(roundTrip / 1000),
                      static_cast<long long>(roundTrip % 1000));
        outcome << " (DH1 publish to DH3 PUBACK " << milliseconds << " ms)";
    }
    if (info == kReportSuccess) {
        HVLLogging::LogInfo(outcome);
    } else {
        // Stored as well as logged, and set before the base class is called, so the reason is in
        // place by the time the result is reported.
        failureReason_ = failureReason != nullptr ? failureReason : "unknown";
        HVLLogging::LogWarning(outcome << ", reason: " << failureReason_);
    }
    PubSubChildFsm::Finish(info);
}

}  // namespace oska::session_handler
