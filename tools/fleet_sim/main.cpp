// oska-fleet-sim: runs a fleet of simulated vehicles through one scenario (or all) and
// prints the figures as a table. Only the root reads the environment (OSKA_LOG_LEVEL).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aralog/HVLLoggingAralogImpl.h"
#include "fleet_sim/FleetSimulation.h"
#include "hvl_logging/HVLLogging.h"
#include "oska/Version.h"

namespace {

using namespace oska::fleet_sim;

// The defaults in this text are typed by hand. The fleet size and seed repeat the initial values
// in main, and the two capacities repeat the member initialisers of FleetConfig, so a change in
// either place needs one here too.
constexpr const char* kUsage =
    "usage: oska-fleet-sim [--vehicles N] [--seed S] [--scenario NAME|all] [--timing default|fixed|both]\n"
    "                      [--broker-capacity SHARE] [--backend-capacity SHARE]\n"
    "  scenarios: boundary, broker-refusal, backend-absent, fleet-restart (default: all)\n"
    "  --vehicles          fleet size (default 1000)\n"
    "  --seed              seed of the run; the same seed replays it exactly (default 1)\n"
    "  --timing            the vehicles' retry and boundary timing: the service's defaults,\n"
    "                      the fixed 10 s pace, or both one after the other (default: default)\n"
    "  --broker-capacity   CONNECTs the broker accepts per second, share of the fleet (default 1)\n"
    "  --backend-capacity  DH1s the backend answers per second, share of the fleet (default 0.01)\n"
    "  --help | --version\n";

// An unset variable gives nullopt, while one set to nothing gives an empty string, so the reader
// of the settings can tell the two apart.
std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// True only when the whole text is one number: "12x" stops at the x and fails, as do an empty
// text, a leading space and a plus sign. On "12x" the 12 has already been stored in value, so
// callers must not use it after a false.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A null problem means help was asked for: the text goes to stdout with exit code 0. Otherwise the
// problem and the text go to stderr with 2, which keeps stdout free for the table.
int Usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "oska-fleet-sim: %s\n", problem);
    std::fputs(kUsage, problem != nullptr ? stderr : stdout);
    return problem != nullptr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    hvl_logging::aralog::Configure(hvl_logging::aralog::LogSettings::Read(EnvironmentValue));
    // A fleet logs millions of lines; only what stops a vehicle is worth printing.
    hvl_logging::HVLLogging::InitLogging("OSKA-FLEET-SIM", hvl_logging::EHVLLogLevel::kFatal);

    std::size_t vehicles = 1000;
    std::uint64_t seed = 1;
    // Read from a default FleetConfig, so a run without these options uses the library's own
    // capacities. The fleet size above does differ from the library's 200.
    double brokerCapacity = FleetConfig{}.brokerConnectsPerSecondShare;
    double backendCapacity = FleetConfig{}.backendDh1PerSecondShare;
    std::vector<Scenario> scenarios(std::begin(kAllScenarios), std::end(kAllScenarios));
    std::vector<std::string> timings = {"default"};
    // --help and --version are tested before a value is demanded, because they stand alone. They
    // end the program at once, so arguments after them are not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(nullptr);
        if (arg == "--version") {
            std::fputs(oska::VersionLine("oska-fleet-sim").c_str(), stdout);
            return 0;
        }
        if (i + 1 >= argc) return Usage("every option takes a value");
        const std::string_view value = argv[++i];
        if (arg == "--vehicles") {
            if (!ParseNumber(value, vehicles) || vehicles == 0 || vehicles > 10'000'000) {
                return Usage("--vehicles takes a whole number from 1 to 10000000");
            }
        } else if (arg == "--seed") {
            if (!ParseNumber(value, seed)) return Usage("--seed takes a whole number");
        } else if (arg == "--broker-capacity" || arg == "--backend-capacity") {
            double share = 0;
            // Written as !(share > 0) because from_chars also reads "nan", for which share <= 0
            // would be false. The upper bound turns away "inf".
            if (!ParseNumber(value, share) || !(share > 0) || share > 1000) {
                return Usage("a capacity is a share of the fleet above 0 and at most 1000");
            }
            (arg == "--broker-capacity" ? brokerCapacity : backendCapacity) = share;
        } else if (arg == "--timing") {
            if (value == "both") {
                timings = {"default", "fixed"};
            } else if (ParseTiming(value)) {
                // The name is kept rather than the settings, since it also labels the rows of the
                // table.
                timings = {std::string(value)};
            } else {
                return Usage("--timing takes default, fixed or both");
            }
        } else if (arg == "--scenario") {
            if (value == "all") continue;
            const auto scenario = ParseScenario(value);
            if (!scenario) return Usage("unknown scenario");
            scenarios = {*scenario};
        } else {
            return Usage("unknown option");
        }
    }

    std::vector<FleetFigures> runs;
    for (const auto& timing : timings) {
        // The dereference relies on timings holding only names that ParseTiming knows: the
        // literals above or a value it has already accepted.
        const VehicleSettings settings = *ParseTiming(timing);
        // Size and seed are the same for each run, so rows can be compared. With --timing both and
        // all scenarios this gives eight rows, four default and then four fixed.
        for (const Scenario scenario : scenarios) {
            // ForScenario sets the outages and the trigger; the command line's values are laid
            // over its result afterwards.
            auto config = FleetConfig::ForScenario(scenario, vehicles, seed);
            config.brokerConnectsPerSecondShare = brokerCapacity;
            config.backendDh1PerSecondShare = backendCapacity;
            config.vehicleSettings = [settings](std::size_t) { return settings; };
            config.timingName = timing;
            runs.push_back(RunFleet(config));
        }
    }
    std::fputs(FormatTable(runs).c_str(), stdout);
    return 0;
}
