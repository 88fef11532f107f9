/*
 * Collects log records by registering an observer with the test back end for the lifetime of the
 * object. The observer appends under mutex_ and then wakes WaitFor; the queries take the same
 * mutex, so they can run while other threads log. The back end's settings are static, so captures
 * share them and should not overlap.
 */
#include "oska_test/LogCapture.h"

#include "oska_test/TestLogBackEnd.h"

namespace oska_test {

LogCapture::LogCapture(bool echo) {
    TestLogBackEnd::SetStderrEnabled(echo);
    TestLogBackEnd::SetRecordObserver([this](hvl_logging::EHVLLogLevel level, const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back({level, text});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without blocking
        // on this thread.
        changed_.notify_all();
    });
}

LogCapture::~LogCapture() {
    // The observer holds `this`, so it is removed before the members are destroyed.
    TestLogBackEnd::SetRecordObserver(nullptr);
    TestLogBackEnd::SetStderrEnabled(true);
}

std::vector<LogCapture::Record> LogCapture::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(records_.size());
    for (const auto& record : records_) texts.push_back(record.text);
    return texts;
}

// No lock is taken here, because IndexOf locks mutex_ itself and a std::mutex must not be locked
// twice by one thread.
bool LogCapture::Contains(const std::string& part) const { return IndexOf(part) >= 0; }

bool LogCapture::Contains(const std::string& part, hvl_logging::EHVLLogLevel level) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.level == level && record.text.find(part) != std::string::npos) return true;
    }
    return false;
}

bool LogCapture::ContainsExactly(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.text == text) return true;
    }
    return false;
}

// Counts records, not occurrences: a record "retry, retry" adds one for "retry".
std::size_t LogCapture::Count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& record : records_) {
        if (record.text.find(part) != std::string::npos) ++count;
    }
    return count;
}

long LogCapture::IndexOf(const std::string& part, long from) const {
    std::lock_guard lock(mutex_);
    // A negative start means 0, and one past the end finds nothing. Passing the last result plus
    // one finds the next match.
    for (std::size_t i = from < 0 ? 0 : static_cast<std::size_t>(from); i < records_.size(); ++i) {
        if (records_[i].text.find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait, so a record captured earlier succeeds at once.
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& record : records_) {
            if (record.text.find(part) != std::string::npos) return true;
        }
        return false;
    });
}

void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace oska_test
