#pragma once

#include <memory>
#include <string>

#include "zulutil/ILogger.h"
#include "zulutil/LoggerFactory.h"

namespace rasko_client {

// Lets the web-service library log through the service's logging facade; every record
// is "<name>: <message>". Filtering is the facade's job, so every is-query answers true.
class RaskoLogger : public zulutil::ILogger {
public:
    explicit RaskoLogger(const std::string& name);
    ~RaskoLogger() override = default;
    void trace(const std::string& message) override;
    void debug(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    void system(const std::string& message) override;
    bool isTrace() override { return true; }
    bool isDebug() override { return true; }
    bool isInfo() override { return true; }
    bool isWarning() override { return true; }
    bool isError() override { return true; }
    bool isSystem() override { return true; }
    std::shared_ptr<zulutil::ILogger> getSubFacilityLogger(const std::string& name) override;

private:
    std::string prefix_;
};

class RaskoLoggerFactory : public zulutil::LoggerFactory {
public:
    ~RaskoLoggerFactory() override = default;
    std::unique_ptr<zulutil::ILogger> createLogger(const std::string& name) override;
};

}  // namespace rasko_client
