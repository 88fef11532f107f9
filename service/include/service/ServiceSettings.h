#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aralog/HVLLoggingAralogImpl.h"
#include "dornek/sec/crypto/CryptoSettings.h"
#include "process_lifecycle_adapter/LifecycleSettings.h"
#include "service/ConfigurationCheck.h"
#include "session_handler/OskaSessionHandlerFsm.h"
#include "zeo_connector/TransactionTypeGate.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace oska::session_handler {

// Every setting of one vehicle, read once at the composition root and handed down, one
// value per layer that consumes it. No library below reads the environment, so one process
// can run several vehicles with different settings.
struct VehicleSettings {
    zeo_connector::ZeoConnectorSettings broker;
    zeo_connector::TransactionTypeGateSettings gate;
    dornek::sec::crypto::CryptoSettings crypto;
    process_lifecycle_adapter::LifecycleSettings lifecycle;
    OskaSessionHandlerFsm::Timing timing;  // OSKA_RETRY_PACE, OSKA_RETRY_CAP_S, OSKA_BOUNDARY_SPREAD_S,
                                           // OSKA_AGREE_AHEAD
    std::string clientConfigurationFile;   // OSKA_CLIENT_CONFIG; empty: the default under /var/run
};

// The ranges CheckConfiguration accepts for the retry and boundary timing; the defaults
// are those of OskaSessionHandlerFsm::Timing. A cap below the first window (20 s) would
// shorten the first retry below its 10 s mean; a day bounds a vehicle's silence after a
// long outage. A spread of 0 starts every agreement of a new master session 10 s after its
// start; a day at most keeps the time without a current secret short against the 168 days
// of a master session.
inline constexpr long long kRetryCapMinimumS = 20;
inline constexpr long long kRetryCapMaximumS = 24LL * 3600;
inline constexpr long long kBoundarySpreadMaximumS = 24LL * 3600;

// The settings of the process as a whole: its log and its service manager.
struct ProcessSettings {
    hvl_logging::aralog::LogSettings log;
    std::string notifySocket;  // NOTIFY_SOCKET; empty: no service manager
};

ProcessSettings ReadProcessSettings(const EnvironmentLookup& environment);

// Reads one vehicle's settings. Call it once CheckConfiguration found every setting
// usable; a value it still cannot use is named in `problem`.
std::optional<VehicleSettings> ReadVehicleSettings(const EnvironmentLookup& environment, std::string& problem);

// Checks the files the read settings lead to, before anything starts: the trust store key
// (present and of the right length), the health-supervision file (absent, or usable, and
// then with alive indications often enough for the service manager's watchdog, which
// WATCHDOG_USEC announces), and the client configuration (absent, or a readable file). One
// line per unusable file, "<NAME>=<value>: <reason>"; empty when every file can be used.
std::vector<std::string> CheckSettingFiles(const VehicleSettings& settings, const EnvironmentLookup& environment);

}  // namespace oska::session_handler
