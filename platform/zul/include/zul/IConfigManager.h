/*
 * Declares the interface through which the library asks the application, by service name, for
 * addresses, watchdog times and the configuration of a service; it holds no data and implements
 * nothing itself.
 */
#pragma once

#include <chrono>
#include <string>

#include "zul/ZulServiceConfigurations.h"

namespace zul {

// Per-service values the library asks the application for (static service lookup).
class IConfigManager {
public:
    // Virtual, so that an implementation can be destroyed through a pointer to this interface.
    virtual ~IConfigManager() = default;
    virtual std::string getServerBaseUri(const std::string& service) const = 0;
    virtual std::string getServerBasePath(const std::string& service) const = 0;
    virtual std::string getSeparatorAfterResource(const std::string& service) const = 0;
    virtual bool isServiceConfigurationKnown(const std::string& service) const = 0;
    // Uses the same unit as pingInterval in IWebsocketManager::Endpoint.
    virtual std::chrono::milliseconds getWatchdogPingInterval(const std::string& service) const = 0;
    virtual std::chrono::milliseconds getWatchdogPongTimeout(const std::string& service) const = 0;
    virtual ServiceConfiguration getServiceConfiguration(const std::string& service) const = 0;
    virtual std::string getServerBasePathWS(const std::string& service) const = 0;
};

}  // namespace zul
