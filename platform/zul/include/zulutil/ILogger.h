#pragma once

#include <memory>
#include <string>

namespace zulutil {

// The library logs through this interface; the application decides where records go.
// Implementations are called from the library's threads.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void trace(const std::string& message) = 0;
    virtual void debug(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
    virtual void system(const std::string& message) = 0;
    virtual bool isTrace() = 0;
    virtual bool isDebug() = 0;
    virtual bool isInfo() = 0;
    virtual bool isWarning() = 0;
    virtual bool isError() = 0;
    virtual bool isSystem() = 0;
    virtual std::shared_ptr<ILogger> getSubFacilityLogger(const std::string& name) = 0;
};

}  // namespace zulutil
