#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hvl_logging/HVLLoggingIf.h"

namespace hvl_logging {

// Log back end: one line per record on standard error,
//   2026-12-16T06:30:01.123Z INFO  OSKA-SESSION text
// When standard error is the systemd journal (JOURNAL_STREAM names its device and inode)
// a line is a syslog priority prefix ("<3>" for error ...) and the rest without the time:
//   <6>INFO  OSKA-SESSION text
// journald keeps the levels and stamps each line itself.
//
// The threshold given to InitLogging applies unless the operator's level (aralog::Configure,
// from OSKA_LOG_LEVEL at the process's root) overrides it.
class HVLLoggingAralogImpl final : public HVLLoggingIf {
public:
    HVLLoggingAralogImpl();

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
    void Write(EHVLLogLevel level, const std::string& text);

    std::atomic<int> threshold_;
    std::mutex contextMutex_;
    std::string contextId_;
};

namespace aralog {

// Parses an operator's level text; returns -1 when the text is not a level.
[[nodiscard]] int ParseLevel(std::string_view text);

// Formats one output line (without the trailing newline); a journal line carries the
// priority prefix and no time.
std::string FormatLine(long long epochMillis, EHVLLogLevel level, std::string_view contextId, std::string_view text,
                       bool journal);

// Whether `fd` is the stream that systemd describes in JOURNAL_STREAM ("<device>:<inode>",
// both decimal). A JOURNAL_STREAM inherited by a process whose standard error was
// redirected elsewhere does not match.
bool IsJournalStream(const char* journalStream, int fd);

// What the operator chose for the log of the whole process; read once at the process's
// root and given to Configure before InitLogging.
struct LogSettings {
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    // OSKA_LOG_LEVEL as ParseLevel reads it; -1 (unset or unknown text): the threshold
    // given to InitLogging.
    int levelOverride = -1;
    // JOURNAL_STREAM names standard error: lines carry a priority prefix and no time.
    bool journal = false;

    static LogSettings Read(const Lookup& lookup);
};
void Configure(const LogSettings& settings);

// Test hook: while set, every written record is also handed to the observer (after the
// threshold check). Records reach the observer from whichever thread logged them.
using RecordObserver = std::function<void(EHVLLogLevel, const std::string& text)>;
void SetRecordObserver(RecordObserver observer);

// Test hook: writes to standard error can be switched off so tests stay quiet.
void SetStderrEnabled(bool enabled);

}  // namespace aralog
}  // namespace hvl_logging
