#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "SimulatedCommunicator.h"
#include "SimulatedNetwork.h"
#include "VehicleDoubles.h"
#include "fleet_sim/FleetSimulation.h"
#include "fsm/EventDispatcher.h"
#include "oska_ports/OskaSessionExpiryTimerFactoryIf.h"
#include "session_handler/OskaBackEndInitiatedDhFactory.h"
#include "session_handler/OskaKeyAgreementFactory.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::fleet_sim {

// What every vehicle of the fleet shares: the clock, authentic time, the network and the
// production factories of the state machines (stateless).
struct FleetServices {
    FleetClock& clock;
    std::shared_ptr<session_handler::OskaSessionIdProviderIf> authenticTime;
    SimulatedNetwork& network;
    session_handler::OskaKeyAgreementFactory keyAgreements;
    session_handler::OskaBackEndInitiatedDhFactory backEndInitiatedDhs;
    QuietLifecycleAdapterFactory lifecycle;
};

// One vehicle's service process: its own dispatcher on the fleet's clock, the production
// session handler with its production children, and its own trust store, which outlives
// a restart of the process.
class SimulatedVehicle {
public:
    using TimePoint = fsm::EventQueue::TimePoint;

    // Holds a confirmed secret for `heldMasterSession`; watches when `watchedMasterSession` is confirmed.
    SimulatedVehicle(FleetServices& services, std::size_t index, VehicleSettings settings,
                     std::chrono::milliseconds latency, std::uint32_t heldMasterSession,
                     std::uint32_t watchedMasterSession, std::uint64_t randomSeed);
    ~SimulatedVehicle();
    SimulatedVehicle(const SimulatedVehicle&) = delete;
    SimulatedVehicle& operator=(const SimulatedVehicle&) = delete;

    // Starts the service process (again after Stop).
    void Start();
    // Stops the process as SIGTERM would: every machine and connection ends.
    void Stop();
    bool Running() const { return handler_ != nullptr; }

    // Delivers everything due at the fleet's current time: a fired boot alarm (as a
    // readable descriptor) and the dispatcher's due events, until nothing more is due.
    void DeliverDue();
    // When something is next due for this vehicle; empty when nothing is pending.
    std::optional<TimePoint> NextDue() const;

    const VehicleLink& Link() const { return link_; }
    const SimulatedTrustStore& TrustStore() const { return *store_; }
    std::uint64_t DeliveredEvents() const { return delivered_; }

    std::uint64_t generation = 0;  // the fleet scheduler's: which of its entries is current

private:
    class ExpiryTimers;

    FleetServices& services_;
    VehicleSettings settings_;
    VehicleLink link_;
    std::shared_ptr<SimulatedTrustStore> store_;
    std::shared_ptr<SimulatedCommunicatorFactory> communicators_;
    std::unique_ptr<ExpiryTimers> expiryTimers_;
    std::optional<std::chrono::nanoseconds> alarmDeadline_;
    std::weak_ptr<fsm::Fsm> expiryTimer_;
    std::shared_ptr<fsm::EventDispatcher> dispatcher_;
    std::shared_ptr<session_handler::OskaSessionHandlerFsm> handler_;
    std::uint64_t delivered_ = 0;
    // Each start of the process draws its own sequence, as a restarted service seeds anew.
    std::uint64_t randomSeed_;
    std::uint64_t starts_ = 0;
};

}  // namespace oska::fleet_sim
