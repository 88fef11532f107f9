/*
 * Filters log records by level and passes each accepted one to an optional observer and to
 * standard error. The six level methods lead into Write, which checks the threshold, calls the
 * observer and then prints one line. The observer and the standard error switch are function-local
 * statics, so they are shared by all back ends in the process.
 */
#include "oska_test/TestLogBackEnd.h"

#include <unistd.h>

#include <mutex>

#include "hvl_logging/EnumNames.h"

namespace oska_test {
namespace {

struct Observer {
    std::mutex mutex;
    TestLogBackEnd::RecordObserver observer;
};

// Built on first use, so logging during static initialisation already finds a constructed mutex.
Observer& GlobalObserver() {
    static Observer instance;
    return instance;
}

std::atomic<bool>& StderrEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

using hvl_logging::EHVLLogLevel;

constexpr hvl_logging::EnumName<EHVLLogLevel> kLevelNames[] = {
    {EHVLLogLevel::kFatal, "FATAL"}, {EHVLLogLevel::kError, "ERROR"}, {EHVLLogLevel::kWarning, "WARN"},
    {EHVLLogLevel::kInfo, "INFO"},   {EHVLLogLevel::kDebug, "DEBUG"}, {EHVLLogLevel::kVerbose, "VERBOSE"}};

const char* LevelName(EHVLLogLevel level) { return hvl_logging::NameOf(level, kLevelNames, "?"); }

}  // namespace

void TestLogBackEnd::SetRecordObserver(RecordObserver observer) {
    auto& global = GlobalObserver();
    std::lock_guard lock(global.mutex);
    // An empty observer turns observation off, because Write tests it before the call.
    global.observer = std::move(observer);
}

void TestLogBackEnd::SetStderrEnabled(bool enabled) { StderrEnabled() = enabled; }

void TestLogBackEnd::InitLogging(const std::string& /*contextId*/, hvl_logging::EHVLLogLevel level) {
    threshold_ = static_cast<int>(level);
}

bool TestLogBackEnd::IsLoggingEnabled(hvl_logging::EHVLLogLevel level) {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
}

void TestLogBackEnd::LogFatal(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kFatal, text); }
void TestLogBackEnd::LogError(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kError, text); }
void TestLogBackEnd::LogWarning(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kWarning, text); }
void TestLogBackEnd::LogInfo(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kInfo, text); }
void TestLogBackEnd::LogDebug(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kDebug, text); }
void TestLogBackEnd::LogVerbose(const std::string& text) { Write(hvl_logging::EHVLLogLevel::kVerbose, text); }
void TestLogBackEnd::CreateLogger(const std::string& /*name*/) {}

void TestLogBackEnd::Write(hvl_logging::EHVLLogLevel level, const std::string& text) {
    if (!IsLoggingEnabled(level)) return;
    {
        auto& global = GlobalObserver();
        std::lock_guard lock(global.mutex);
        // Called with the mutex held: calls come one at a time, and SetRecordObserver waits for a
        // running one. An observer must therefore not log through this back end at an enabled
        // level, nor replace itself.
        if (global.observer) global.observer(level, text);
    }
    if (!StderrEnabled()) return;
    // One write per record keeps lines from different threads whole.
    const std::string line = std::string(LevelName(level)) + " " + text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace oska_test
