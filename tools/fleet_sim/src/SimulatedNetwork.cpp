/*
 * Settles the fate of a CONNECT or DH1 within a single call: it derives the arrival time from the
 * vehicle's latency, checks it against the configured windows and the rate, and returns a delay
 * that the communicator turns into a timer event. Times are relative to the trigger and negative
 * before it; the counters leave those earlier calls out. The acceptance table and backendFreeAt_
 * are shared by the fleet, so outcomes depend on the order of calls.
 */
#include "SimulatedNetwork.h"

#include <algorithm>
#include <cmath>

#include "SimulatedCommunicator.h"

namespace oska::fleet_sim {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::uint32_t PerSecond(double share, std::size_t vehicles) {
    return static_cast<std::uint32_t>(std::max(1.0, std::ceil(share * static_cast<double>(vehicles))));
}

// Floors instead of truncating, so that -0.5 s falls into second -1 and does not use up the quota
// of second 0.
std::int64_t WholeSeconds(nanoseconds duration) { return std::chrono::floor<seconds>(duration).count(); }

// A CONNECT over TLS: TCP and TLS handshakes, then CONNECT and CONNACK.
constexpr int kConnectRoundTrips = 3;

}  // namespace

// A horizon of 1 s gives 101 slots, so an event exactly at the horizon still has one. dh1sPerSlot_
// takes its size from connectsPerSlot_, which must stay declared before it.
SimulatedNetwork::SimulatedNetwork(const FleetConfig& config, const FleetClock& clock, nanoseconds trigger)
    : config_(config),
      clock_(clock),
      trigger_(trigger),
      connectsPerSecond_cap_(PerSecond(config.brokerConnectsPerSecondShare, config.vehicles)),
      backendServiceTime_(nanoseconds(seconds(1)) / PerSecond(config.backendDh1PerSecondShare, config.vehicles)),
      connectsPerSlot_(static_cast<std::size_t>(config.horizon / kSlot) + 1, 0),
      dh1sPerSlot_(connectsPerSlot_.size(), 0) {}

void SimulatedNetwork::Count(std::vector<std::uint32_t>& perSlot, nanoseconds sinceTrigger) {
    // The division below truncates towards zero, so without this check -5 ms would count in slot
    // 0.
    if (sinceTrigger < nanoseconds(0)) return;
    const auto slot = static_cast<std::size_t>(sinceTrigger / kSlot);
    if (slot < perSlot.size()) ++perSlot[slot];
}

bool SimulatedNetwork::Within(const std::vector<Window>& windows, nanoseconds sinceTrigger) {
    return std::any_of(windows.begin(), windows.end(),
                       [sinceTrigger](const Window& window) { return window.Contains(sinceTrigger); });
}

SimulatedNetwork::ConnectOutcome SimulatedNetwork::Connect(VehicleLink& vehicle) {
    const nanoseconds now = SinceTrigger(clock_.SinceStart());
    Count(connectsPerSlot_, now);
    if (now >= nanoseconds(0)) ++vehicle.connects;
    const int delayMs = kConnectRoundTrips * 2 * static_cast<int>(vehicle.latency.count());
    // Judged halfway through the round trips: with 40 ms latency the request arrives after 120 ms
    // and the outcome is back after 240 ms.
    const nanoseconds arrival = now + kConnectRoundTrips * vehicle.latency;
    auto& accepted = acceptedInSecond_[WholeSeconds(arrival)];
    if (Within(config_.brokerRefusals, arrival) || accepted >= connectsPerSecond_cap_) {
        if (now >= nanoseconds(0)) ++refused_;
        return {false, delayMs};
    }
    ++accepted;
    return {true, delayMs};
}

std::optional<int> SimulatedNetwork::PublishDh1(VehicleLink& vehicle) {
    const nanoseconds now = SinceTrigger(clock_.SinceStart());
    Count(dh1sPerSlot_, now);
    if (now >= nanoseconds(0)) ++vehicle.dh1s;
    const nanoseconds arrival = now + vehicle.latency;
    if (Within(config_.backendAbsences, arrival)) {
        if (now >= nanoseconds(0)) ++lost_;
        return std::nullopt;
    }
    // Waits for the backend to be free: arrival at 1040 ms, free at 1090 ms and 20 ms of service
    // give an answer at 1110 ms. The time stays used even if that answer is lost.
    const nanoseconds answered = std::max(arrival, backendFreeAt_) + backendServiceTime_;
    backendFreeAt_ = answered;
    if (Within(config_.backendAbsences, answered)) {
        if (now >= nanoseconds(0)) ++lost_;
        return std::nullopt;
    }
    const nanoseconds delivered = answered + vehicle.latency;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(delivered - now).count());
}

std::uint64_t SimulatedNetwork::Attach(SimulatedCommunicator* communicator) {
    const std::uint64_t key = nextKey_++;
    connections_.emplace(key, communicator);
    return key;
}

void SimulatedNetwork::Detach(std::uint64_t key) { connections_.erase(key); }

std::vector<std::size_t> SimulatedNetwork::DropAll() {
    // Emptied before the loop, so the network holds none of these connections while they are being
    // told.
    const auto dropped = std::move(connections_);
    connections_.clear();
    std::vector<std::size_t> touched;
    touched.reserve(dropped.size());
    for (const auto& [key, communicator] : dropped) {
        touched.push_back(communicator->Vehicle());
        communicator->Drop();
    }
    return touched;
}

}  // namespace oska::fleet_sim
