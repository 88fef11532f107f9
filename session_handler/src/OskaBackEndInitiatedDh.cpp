/*
 * Waits on a publish/subscribe connection for a DH0 message, with which the backend asks for a new
 * key agreement. The states run in one order: communicator ready, subscription acknowledged,
 * message received. Each handler either arms the next state or ends the machine through Finish
 * with a report code. The message factory judges the DH0; this code brings it the payload, the
 * current time and the two time limits given at construction. A refused DH0 leaves the machine in
 * its last state, so that state can handle many messages before one is accepted.
 */
#include "session_handler/OskaBackEndInitiatedDh.h"

#include <utility>

#include "oska_ports/MessageFactoryIf.h"

namespace oska::session_handler {

using hvl_logging::HVLLogging;

OskaBackEndInitiatedDh::OskaBackEndInitiatedDh(std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                                               std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                                               std::shared_ptr<MessageFactoryIf> messageFactory,
                                               std::chrono::nanoseconds authenticTimeJitter,
                                               std::chrono::nanoseconds dh0FreshnessTimeframe)
    : PubSubChildFsm(std::move(idProvider), std::move(pubSubCommunicatorFactory), std::move(messageFactory)),
      authenticTimeJitter_(authenticTimeJitter),
      dh0FreshnessTimeframe_(dh0FreshnessTimeframe) {}

// The result is that of StartOverCommunicator, which is given the first state to enter. Nothing is
// subscribed here: that has to wait until the communicator reports eReady.
bool OskaBackEndInitiatedDh::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                   int reportId) {
    HVLLogging::LogDebug(Entry() << "Start");
    return StartOverCommunicator(dispatcher, std::move(parent), reportId,
                                 &OskaBackEndInitiatedDh::FsmStateWaitPubSubReady, "FsmStateWaitPubSubReady");
}

// Timers go first, then the communicator, so no held-back DH0 of this machine is left in the queue
// when its connection is taken down.
void OskaBackEndInitiatedDh::OnTerminate() {
    HVLLogging::LogDebug(Entry() << "OnTerminate");
    CancelTimers();
    StopCommunicator();
}

void OskaBackEndInitiatedDh::FsmStateWaitPubSubReady(int eventId, int eventInfo) {
    if (!IsCommunicatorReport("FsmStateWaitPubSubReady", eventId, eventInfo)) {
        return;
    }
    // Before any subscription exists, eReady is the one report that makes sense; everything else
    // from the communicator ends the machine.
    if (eventInfo != Reports::eReady) {
        HVLLogging::LogError(Entry() << "FsmStateWaitPubSubReady"
                                     << ": unexpected eventInfo from PubSubCommunicator, eventInfo=" << eventInfo);
        Finish(kReportUnexpectedEvent);
        return;
    }
    HVLLogging::LogInfo(Entry() << "FsmStateWaitPubSubReady"
                                << ": Subscribing to " << kDh0Topic);
    // True means only that the request was taken. The broker's answer comes later as eSubAck, and
    // the timer bounds the wait for it.
    if (pubSubCommunicator_->Subscribe(kDh0Topic)) {
        RaiseTimerEvent(Events::eTimeout, 0, kSubAckTimeoutMs);
        SetFsmState(&OskaBackEndInitiatedDh::FsmStateWaitForDH0SubAck, "FsmStateWaitForDH0SubAck");
    } else {
        HVLLogging::LogError(Entry() << "FsmStateWaitPubSubReady"
                                     << ": Subscription failed, stopping FSM");
        Finish(kReportFailed);
    }
}

void OskaBackEndInitiatedDh::FsmStateWaitForDH0SubAck(int eventId, int eventInfo) {
    LogState("FsmStateWaitForDH0SubAck", eventId, eventInfo);
    switch (eventId) {
        case Events::ePubSubEvent:
            if (eventInfo == Reports::eSubAck) {
                // The next state sets no deadline, since a DH0 may come at any time or not at all.
                // The sub-ack time-out must therefore be gone before the change of state.
                CancelTimeout();
                // Set once the broker has acknowledged the subscription, not when it was
                // requested: from here on a DH0 can reach this machine.
                listened_ = true;
                HVLLogging::LogInfo(Entry() << "FsmStateWaitForDH0SubAck"
                                            << ": Waiting for DH0");
                SetFsmState(&OskaBackEndInitiatedDh::FsmStateWaitForDH0Message, "FsmStateWaitForDH0Message");
            } else {
                HVLLogging::LogError(Entry()
                                     << "FsmStateWaitForDH0SubAck"
                                     << ": unexpected eventInfo from PubSubCommunicator, eventInfo=" << eventInfo);
                Finish(kReportFailed);
            }
            break;
        case Events::eTimeout:
            HVLLogging::LogDebug(Entry() << "FsmStateWaitForDH0SubAck"
                                         << ": DH0 PubAck timeout");
            Finish(kReportFailed);
            break;
        default:
            DefaultEventHandler(eventId, eventInfo);
            break;
    }
}

