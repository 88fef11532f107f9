/*
 * Keeps a table of listeners and connects each to its service. registerServiceListener() strips
 * the service type from a ServiceListener<T> and stores the result as a Listener, so that one
 * table can hold different service types. A connected service gets a ZulAccessor and a WebSocket
 * manager, from which the stored create function builds the T handed to the application.
 * Connection state sits in the Listener entries under one mutex.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zul/HttpAccessFactory.h"
#include "zul/IConfigManager.h"
#include "zul/IWebsocketManager.h"
#include "zul/Service.h"
#include "zul/ServiceListener.h"
#include "zul/Subscription.h"
#include "zul/ZulServiceConfigurations.h"
#include "zulutil/LoggerFactory.h"
#include "zulutil/SingleThreadAsyncTaskExecutor.h"

namespace zul {

// Finds services (static configuration, the service registry, or the first then the
// second), watches whether they are reachable and tells the listeners.
class ZulServiceRegistry {
public:
    enum Mode : int { MODE_STATIC_ONLY = 0, MODE_DYNAMIC_ONLY = 1, MODE_STATIC_BEFORE_DYNAMIC = 2 };
    static const std::string STR_MODE_STATIC_ONLY;            // "static"
    static const std::string STR_MODE_DYNAMIC_ONLY;           // "dynamic"
    static const std::string STR_MODE_STATIC_BEFORE_DYNAMIC;  // "staticBeforeDynamic"

    struct Settings {
        // With the defaults a single request may take 2000 ms, twice the retry interval.
        Mode mode = MODE_DYNAMIC_ONLY;
        std::string registryUri;
        // How often an unreachable service is tried again.
        std::chrono::milliseconds retryInterval{1000};
        // Bound of every HTTP request (probe, registry look-up, current state).
        std::chrono::milliseconds requestTimeout{2000};
    };

    ZulServiceRegistry(std::shared_ptr<IWebsocketManagerFactory> websocketFactory,
                       std::shared_ptr<IConfigManager> configManager,
                       std::shared_ptr<zulutil::LoggerFactory> loggerFactory,
                       std::shared_ptr<HttpAccessFactory> accessFactory,
                       std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> requestExecutor,
                       std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> httpExecutor, Settings settings,
                       std::shared_ptr<ZulServiceConfigurations::ServiceSettings> serviceSettings);
    ~ZulServiceRegistry();
    ZulServiceRegistry(const ZulServiceRegistry&) = delete;
    ZulServiceRegistry& operator=(const ZulServiceRegistry&) = delete;

    // T must derive from Service, offer a static getServiceName() and be constructible from an
    // accessor and a WebSocket manager.
    template <typename T>
    void registerServiceListener(const ServiceListener<T>& listener) {
        Listener entry;
        entry.serviceName = T::getServiceName();
        // The only place that still knows how to construct T; it returns the object as its Service
        // base.
        entry.create = [](std::shared_ptr<ZulAccessor> accessor, std::shared_ptr<IWebsocketManager> websocket) {
            return std::static_pointer_cast<Service>(std::make_shared<T>(std::move(accessor), std::move(websocket)));
        };
        // Copied out so that the lambda owns the handler and does not depend on the caller's
        // listener object, which may be gone by the time a service connects.
        auto connected = listener.onConnected;
        entry.onConnected = [connected](const std::shared_ptr<Service>& service) {
            if (connected) {
                // The downcast is unchecked. It holds because the service passed in must come from
                // this same entry's create function, which made a T.
                connected(std::static_pointer_cast<T>(service));
            }
        };
        // Stored without a wrapper, so these two may be empty and have to be tested before a call;
        // onConnected is always callable, since its lambda does the test.
        entry.onDisconnected = listener.onDisconnected;
        entry.onError = listener.onError;
        addListener(std::move(entry));
    }

    // Ends the watching; listeners hear nothing more. Services already handed out stay
    // usable objects but refuse new subscriptions.
    void shutdown();

    // Where the service is, by the configured mode; throws ZulException.
    ServiceConfiguration resolve(const std::string& serviceName) const;

    // Shared ownership lets a caller keep the book, and end the subscriptions in it, after the
    // registry is gone.
    const std::shared_ptr<SubscriptionBook>& getSubscriptionBook() const { return subscriptions_; }

private:
    // A ServiceListener<T> without its type, together with the state of its connection.
    struct Listener {
        std::string serviceName;
        std::function<std::shared_ptr<Service>(std::shared_ptr<ZulAccessor>, std::shared_ptr<IWebsocketManager>)>
            create;
        std::function<void(const std::shared_ptr<Service>&)> onConnected;
        std::function<void()> onDisconnected;
        std::function<void(ZulException)> onError;
        // State, guarded by the registry mutex.
        std::shared_ptr<ZulAccessor> accessor;
        std::shared_ptr<IWebsocketManager> websocket;
        // reportFailure() takes a generation as well as a name, which lets a report be matched to
        // the connection it came from.
        unsigned generation = 0;
        bool failed = false;
        std::string lastError;
    };

    void addListener(Listener listener);
    void monitor();
    // Takes the caller's lock by reference, so the mutex must be held on entry and the method is
    // able to release and retake it.
    void tryConnect(Listener& listener, std::unique_lock<std::mutex>& lock);
    void handleFailure(Listener& listener, std::unique_lock<std::mutex>& lock);
    void reportFailure(const std::string& serviceName, unsigned generation, const std::string& reason);
    ServiceConfiguration resolveStatic(const std::string& serviceName) const;
    ServiceConfiguration resolveDynamic(const std::string& serviceName) const;
    // Like the resolve methods it is const, and mutex_ is not mutable, so it cannot take the lock
    // and should read only members that stay fixed after construction.
    bool probe(const ServiceConfiguration& configuration) const;

    std::shared_ptr<IWebsocketManagerFactory> websocketFactory_;
    std::shared_ptr<IConfigManager> configManager_;
    std::shared_ptr<zulutil::LoggerFactory> loggerFactory_;
    std::shared_ptr<HttpAccessFactory> accessFactory_;
    std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> requestExecutor_;
    std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> httpExecutor_;
    Settings settings_;
    std::shared_ptr<ZulServiceConfigurations::ServiceSettings> serviceSettings_;
    std::shared_ptr<zulutil::ILogger> logger_;
    std::shared_ptr<SubscriptionBook> subscriptions_;
    std::shared_ptr<HttpAccess> http_;

    std::mutex mutex_;
    std::condition_variable wake_;
    // Entries are held by value: growth of the vector moves them, and a reference to an entry is
    // valid only until then.
    std::vector<Listener> listeners_;
    bool stopping_ = false;
    // Has to be joined before destruction, since destroying a joinable std::thread ends the
    // program. Being declared last, it is initialized after the members its thread uses.
    std::thread monitor_;
};

}  // namespace zul
