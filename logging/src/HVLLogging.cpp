/*
 * Passes the static logging calls to one process-wide HVLLoggingApi. Each write first asks whether
 * its level is enabled and drops the text if not; initialisation, logger creation and the level
 * query go straight through.
 */
#include "hvl_logging/HVLLogging.h"

#include "hvl_logging/HVLLoggingApi.h"

namespace hvl_logging {
namespace {

// Built on first use, so code that logs during static initialisation still finds it constructed;
// the language makes that first construction thread-safe.
HVLLoggingApi& Instance() {
    static HVLLoggingApi instance;
    return instance;
}

}  // namespace

void HVLLogging::InitLogging(const std::string& contextId) { InitLogging(contextId, EHVLLogLevel::kDebug); }
void HVLLogging::InitLogging(const std::string& contextId, EHVLLogLevel level) {
    Instance().InitLogging(contextId, level);
}
void HVLLogging::CreateLogger(const std::string& name) { Instance().CreateLogger(name); }
bool HVLLogging::IsEnabled(EHVLLogLevel level) { return Instance().IsLoggingEnabled(level); }

// The check skips only the write, since the caller has already built the text; IsEnabled lets
// callers avoid that cost too.
void HVLLogging::LogFatal(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kFatal)) Instance().LogFatal(text);
}
void HVLLogging::LogError(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kError)) Instance().LogError(text);
}
void HVLLogging::LogWarning(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kWarning)) Instance().LogWarning(text);
}
void HVLLogging::LogInfo(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kInfo)) Instance().LogInfo(text);
}
void HVLLogging::LogDebug(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kDebug)) Instance().LogDebug(text);
}
void HVLLogging::LogVerbose(const std::string& text) {
    if (Instance().IsLoggingEnabled(EHVLLogLevel::kVerbose)) Instance().LogVerbose(text);
}

}  // namespace hvl_logging
