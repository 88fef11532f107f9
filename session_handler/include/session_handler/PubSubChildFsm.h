#pragma once

#include <memory>
#include <string>
#include <utility>

#include "fsm/EventDispatcher.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaEvents.h"
#include "oska_ports/OskaPubSubCommunicatorIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/PubSubCommunicatorFactoryIf.h"

namespace oska::session_handler {

// What the session handler's two child machines share: each talks to the backend over a
// pub/sub communicator of its own, made when it starts and stopped with it; logs under its
// own name; and reports once to its parent, then stops. `Machine` derives from this and
// names itself in `kName`; `Interface` is the seam its parent sees. Both machines receive
// KeyAgreementEvents.
template <typename Machine, typename Interface>
class PubSubChildFsm : public Interface {
public:
    ~PubSubChildFsm() override { hvl_logging::HVLLogging::LogDebug(Entry() << "~" << Machine::kName); }
    PubSubChildFsm(const PubSubChildFsm&) = delete;
    PubSubChildFsm& operator=(const PubSubChildFsm&) = delete;

protected:
    using Events = KeyAgreementEvents;
    using Reports = PubSubCommunicatorEvents;
    using State = void (Machine::*)(int eventId, int eventInfo);

    PubSubChildFsm(std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                   std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                   std::shared_ptr<MessageFactoryIf> messageFactory)
        : Interface(Machine::kName),
          idProvider_(std::move(idProvider)),
          pubSubCommunicatorFactory_(std::move(pubSubCommunicatorFactory)),
          messageFactory_(std::move(messageFactory)) {
        hvl_logging::HVLLogging::LogDebug(Entry() << Machine::kName);
    }

    // A log line under the machine's name ("<kName>: ").
    static hvl_logging::HVLLogEntry Entry() { return hvl_logging::HVLLogEntry(std::string(Machine::kName) + ": "); }

    static void LogState(const char* state, int eventId, int eventInfo) {
        hvl_logging::HVLLogging::LogDebug(Entry() << state << " event=" << eventId << ", eventInfo=" << eventInfo);
    }

    // An event nothing in the current state expects; the machine reports and stops.
    virtual void DefaultEventHandler(int eventId, int eventInfo) = 0;

    // The first step of a state that waits for its communicator alone: logs the event as
    // `state` sees it; true for a report of the communicator, anything else goes to
    // DefaultEventHandler.
    bool IsCommunicatorReport(const char* state, int eventId, int eventInfo) {
        LogState(state, eventId, eventInfo);
        if (eventId != Events::ePubSubEvent) {
            DefaultEventHandler(eventId, eventInfo);
            return false;
        }
        return true;
    }

    // Registers with `dispatcher`, makes and starts the machine's communicator and enters
    // `firstState`. False, logged and already stopped when the communicator cannot start.
    bool StartOverCommunicator(const std::shared_ptr<fsm::EventDispatcher>& dispatcher,
                               std::shared_ptr<fsm::Fsm> parent, int reportId, State firstState,
                               const char* firstStateName) {
        this->SetupFsm(dispatcher, std::move(parent), reportId);
        if (pubSubCommunicatorFactory_) {
            pubSubCommunicator_ = pubSubCommunicatorFactory_->Create();
        }
        if (pubSubCommunicator_ &&
            pubSubCommunicator_->Start(dispatcher, this->shared_from_this(), kPubSubCommunicatorReportId)) {
            this->SetFsmState(firstState, firstStateName);
            return true;
        }
        hvl_logging::HVLLogging::LogError(Entry() << "Start"
                                                  << ": PubSubCommunicator failed to start");
        this->StopFsm();
        return false;
    }

    void StopCommunicator() {
        if (pubSubCommunicator_) {
            pubSubCommunicator_->StopFsm();
        }
    }

    // The one report to the parent, then stop.
    void Finish(int info) {
        if (this->target_) {
            this->RaiseEvent(this->target_, this->targetEventId_, info);
        }
        this->StopFsm();
    }

    // Drops the machine's pending time-out: once it is not wanted it would only keep the
    // machine alive in the queue.
    void CancelTimeout() {
        if (auto dispatcher = this->GetDispatcher()) {
            dispatcher->ClearEvent(this->shared_from_this(), Events::eTimeout, true);
        }
    }

    // The payload of the event being delivered, taken over.
    std::unique_ptr<fsm::FsmEventData> TakeEventData() {
        auto dispatcher = this->GetDispatcher();
        return dispatcher ? std::move(dispatcher->currentEventData) : nullptr;
    }

    std::shared_ptr<OskaSessionIdProviderIf> idProvider_;
    std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory_;
    std::shared_ptr<OskaPubSubCommunicatorIf> pubSubCommunicator_;
    std::shared_ptr<MessageFactoryIf> messageFactory_;
};

}  // namespace oska::session_handler
