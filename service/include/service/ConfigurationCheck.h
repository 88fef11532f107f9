#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace oska::session_handler {

// Exit status of a start refused for an unusable setting (sysexits EX_CONFIG). The unit
// lists it in RestartPreventExitStatus=: restarting cannot repair a setting.
inline constexpr int kExitConfigurationError = 78;

// Looks one environment variable up; empty optional when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup ProcessEnvironment();

// Checks every setting of the environment before anything is started: absolute paths,
// files that exist and can be read, the ECU identity in the ZEPH store, numbers in range,
// the broker URL and the texts with a fixed set of values. One line per unusable setting,
// "<NAME>=<value>: <reason>"; empty when everything can be used.
std::vector<std::string> CheckConfiguration(const EnvironmentLookup& environment);

}  // namespace oska::session_handler
