/*
 * Turns log records into single lines on standard error. Switches for the whole process sit in
 * function-local statics: Configure fills the level override and the journal flag, and it must run
 * before InitLogging for the override to reach the threshold. The Log methods all pass through
 * Write, which serves the observer, copies the context id, lets FormatLine build the line and
 * sends it with WriteAll under one mutex shared by all instances.
 */
#include "aralog/HVLLoggingAralogImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "hvl_logging/EnumNames.h"

namespace hvl_logging {
namespace aralog {
namespace {

// `mutex` guards `observer`; `set` is only a hint read without the lock, so Write tests the
// function again once it holds the mutex.
struct Observer {
    std::mutex mutex;
    RecordObserver observer;
    std::atomic<bool> set{false};  // spares every record the lock while no observer is set
};

// Built at the first call, so a record logged during static initialisation already finds it ready.
Observer& GlobalObserver() {
    static Observer instance;
    return instance;
}

std::atomic<bool>& StderrEnabled() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

// The operator's choices of the process (Configure): the threshold that overrides the one
// of InitLogging (-1: none) and whether standard error is the journal.
std::atomic<int>& LevelOverride() {
    static std::atomic<int> level{-1};
    return level;
}

std::atomic<bool>& JournalOutput() {
    static std::atomic<bool> journal{false};
    return journal;
}

// Shared by all instances because they write to the same descriptor; it keeps a line whole even
// when WriteAll needs several writes.
std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

// Five characters each, so that the texts line up.
constexpr EnumName<EHVLLogLevel> kLevelNames[] = {{EHVLLogLevel::kFatal, "FATAL"},   {EHVLLogLevel::kError, "ERROR"},
                                                  {EHVLLogLevel::kWarning, "WARN "}, {EHVLLogLevel::kInfo, "INFO "},
                                                  {EHVLLogLevel::kDebug, "DEBUG"},   {EHVLLogLevel::kVerbose, "VERB "}};

const char* LevelName(EHVLLogLevel level) { return NameOf(level, kLevelNames, "?    "); }

// syslog priorities: crit 2, err 3, warning 4, info 6, debug 7.
int SyslogPriority(EHVLLogLevel level) {
    switch (level) {
        case EHVLLogLevel::kFatal:
            return 2;
        case EHVLLogLevel::kError:
            return 3;
        case EHVLLogLevel::kWarning:
            return 4;
        case EHVLLogLevel::kInfo:
            return 6;
        case EHVLLogLevel::kDebug:
        case EHVLLogLevel::kVerbose:
            return 7;
    }
    // Reached by a value that is no enumerator; 7 keeps the journal prefix at one digit.
    return 7;
}

// write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
// remaining 40.
void WriteAll(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log destination
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

// Case is ignored but the whole text must match: "Warn" gives 3, while "7" or " info" gives -1.
// IsLoggingEnabled compares these numbers with the values of EHVLLogLevel, so the two must stay in
// step.
int ParseLevel(std::string_view text) {
    std::string lower;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "off" || lower == "0") return 0;
    if (lower == "fatal" || lower == "1") return 1;
    if (lower == "error" || lower == "2") return 2;
    if (lower == "warning" || lower == "warn" || lower == "3") return 3;
    if (lower == "info" || lower == "4") return 4;
    if (lower == "debug" || lower == "5") return 5;
    if (lower == "verbose" || lower == "6") return 6;
    return -1;
}

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) return false;
    const std::string_view text(journalStream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto deviceEnd = std::from_chars(text.data(), text.data() + colon, device);
    const auto inodeEnd = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    // from_chars stops at the first non-digit without an error, so the end pointers are checked
    // too: "8:12x" fails by its pointer, "8:" by its error code.
    if (deviceEnd.ec != std::errc() || deviceEnd.ptr != text.data() + colon || inodeEnd.ec != std::errc() ||
        inodeEnd.ptr != text.data() + text.size()) {
        return false;
    }
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::string FormatLine(long long epochMillis, EHVLLogLevel level, std::string_view contextId, std::string_view text,
                       bool journal) {
    std::time_t seconds = static_cast<std::time_t>(epochMillis / 1000);
    int millis = static_cast<int>(epochMillis % 1000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 gives
    // second 0 and -1 ms, corrected to second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::string line;
    line.reserve(text.size() + contextId.size() + 48);
    if (journal) {
        line += '<';
        line += static_cast<char>('0' + SyslogPriority(level));
        line += '>';
    } else {
        // Records come in bursts within one second: the date and time up to the seconds are
        // formatted once per second and thread, only the milliseconds for each record.
        struct Stamp {
            std::time_t seconds = 0;
            bool valid = false;
            char text[48] = {};
            std::size_t length = 0;
        };
        thread_local Stamp stamp;
        // `valid` is needed because second 0 is a real time and equals the initial value of
        // `seconds`.
        if (!stamp.valid || stamp.seconds != seconds) {
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            const int length =
                std::snprintf(stamp.text, sizeof(stamp.text), "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
            // snprintf returns the length it wanted to write, which may exceed the buffer.
            stamp.length = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof(stamp.text) - 1) : 0;
            stamp.seconds = seconds;
            stamp.valid = true;
        }
        line.append(stamp.text, stamp.length);
        // Always three digits: 45 becomes "045".
        line += static_cast<char>('0' + millis / 100);
        line += static_cast<char>('0' + millis / 10 % 10);
        line += static_cast<char>('0' + millis % 10);
        line += "Z ";
    }
    line += LevelName(level);
    line += ' ';
    line += contextId.empty() ? std::string_view("-") : contextId;
    line += ' ';
    // A record is one line of printable text: line breaks would let a message forge
    // records, and raw bytes (payloads logged as text) would upset terminals and tools.
    static constexpr char kHex[] = "0123456789abcdef";
    const auto printable = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    };
    // Copies each printable run in one piece and escapes the byte that ends it: a line feed
    // between "a" and "b" gives a\x0ab.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && printable(text[end])) ++end;
        line.append(text.substr(i, end - i));
        // Without this stop, text[end] would read past the view.
        if (end == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[end]);
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0x0f];
        i = end + 1;
    }
    return line;
}

// An empty function switches observing off. Write calls the observer under this same mutex, so
// once this returns the previous observer is no longer running.
void SetRecordObserver(RecordObserver observer) {
    auto& global = GlobalObserver();
    std::lock_guard lock(global.mutex);
    global.observer = std::move(observer);
    global.set = static_cast<bool>(global.observer);
}

void SetStderrEnabled(bool enabled) { StderrEnabled() = enabled; }

LogSettings LogSettings::Read(const Lookup& lookup) {
    LogSettings settings;
    // An unset variable and unknown text both leave -1, whereas "off" gives 0, which does
    // override.
    if (const auto level = lookup("OSKA_LOG_LEVEL")) settings.levelOverride = ParseLevel(*level);
    const auto stream = lookup("JOURNAL_STREAM");
    settings.journal = IsJournalStream(stream ? stream->c_str() : nullptr, STDERR_FILENO);
    return settings;
}

// A later call changes the line form from the next record on, but a back end's threshold only at
// its next InitLogging.
void Configure(const LogSettings& settings) {
    LevelOverride() = settings.levelOverride;
    JournalOutput() = settings.journal;
}

}  // namespace aralog

