/*
 * Plays one broker connection as a two-state machine: the network decides the outcome when the
 * vehicle sends, and the answer comes back as a timer event on the vehicle's dispatcher. Requests
 * are turned down until the accepted connect event has set ready_. The ready state translates
 * delivered events into reports to the target machine, and a refusal or a drop ends in Fail.
 * Termination detaches from the network and clears the answers still pending.
 */
#include "SimulatedCommunicator.h"

#include <utility>

#include "fsm/EventDispatcher.h"
#include "oska_ports/OskaEvents.h"
#include "session_handler/OskaKeyAgreement.h"

namespace oska::fleet_sim {

namespace {

using Reports = session_handler::PubSubCommunicatorEvents;
using session_handler::OskaKeyAgreement;

}  // namespace

SimulatedCommunicator::SimulatedCommunicator(SimulatedNetwork& network, VehicleLink& vehicle)
    : OskaPubSubCommunicatorIf("SimulatedCommunicator"), network_(network), vehicle_(vehicle) {}

bool SimulatedCommunicator::Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                                  int reportId) {
    SetupFsm(dispatcher, std::move(parent), reportId);
    SetFsmState(&SimulatedCommunicator::FsmStateConnecting, "FsmStateConnecting");
    const auto outcome = network_.Connect(vehicle_);
    RaiseTimerEvent(eConnack, outcome.accepted ? 1 : 0, outcome.delayMs);
    return true;
}

bool SimulatedCommunicator::Publish(const std::string& oid, const std::string& /*messageType*/,
                                    std::vector<unsigned char> payload) {
    if (!ready_) return false;
    // The acknowledgement is the broker's, so it is due even when the backend loses the DH1. With
    // a one-way latency of 40 ms it comes after 80 ms.
    RaiseTimerEvent(ePubAck, 0, RoundTripMs());
    if (oid == OskaKeyAgreement::kDh1Topic) {
        // The backend's DH2 echoes what identifies the agreement; it reaches only a
        // subscriber of the DH2 topic.
        const auto answerMs = network_.PublishDh1(vehicle_);
        // PublishDh1 has already run, so a DH1 sent without a DH2 subscription is still counted
        // and can still occupy the backend.
        if (answerMs && dh2Subscribed_) {
            RaiseTimerEvent(eMessage, 0, *answerMs,
                            std::make_unique<PublishEventData>(OskaKeyAgreement::kDh2Topic, std::move(payload)));
        }
    }
    return true;
}

bool SimulatedCommunicator::Subscribe(const std::string& oid) {
    if (!ready_) return false;
    // Takes effect on sending, so a DH1 published before the subscription is acknowledged can
    // already be answered.
    if (oid == OskaKeyAgreement::kDh2Topic) dh2Subscribed_ = true;
    RaiseTimerEvent(eSubAck, 0, RoundTripMs());
    return true;
}

bool SimulatedCommunicator::GetBrokerUrl() {
    if (!ready_) return false;
    RaiseTimerEvent(eUrl, 0, 1);  // the connector answers from its configuration
    return true;
}

void SimulatedCommunicator::OnTerminate() {
    ready_ = false;
    // Keys start at 1, so 0 means there is nothing to detach. Without Detach the network would
    // keep a raw pointer to a stopped communicator.
    if (connection_ != 0) {
        network_.Detach(connection_);
        connection_ = 0;
    }
    // Nothing arrives on a closed connection.
    if (auto dispatcher = GetDispatcher()) {
        const auto self = shared_from_this();
        for (const int event : {eConnack, eSubAck, ePubAck, eUrl, eMessage, eDropped}) {
            dispatcher->ClearEvent(self, event, true);
        }
    }
}

void SimulatedCommunicator::Drop() {
    connection_ = 0;  // the broker has forgotten it already
    RaiseEvent(eDropped, 0, nullptr);
}

void SimulatedCommunicator::Report(int info, std::unique_ptr<fsm::FsmEventData> data) {
    if (target_) {
        RaiseEvent(target_, targetEventId_, info, std::move(data));
    }
}

void SimulatedCommunicator::Fail() {
    Report(Reports::eError);
    StopFsm();
}

void SimulatedCommunicator::FsmStateConnecting(int eventId, int eventInfo) {
    if (eventId == eConnack && eventInfo == 1) {
        // Set before eReady is reported, so that a machine reacting to the report can publish and
        // subscribe. Attaching puts the connection within reach of DropAll.
        ready_ = true;
        connection_ = network_.Attach(this);
        Report(Reports::eReady);
        SetFsmState(&SimulatedCommunicator::FsmStateReady, "FsmStateReady");
        return;
    }
    Fail();  // refused ("server busy"), or dropped before it was up
}

void SimulatedCommunicator::FsmStateReady(int eventId, int /*eventInfo*/) {
    switch (eventId) {
        case eSubAck:
            Report(Reports::eSubAck);
            break;
        case ePubAck:
            Report(Reports::ePubAck);
            break;
        case eUrl:
            Report(Reports::eUrlReceived, std::make_unique<UrlEventData>(kBrokerUrl));
            break;
        case eMessage: {
            auto dispatcher = GetDispatcher();
            // The dispatcher holds the data of the event being delivered; moving it out hands the
            // DH2 payload on.
            Report(Reports::eMessageReceived, dispatcher ? std::move(dispatcher->currentEventData) : nullptr);
            break;
        }
        default:
            Fail();  // dropped by the broker
            break;
    }
}

}  // namespace oska::fleet_sim
