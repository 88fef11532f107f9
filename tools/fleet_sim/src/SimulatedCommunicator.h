#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedNetwork.h"
#include "oska_ports/OskaPubSubCommunicatorIf.h"
#include "oska_ports/PubSubCommunicatorFactoryIf.h"

namespace oska::fleet_sim {

// One broker connection of a simulated vehicle, in place of the vehicle connector: it
// connects when started, answers on the vehicle's own dispatcher after the network's
// latency, and reports to its machine exactly as the production communicator does
// (eReady, eSubAck, ePubAck, eUrlReceived, eMessageReceived; eError, then stopped).
class SimulatedCommunicator : public session_handler::OskaPubSubCommunicatorIf {
public:
    static constexpr const char* kBrokerUrl = "mqtts://broker.fleet.example:8883";

    SimulatedCommunicator(SimulatedNetwork& network, VehicleLink& vehicle);

    bool Start(std::shared_ptr<fsm::EventDispatcher> dispatcher, std::shared_ptr<fsm::Fsm> parent,
               int reportId) override;
    bool Publish(const std::string& oid, const std::string& messageType, std::vector<unsigned char> payload) override;
    bool Subscribe(const std::string& oid) override;
    bool GetBrokerUrl() override;
    void OnTerminate() override;

    // The broker dropped the connection (it restarts).
    void Drop();
    std::size_t Vehicle() const { return vehicle_.index; }

private:
    enum Event : int { eConnack = 100, eSubAck, ePubAck, eUrl, eMessage, eDropped };

    void FsmStateConnecting(int eventId, int eventInfo);
    void FsmStateReady(int eventId, int eventInfo);
    void Report(int info, std::unique_ptr<fsm::FsmEventData> data = nullptr);
    void Fail();
    int RoundTripMs() const { return 2 * static_cast<int>(vehicle_.latency.count()); }

    SimulatedNetwork& network_;
    VehicleLink& vehicle_;
    bool ready_ = false;
    bool dh2Subscribed_ = false;
    std::uint64_t connection_ = 0;  // the broker's key, 0 while not connected
};

// Makes the communicators of one vehicle.
class SimulatedCommunicatorFactory : public session_handler::PubSubCommunicatorFactoryIf {
public:
    SimulatedCommunicatorFactory(SimulatedNetwork& network, VehicleLink& vehicle)
        : network_(network), vehicle_(vehicle) {}

    std::shared_ptr<session_handler::OskaPubSubCommunicatorIf> Create() const override {
        return std::make_shared<SimulatedCommunicator>(network_, vehicle_);
    }

private:
    SimulatedNetwork& network_;
    VehicleLink& vehicle_;
};

}  // namespace oska::fleet_sim
