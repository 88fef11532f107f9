// The fleet simulation at 100,000 vehicles: one run per scenario and timing (the service's
// default timing, then the fixed 10 s pace for comparison), its wall and CPU time, its
// figures as counters, and at the end the table of all runs (tools/fleet_sim).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "fleet_sim/FleetSimulation.h"
#include "hvl_logging/HVLLogging.h"
#include "oska_bench/BenchSupport.h"

namespace {

using namespace oska::fleet_sim;

constexpr std::size_t kVehicles = 100000;
// Shared by all eight registrations, so two runs differ in scenario and timing but not in seed or
// fleet size.
constexpr std::uint64_t kSeed = 1;

// Filled by BM_Fleet in the order the runs finish and read by main once all have ended; a run left
// out by a benchmark filter adds no row.
std::vector<FleetFigures>& Runs() {
    static std::vector<FleetFigures> runs;
    return runs;
}

void BM_Fleet(benchmark::State& state, Scenario scenario, const char* timing) {
    hvl_logging::HVLLogging::InitLogging("FLEET-BENCH", hvl_logging::EHVLLogLevel::kFatal);
    auto config = FleetConfig::ForScenario(scenario, kVehicles, kSeed);
    // The result is dereferenced unchecked, so `timing` must be a name that ParseTiming accepts.
    const VehicleSettings settings = *ParseTiming(timing);
    // Every vehicle gets the same settings whatever its index; the lambda holds its own copy of
    // them.
    config.vehicleSettings = [settings](std::size_t) { return settings; };
    config.timingName = timing;
    for (auto _ : state) {
        const double cpuStart = oska_bench::ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto figures = RunFleet(config);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Registered with UseManualTime, so this value is the reported time; filling in the
        // counters below stays outside it.
        state.SetIterationTime(wall);
        state.counters["cpu_s"] = oska_bench::ProcessCpuSeconds() - cpuStart;
        state.counters["dh1_busiest_pct"] = figures.busiestDh1Share * 100;
        state.counters["connect_busiest_pct"] = figures.busiestConnectShare * 100;
        // -1 marks a run with no time to 99 %, which keeps it apart from a real duration of 0 s or
        // more.
        state.counters["t99_s"] = figures.timeTo99 ? std::chrono::duration<double>(*figures.timeTo99).count() : -1;
        state.counters["dh1_per_vehicle"] = figures.dh1sPerVehicleMean;
        state.counters["connects_per_vehicle"] = figures.connectsPerVehicleMean;
        state.counters["events_M"] = static_cast<double>(figures.deliveredEvents) / 1e6;
        oska_bench::Require(figures.confirmedAtEnd == kVehicles, "a vehicle never agreed");
        Runs().push_back(figures);
    }
}

// One iteration is one whole fleet run, so the counters, assigned rather than summed, hold exactly
// that run's figures.
#define OSKA_FLEET_BENCH(name, scenario, timing) \
    BENCHMARK_CAPTURE(BM_Fleet, name, scenario, timing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond)

OSKA_FLEET_BENCH(boundary_default, Scenario::kBoundary, "default");
OSKA_FLEET_BENCH(broker_refusal_default, Scenario::kBrokerRefusal, "default");
OSKA_FLEET_BENCH(backend_absent_default, Scenario::kBackendAbsent, "default");
OSKA_FLEET_BENCH(fleet_restart_default, Scenario::kFleetRestart, "default");
OSKA_FLEET_BENCH(boundary_fixed, Scenario::kBoundary, "fixed");
OSKA_FLEET_BENCH(broker_refusal_fixed, Scenario::kBrokerRefusal, "fixed");
OSKA_FLEET_BENCH(backend_absent_fixed, Scenario::kBackendAbsent, "fixed");
OSKA_FLEET_BENCH(fleet_restart_fixed, Scenario::kFleetRestart, "fixed");

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv first, so that the next check rejects only what is
    // left over.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto start = std::chrono::steady_clock::now();
    benchmark::RunSpecifiedBenchmarks();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::Shutdown();
    std::printf("\n%s\nall runs: %.1f s wall\n", FormatTable(Runs()).c_str(), wall);
    return 0;
}
