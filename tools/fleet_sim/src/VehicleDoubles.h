#pragma once

// The cheap stand-ins of one simulated vehicle for what costs real time and is not about
// timing: the trust store, the message factory's cryptography, the boot alarm, authentic
// time and the lifecycle services. The state machines above them are the production ones.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimulatedNetwork.h"
#include "fsm/BootAlarm.h"
#include "oska_ports/MessageFactoryIf.h"
#include "oska_ports/OskaSessionIdProviderIf.h"
#include "oska_ports/ProcessLifecycleAdapterFactoryIf.h"
#include "oska_ports/ProcessLifecycleAdapterIf.h"
#include "oska_ports/SessionCryptoIf.h"

namespace oska::fleet_sim {

// Which master sessions hold a confirmed secret, and when the watched one was confirmed.
class SimulatedTrustStore : public session_handler::SessionCryptoIf {
public:
    using Codes = session_handler::OskaReturnCodes;

    SimulatedTrustStore(const FleetClock& clock, std::uint32_t watched) : clock_(clock), watched_(watched) {}

    std::shared_ptr<session_handler::SharedSessionSecretIf> InitializeSharedSecret(unsigned int) override {
        return nullptr;
    }
    Codes SharedSecretExists(unsigned int masterSessionId) override {
        return Holds(masterSessionId) ? Codes::eOk : Codes::eSecretNotFound;
    }
    Codes FindPrimaryMasterSession(unsigned int masterSessionId, unsigned int& primary) override {
        for (auto it = confirmed_.rbegin(); it != confirmed_.rend(); ++it) {
            if (*it <= masterSessionId) {
                primary = *it;
                return Codes::eOk;
            }
        }
        return Codes::eNoSecretAvailable;
    }
    Codes CreateMacTag(DhMessageType, unsigned int, const std::string&, std::vector<unsigned char>&) override {
        return Codes::eFailure;
    }
    Codes StoreAlgorithms(unsigned int, common::AuthenticationAlgorithm,
                          common::AuthenticationAndCipheringAlgorithm) override {
        return Codes::eOk;
    }
    Codes MarkSecretAsConfirmed(unsigned int masterSessionId) override {
        if (!Holds(masterSessionId)) {
            confirmed_.insert(std::upper_bound(confirmed_.begin(), confirmed_.end(), masterSessionId), masterSessionId);
        }
        if (masterSessionId == watched_ && !watchedConfirmedAt_) watchedConfirmedAt_ = clock_.SinceStart();
        return Codes::eOk;
    }
    Codes ClearSecureStorage(std::chrono::nanoseconds) override {
        confirmed_.clear();
        return Codes::eOk;
    }
    void RemoveObsoleteKeys(unsigned int currentMsid) override {
        std::erase_if(confirmed_, [currentMsid](std::uint32_t msid) { return msid + 1 < currentMsid; });
    }
    void RemoveObsoleteSessionKeys(unsigned int, unsigned int) override {}

    bool Holds(std::uint32_t masterSessionId) const {
        return std::binary_search(confirmed_.begin(), confirmed_.end(), masterSessionId);
    }
    // Simulated time at which the watched master session was first confirmed.
    std::optional<std::chrono::nanoseconds> WatchedConfirmedAt() const { return watchedConfirmedAt_; }

private:
    const FleetClock& clock_;
    const std::uint32_t watched_;
    std::vector<std::uint32_t> confirmed_;  // ascending
    std::optional<std::chrono::nanoseconds> watchedConfirmedAt_;
};

// The message factory without cryptography: a DH1 names its master session and the
// agreement's serial, the backend's DH2 echoes both, and a DH2 that matches the agreement
// under way confirms its secret, as a verified DH2 does.
class SimulatedMessageFactory : public session_handler::MessageFactoryIf {
public:
    using Codes = session_handler::OskaReturnCodes;
    using TimeStamp = session_handler::TimeStamp;

    explicit SimulatedMessageFactory(std::shared_ptr<SimulatedTrustStore> store) : store_(std::move(store)) {}

