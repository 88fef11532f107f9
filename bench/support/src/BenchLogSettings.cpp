// The benchmarks read their own environment at their start, as the service does: the
// operator's OSKA_LOG_LEVEL (and JOURNAL_STREAM) reach the log back end before any record.
#include <cstdlib>
#include <optional>
#include <string>

#include "aralog/HVLLoggingAralogImpl.h"

namespace {

std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

[[maybe_unused]] const bool kLogConfigured = [] {
    hvl_logging::aralog::Configure(hvl_logging::aralog::LogSettings::Read(EnvironmentValue));
    return true;
}();

}  // namespace
