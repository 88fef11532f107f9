/*
 * Reads the service's settings through an environment lookup and checks the files they name.
 * ReadVehicleSettings stops at the first unusable value and describes it in `problem`, whereas
 * CheckSettingFiles takes the finished settings and collects the problems of its three checks.
 * Numbers share one strict parser, and the health supervision check weighs the alive period in the
 * file against the watchdog time of the service manager.
 */
#include "service/ServiceSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "authentictimeclient/AuthenticTimeClient.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

// Accepts the text only if all of it is one decimal number: "15" gives 15, while "15s", " 15",
// "+15", an empty text and a value too large for long long give nothing.
std::optional<long long> WholeNumber(const std::optional<std::string>& text) {
    long long number = 0;
    if (!text) return std::nullopt;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return number;
}

// The watchdog time the service manager set for this process (sd_watchdog_enabled):
// WATCHDOG_USEC, unless WATCHDOG_PID names another process that the variable was meant for.
std::optional<std::chrono::microseconds> ServiceManagerWatchdog(const EnvironmentLookup& environment) {
    const auto microseconds = WholeNumber(environment("WATCHDOG_USEC"));
    if (!microseconds || *microseconds <= 0) return std::nullopt;
    const auto pid = WholeNumber(environment("WATCHDOG_PID"));
    // Without a WATCHDOG_PID the time applies to this process.
    if (pid && *pid != ::getpid()) return std::nullopt;
    return std::chrono::microseconds(*microseconds);
}

void CheckHealthSupervision(const VehicleSettings& settings, const EnvironmentLookup& environment,
                            std::vector<std::string>& problems) {
    // The process name selects whose supervision entry is examined in the file.
    const auto file =
        process_lifecycle_adapter::CheckHealthSupervisionFile(settings.lifecycle, OskaSessionHandlerFsm::kProcessName);
    const std::string setting = "OSKA_PHM_INI=" + file.path + ": ";
    // With a fault in the file its alive period is not evaluated, so the fault is the only problem
    // reported for it.
    if (!file.fault.empty()) {
        problems.push_back(setting + file.fault);
        return;
    }
    const auto watchdog = ServiceManagerWatchdog(environment);
    if (!watchdog) return;  // nobody waits for alive indications
    // Milliseconds serve the message only; the comparison below uses the exact microseconds.
    const auto watchdogMs = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog);
    const std::string expected =
        "the service manager expects an alive indication within " + std::to_string(watchdogMs.count()) + " ms";
    if (!file.present) {
        problems.push_back(setting + "missing, and " + expected + " (WatchdogSec=)");
    } else if (file.alivePeriod.count() == 0) {
        // Zero needs its own branch: it means no indications at all, yet as a period it would
        // compare as shorter than any watchdog time and pass.
        problems.push_back(setting +
                           "gives no alive indications (supervision-cycle / expected-alive-indications is 0), but " +
                           expected + " (WatchdogSec=)");
    } else if (file.alivePeriod >= *watchdog) {
        // A period equal to the watchdog time is reported too, as it leaves no margin. With
        // WATCHDOG_USEC=2000000, a period of 2000 ms is a problem and 1999 ms is not.
        problems.push_back(setting + "one alive indication every " + std::to_string(file.alivePeriod.count()) +
                           " ms, but " + expected + " (WatchdogSec=)");
    }
}

// Adds at most one problem, and looks only at the kind and readability of the file, not at its
// content.
void CheckClientConfiguration(const VehicleSettings& settings, std::vector<std::string>& problems) {
    const std::string path = settings.clientConfigurationFile.empty()
                                 ? authentictimeclient::AuthenticTimeClientImpl::kDefaultConfigurationPath
                                 : settings.clientConfigurationFile;
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    // errno is valid only directly after the failed stat, so this test comes before any other
    // call.
    if (!found && errno == ENOENT) return;  // logged by the client at start; the defaults apply
    const std::string setting = "OSKA_CLIENT_CONFIG=" + path + ": ";
    if (found && !S_ISREG(info.st_mode)) {
        problems.push_back(setting + "not a regular file");
    } else if (!found || ::access(path.c_str(), R_OK) != 0) {
        // Also covers a stat that failed for a reason other than absence, such as a directory that
        // may not be searched.
        problems.push_back(setting + "not readable by this user (uid " + std::to_string(::geteuid()) + ")");
    }
}

