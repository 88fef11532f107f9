#pragma once

#include <memory>

#include "hvl_logging/HVLLoggingIf.h"

namespace hvl_logging {

// The process's log back end. Declared here and defined once per executable by the back
// end it links (platform/aralog's oska_platform_aralog_backend), so that the facade and
// every component logging through it depend on this interface only; an executable that
// links none fails to link instead of losing its records.
std::unique_ptr<HVLLoggingIf> MakeLoggingBackEnd();

// Forwards every operation to the back end it owns.
class HVLLoggingApi final : public HVLLoggingIf {
public:
    // Owns the process's back end, MakeLoggingBackEnd().
    HVLLoggingApi();
    // For tests that want to observe what the facade forwards.
    explicit HVLLoggingApi(std::unique_ptr<HVLLoggingIf> impl);
    ~HVLLoggingApi() override;

    void InitLogging(const std::string& contextId, EHVLLogLevel level) override;
    bool IsLoggingEnabled(EHVLLogLevel level) override;
    void LogFatal(const std::string& text) override;
    void LogError(const std::string& text) override;
    void LogWarning(const std::string& text) override;
    void LogInfo(const std::string& text) override;
    void LogDebug(const std::string& text) override;
    void LogVerbose(const std::string& text) override;
    void CreateLogger(const std::string& name) override;

private:
    std::unique_ptr<HVLLoggingIf> impl_;
};

}  // namespace hvl_logging
