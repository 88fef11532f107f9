#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::fleet_sim {

// What befalls the fleet at the scenario's trigger (time 0 of every figure).
enum class Scenario {
    kBoundary,       // a master session ends for every vehicle at once
    kBrokerRefusal,  // a master session ends; the broker drops every connection and refuses for 75 s
    kBackendAbsent,  // the backend is gone from 10 minutes before to 20 minutes after a master-session end
    kFleetRestart,   // every vehicle's service restarts at once (a software update), trust stores kept
};

inline constexpr Scenario kAllScenarios[] = {Scenario::kBoundary, Scenario::kBrokerRefusal, Scenario::kBackendAbsent,
                                             Scenario::kFleetRestart};

// "boundary", "broker-refusal", "backend-absent", "fleet-restart".
const char* ScenarioName(Scenario scenario);
std::optional<Scenario> ParseScenario(std::string_view name);

// One vehicle's values, as its composition root hands them to the session handler. Each
// vehicle of a fleet gets its own (FleetConfig::vehicleSettings), so a fleet can mix them.
struct VehicleSettings {
    std::chrono::nanoseconds authenticTimeJitter{std::chrono::seconds(120)};
    std::chrono::nanoseconds dh0FreshnessTimeframe{std::chrono::seconds(300)};
    // The service's defaults: jittered, growing retries and a spread start after a
    // master-session end.
    session_handler::OskaSessionHandlerFsm::Timing timing;

    // The fixed pace for comparison: every retry after 10 s, every boundary agreement 10 s
    // after the master session ends.
    static VehicleSettings FixedPace();
};

// "default" (VehicleSettings{}) and "fixed" (VehicleSettings::FixedPace()).
std::optional<VehicleSettings> ParseTiming(std::string_view name);

// A stretch of simulated time relative to the trigger, [from, until).
struct Window {
    std::chrono::nanoseconds from{0};
    std::chrono::nanoseconds until{0};
    bool Contains(std::chrono::nanoseconds at) const { return at >= from && at < until; }
};

struct FleetConfig {
    Scenario scenario = Scenario::kBoundary;
    std::size_t vehicles = 200;
    std::uint64_t seed = 1;
    // Empty: every vehicle gets VehicleSettings{}. Each vehicle's random source (its retry
    // waits, its start after a boundary) is seeded from `seed` and its index.
    std::function<VehicleSettings(std::size_t vehicle)> vehicleSettings;
    std::string timingName = "default";  // how the figures name the vehicles' settings
    // CONNECTs the broker accepts in one second, as a share of the fleet; the rest of that
    // second is refused ("server busy").
    double brokerConnectsPerSecondShare = 1.0;
    // DH1s the backend answers in one second, as a share of the fleet; it takes them in the
    // order they arrive.
    double backendDh1PerSecondShare = 0.01;
    // One-way latency between a vehicle and the broker, drawn once per vehicle.
    std::chrono::milliseconds minLatency{10};
    std::chrono::milliseconds maxLatency{60};
    // Vehicles start, holding a confirmed secret for the master session then current, at
    // random within the first `startSpread` of the run, `lead` before the trigger.
    std::chrono::nanoseconds lead{std::chrono::minutes(20)};
    std::chrono::nanoseconds startSpread{std::chrono::minutes(5)};
    // The run ends this long after the trigger.
    std::chrono::nanoseconds horizon{std::chrono::hours(4)};
    // Filled in by ForScenario; may be changed before the run.
    std::vector<Window> brokerRefusals;   // every connection dropped at `from`, CONNECTs refused until `until`
    std::vector<Window> backendAbsences;  // no backend subscribed: DH1s published then are lost
    bool restartAtTrigger = false;
    // The trigger lies on a master-session boundary (else a day before one).
    bool triggerAtBoundary = true;

    // The scenario's outages and trigger for a fleet of `vehicles` run with `seed`.
    static FleetConfig ForScenario(Scenario scenario, std::size_t vehicles, std::uint64_t seed);
};

// What a run shows. Every count and time is taken from the trigger on.
struct FleetFigures {
    Scenario scenario = Scenario::kBoundary;
    std::string timing;  // FleetConfig::timingName
    std::size_t vehicles = 0;
    std::uint64_t seed = 0;
    // The busiest second: the one-second window (sliding in steps of 10 ms) that holds the
    // most, its share of the fleet and where it starts.
    double busiestDh1Share = 0;
    std::chrono::milliseconds busiestDh1From{0};
    double busiestConnectShare = 0;
    std::chrono::milliseconds busiestConnectFrom{0};
    // Until 99 % of the vehicles hold a confirmed secret for the master session current at
    // the trigger's end; empty when that was not reached within the horizon. Also counted
    // from the end of the scenario's last outage.
    std::optional<std::chrono::nanoseconds> timeTo99;
    std::optional<std::chrono::nanoseconds> timeTo99AfterRecovery;
    std::size_t confirmedAtEnd = 0;
    // Per vehicle: DH1s published and CONNECTs sent.
    double dh1sPerVehicleMean = 0;
    std::uint64_t dh1sPerVehicleMax = 0;
    double connectsPerVehicleMean = 0;
    std::uint64_t connectsPerVehicleMax = 0;
    std::uint64_t refusedConnects = 0;
    std::uint64_t lostDh1s = 0;
    std::uint64_t deliveredEvents = 0;  // by every vehicle's dispatcher, warm-up included

    bool operator==(const FleetFigures&) const = default;
};

// Runs the fleet on simulated time; the same config gives the same figures (with the same
// build: the distributions of the standard library may differ between libraries). Throws
// std::invalid_argument for a config it cannot run (a latency range upside down, a capacity
// of 0 or less, a start spread beyond the lead, no horizon).
FleetFigures RunFleet(const FleetConfig& config);

// One row per run: the figures above, in seconds and shares.
std::string FormatTable(const std::vector<FleetFigures>& runs);

}  // namespace oska::fleet_sim
