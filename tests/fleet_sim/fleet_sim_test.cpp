// The fleet simulation with 200 vehicles. Besides the properties every timing must keep
// (each vehicle ends up holding a confirmed secret for the current master session; one
// seed, one run), it writes down the fixed pace the service had before its retries were
// jittered: a fixed 10 s retry and a boundary agreement that starts 10 s after the master
// session ends keep the whole fleet in step. Beside it, the service's default timing
// spreads the same fleet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "fleet_sim/FleetSimulation.h"
#include "hvl_logging/HVLLogging.h"

namespace oska::fleet_sim {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kVehicles = 200;

FleetConfig Config(Scenario scenario, const std::string& timing, std::uint64_t seed = 7) {
    auto config = FleetConfig::ForScenario(scenario, kVehicles, seed);
    const VehicleSettings settings = *ParseTiming(timing);
    config.vehicleSettings = [settings](std::size_t) { return settings; };
    config.timingName = timing;
    return config;
}

class FleetSimulation_test : public ::testing::Test {
protected:
    // Refused connections and failed agreements are logged by every vehicle; they are the
    // point of the run, not news.
    void SetUp() override { hvl_logging::HVLLogging::InitLogging("FLEET-SIM", hvl_logging::EHVLLogLevel::kFatal); }

    static FleetFigures RunFixedPace(Scenario scenario) { return RunFleet(Config(scenario, "fixed")); }
    static FleetFigures RunDefault(Scenario scenario) { return RunFleet(Config(scenario, "default")); }
};

class FleetScenario_test : public FleetSimulation_test,
                           public ::testing::WithParamInterface<std::tuple<Scenario, std::string>> {
protected:
    FleetConfig ParamConfig(std::uint64_t seed = 7) const {
        return Config(std::get<0>(GetParam()), std::get<1>(GetParam()), seed);
    }
};

TEST_P(FleetScenario_test, EveryVehicleEndsWithAConfirmedSecretForTheCurrentMasterSession) {
    const auto sut = RunFleet(ParamConfig());

    EXPECT_EQ(sut.confirmedAtEnd, kVehicles);
    ASSERT_TRUE(sut.timeTo99.has_value());
    EXPECT_LT(*sut.timeTo99, 3h);
}

TEST_P(FleetScenario_test, TheSameSeedReplaysTheRunExactly) {
    const auto first = RunFleet(ParamConfig(42));
    const auto second = RunFleet(ParamConfig(42));

    EXPECT_EQ(first, second);
    EXPECT_GT(first.deliveredEvents, kVehicles);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FleetScenario_test,
                         ::testing::Combine(::testing::ValuesIn(kAllScenarios), ::testing::Values("default", "fixed")),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, std::string>>& param) {
                             std::string name = ScenarioName(std::get<0>(param.param));
                             std::erase(name, '-');
                             return name + "_" + std::get<1>(param.param);
                         });

TEST_F(FleetSimulation_test, AtABoundaryAFixedPaceFleetSendsItsDh1InOneSecondTenSecondsLater) {
    const auto sut = RunFixedPace(Scenario::kBoundary);

    EXPECT_GE(sut.busiestDh1Share, 0.95);
    EXPECT_GE(sut.busiestDh1From, 10s);
    EXPECT_LT(sut.busiestDh1From, 11s);
    EXPECT_EQ(sut.dh1sPerVehicleMax, 1U);
    // The backend answers 1 % of the fleet per second: the last DH2 comes 100 s after the burst.
    ASSERT_TRUE(sut.timeTo99.has_value());
    EXPECT_GT(*sut.timeTo99, 100s);
    EXPECT_LT(*sut.timeTo99, 120s);
}

TEST_F(FleetSimulation_test, ABrokerRefusingFor75SecondsMeetsSevenWavesOfAFixedPaceFleet) {
    const auto sut = RunFixedPace(Scenario::kBrokerRefusal);

    // Every 10 s from +10 s to +70 s the whole fleet is refused at once; at +80 s it gets in.
    // Each vehicle's wave comes its own refused round trip later than the one before, so
    // the fleet leaves the refusal spread over its latencies (7 times 60 to 360 ms).
    EXPECT_EQ(sut.refusedConnects, 7 * kVehicles);
    EXPECT_GE(sut.busiestConnectShare, 0.95);
    EXPECT_EQ(sut.busiestConnectFrom, 10s);
    EXPECT_GE(sut.busiestDh1Share, 0.4);
    EXPECT_GE(sut.busiestDh1From, 80s);
    EXPECT_LT(sut.busiestDh1From, 83s);
    EXPECT_EQ(sut.dh1sPerVehicleMax, 1U);
}

TEST_F(FleetSimulation_test, ABackendAbsentAcrossABoundaryLosesEveryDh1OfAFixedPaceFleet) {
    const auto sut = RunFixedPace(Scenario::kBackendAbsent);

    EXPECT_EQ(sut.lostDh1s, kVehicles);
    EXPECT_EQ(sut.dh1sPerVehicleMax, 2U);
    EXPECT_GE(sut.busiestDh1Share, 0.95);
    // Nobody agrees before the 90-minute DH2 deadline, long after the backend's return at +20 min.
    ASSERT_TRUE(sut.timeTo99.has_value());
    EXPECT_GT(*sut.timeTo99, 90min);
    EXPECT_GT(*sut.timeTo99AfterRecovery, 70min);
}

