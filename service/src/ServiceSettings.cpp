#include "service/ServiceSettings.h"

namespace oska::session_handler {

ProcessSettings ReadProcessSettings(const EnvironmentLookup& environment) {
    return ProcessSettings{hvl_logging::aralog::LogSettings::Read(environment),
                           environment("NOTIFY_SOCKET").value_or(std::string())};
}

std::optional<VehicleSettings> ReadVehicleSettings(const EnvironmentLookup& environment, std::string& problem) {
    auto crypto = dornek::sec::crypto::CryptoSettings::Read(environment);
    if (crypto.isError()) {
        problem = crypto.getError().message;
        return std::nullopt;
    }
    VehicleSettings settings;
    settings.broker = zeo_connector::ZeoConnectorSettings::Read(environment);
    settings.gate = zeo_connector::TransactionTypeGateSettings::Read(environment);
    settings.crypto = crypto.takeObject();
    settings.lifecycle.healthSupervisionFile = environment("OSKA_PHM_INI").value_or(std::string());
    settings.clientConfigurationFile = environment("OSKA_CLIENT_CONFIG").value_or(std::string());
    return settings;
}

}  // namespace oska::session_handler
