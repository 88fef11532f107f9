/*
 * Keeps a one-line status text from the phase, the master session and the last failure. Each
 * setter stores its part and calls Publish, which rebuilds the line and passes it to the sink only
 * if it has changed.
 */
#include "session_handler/ServiceStatus.h"

#include <chrono>
#include <ctime>

namespace oska::session_handler {
namespace {

std::string UtcText(long long seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

long long ServiceStatus::SystemClockSeconds() {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

ServiceStatus::ServiceStatus(Sink sink, WallClock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void ServiceStatus::SetPhase(std::string phase) {
    phase_ = std::move(phase);
    Publish();
}

void ServiceStatus::SetMasterSession(std::uint32_t masterSessionId) {
    masterSessionId_ = masterSessionId;
    Publish();
}

void ServiceStatus::SetFailure(const std::string& what, const std::string& reason) {
    // With an empty reason the colon goes too, as in "key agreement failed (time)". No later
    // success clears the text.
    failure_ = what + (reason.empty() ? std::string() : ": " + reason) + " (" + UtcText(clock_()) + ")";
    Publish();
}

std::string ServiceStatus::Line() const {
    // An id of 0 is shown as none, which hides no real session because TimeStamp counts master
    // sessions from 1.
    return phase_ + "; master session " +
           (masterSessionId_ == 0 ? std::string("none") : std::to_string(masterSessionId_)) +
           "; last failure: " + (failure_.empty() ? std::string("none") : failure_);
}

void ServiceStatus::Publish() {
    std::string line = Line();
    if (line == published_) return;
    published_ = std::move(line);
    if (sink_) sink_(published_);
}

}  // namespace oska::session_handler
