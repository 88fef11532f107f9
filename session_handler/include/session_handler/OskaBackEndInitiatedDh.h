#pragma once

#include <chrono>
#include <memory>

#include "oska_ports/OskaBackEndInitiatedDhIf.h"
#include "oska_ports/TimeStamp.h"
#include "session_handler/PubSubChildFsm.h"

namespace oska::session_handler {

// Subscribes to the backend's DH0 topic over its own pub/sub communicator and waits,
// without a time limit, for one DH0; reports accepted (0), failed (1) or an unexpected
// event (2) once, then stops.
class OskaBackEndInitiatedDh : public PubSubChildFsm<OskaBackEndInitiatedDh, OskaBackEndInitiatedDhIf> {
public:
    static constexpr const char* kName = "OskaBackEndInitiatedDh";
    // Has to match the topic the backend publishes on, so it cannot be changed on one side alone.
    static constexpr const char* kDh0Topic = "XOLA-OskaKeyEst-8124.CTDH0";
    // In milliseconds, so 10 seconds. The wait for the DH0 itself has no such limit.
    static constexpr int kSubAckTimeoutMs = 10000;
    static constexpr int kTimeRetryDelayMs = 10000;
    // The three outcomes must stay distinct, and their values must agree with what the receiver of
    // the report expects.
    static constexpr int kReportAccepted = 0;
    static constexpr int kReportFailed = 1;
    static constexpr int kReportUnexpectedEvent = 2;

    OskaBackEndInitiatedDh(std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                           std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                           std::shared_ptr<MessageFactoryIf> messageFactory,
                           std::chrono::nanoseconds authenticTimeJitter,
                           std::chrono::nanoseconds dh0FreshnessTimeframe);

    void OnTerminate() override;
    [[nodiscard]] bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                             int reportId) override;
    [[nodiscard]] bool HasListened() const override { return listened_; }

private:
    void FsmStateWaitPubSubReady(int eventId, int eventInfo);
    void FsmStateWaitForDH0SubAck(int eventId, int eventInfo);
    void FsmStateWaitForDH0Message(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo) override;

    bool HandleDH0Message(const TimeStamp& now);
    void CancelTimers();

    std::chrono::nanoseconds authenticTimeJitter_;
    std::chrono::nanoseconds dh0FreshnessTimeframe_;
    std::string refusalReason_;  // why the last DH0 was refused, for the outcome line
    bool listened_ = false;      // the DH0 subscription was acknowledged
};

}  // namespace oska::session_handler
