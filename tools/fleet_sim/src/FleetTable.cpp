/*
 * Renders finished runs as a Markdown table, one row per run in the order given. The helpers turn
 * durations, shares and counts into cell text, and FormatTable joins the cells under a fixed
 * heading.
 */
#include <chrono>
#include <cstdio>
#include <string>

#include "fleet_sim/FleetSimulation.h"

namespace oska::fleet_sim {

namespace {

// An empty duration means the goal was not met within the horizon, which is distinct from "0.0 s".
std::string Seconds(const std::optional<std::chrono::nanoseconds>& duration) {
    if (!duration) return "not reached";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(*duration).count());
    return text;
}

// The share is a fraction: 0.125 starting at 1500 ms becomes "12.5 % (from 1.50 s)".
std::string Share(double share, std::chrono::milliseconds from) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %% (from %.2f s)", share * 100.0,
                  std::chrono::duration<double>(from).count());
    return text;
}

std::string MeanMax(double mean, std::uint64_t max) {
    char text[48];
    // The cast matches %llu, since the type behind std::uint64_t differs between platforms.
    std::snprintf(text, sizeof text, "%.2f, %llu", mean, static_cast<unsigned long long>(max));
    return text;
}

}  // namespace

std::string FormatTable(const std::vector<FleetFigures>& runs) {
    std::string table =
        "| scenario | timing | vehicles | seed | busiest second, DH1s | busiest second, CONNECTs | 99 % confirmed "
        "after | "
        "after recovery | DH1s per vehicle (mean, max) | CONNECTs per vehicle (mean, max) | refused CONNECTs | "
        "lost DH1s | confirmed at end |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& run : runs) {
        // The cells must follow the heading's order by hand: 13 columns, also counted out in the
        // separator line. A new figure needs a change in all three places.
        table += "| " + std::string(ScenarioName(run.scenario)) + " | " + run.timing + " | " +
                 std::to_string(run.vehicles) + " | " + std::to_string(run.seed) + " | " +
                 Share(run.busiestDh1Share, run.busiestDh1From) + " | " +
                 Share(run.busiestConnectShare, run.busiestConnectFrom) + " | " + Seconds(run.timeTo99) + " | " +
                 Seconds(run.timeTo99AfterRecovery) + " | " + MeanMax(run.dh1sPerVehicleMean, run.dh1sPerVehicleMax) +
                 " | " + MeanMax(run.connectsPerVehicleMean, run.connectsPerVehicleMax) + " | " +
                 std::to_string(run.refusedConnects) + " | " + std::to_string(run.lostDh1s) + " | " +
                 std::to_string(run.confirmedAtEnd) + " |\n";
    }
    return table;
}

}  // namespace oska::fleet_sim
