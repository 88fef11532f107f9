#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace oska_test {

// The environment of the test run, looked up the way the service's composition root looks
// up its own: tests that take their settings from there hand them down the same way.
inline std::optional<std::string> TestEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Settings looked up in a table instead of the environment: a test's own vehicle.
inline std::function<std::optional<std::string>(const std::string&)> SettingsTable(
    std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

}  // namespace oska_test
