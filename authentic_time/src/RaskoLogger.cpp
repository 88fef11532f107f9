/*
 * Passes the library's log messages on to HVLLogging, each preceded by the logger's name, so a
 * logger named "ElementRegistry" writes "ElementRegistry: " before the text.
 */
#include "rasko_client/RaskoLogger.h"

#include "hvl_logging/HVLLogging.h"

namespace rasko_client {

using hvl_logging::HVLLogging;

RaskoLogger::RaskoLogger(const std::string& name) : prefix_(name + ": ") {}

void RaskoLogger::trace(const std::string& message) { HVLLogging::LogVerbose(prefix_ + message); }
void RaskoLogger::debug(const std::string& message) { HVLLogging::LogDebug(prefix_ + message); }
void RaskoLogger::info(const std::string& message) { HVLLogging::LogInfo(prefix_ + message); }
void RaskoLogger::warning(const std::string& message) { HVLLogging::LogWarning(prefix_ + message); }
void RaskoLogger::error(const std::string& message) { HVLLogging::LogError(prefix_ + message); }
// System messages go out at the verbose level, the same as trace.
void RaskoLogger::system(const std::string& message) { HVLLogging::LogVerbose(prefix_ + message); }

std::shared_ptr<zulutil::ILogger> RaskoLogger::getSubFacilityLogger(const std::string& name) {
    // The new logger carries only the given name; this logger's prefix is not put in front.
    return std::make_shared<RaskoLogger>(name);
}

std::unique_ptr<zulutil::ILogger> RaskoLoggerFactory::createLogger(const std::string& name) {
    return std::make_unique<RaskoLogger>(name);
}

}  // namespace rasko_client
