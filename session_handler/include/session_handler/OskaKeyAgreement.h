#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oska_ports/OskaKeyAgreementIf.h"
#include "session_handler/PubSubChildFsm.h"

namespace oska::session_handler {

// One vehicle-initiated key agreement: broker URL, DH2 subscription, DH1, DH2, DH3 over
// its own pub/sub communicator. Reports success (0) or failure (1) once, then stops.
class OskaKeyAgreement : public PubSubChildFsm<OskaKeyAgreement, OskaKeyAgreementIf> {
public:
    static constexpr const char* kName = "OskaKeyAgreement";
    static constexpr const char* kDh1Topic = "XOLA-OskaKeyEst-8124.CODH1";
    static constexpr const char* kDh1MessageType = "XOLA_CO_E2EKeyAndCapabilityAgreementDH1_v1";
    static constexpr const char* kDh2Topic = "XOLA-OskaKeyEst-8124.CTDH2";
    // Has no message type beside it, because Subscribe takes a topic alone while Publish needs
    // both.
    static constexpr const char* kDh3Topic = "XOLA-OskaKeyEst-8124.CODH3";
    static constexpr const char* kDh3MessageType = "XOLA_CO_E2EKeyAndCapabilityAgreementDH3_v1";
    static constexpr int kSubAckTimeoutMs = 10000;
    // 5400000 ms / 60000 = 90 minutes, against 10 s for the two acknowledgements.
    static constexpr int kDh2TimeoutMs = 5400000;
    static constexpr int kDh3PubAckTimeoutMs = 10000;
    // Both values must match KeyAgreementResultInfo (0 succeeded, 1 failed), as the parent reads
    // the info by that enum.
    static constexpr int kReportSuccess = 0;
    static constexpr int kReportFailure = 1;

    OskaKeyAgreement(std::shared_ptr<SessionCryptoIf> sessionCrypto,
                     std::shared_ptr<OskaSessionIdProviderIf> idProvider,
                     std::shared_ptr<PubSubCommunicatorFactoryIf> pubSubCommunicatorFactory,
                     std::shared_ptr<MessageFactoryIf> messageFactory);

    void OnTerminate() override;
    [[nodiscard]] bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
                             int reportId, std::uint32_t masterSessionId,
                             std::uint32_t primaryMasterSessionId) override;

    // Host part of a broker URL: scheme, then everything from the first colon, then any
    // path removed, in that order. Logs each step.
    static std::string GetUrlHostname(const std::string& url);

    // Refers to a member, so it is valid only while this object lives; FailureReason returns a
    // copy instead.
    const std::string& BrokerHostname() const { return brokerHostname_; }
    std::string FailureReason() const override { return failureReason_; }

private:
    void FsmStateWaitPubSubReady(int eventId, int eventInfo);
    void FsmStateWaitInvocationUrl(int eventId, int eventInfo);
    void FsmStateWaitForDH2SubAck(int eventId, int eventInfo);
    void FsmStateWaitForDH2Message(int eventId, int eventInfo);
    void FsmStateWaitForDH3PubAck(int eventId, int eventInfo);
    void DefaultEventHandler(int eventId, int eventInfo) override;

    bool SendDH1Message();
    bool HandleDH2Message();
    bool SendDH3Message();
    void CommunicatorReportNotReady(const char* state, int eventInfo);
    // Logs the outcome line, then reports to the parent and stops.
    void Finish(int info, const char* failureReason = nullptr);

    std::shared_ptr<SessionCryptoIf> sessionCrypto_;
    std::uint32_t masterSessionId_ = 0;
    std::uint32_t primaryMasterSessionId_ = 0;
    std::string brokerHostname_;
    // Steady clock, so that setting the system time cannot distort measured durations.
    std::chrono::steady_clock::time_point startedAt_{};
    // Set when DH1 is handed to the broker connection and DH3 is acknowledged: the round trip
    // through the backend, reported with the outcome.
    std::optional<std::chrono::steady_clock::time_point> dh1PublishedAt_;
    // Empty until that step is reached; a round trip exists only when both time points are set.
    std::optional<std::chrono::steady_clock::time_point> dh3AcknowledgedAt_;
    std::string failureReason_;
};

}  // namespace oska::session_handler
