#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zul/HttpAccessFactory.h"
#include "zul/IWebsocketManager.h"
#include "zul/Subscription.h"
#include "zul/XObjectDescriptor.h"
#include "zul/ZulServiceConfigurations.h"
#include "zulutil/ILogger.h"
#include "zulutil/JsonObject.h"
#include "zulutil/SingleThreadAsyncTaskExecutor.h"

namespace zul {

// Requests to one connected service. Belongs to one connection: once the registry has
// seen the service go away it is marked disconnected and refuses new subscriptions.
class ZulAccessor {
public:
    struct Context {
        std::string serviceName;
        ServiceConfiguration configuration;
        std::shared_ptr<HttpAccess> http;
        // Runs every subscription callback, one at a time, in delivery order (a pushed
        // change on the WebSocket reader thread when the executor is idle).
        std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> deliveryExecutor;
        // Runs the HTTP requests and WebSocket subscribe messages.
        std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> httpExecutor;
        std::shared_ptr<SubscriptionBook> subscriptions;
        std::shared_ptr<zulutil::ILogger> logger;
        // Tells the registry that a request could not reach the service.
        std::function<void(const std::string& reason)> reportFailure;
    };

    // Items of one delivery (objects only) and whether it is the initial state.
    using RawDelivery = std::function<void(const std::vector<std::shared_ptr<zulutil::JsonObject>>& items,
                                           SubscriptionResponse::Kind kind)>;

    explicit ZulAccessor(Context context);

    const std::string& getServiceName() const { return context_.serviceName; }
    const ServiceConfiguration& getConfiguration() const { return context_.configuration; }
    bool isConnected() const { return connected_.load(); }
    void markDisconnected() { connected_.store(false); }

    // base URI + HTTP base path + resource [+ separator + id] [? filter and query options]
    std::string requestUrl(const XObjectDescriptor& descriptor) const;
    // ws:// form of the base URI + WebSocket base path.
    std::string websocketUrl() const;

    // Starts a subscription: the HTTP GET of the current state is delivered first, then
    // each change pushed over the WebSocket. Throws ZulException when the service is not
    // connected or the library is shut down.
    std::shared_ptr<Subscription> subscribe(const XObjectDescriptor& descriptor, bool element, RawDelivery deliver,
                                            const std::shared_ptr<IWebsocketManager>& websocket);

private:
    Context context_;
    std::atomic<bool> connected_{true};
};

}  // namespace zul
