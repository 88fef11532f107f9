#pragma once

#include <string>

#include "hvl_logging/HVLLogEntry.h"
#include "hvl_logging/HVLLoggingIf.h"

namespace hvl_logging {

// The one logging facade of the process. Each call produces at most one record; the
// caller builds the whole text, the facade adds nothing to it.
class HVLLogging {
public:
    static void InitLogging(const std::string& contextId);  // threshold debug
    static void InitLogging(const std::string& contextId, EHVLLogLevel level);
    static void CreateLogger(const std::string& name);

    static void LogFatal(const std::string& text);
    static void LogError(const std::string& text);
    static void LogWarning(const std::string& text);
    static void LogInfo(const std::string& text);
    static void LogDebug(const std::string& text);
    static void LogVerbose(const std::string& text);

    static void LogFatal(const HVLLogEntry& entry) { LogFatal(entry.Get()); }
    static void LogError(const HVLLogEntry& entry) { LogError(entry.Get()); }
    static void LogWarning(const HVLLogEntry& entry) { LogWarning(entry.Get()); }
    static void LogInfo(const HVLLogEntry& entry) { LogInfo(entry.Get()); }
    static void LogDebug(const HVLLogEntry& entry) { LogDebug(entry.Get()); }
    static void LogVerbose(const HVLLogEntry& entry) { LogVerbose(entry.Get()); }

    // String literals would otherwise be ambiguous between the two overloads above.
    static void LogFatal(const char* text) { LogFatal(std::string(text)); }
    static void LogError(const char* text) { LogError(std::string(text)); }
    static void LogWarning(const char* text) { LogWarning(std::string(text)); }
    static void LogInfo(const char* text) { LogInfo(std::string(text)); }
    static void LogDebug(const char* text) { LogDebug(std::string(text)); }
    static void LogVerbose(const char* text) { LogVerbose(std::string(text)); }

    // Whether a record of this level would be written; lets hot paths skip building
    // texts nobody will see.
    static bool IsEnabled(EHVLLogLevel level);
};

}  // namespace hvl_logging