void OskaBackEndInitiatedDh::FsmStateWaitForDH0Message(int eventId, int eventInfo) {
    if (!IsCommunicatorReport("FsmStateWaitForDH0Message", eventId, eventInfo)) {
        return;
    }
    // While waiting for DH0, any report other than a message, a lost connection for example, ends
    // the machine as failed.
    if (eventInfo != Reports::eMessageReceived) {
        HVLLogging::LogError(Entry() << "FsmStateWaitForDH0Message"
                                     << ": unexpected eventInfo from PubSubCommunicator, eventInfo=" << eventInfo);
        Finish(kReportFailed);
        return;
    }
    // The time is read before the message is taken out of the event. Without a valid time the data
    // are still in place and can be handed to the delayed event below.
    const TimeStamp now = idProvider_->GetCurrentTime();
    if (now.IsValid()) {
        if (HandleDH0Message(now)) {
            Finish(kReportAccepted);
            return;
        }
        // A refused DH0 changes nothing: stay subscribed, so that a genuine DH0 that follows
        // is not lost and a publisher of garbage cannot make the vehicle reconnect.
        HVLLogging::LogWarning(Entry() << "DH0 refused: " << refusalReason_ << "; still waiting for DH0");
        return;
    }
    // The freshness of a DH0 cannot be judged without the current time, so it is neither accepted
    // nor refused here. The delayed event has the same id and info as a real delivery and carries
    // the payload with it, so it enters this handler again and the time is asked for anew.
    HVLLogging::LogError(Entry() << "Current time is not available, cannot handle DH0. Retry after "
                                 << kTimeRetryDelayMs / 1000 << " seconds");
    // Held back, not lost: the same message comes back as a new delivery once time may be known.
    RaiseTimerEvent(Events::ePubSubEvent, Reports::eMessageReceived, kTimeRetryDelayMs, TakeEventData());
}

void OskaBackEndInitiatedDh::DefaultEventHandler(int eventId, int eventInfo) {
    LogState("DefaultEventHandler", eventId, eventInfo);
    HVLLogging::LogError(Entry() << "Unknown event=" << eventId << " eventInfo=" << eventInfo);
    Finish(kReportUnexpectedEvent);
}

// True only when the factory returned eOk. Both false paths set refusalReason_ first, because the
// caller logs it. The state is never changed here; that is left to the caller.
bool OskaBackEndInitiatedDh::HandleDH0Message(const TimeStamp& now) {
    HVLLogging::LogDebug(Entry() << "HandleDH0Message");
    auto data = TakeEventData();
    // The cast gives null both for an event without data and for data of another type, so one test
    // covers them. The pointer is borrowed from `data`, which has to stay alive until the payload
    // has been moved out.
    auto* message = dynamic_cast<OskaPubSubCommunicatorIf::PublishEventData*>(data.get());
    if (message == nullptr || message->oid != kDh0Topic) {
        HVLLogging::LogInfo(Entry() << "Message received with an invalid OID=" << (message ? message->oid : ""));
        refusalReason_ = Dh0RefusalText(Dh0RefusalReason::kWrongTopic);
        return false;
    }
    // The payload is moved into the factory, so the message cannot be offered a second time after
    // a refusal.
    const OskaReturnCodes rc = messageFactory_->HandleDH0Message(std::move(message->payload), now, authenticTimeJitter_,
                                                                 dh0FreshnessTimeframe_);
    if (rc != OskaReturnCodes::eOk) {
        // The factory's reason goes into the one refusal line of the caller.
        const auto refusal = messageFactory_->LastDh0Refusal();
        // The factory may have no refusal recorded for a failed call; the bare result number then
        // keeps the log line from being empty.
        refusalReason_ = refusal
                             ? Describe(*refusal)
                             : "refused by the message factory, result " + std::to_string(static_cast<unsigned>(rc));
        return false;
    }
    HVLLogging::LogInfo(Entry() << "DH0 was handled successfully");
    HVLLogging::LogInfo(Entry() << "DH0 accepted: trust store cleared, a new key agreement without primary follows");
    return true;
}

// The sub-ack time-out and a DH0 held back for lack of time; neither matters once stopped,
// and both would keep this machine alive in the queue.
void OskaBackEndInitiatedDh::CancelTimers() {
    CancelTimeout();
    // A held-back DH0 looks like any delivery in the queue, so it is found by the id and info of
    // one. Without a dispatcher there is no queue to clear.
    if (auto dispatcher = GetDispatcher()) {
        dispatcher->ClearEvent(shared_from_this(), Events::ePubSubEvent, Reports::eMessageReceived, true);
    }
}

}  // namespace oska::session_handler
