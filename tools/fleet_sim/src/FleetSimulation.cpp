/*
 * Simulates the fleet event by event on one shared clock that jumps from one due moment to the
 * next. RunFleet checks the config and builds a Fleet, whose constructor draws each vehicle's
 * latency, seed and start from one random source. The loop in Run then takes the earliest of three
 * things: a fleet-wide event, a vehicle's first start or a vehicle's next due work. Serving a
 * vehicle delivers what is due and queues it again under a new generation, which makes its older
 * queue entries void. When the horizon is passed, the figures are gathered from the trust stores,
 * the links and the network's counters.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <stdexcept>
#include <tuple>

#include "SimulatedNetwork.h"
#include "SimulatedVehicle.h"
#include "fleet_sim/FleetSimulation.h"
#include "oska_ports/TimeStamp.h"

namespace oska::fleet_sim {

namespace {

using namespace std::chrono_literals;
using session_handler::TimeStamp;
using std::chrono::nanoseconds;
using TimePoint = fsm::EventQueue::TimePoint;

// ScenarioName and ParseScenario both search this table, so a printed name can be parsed back. A
// scenario without a row prints as "unknown" and cannot be chosen by name.
constexpr struct {
    Scenario scenario;
    const char* name;
} kScenarioNames[] = {
    {Scenario::kBoundary, "boundary"},
    {Scenario::kBrokerRefusal, "broker-refusal"},
    {Scenario::kBackendAbsent, "backend-absent"},
    {Scenario::kFleetRestart, "fleet-restart"},
};

// Some authentic time in 2027; the trigger is placed relative to its master session.
constexpr nanoseconds kAuthenticReference = 1'800'000'000s;

// The vehicle next due first; among equals the lower index, so a run never depends on
// the order of the heap.
struct Due {
    TimePoint at;
    std::size_t vehicle;
    // The vehicle's generation when this entry was queued; a mismatch later marks the entry as
    // stale. Entries in starts_ carry 0 and are not checked.
    std::uint64_t generation;
    bool operator>(const Due& other) const {
        return std::tie(at, vehicle, generation) > std::tie(other.at, other.vehicle, other.generation);
    }
};

// What happens to the whole fleet at once.
struct FleetEvent {
    TimePoint at;
    enum Kind { kBrokerDropsAll, kRestartAll } kind;
};

// The share can exceed 1, as one vehicle may count several times within a second. The default
// value stands for no traffic at all.
struct Busiest {
    double share = 0;
    std::chrono::milliseconds from{0};
};

// The one-second window, sliding slot by slot, that holds the most.
Busiest BusiestSecond(const std::vector<std::uint32_t>& perSlot, std::size_t vehicles) {
    // The window's width in slots: 100 for slots of 10 ms.
    constexpr auto kWidth = static_cast<std::size_t>(std::chrono::milliseconds(1s) / SimulatedNetwork::kSlot);
    std::uint64_t inWindow = 0;
    std::uint64_t most = 0;
    std::size_t mostEnd = 0;
    for (std::size_t slot = 0; slot < perSlot.size(); ++slot) {
        // Keeps a running sum instead of adding up each window anew: the new slot enters and the
        // one a full width back leaves. With 100 slots, slot 0 leaves when slot 100 enters.
        inWindow += perSlot[slot];
        if (slot >= kWidth) inWindow -= perSlot[slot - kWidth];
        // Strictly greater, so among equally busy windows the earliest is reported.
        if (inWindow > most) {
            most = inWindow;
            mostEnd = slot;
        }
    }
    if (most == 0) return {};
    // A window ending at slot 250 begins at 251 - 100 = 151. One ending before a full second has
    // passed begins at 0; the unsigned subtraction would otherwise wrap.
    const std::size_t first = mostEnd + 1 >= kWidth ? mostEnd + 1 - kWidth : 0;
    // The window starts where its first counted slot does.
    std::size_t start = first;
    while (start < mostEnd && perSlot[start] == 0) ++start;
    return {static_cast<double>(most) / static_cast<double>(vehicles),
            SimulatedNetwork::kSlot * static_cast<std::int64_t>(start)};
}

// One run of one config. Run uses up the start queue and moves the clock, so each Fleet is good
// for a single call.
class Fleet {
public:
    explicit Fleet(const FleetConfig& config)
        : config_(config),
          trigger_(config.lead),
          authenticStart_(AuthenticStart(config)),
          network_(config, clock_, trigger_),
          services_{clock_, std::make_shared<SimulatedAuthenticTime>(clock_, authenticStart_), network_, {}, {}, {}} {
        // held is the master session at simulated time 0, which the vehicles begin with; watched_
        // is the one at the trigger, which the figures ask about.
        const std::uint32_t held = TimeStamp(authenticStart_).GetMasterSessionId();
        watched_ = TimeStamp(authenticStart_ + trigger_).GetMasterSessionId();
        // One generator serves all vehicles in index order: latency, then the vehicle's own seed,
        // then its start. Adding or reordering draws changes the figures of every seed.
        std::mt19937_64 random(config.seed);
        std::uniform_int_distribution<std::int64_t> latency(config.minLatency.count(), config.maxLatency.count());
        // The distribution includes both ends, so the 1 taken off keeps starts below startSpread.
        // The clamp leaves the valid range 0 to 0 when the spread is zero.
        std::uniform_int_distribution<std::int64_t> start(0, std::max<std::int64_t>(0, config.startSpread.count() - 1));
        vehicles_.reserve(config.vehicles);
        for (std::size_t i = 0; i < config.vehicles; ++i) {
            const VehicleSettings settings = config.vehicleSettings ? config.vehicleSettings(i) : VehicleSettings{};
            const auto oneWay = std::chrono::milliseconds(latency(random));
            vehicles_.push_back(
                std::make_unique<SimulatedVehicle>(services_, i, settings, oneWay, held, watched_, random()));
            starts_.push(Due{TimePoint(nanoseconds(start(random))), i, 0});
        }
        for (const auto& refusal : config.brokerRefusals) {
            events_.push_back({TimePoint(trigger_ + refusal.from), FleetEvent::kBrokerDropsAll});
        }
        if (config.restartAtTrigger) events_.push_back({TimePoint(trigger_), FleetEvent::kRestartAll});
        // Stable, so events at the same moment keep the order in which they were added: broker
        // drops before a restart.
        std::stable_sort(events_.begin(), events_.end(),
                         [](const FleetEvent& a, const FleetEvent& b) { return a.at < b.at; });
    }

    FleetFigures Run() {
        const TimePoint end(trigger_ + config_.horizon);
        std::size_t nextEvent = 0;
        while (true) {
            // Must come before the top is read, or a void entry could move the clock and serve a
            // vehicle at the wrong time.
            DropStale();
            // TimePoint::max() stands for "nothing waiting". When all three sources are empty, the
            // minimum lies beyond the end and the loop stops.
            const TimePoint vehicleAt = queue_.empty() ? TimePoint::max() : queue_.top().at;
            const TimePoint startAt = starts_.empty() ? TimePoint::max() : starts_.top().at;
            const TimePoint eventAt = nextEvent < events_.size() ? events_[nextEvent].at : TimePoint::max();
            const TimePoint at = std::min({vehicleAt, startAt, eventAt});
            if (at > end) break;
            // Time does not run backwards, even for an event dated before the present moment.
            clock_.now = std::max(clock_.now, at);
            // At equal times fleet events go first, then starts, then queued work. A vehicle due
            // to start at the very moment of a restart is therefore skipped by the restart and
            // started once.
            if (eventAt == at) {
                Apply(events_[nextEvent++]);
            } else if (startAt == at) {
                const std::size_t index = starts_.top().vehicle;
                starts_.pop();
                vehicles_[index]->Start();
                // Only serving puts a vehicle into queue_, so without this call a started vehicle
                // would not come up in the loop by itself.
                Serve(index);
            } else {
                const std::size_t index = queue_.top().vehicle;
                queue_.pop();
                Serve(index);
            }
        }
        clock_.now = std::max(clock_.now, end);
        return Figures();
    }

private:
    // Finds the first boundary after the reference and counts back. With a lead of 20 minutes,
    // simulated time 0 lies 20 minutes before the boundary, or 24 hours and 20 minutes when the
    // trigger is not at one.
    static nanoseconds AuthenticStart(const FleetConfig& config) {
        const TimeStamp reference(kAuthenticReference);
        nanoseconds trigger = kAuthenticReference + reference.GetTimeToNextMasterSession();
        if (!config.triggerAtBoundary) trigger -= 24h;
        return trigger - config.lead;
    }

    // A priority_queue cannot remove entries from its middle, so void ones stay until they reach
    // the top and are dropped here.
    void DropStale() {
        while (!queue_.empty() && queue_.top().generation != vehicles_[queue_.top().vehicle]->generation) {
            queue_.pop();
        }
    }

    void Serve(std::size_t index) {
        auto& vehicle = *vehicles_[index];
        // Delivery comes before rescheduling because handling an event can change when the vehicle
        // is next due.
        vehicle.DeliverDue();
        Reschedule(index);
    }

    void Reschedule(std::size_t index) {
        auto& vehicle = *vehicles_[index];
        // Raised before the push, so the new entry is the vehicle's only valid one. If it waited
        // for 40 s under generation 3 and is served early at 10 s, the entry for 40 s is void once
        // generation 4 begins. A vehicle with nothing due gets no entry.
        ++vehicle.generation;
        if (const auto due = vehicle.NextDue()) {
            // Work already overdue is queued for now rather than for the past.
            queue_.push(Due{std::max(*due, clock_.now), index, vehicle.generation});
        }
    }

    void Apply(const FleetEvent& event) {
        switch (event.kind) {
            case FleetEvent::kBrokerDropsAll:
                // The dropped vehicles are served at the same simulated moment, so their queue
                // entries reflect the lost connection.
                for (const std::size_t index : network_.DropAll()) Serve(index);
                break;
            case FleetEvent::kRestartAll:
                for (std::size_t index = 0; index < vehicles_.size(); ++index) {
                    if (!vehicles_[index]->Running()) continue;  // not started yet
                    vehicles_[index]->Stop();
                    vehicles_[index]->Start();
                    Serve(index);
                }
                break;
        }
    }

    FleetFigures Figures() const {
        FleetFigures figures;
        figures.scenario = config_.scenario;
        figures.timing = config_.timingName;
        figures.vehicles = config_.vehicles;
        figures.seed = config_.seed;
        const auto dh1 = BusiestSecond(network_.Dh1sPerSlot(), config_.vehicles);
        const auto connects = BusiestSecond(network_.ConnectsPerSlot(), config_.vehicles);
        figures.busiestDh1Share = dh1.share;
        figures.busiestDh1From = dh1.from;
        figures.busiestConnectShare = connects.share;
        figures.busiestConnectFrom = connects.from;

        std::vector<nanoseconds> confirmedAfterTrigger;
        std::uint64_t dh1s = 0;
        std::uint64_t connectCount = 0;
        for (const auto& vehicle : vehicles_) {
            if (vehicle->TrustStore().Holds(watched_)) {
                ++figures.confirmedAtEnd;
                // Times are counted from the trigger and cut off at 0. With the trigger at 1200 s,
                // a confirmation at 1230 s counts as 30 s; an earlier one, or a held secret
                // without a recorded time, counts as 0.
                const auto at = vehicle->TrustStore().WatchedConfirmedAt().value_or(nanoseconds(0));
                confirmedAfterTrigger.push_back(std::max(nanoseconds(0), at - trigger_));
            }
            const auto& link = vehicle->Link();
            dh1s += link.dh1s;
            connectCount += link.connects;
            figures.dh1sPerVehicleMax = std::max(figures.dh1sPerVehicleMax, link.dh1s);
            figures.connectsPerVehicleMax = std::max(figures.connectsPerVehicleMax, link.connects);
            figures.deliveredEvents += vehicle->DeliveredEvents();
        }
        // At least 1, so an empty fleet gives means of 0 instead of a division by zero.
        const auto fleet = static_cast<double>(std::max<std::size_t>(1, config_.vehicles));
        figures.dh1sPerVehicleMean = static_cast<double>(dh1s) / fleet;
        figures.connectsPerVehicleMean = static_cast<double>(connectCount) / fleet;
        figures.refusedConnects = network_.RefusedConnects();
        figures.lostDh1s = network_.LostDh1s();

        // Rounded up, so at least 99 % is really reached: 198 of 200 vehicles, 149 of 150, and all
        // of a fleet of 50.
        const auto needed = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(config_.vehicles)));
        // The test for 0 keeps needed - 1 from wrapping in an empty fleet. If too few vehicles
        // confirmed, both times stay empty.
        if (needed > 0 && confirmedAfterTrigger.size() >= needed) {
            // Puts the needed-th smallest time in its place without sorting the rest; that
            // vehicle's confirmation completes the 99 %.
            std::nth_element(confirmedAfterTrigger.begin(), confirmedAfterTrigger.begin() + (needed - 1),
                             confirmedAfterTrigger.end());
            figures.timeTo99 = confirmedAfterTrigger[needed - 1];
            nanoseconds recovered{0};
            // The latest end among all outages. With a refusal until 75 s, 90 s to reach 99 %
            // becomes 15 s after recovery; without outages the two times are equal.
            for (const auto* windows : {&config_.brokerRefusals, &config_.backendAbsences}) {
                for (const auto& window : *windows) recovered = std::max(recovered, window.until);
            }
            figures.timeTo99AfterRecovery = std::max(nanoseconds(0), *figures.timeTo99 - recovered);
        }
        return figures;
    }

    // A reference, so the config must outlive the Fleet. Members are initialised in the order
    // declared here: the clock, trigger and authentic start must stay above network_ and
    // services_, which are built from them.
    const FleetConfig& config_;
    FleetClock clock_;
    const nanoseconds trigger_;         // simulated time of the trigger
    const nanoseconds authenticStart_;  // authentic time at simulated time 0
    std::uint32_t watched_ = 0;
    SimulatedNetwork network_;
    FleetServices services_;
    std::vector<std::unique_ptr<SimulatedVehicle>> vehicles_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> starts_;
    std::vector<FleetEvent> events_;
};

}  // namespace

const char* ScenarioName(Scenario scenario) {
    for (const auto& [candidate, name] : kScenarioNames) {
        if (candidate == scenario) return name;
    }
    return "unknown";
}

std::optional<Scenario> ParseScenario(std::string_view name) {
    for (const auto& [scenario, candidate] : kScenarioNames) {
        if (name == candidate) return scenario;
    }
    return std::nullopt;
}

// All other settings keep their defaults, so "fixed" differs from "default" only in these three
// values.
VehicleSettings VehicleSettings::FixedPace() {
    VehicleSettings settings;
    settings.timing.retry.pace = session_handler::RetryBackoffSettings::Pace::eFixed;
    settings.timing.retry.fixedDelay = 10s;
    settings.timing.boundarySpread = 0ms;
    return settings;
}

std::optional<VehicleSettings> ParseTiming(std::string_view name) {
    if (name == "default") return VehicleSettings{};
    if (name == "fixed") return VehicleSettings::FixedPace();
    return std::nullopt;
}

FleetConfig FleetConfig::ForScenario(Scenario scenario, std::size_t vehicles, std::uint64_t seed) {
    FleetConfig config;
    config.scenario = scenario;
    config.vehicles = vehicles;
    config.seed = seed;
    switch (scenario) {
        case Scenario::kBoundary:
            break;
        case Scenario::kBrokerRefusal:
            config.brokerRefusals.push_back({0s, 75s});
            break;
        case Scenario::kBackendAbsent:
            config.backendAbsences.push_back({-10min, 20min});
            break;
        case Scenario::kFleetRestart:
            // A day away from the boundary, so with the default horizon of 4 hours the run ends
            // before the next master-session end and shows the restart alone.
            config.triggerAtBoundary = false;
            config.restartAtTrigger = true;
            break;
    }
    return config;
}

FleetFigures RunFleet(const FleetConfig& config) {
    if (config.minLatency < 0ms || config.maxLatency < config.minLatency) {
        throw std::invalid_argument("fleet simulation: latency range must be 0 <= min <= max");
    }
    // The negated form also rejects NaN, which a test for <= 0 would let through.
    if (!(config.brokerConnectsPerSecondShare > 0) || !(config.backendDh1PerSecondShare > 0)) {
        throw std::invalid_argument("fleet simulation: broker and backend capacities must be above 0");
    }
    // A spread no longer than the lead keeps the drawn starts from falling after the trigger.
    if (config.lead < 0s || config.startSpread < 0s || config.startSpread > config.lead || config.horizon <= 0s) {
        throw std::invalid_argument("fleet simulation: need 0 <= start spread <= lead and a horizon above 0");
    }
    return Fleet(config).Run();
}

}  // namespace oska::fleet_sim
