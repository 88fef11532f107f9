#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace oska::session_handler {

// A point in authentic time: signed nanoseconds since the Unix epoch, valid when not
// negative. Sessions (7 days) and master sessions (24 sessions) are counted from the
// epoch, so their ids are pure functions of the time and need no exchange with the
// backend.
class TimeStamp {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

    static constexpr std::chrono::nanoseconds kSessionPeriod{604800LL * 1000000000LL};
    static constexpr std::chrono::nanoseconds kMasterSessionPeriod{14515200LL * 1000000000LL};

    // Invalid: no time is available.
    TimeStamp() = default;
    explicit TimeStamp(TimePoint timePoint) : count_(timePoint.time_since_epoch().count()) {}
    // The instant `sinceEpoch` after the epoch.
    explicit TimeStamp(std::chrono::nanoseconds sinceEpoch) : count_(sinceEpoch.count()) {}

    bool IsValid() const { return count_ >= 0; }
    // Whole seconds, truncated toward zero; no validity check.
    std::int64_t ToUnixTime() const { return count_ / 1000000000LL; }

    // These four throw std::runtime_error on an invalid stamp: callers check IsValid()
    // first, so a throw marks a programming error.
    std::uint32_t GetSessionId() const;
    std::uint32_t GetMasterSessionId() const;
    // Exactly at a boundary the result is one full period, never zero.
    std::chrono::nanoseconds GetTimeToNextSession() const;
    std::chrono::nanoseconds GetTimeToNextMasterSession() const;

    // Saturate at the ends of the 64-bit range instead of wrapping: the invalid stamp
    // minus a duration stays invalid, and comparisons against a far limit stay true.
    TimeStamp operator+(std::chrono::nanoseconds duration) const {
        return TimeStamp(Raw{SaturatingAdd(count_, duration.count())});
    }
    TimeStamp operator-(std::chrono::nanoseconds duration) const {
        return TimeStamp(Raw{SaturatingSub(count_, duration.count())});
    }
    bool operator==(const TimeStamp& other) const { return count_ == other.count_; }
    bool operator>=(const TimeStamp& other) const { return count_ >= other.count_; }
    bool operator<=(const TimeStamp& other) const { return count_ <= other.count_; }

    // UTC calendar time of the whole seconds, "YYYY-MM-DDTHH:MM:SSZ"; empty text when the
    // seconds cannot be converted. Does not look at validity.
    std::string ToDateTime() const;

    std::chrono::nanoseconds SinceEpoch() const { return std::chrono::nanoseconds(count_); }

private:
    struct Raw {
        std::int64_t count;
    };
    explicit TimeStamp(Raw raw) : count_(raw.count) {}

    static std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
        std::int64_t result = 0;
        if (__builtin_add_overflow(a, b, &result)) {
            return b > 0 ? INT64_MAX : INT64_MIN;
        }
        return result;
    }
    static std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
        std::int64_t result = 0;
        if (__builtin_sub_overflow(a, b, &result)) {
            return b < 0 ? INT64_MAX : INT64_MIN;
        }
        return result;
    }

    std::int64_t count_{INT64_MIN};
};

}  // namespace oska::session_handler
