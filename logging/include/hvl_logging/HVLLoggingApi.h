#pragma once

#include <memory>

#include "hvl_logging/HVLLoggingIf.h"

namespace hvl_logging {

// Forwards every operation to the back end it owns.
class HVLLoggingApi final : public HVLLoggingIf {
public:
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