TEST_F(FleetSimulation_test, AFleetRestartReconnectsEveryVehicleInTheSameSecondWithoutAgreeingAgain) {
    const auto sut = RunFixedPace(Scenario::kFleetRestart);

    // All at once, after the session handler's 500 ms start-up delay.
    EXPECT_GE(sut.busiestConnectShare, 0.95);
    EXPECT_EQ(sut.busiestConnectFrom, 500ms);
    EXPECT_EQ(sut.dh1sPerVehicleMax, 0U);
    EXPECT_EQ(sut.timeTo99, std::chrono::nanoseconds(0));
}

TEST_F(FleetSimulation_test, WithTheDefaultTimingABoundarySpreadsTheFleetsDh1sOverTheSpreadWindow) {
    const auto sut = RunDefault(Scenario::kBoundary);

    EXPECT_LE(sut.busiestDh1Share, 0.1);
    EXPECT_LE(sut.busiestConnectShare, 0.1);
    // The price: the last vehicles agree towards the end of the one-hour window.
    ASSERT_TRUE(sut.timeTo99.has_value());
    EXPECT_GT(*sut.timeTo99, 50min);
    EXPECT_LT(*sut.timeTo99, 62min);
}

TEST_F(FleetSimulation_test, WithTheDefaultTimingABrokerRefusalMeetsNoWaves) {
    const auto sut = RunDefault(Scenario::kBrokerRefusal);

    EXPECT_LE(sut.busiestConnectShare, 0.2);
    EXPECT_LT(sut.refusedConnects, kVehicles);
    EXPECT_EQ(sut.dh1sPerVehicleMax, 1U);
}

TEST_F(FleetSimulation_test, TheBackendsCapacityBoundsTheTimeUntilTheFleetHasAgreed) {
    auto ample = Config(Scenario::kBoundary, "fixed");
    ample.backendDh1PerSecondShare = 10.0;
    auto scarce = ample;
    scarce.backendDh1PerSecondShare = 0.02;

    const auto fast = RunFleet(ample);
    const auto slow = RunFleet(scarce);

    ASSERT_TRUE(fast.timeTo99 && slow.timeTo99);
    EXPECT_LT(*fast.timeTo99, 12s);
    EXPECT_GT(*slow.timeTo99, 55s);
}

TEST_F(FleetSimulation_test, ABrokerThatAcceptsATenthOfTheFleetPerSecondRefusesTheRestUntilAllAreIn) {
    auto config = Config(Scenario::kBoundary, "fixed");
    config.brokerConnectsPerSecondShare = 0.1;

    const auto sut = RunFleet(config);

    EXPECT_GT(sut.refusedConnects, kVehicles);
    // A connection accepted late in one second sends its DH1 in the next.
    EXPECT_LE(sut.busiestDh1Share, 0.2);
    EXPECT_EQ(sut.confirmedAtEnd, kVehicles);
}

TEST_F(FleetSimulation_test, RefusesAConfigItCannotRun) {
    const auto valid = FleetConfig::ForScenario(Scenario::kBoundary, kVehicles, 7);
    const std::function<void(FleetConfig&)> faults[] = {
        [](FleetConfig& config) { config.maxLatency = config.minLatency - std::chrono::milliseconds(1); },
        [](FleetConfig& config) { config.brokerConnectsPerSecondShare = 0; },
        [](FleetConfig& config) { config.backendDh1PerSecondShare = -1; },
        [](FleetConfig& config) { config.startSpread = config.lead + 1s; },
        [](FleetConfig& config) { config.horizon = 0s; },
    };
    for (const auto& fault : faults) {
        auto config = valid;
        fault(config);
        EXPECT_THROW(RunFleet(config), std::invalid_argument);
    }
}

TEST_F(FleetSimulation_test, EachVehicleIsBuiltFromItsOwnSettings) {
    auto config = Config(Scenario::kBoundary, "fixed");
    std::vector<std::size_t> asked;
    config.vehicleSettings = [&asked](std::size_t vehicle) {
        asked.push_back(vehicle);
        // Half the fleet on the fixed pace, half on the default timing.
        return vehicle % 2 == 0 ? VehicleSettings::FixedPace() : VehicleSettings{};
    };

    const auto sut = RunFleet(config);

    ASSERT_EQ(asked.size(), kVehicles);
    EXPECT_EQ(asked.front(), 0U);
    EXPECT_EQ(asked.back(), kVehicles - 1);
    EXPECT_EQ(sut.confirmedAtEnd, kVehicles);
    // The fixed half still sends its DH1s together, the other half spreads.
    EXPECT_GE(sut.busiestDh1Share, 0.45);
    EXPECT_LE(sut.busiestDh1Share, 0.55);
}

}  // namespace
}  // namespace oska::fleet_sim
