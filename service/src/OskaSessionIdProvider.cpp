/*
 * Turns the latest delivery of the time service into a current authentic time and accepts it only
 * when it is fresh and close to the system clock. A delivery is aged with the boot clock, compared
 * with the system clock, and returned as whole seconds held in nanoseconds. Each outcome passes
 * through Noted, which keeps the availability state and logs only its changes. Callers get a
 * default TimeStamp when no usable time exists.
 */
#include "service/OskaSessionIdProvider.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "hvl_logging/HVLLogging.h"

namespace oska::session_handler {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {
constexpr std::int64_t kNsPerSecond = 1000000000LL;
// Later authentic times cannot be held in nanoseconds; they are implausible anyway.
constexpr std::int64_t kMaxRepresentableSeconds = std::numeric_limits<std::int64_t>::max() / kNsPerSecond;
}  // namespace

OskaSessionIdProvider::OskaSessionIdProvider(std::shared_ptr<OskaAuthTimeRaskoClientIf> client, Clock clock,
                                             BootClock bootClock)
    : authenticTimeClient_(std::move(client)), clock_(std::move(clock)), bootClock_(std::move(bootClock)) {
    // The client must not be null: it is used here and on every time request without a check.
    authenticTimeClient_->StartClient();
}

OskaSessionIdProvider::~OskaSessionIdProvider() {
    // The client is shared, so dropping this reference alone would not stop it while another owner
    // remains.
    authenticTimeClient_->StopClient();
    clock_ = nullptr;
    authenticTimeClient_.reset();
}

TimeStamp OskaSessionIdProvider::GetCurrentTime() {
    const AuthenticTimeSample latest = authenticTimeClient_->GetLatestAuthenticTime();
    if (latest.unixSeconds <= 0) {
        HVLLogging::LogDebug("OskaSessionIdProvider: Authentic time not available.");
        return Noted(TimeStamp(), "the time service gives none");
    }
    // Partial seconds are cut off, so 2.9 s counts as 2. A boot clock reading before the receipt
    // time gives 0 instead of moving the time backwards.
    const std::int64_t age = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(bootClock_() - latest.receivedAt).count());
    if (age > kMaxAuthenticTimeAge.count()) {
        HVLLogging::LogDebug(HVLLogEntry("OskaSessionIdProvider: Authentic time is stale, last delivery ")
                             << age << " s ago.");
        return Noted(TimeStamp(), "stale: no delivery from the time service for too long");
    }
    // Whole seconds: the delivery's value moved on by the whole seconds since it arrived.
    const std::int64_t auth =
        latest.unixSeconds > kMaxRepresentableSeconds ? latest.unixSeconds : latest.unixSeconds + age;
    HVLLogging::LogDebug(HVLLogEntry("OskaSessionIdProvider: Current authentic time: ") << auth);
    const std::int64_t system = clock_().time_since_epoch().count();
    // Must precede the multiplication below, which would overflow for larger values. It also
    // catches a delivery just under the limit that its age pushed over it.
    if (auth > kMaxRepresentableSeconds) {
        HVLLogging::LogDebug(HVLLogEntry("OskaSessionIdProvider: Authentic time deviation too big: ")
                             << (auth - system / kNsPerSecond) << "s");
        return Noted(TimeStamp(), "more than one hour away from the system clock");
    }
    const std::int64_t authNs = auth * kNsPerSecond;
    // Subtracts the smaller from the larger, so a system clock ahead or behind is treated alike; a
    // deviation of exactly kMaxDeviationNs still passes.
    const std::int64_t deviation = system >= authNs ? system - authNs : authNs - system;
    if (deviation <= kMaxDeviationNs) {
        HVLLogging::LogDebug("OskaSessionIdProvider: Authentic time is valid");
        return Noted(TimeStamp(std::chrono::nanoseconds(authNs)), nullptr);
    }
    HVLLogging::LogDebug(HVLLogEntry("OskaSessionIdProvider: Authentic time deviation too big: ")
                         << (deviation / kNsPerSecond) << "s");
    return Noted(TimeStamp(), "more than one hour away from the system clock");
}

// Returns the time unchanged; `reason` is read only when the time is invalid, so valid times may
// pass null.
TimeStamp OskaSessionIdProvider::Noted(TimeStamp time, const char* reason) {
    const bool available = time.IsValid();
    if (available == timeAvailable_) return time;
    const TimeStamp::TimePoint now = clock_();
    if (!available) {
        HVLLogging::LogWarning(HVLLogEntry("OskaSessionIdProvider: authentic time lost: ") << reason);
    } else if (timeSeen_) {
        // Measured with the system clock, so a clock adjustment during the outage changes the
        // logged duration.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - availabilityChangedAt_).count();
        HVLLogging::LogInfo(HVLLogEntry("OskaSessionIdProvider: authentic time back after ") << seconds << " s");
    } else {
        HVLLogging::LogInfo("OskaSessionIdProvider: authentic time available");
    }
    timeSeen_ = timeSeen_ || available;
    timeAvailable_ = available;
    availabilityChangedAt_ = now;
    return time;
}

}  // namespace oska::session_handler
