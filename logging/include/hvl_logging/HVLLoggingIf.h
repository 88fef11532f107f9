/*
 * Sets the contract between the logging facade and a back end: numbered levels, one write
 * operation per level, and a query that tells whether a level is enabled.
 */
#pragma once

#include <string>

namespace hvl_logging {

// Record levels; the numbers are what the back end receives.
enum class EHVLLogLevel : int {
    // Numbers grow as severity falls, so a threshold comparison has to treat the smaller number as
    // the more severe.
    kFatal = 1,
    kError = 2,
    kWarning = 3,
    kInfo = 4,
    kDebug = 5,
    kVerbose = 6,
};

class HVLLoggingIf {
public:
    // Virtual because back ends are owned and deleted through a pointer to this interface.
    virtual ~HVLLoggingIf() = default;
    virtual void InitLogging(const std::string& contextId, EHVLLogLevel level) = 0;
    virtual bool IsLoggingEnabled(EHVLLogLevel level) = 0;
    virtual void LogFatal(const std::string& text) = 0;
    virtual void LogError(const std::string& text) = 0;
    virtual void LogWarning(const std::string& text) = 0;
    virtual void LogInfo(const std::string& text) = 0;
    virtual void LogDebug(const std::string& text) = 0;
    virtual void LogVerbose(const std::string& text) = 0;
    virtual void CreateLogger(const std::string& name) = 0;
};

}  // namespace hvl_logging
