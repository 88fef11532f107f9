#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fleet_sim/FleetSimulation.h"
#include "fsm/EventQueue.h"

namespace oska::fleet_sim {

// The one simulated time of the whole fleet: every vehicle's dispatcher, boot clock and
// authentic time read it, and only the fleet's scheduler moves it.
struct FleetClock {
    fsm::EventQueue::TimePoint now{};
    std::chrono::nanoseconds SinceStart() const { return now.time_since_epoch(); }
};

class SimulatedCommunicator;

// What the network knows of one vehicle, and what it counts for it from the trigger on.
struct VehicleLink {
    std::size_t index = 0;
    std::chrono::milliseconds latency{0};  // one way, vehicle to broker
    std::uint64_t connects = 0;
    std::uint64_t dh1s = 0;
};

// The broker and the backend behind it, reduced to when an answer arrives. The broker
// accepts a share of the fleet's CONNECTs per second and refuses the rest; during a refusal
// window it drops every connection and refuses all. The backend answers DH1s in arrival
// order at its own rate; a DH1 that arrives while it is absent, or whose answer falls into
// an absence, is lost. Every decision is taken when the vehicle sends, from the arrival time.
class SimulatedNetwork {
public:
    SimulatedNetwork(const FleetConfig& config, const FleetClock& clock, std::chrono::nanoseconds trigger);

    struct ConnectOutcome {
        bool accepted = false;
        int delayMs = 0;  // until the CONNACK (or the refusal) reaches the vehicle
    };
    ConnectOutcome Connect(VehicleLink& vehicle);
    // Milliseconds until the DH2 answer reaches the vehicle; empty when the DH1 is lost.
    std::optional<int> PublishDh1(VehicleLink& vehicle);

    // Connections the broker holds, so that it can drop them; keys keep the order of
    // acceptance, which makes a drop deterministic.
    std::uint64_t Attach(SimulatedCommunicator* communicator);
    void Detach(std::uint64_t key);
    // Drops every connection (each reports an error to its vehicle); returns the vehicles touched.
    std::vector<std::size_t> DropAll();

    // Per slot of kSlot from the trigger on.
    static constexpr std::chrono::milliseconds kSlot{10};
    const std::vector<std::uint32_t>& ConnectsPerSlot() const { return connectsPerSlot_; }
    const std::vector<std::uint32_t>& Dh1sPerSlot() const { return dh1sPerSlot_; }
    std::uint64_t RefusedConnects() const { return refused_; }
    std::uint64_t LostDh1s() const { return lost_; }

private:
    std::chrono::nanoseconds SinceTrigger(std::chrono::nanoseconds simulated) const { return simulated - trigger_; }
    static void Count(std::vector<std::uint32_t>& perSlot, std::chrono::nanoseconds sinceTrigger);
    static bool Within(const std::vector<Window>& windows, std::chrono::nanoseconds sinceTrigger);

    const FleetConfig& config_;
    const FleetClock& clock_;
    const std::chrono::nanoseconds trigger_;  // simulated time of the trigger
    const std::uint32_t connectsPerSecond_cap_;
    const std::chrono::nanoseconds backendServiceTime_;
    std::unordered_map<std::int64_t, std::uint32_t> acceptedInSecond_;
    std::chrono::nanoseconds backendFreeAt_{0};
    std::map<std::uint64_t, SimulatedCommunicator*> connections_;
    std::uint64_t nextKey_ = 1;
    std::vector<std::uint32_t> connectsPerSlot_;
    std::vector<std::uint32_t> dh1sPerSlot_;
    std::uint64_t refused_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace oska::fleet_sim
