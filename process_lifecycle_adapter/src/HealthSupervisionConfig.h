#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "process_lifecycle_adapter/LifecycleSettings.h"

namespace process_lifecycle_adapter {

// The keys of the health-supervision file, all required, in the order they are examined.
inline constexpr const char* kHealthSupervisionKeys[] = {"instance-id", "supervision-entity-id", "checkpoint-id",
                                                         "supervision-cycle", "expected-alive-indications"};

// The health-supervision file: `overridePath` (OSKA_PHM_INI) when not empty, otherwise
// "/etc/<name>-phm.ini".
std::string HealthSupervisionConfigPath(const std::string& overridePath, const std::string& componentName);

// A decimal value of the file: optional sign, then digits; reading stops at the first
// non-digit. Nothing when there are no digits, the number does not fit 32 bits, or it
// lies outside 0 to 65535.
std::optional<std::uint16_t> ParseSupervisionNumber(const std::string& text);

}  // namespace process_lifecycle_adapter
