#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace zul {

struct ZulServiceConfigurations {
    // Registry-side settings of one service: whether element paths use a separator after
    // the resource name, and the WebSocket watchdog (0 ms: no watchdog).
    struct ServiceSetting {
        ServiceSetting(bool useSeparatorIn, std::chrono::milliseconds pingIntervalIn,
                       std::chrono::milliseconds pongTimeoutIn)
            : useSeparator(useSeparatorIn), watchdogPingInterval(pingIntervalIn), watchdogPongTimeout(pongTimeoutIn) {}
        bool useSeparator;
        std::chrono::milliseconds watchdogPingInterval;
        std::chrono::milliseconds watchdogPongTimeout;
    };
    using ServiceSettings = std::map<std::string, ServiceSetting>;
};

// Where and how one service is reached.
struct ServiceConfiguration {
    std::string serverBaseUri;         // http://host:port
    std::string serverBasePath = "/";  // prefix of HTTP request paths
    std::string separatorAfterResource = "/";
    std::chrono::milliseconds watchdogPingInterval{0};
    std::chrono::milliseconds watchdogPongTimeout{0};
    bool discoveredByRegistry = false;
    std::string serverBasePathWS = "/";  // path of the WebSocket endpoint
};

}  // namespace zul
