#include "HealthSupervisionConfig.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace process_lifecycle_adapter {

std::string HealthSupervisionConfigPath(const std::string& overridePath, const std::string& componentName) {
    if (!overridePath.empty()) return overridePath;
    return "/etc/" + componentName + "-phm.ini";
}

std::optional<std::uint16_t> ParseSupervisionNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return std::nullopt;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace process_lifecycle_adapter