HVLLoggingAralogImpl::HVLLoggingAralogImpl() : threshold_(static_cast<int>(EHVLLogLevel::kDebug)) {
    // Tests for >= 0 because 0 ("off") is a real choice. Until InitLogging runs, this or the debug
    // level applies.
    if (const int configured = aralog::LevelOverride(); configured >= 0) threshold_ = configured;
}

void HVLLoggingAralogImpl::InitLogging(const std::string& contextId, EHVLLogLevel level) {
    {
        std::lock_guard lock(contextMutex_);
        contextId_ = contextId;
    }
    const int configured = aralog::LevelOverride();
    threshold_ = configured >= 0 ? configured : static_cast<int>(level);
}

// Higher numbers are more verbose: threshold 3 holds back a level numbered 4. Relaxed order is
// enough since the threshold guards no other data.
bool HVLLoggingAralogImpl::IsLoggingEnabled(EHVLLogLevel level) {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
}

void HVLLoggingAralogImpl::LogFatal(const std::string& text) { Write(EHVLLogLevel::kFatal, text); }
void HVLLoggingAralogImpl::LogError(const std::string& text) { Write(EHVLLogLevel::kError, text); }
void HVLLoggingAralogImpl::LogWarning(const std::string& text) { Write(EHVLLogLevel::kWarning, text); }
void HVLLoggingAralogImpl::LogInfo(const std::string& text) { Write(EHVLLogLevel::kInfo, text); }
void HVLLoggingAralogImpl::LogDebug(const std::string& text) { Write(EHVLLogLevel::kDebug, text); }
void HVLLoggingAralogImpl::LogVerbose(const std::string& text) { Write(EHVLLogLevel::kVerbose, text); }

// Named loggers share the one output; the name is kept for nothing else.
void HVLLoggingAralogImpl::CreateLogger(const std::string& /*name*/) {}

void HVLLoggingAralogImpl::Write(EHVLLogLevel level, const std::string& text) {
    if (auto& global = aralog::GlobalObserver(); global.set.load(std::memory_order_acquire)) {
        std::lock_guard lock(global.mutex);
        // Runs with the mutex held, so an observer must neither log through this back end nor call
        // SetRecordObserver: either would lock the mutex twice.
        if (global.observer) global.observer(level, text);
    }
    // Tested after the observer, so tests with standard error off still receive records.
    if (!aralog::StderrEnabled()) return;
    auto now = std::chrono::system_clock::now();
    long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Copied so that the context lock is not held while formatting or during a write that may
    // block.
    std::string contextId;
    {
        std::lock_guard lock(contextMutex_);
        contextId = contextId_;
    }
    std::string line = aralog::FormatLine(millis, level, contextId, text, aralog::JournalOutput());
    // Added before the write so that a line and its end go out together.
    line += '\n';
    std::lock_guard lock(aralog::WriteMutex());
    aralog::WriteAll(STDERR_FILENO, line);
}

}  // namespace hvl_logging
