#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "hvl_logging/HVLLoggingIf.h"

namespace oska_test {

// Collects every record written while it lives (from any thread). Standard error stays
// quiet meanwhile unless `echo` is true.
class LogCapture {
public:
    struct Record {
        hvl_logging::EHVLLogLevel level;
        std::string text;
    };

    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> Records() const;
    std::vector<std::string> Texts() const;
    bool Contains(const std::string& part) const;
    bool Contains(const std::string& part, hvl_logging::EHVLLogLevel level) const;
    bool ContainsExactly(const std::string& text) const;
    std::size_t Count(const std::string& part) const;
    // Index of the first record containing `part` at or after `from`; -1 when none.
    long IndexOf(const std::string& part, long from = 0) const;
    // For records written by other threads: waits until one contains `part`.
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
};

}  // namespace oska_test
