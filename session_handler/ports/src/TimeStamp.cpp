/*
 * Derives session numbers, the time left to the next boundary and UTC text from a nanosecond count
 * since the epoch. The four period functions share one validity check, which puts the name of the
 * calling function into its exception; the text conversion skips that check.
 */
#include "oska_ports/TimeStamp.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace oska::session_handler {

namespace {

void RequireValid(const TimeStamp& stamp, const char* operation) {
    if (!stamp.IsValid()) {
        throw std::runtime_error(std::string(operation) + ": TimeStamp is not valid");
    }
}

}  // namespace

std::uint32_t TimeStamp::GetSessionId() const {
    RequireValid(*this, "GetSessionId");
    // Ids start at 1: at 1,700,000,000 s, 2810 full weeks have passed, so the id is 2811, the
    // third session of master session 118.
    return static_cast<std::uint32_t>(count_ / kSessionPeriod.count() + 1);
}

std::uint32_t TimeStamp::GetMasterSessionId() const {
    RequireValid(*this, "GetMasterSessionId");
    return static_cast<std::uint32_t>(count_ / kMasterSessionPeriod.count() + 1);
}

std::chrono::nanoseconds TimeStamp::GetTimeToNextSession() const {
    RequireValid(*this, "GetTimeToNextSession");
    // At 1,700,000,000 s the current week is 512,000 s old, which leaves 92,800 s.
    return std::chrono::nanoseconds(kSessionPeriod.count() - count_ % kSessionPeriod.count());
}

std::chrono::nanoseconds TimeStamp::GetTimeToNextMasterSession() const {
    RequireValid(*this, "GetTimeToNextMasterSession");
    return std::chrono::nanoseconds(kMasterSessionPeriod.count() - count_ % kMasterSessionPeriod.count());
}

std::string TimeStamp::ToDateTime() const {
    const std::time_t seconds = static_cast<std::time_t>(ToUnixTime());
    std::tm broken{};
    // The reentrant form: same result as gmtime without the shared static buffer.
    if (gmtime_r(&seconds, &broken) == nullptr) {
        return {};
    }
    std::ostringstream text;
    text << std::put_time(&broken, "%Y-%m-%dT%H:%M:%SZ");
    return text.str();
}

}  // namespace oska::session_handler