// A whole number of seconds from `minimum` to `maximum`; `fallback` when unset or empty.
std::optional<std::chrono::seconds> Seconds(const EnvironmentLookup& environment, const std::string& name,
                                            std::chrono::seconds fallback, long long minimum, long long maximum,
                                            std::string& problem) {
    // Both limits are allowed values. `problem` is written only when nothing is returned, so a
    // fallback leaves it untouched.
    const auto value = environment(name);
    if (!value || value->empty()) return fallback;
    const auto number = WholeNumber(value);
    if (!number || *number < minimum || *number > maximum) {
        problem = name + "=" + *value + ": not a whole number from " + std::to_string(minimum) + " to " +
                  std::to_string(maximum);
        return std::nullopt;
    }
    return std::chrono::seconds(*number);
}

// Starts from the defaults of Timing and overrides only what the environment sets; an empty
// variable counts as unset. The words are matched exactly, so "Fixed" or "ON" is refused.
std::optional<OskaSessionHandlerFsm::Timing> ReadTiming(const EnvironmentLookup& environment, std::string& problem) {
    OskaSessionHandlerFsm::Timing timing;
    const auto pace = environment("OSKA_RETRY_PACE").value_or(std::string());
    if (pace == "fixed") {
        timing.retry.pace = RetryBackoffSettings::Pace::eFixed;
    } else if (!pace.empty() && pace != "backoff") {
        problem = "OSKA_RETRY_PACE=" + pace + ": not one of backoff, fixed";
        return std::nullopt;
    }
    const auto ahead = environment("OSKA_AGREE_AHEAD").value_or(std::string());
    if (ahead == "on") {
        timing.agreeAhead = true;
    } else if (!ahead.empty() && ahead != "off") {
        problem = "OSKA_AGREE_AHEAD=" + ahead + ": not one of on, off";
        return std::nullopt;
    }
    using std::chrono::duration_cast;
    // The default goes in as the fallback, so an unset variable writes the same cap back, in whole
    // seconds.
    const auto cap = Seconds(environment, "OSKA_RETRY_CAP_S", duration_cast<std::chrono::seconds>(timing.retry.cap),
                             kRetryCapMinimumS, kRetryCapMaximumS, problem);
    const auto spread =
        Seconds(environment, "OSKA_BOUNDARY_SPREAD_S", duration_cast<std::chrono::seconds>(timing.boundarySpread), 0,
                kBoundarySpreadMaximumS, problem);
    // Both values are read before this test; if both are bad, `problem` names the spread, which
    // was read last.
    if (!cap || !spread) return std::nullopt;
    timing.retry.cap = *cap;
    timing.boundarySpread = *spread;
    return timing;
}

}  // namespace

ProcessSettings ReadProcessSettings(const EnvironmentLookup& environment) {
    return ProcessSettings{hvl_logging::aralog::LogSettings::Read(environment),
                           environment("NOTIFY_SOCKET").value_or(std::string())};
}

// `problem` is set whenever nothing is returned. Crypto settings are read before the timing, so
// their error is the one reported when both are wrong.
std::optional<VehicleSettings> ReadVehicleSettings(const EnvironmentLookup& environment, std::string& problem) {
    auto crypto = dornek::sec::crypto::CryptoSettings::Read(environment);
    if (crypto.isError()) {
        problem = crypto.getError().message;
        return std::nullopt;
    }
    auto timing = ReadTiming(environment, problem);
    if (!timing) return std::nullopt;
    VehicleSettings settings;
    settings.broker = zeo_connector::ZeoConnectorSettings::Read(environment);
    settings.gate = zeo_connector::TransactionTypeGateSettings::Read(environment);
    // Taken only after the error test above, as the result holds settings only on success.
    settings.crypto = crypto.takeObject();
    settings.lifecycle.healthSupervisionFile = environment("OSKA_PHM_INI").value_or(std::string());
    settings.clientConfigurationFile = environment("OSKA_CLIENT_CONFIG").value_or(std::string());
    settings.timing = *timing;
    return settings;
}

// An empty result means that no check found a problem. A failed check does not stop the later
// ones, so one start can report everything at once.
std::vector<std::string> CheckSettingFiles(const VehicleSettings& settings, const EnvironmentLookup& environment) {
    std::vector<std::string> problems;
    if (const auto key = dornek::sec::crypto::CheckKeyEncryptionKey(settings.crypto); key.isError()) {
        problems.push_back(key.getError().message);
    }
    CheckHealthSupervision(settings, environment, problems);
    CheckClientConfiguration(settings, problems);
    return problems;
}

}  // namespace oska::session_handler
