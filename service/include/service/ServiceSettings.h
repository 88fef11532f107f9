#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aralog/HVLLoggingAralogImpl.h"
#include "dornek/sec/crypto/CryptoSettings.h"
#include "process_lifecycle_adapter/LifecycleSettings.h"
#include "service/ConfigurationCheck.h"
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
    std::string clientConfigurationFile;  // OSKA_CLIENT_CONFIG; empty: the default under /var/run
};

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
