#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "hvl_logging/HVLLoggingIf.h"

namespace oska_test {

// The log back end of every test executable (its MakeLoggingBackEnd comes from the object
// library oska_test_log_backend), so that unit tests link no platform library. One line
// per record on standard error ("LEVEL text"), and every record above the threshold is
// handed to the observer that LogCapture sets.
class TestLogBackEnd final : public hvl_logging::HVLLoggingIf {
public:
    using RecordObserver = std::function<void(hvl_logging::EHVLLogLevel, const std::string&)>;

    // Records reach the observer from whichever thread logged them.
    static void SetRecordObserver(RecordObserver observer);
    static void SetStderrEnabled(bool enabled);

    void InitLogging(const std::string& contextId, hvl_logging::EHVLLogLevel level) override;
    bool IsLoggingEnabled(hvl_logging::EHVLLogLevel level) override;
    void LogFatal(const std::string& text) override;
    void LogError(const std::string& text) override;
    void LogWarning(const std::string& text) override;
    void LogInfo(const std::string& text) override;
    void LogDebug(const std::string& text) override;
    void LogVerbose(const std::string& text) override;
    void CreateLogger(const std::string& name) override;

private:
    void Write(hvl_logging::EHVLLogLevel level, const std::string& text);

    std::atomic<int> threshold_{static_cast<int>(hvl_logging::EHVLLogLevel::kDebug)};
};

}  // namespace oska_test
