#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace oska::session_handler {

// The one line the service manager shows for the service (`systemctl status`): the phase,
// the current master session and the last failure with its reason, for example
//   waiting for DH0; master session 118; last failure: key agreement failed: no valid DH2
//   within 90 minutes of DH1 (2026-12-16T06:30:01Z)
// Sent again whenever it changes. Used on the dispatcher thread only.
class ServiceStatus {
public:
    using Sink = std::function<void(const std::string& line)>;
    using WallClock = std::function<long long()>;  // seconds since the Unix epoch

    // The sink hands the line to the service manager (STATUS=); without one the line is
    // only kept. The time of a failure is the system clock's unless a clock is given.
    explicit ServiceStatus(Sink sink = nullptr, WallClock clock = SystemClockSeconds);

    static long long SystemClockSeconds();

    void SetPhase(std::string phase);
    void SetMasterSession(std::uint32_t masterSessionId);
    void SetFailure(const std::string& what, const std::string& reason);

    std::string Line() const;

private:
    void Publish();

    Sink sink_;
    WallClock clock_;
    std::string phase_ = "starting";
    std::uint32_t masterSessionId_ = 0;
    std::string failure_;
    std::string published_;
};

}  // namespace oska::session_handler
