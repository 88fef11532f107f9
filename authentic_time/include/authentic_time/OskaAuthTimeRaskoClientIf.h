#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace oska::session_handler {

// One delivery of authentic time and when it arrived.
struct AuthenticTimeSample {
    std::int64_t unixSeconds = -1;           // -1: nothing delivered yet
    std::chrono::nanoseconds receivedAt{0};  // boot clock (counts suspend) at arrival
};

// The current authentic time as last delivered by the vehicle's authentic-time web
// service. Owns its own client thread; the owner starts it once and stops it before
// release.
class OskaAuthTimeRaskoClientIf {
public:
    virtual ~OskaAuthTimeRaskoClientIf() = default;

    // Starts the client thread that subscribes to the time service. Call once.
    virtual void StartClient() = 0;
    // Ends the client thread and shuts the web-service client down. May be called more
    // than once and without StartClient(); the time value stays readable afterwards.
    virtual void StopClient() = 0;
    // Seconds since the Unix epoch from the latest delivery, -1 before the first one.
    // One atomic load: never blocks, safe from any thread.
    virtual std::int64_t GetCurrentAuthenticTime() = 0;
    // The latest delivery with its arrival time, so that a reader can tell how old it
    // is. Safe from any thread.
    virtual AuthenticTimeSample GetLatestAuthenticTime() = 0;

    // A new facade over the web-service stack built from the client configuration file
    // (OSKA_CLIENT_CONFIG, handed down by the composition root; empty: the default under
    // /var/run).
    static std::shared_ptr<OskaAuthTimeRaskoClientIf> Create(const std::string& configurationFile);
};

}  // namespace oska::session_handler