    Codes HandleDH0Message(std::vector<unsigned char>, TimeStamp, std::chrono::nanoseconds,
                           std::chrono::nanoseconds) override {
        return Codes::eFailure;  // the simulated backend sends no DH0
    }
    std::vector<unsigned char> CreateDH1Message(unsigned int masterSessionId, unsigned int, TimeStamp,
                                                const std::string&) override {
        awaiting_ = {masterSessionId, ++serial_};
        return Encode(*awaiting_);
    }
    Codes HandleDH2Message(unsigned int masterSessionId, std::vector<unsigned char> message, const std::string&,
                           TimeStamp) override {
        const auto answer = Decode(message);
        if (!awaiting_ || !answer || *answer != *awaiting_ || answer->masterSessionId != masterSessionId) {
            return Codes::eFailure;  // an answer to an earlier agreement: its key is gone
        }
        awaiting_.reset();
        return store_->MarkSecretAsConfirmed(masterSessionId);
    }
    std::optional<session_handler::Dh0Refusal> LastDh0Refusal() const override { return std::nullopt; }
    bool IsAwaitingDH2() const override { return awaiting_.has_value(); }
    void AbandonAgreement() override { awaiting_.reset(); }
    std::vector<unsigned char> CreateDH3Message(unsigned int, const std::string&) const override { return {0xd3}; }

private:
    struct Agreement {
        std::uint32_t masterSessionId = 0;
        std::uint32_t serial = 0;
        bool operator==(const Agreement&) const = default;
    };
    static std::vector<unsigned char> Encode(const Agreement& agreement) {
        std::vector<unsigned char> bytes(sizeof agreement);
        std::memcpy(bytes.data(), &agreement, sizeof agreement);
        return bytes;
    }
    static std::optional<Agreement> Decode(const std::vector<unsigned char>& bytes) {
        if (bytes.size() != sizeof(Agreement)) return std::nullopt;
        Agreement agreement;
        std::memcpy(&agreement, bytes.data(), sizeof agreement);
        return agreement;
    }

    std::shared_ptr<SimulatedTrustStore> store_;
    std::optional<Agreement> awaiting_;
    std::uint32_t serial_ = 0;
};

// The boot alarm of one vehicle: the fleet's scheduler fires it at its deadline, as the
// kernel makes the timer descriptor readable.
class SimulatedBootAlarm : public fsm::BootAlarmIf {
public:
    // Registered with the vehicle's dispatcher but never polled.
    static constexpr int kDescriptor = 1 << 20;

    explicit SimulatedBootAlarm(std::optional<std::chrono::nanoseconds>& deadline) : deadline_(deadline) {}

    int Descriptor() const override { return kDescriptor; }
    bool ArmAt(std::chrono::nanoseconds bootDeadline) override {
        deadline_ = bootDeadline;
        return true;
    }
    void Disarm() override { deadline_.reset(); }
    void Acknowledge() override {}

private:
    std::optional<std::chrono::nanoseconds>& deadline_;
};

// Authentic time for every vehicle: the fleet's clock from a fixed authentic start.
class SimulatedAuthenticTime : public session_handler::OskaSessionIdProviderIf {
public:
    SimulatedAuthenticTime(const FleetClock& clock, std::chrono::nanoseconds start) : clock_(clock), start_(start) {}
    session_handler::TimeStamp GetCurrentTime() override {
        return session_handler::TimeStamp(start_ + clock_.SinceStart());
    }

private:
    const FleetClock& clock_;
    const std::chrono::nanoseconds start_;
};

// No service manager, no health supervision: one shared adapter that does nothing.
class QuietLifecycleAdapterFactory : public session_handler::ProcessLifecycleAdapterFactoryIf {
public:
    std::shared_ptr<process_lifecycle_adapter::ProcessLifecycleAdapterIf> Create() const override { return adapter_; }

private:
    class Adapter : public process_lifecycle_adapter::ProcessLifecycleAdapterIf {
    public:
        int Initialize(const std::string&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*) override {
            return 0;
        }
        int Initialize(const std::string&, process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*,
                       process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {
            return 0;
        }
        int NotifyInit(const std::string&,
                       process_lifecycle_adapter::ProcessLifecycleAdapterStateCallbackIf*) override {
            return 0;
        }
        void Configure(const ConfigParams&) override {}
        void StateChanged(process_lifecycle_adapter::ProcessState, unsigned int) override {}
        void StateChanged(bool) override {}
    };
    std::shared_ptr<Adapter> adapter_ = std::make_shared<Adapter>();
};

}  // namespace oska::fleet_sim
