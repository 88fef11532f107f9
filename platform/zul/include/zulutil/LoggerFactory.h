#pragma once

#include <memory>
#include <string>

#include "zulutil/ILogger.h"

namespace zulutil {

// Creates the library's named loggers. The process-wide default writes warnings and
// errors to standard error until the application installs its own factory.
class LoggerFactory {
public:
    virtual ~LoggerFactory() = default;
    virtual std::unique_ptr<ILogger> createLogger(const std::string& name) = 0;

    static std::shared_ptr<LoggerFactory> getDefaultLoggerFactory();
    // An empty pointer restores the built-in standard-error factory.
    static void setDefaultLoggerFactory(std::shared_ptr<LoggerFactory> factory);
};

}  // namespace zulutil
