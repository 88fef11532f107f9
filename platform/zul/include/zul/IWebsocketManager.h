#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zulutil/ILogger.h"
#include "zulutil/JsonObject.h"

namespace zul {

// The one WebSocket of a service: subscribe and unsubscribe messages out, change
// messages in, and the ping/pong watchdog.
class IWebsocketManager {
public:
    // Called on the manager's reader thread with each change for a subscription; it may
    // close() the manager but must not be the one to destroy it (the reader goes on after).
    using ChangeHandler = std::function<void(const std::shared_ptr<zulutil::JsonObject>& message)>;
    // Called once per opened endpoint when the connection is lost or the watchdog fires.
    using FailureHandler = std::function<void(const std::string& reason)>;

    struct Endpoint {
        std::string url;  // ws://host:port/path
        std::chrono::milliseconds pingInterval{0};
        std::chrono::milliseconds pongTimeout{0};
    };

    virtual ~IWebsocketManager() = default;
    // Sets where to connect; the socket itself opens with the first subscription.
    virtual void open(const Endpoint& endpoint, FailureHandler onFailure) = 0;
    // Connects if needed and sends the subscribe message; throws ZulConnectionError.
    virtual void subscribe(const std::string& subscriptionId, const zulutil::JsonObject& request,
                           ChangeHandler onChange) = 0;
    // Best effort: forgets the handler and tells the service.
    virtual void unsubscribe(const std::string& subscriptionId) = 0;
    // Closes the socket and forgets every handler, without reporting a failure.
    virtual void close() = 0;
};

class IWebsocketManagerFactory {
public:
    virtual ~IWebsocketManagerFactory() = default;
    virtual std::shared_ptr<IWebsocketManager> getWebsocketManager(const std::string& serviceName) = 0;
};

// One manager per service name, created on first request.
class DefaultWebsocketManagerFactory : public IWebsocketManagerFactory {
public:
    explicit DefaultWebsocketManagerFactory(std::shared_ptr<zulutil::ILogger> logger = nullptr);
    ~DefaultWebsocketManagerFactory() override;

    std::shared_ptr<IWebsocketManager> getWebsocketManager(const std::string& serviceName) override;
    // Closes every manager and forgets them.
    void stopAndClearAll();
    // Closes and forgets the manager of one service.
    void stopAndClear(const std::string& serviceName);

private:
    std::shared_ptr<zulutil::ILogger> logger_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IWebsocketManager>> managers_;
};

}  // namespace zul
