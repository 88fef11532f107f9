/*
 * Keeps each listener connected to its service from one monitor thread. For a listener without an
 * accessor, the thread resolves the configuration, probes the service, creates the accessor and
 * service object, opens the WebSocket and posts onConnected. A failure report only flags the
 * listener and wakes the thread, which then closes the WebSocket, posts onDisconnected and
 * connects again on a later pass. One mutex guards the listeners and the stop flag; it is released
 * around look-ups, probes and the opening and closing of WebSockets.
 */
#include "zul/ZulServiceRegistry.h"

#include <pthread.h>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "zul/ElementRegistry.h"
#include "zul/ZulException.h"
#include "zulutil/JsonFactory.h"

namespace zul {

const std::string ZulServiceRegistry::STR_MODE_STATIC_ONLY = "static";
const std::string ZulServiceRegistry::STR_MODE_DYNAMIC_ONLY = "dynamic";
const std::string ZulServiceRegistry::STR_MODE_STATIC_BEFORE_DYNAMIC = "staticBeforeDynamic";

namespace {

void RequireHttpBase(const std::string& serviceName, const std::string& baseUri) {
    try {
        const Poco::URI uri(baseUri);
        if (uri.getScheme() == "http" && !uri.getHost().empty()) {
            return;
        }
    } catch (const Poco::Exception&) {
        // reported below
    }
    throw ZulException("serverBaseUri of " + serviceName + " is not an http:// URI with a host: \"" + baseUri + "\"");
}

}  // namespace

// A null logger factory or null service settings are replaced by defaults, but accessFactory is
// used right here and must be set. The logger and the HTTP access are built from other members,
// which therefore have to be declared before them in the class.
ZulServiceRegistry::ZulServiceRegistry(std::shared_ptr<IWebsocketManagerFactory> websocketFactory,
                                       std::shared_ptr<IConfigManager> configManager,
                                       std::shared_ptr<zulutil::LoggerFactory> loggerFactory,
                                       std::shared_ptr<HttpAccessFactory> accessFactory,
                                       std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> requestExecutor,
                                       std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> httpExecutor,
                                       Settings settings,
                                       std::shared_ptr<ZulServiceConfigurations::ServiceSettings> serviceSettings)
    : websocketFactory_(std::move(websocketFactory)),
      configManager_(std::move(configManager)),
      loggerFactory_(loggerFactory ? std::move(loggerFactory) : zulutil::LoggerFactory::getDefaultLoggerFactory()),
      accessFactory_(std::move(accessFactory)),
      requestExecutor_(std::move(requestExecutor)),
      httpExecutor_(std::move(httpExecutor)),
      settings_(std::move(settings)),
      serviceSettings_(serviceSettings ? std::move(serviceSettings)
                                       : std::make_shared<ZulServiceConfigurations::ServiceSettings>()),
      logger_(loggerFactory_->createLogger("ZulServiceRegistry")),
      subscriptions_(std::make_shared<SubscriptionBook>()),
      http_(accessFactory_->createAccess(settings_.requestTimeout)) {}

// The monitor thread works on this object's members, so it is stopped before they are destroyed.
// After an explicit shutdown() this call finds no thread left to join.
ZulServiceRegistry::~ZulServiceRegistry() { shutdown(); }

void ZulServiceRegistry::addListener(Listener listener) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once shutdown has begun, a new listener is dropped without any callback.
        if (stopping_) {
            return;
        }
        listeners_.push_back(std::move(listener));
        // The thread starts with the first listener. It needs the mutex held here, so it cannot
        // look at the list before this block ends.
        if (!monitor_.joinable()) {
            monitor_ = std::thread([this] { monitor(); });
            pthread_setname_np(monitor_.native_handle(), "zulRegistry");
        }
    }
    wake_.notify_all();
}

void ZulServiceRegistry::shutdown() {
    std::thread monitor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the monitor cannot miss it between testing its wait condition
        // and going to sleep.
        stopping_ = true;
        for (auto& listener : listeners_) {
            if (listener.accessor) {
                listener.accessor->markDisconnected();
            }
        }
        // The handle is moved out so that the join happens without the mutex, which the monitor
        // needs to finish its loop. A second call gets an empty handle.
        monitor = std::move(monitor_);
    }
    wake_.notify_all();
    // A thread cannot join itself, so a call made on the monitor thread takes the detach branch.
    if (monitor.joinable() && monitor.get_id() != std::this_thread::get_id()) {
        monitor.join();
    } else if (monitor.joinable()) {
        monitor.detach();
    }
}

void ZulServiceRegistry::monitor() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Both handlers release the mutex, and addListener() may then reallocate the vector, so
        // the loop uses an index and reads the size afresh each time. A listener whose failure is
        // handled here has no accessor afterwards and is connected on a later pass.
        for (std::size_t i = 0; i < listeners_.size() && !stopping_; ++i) {
            if (listeners_[i].accessor && listeners_[i].failed) {
                handleFailure(listeners_[i], lock);
            } else if (!listeners_[i].accessor) {
                tryConnect(listeners_[i], lock);
            }
        }
        const bool pendingFailure =
            std::any_of(listeners_.begin(), listeners_.end(), [](const Listener& l) { return l.accessor && l.failed; });
        // A listener already visited may have failed while the mutex was released for another one;
        // it is handled now rather than after a wait.
        if (pendingFailure) {
            continue;
        }
        const bool retrying =
            std::any_of(listeners_.begin(), listeners_.end(), [](const Listener& l) { return !l.accessor; });
        if (retrying) {
            // A failure or shutdown cuts the retry interval short. The condition is tested before
            // sleeping, so a flag set earlier is noticed too.
            wake_.wait_for(lock, settings_.retryInterval, [this] {
                return stopping_ || std::any_of(listeners_.begin(), listeners_.end(),
                                                [](const Listener& l) { return l.accessor && l.failed; });
            });
        } else {
            // Every service is connected: sleep until one fails, a listener is added or
            // the registry shuts down, instead of waking once per retry interval.
            wake_.wait(lock, [this] {
                return stopping_ || std::any_of(listeners_.begin(), listeners_.end(),
                                                [](const Listener& l) { return !l.accessor || l.failed; });
            });
        }
    }
}

void ZulServiceRegistry::tryConnect(Listener& listener, std::unique_lock<std::mutex>& lock) {
    // Copied because the reference may dangle once the mutex is released and the vector grows.
    const std::string name = listener.serviceName;
    ServiceConfiguration configuration;
    std::string error;
    bool reachable = false;
    lock.unlock();  // look-ups and probes block for up to the request time-out
    try {
        configuration = resolve(name);
        reachable = probe(configuration);
    } catch (const std::exception& e) {
        error = e.what();
    }
    lock.lock();
    // Shutdown may have run during the look-up; no new connection is opened after it.
    if (stopping_) {
        return;
    }
    // listeners_ only grows at the end, so the reference stays valid... unless it grew.
    Listener* current = nullptr;
    // The entry is found again by name, and the listener parameter is not used from here on.
    for (auto& candidate : listeners_) {
        if (candidate.serviceName == name && !candidate.accessor) {
            current = &candidate;
            break;
        }
    }
    if (current == nullptr) {
        return;
    }
    if (!error.empty()) {
        // An error is logged and passed to onError only when its text changes, so a service that
        // fails the same way at each retry is reported once. A successful connection clears the
        // text, and the same error is then reported anew.
        if (error != current->lastError) {
            current->lastError = error;
            logger_->error(name + ": " + error);
            if (current->onError) {
                // Refused only once the owner has stopped the executor: no one is left to tell.
                static_cast<void>(
                    requestExecutor_->execute([onError = current->onError, error] { onError(ZulException(error)); }));
            }
        }
        return;
    }
    // An unreachable service is not an error for the listener: it is simply tried again on a later
    // pass.
    if (!reachable) {
        return;
    }
    current->lastError.clear();
    current->failed = false;
    // Tells connections of the same listener apart. If connection 1 fails and 2 replaces it, a
    // late report that still carries 1 no longer matches in reportFailure() and leaves the new
    // connection alone.
    const unsigned generation = ++current->generation;
    current->websocket = websocketFactory_->getWebsocketManager(name);

    ZulAccessor::Context context;
    context.serviceName = name;
    context.configuration = configuration;
    context.http = accessFactory_->createAccess(settings_.requestTimeout);
    context.deliveryExecutor = requestExecutor_;
    context.httpExecutor = httpExecutor_;
    context.subscriptions = subscriptions_;
    context.logger = std::shared_ptr<zulutil::ILogger>(loggerFactory_->createLogger(name));
    context.reportFailure = [this, name, generation](const std::string& reason) {
        reportFailure(name, generation, reason);
    };
    current->accessor = std::make_shared<ZulAccessor>(std::move(context));
    const IWebsocketManager::Endpoint endpoint{current->accessor->websocketUrl(), configuration.watchdogPingInterval,
                                               configuration.watchdogPongTimeout};
    const auto websocket = current->websocket;
    // Runs with the mutex held, so create must not call addListener() or shutdown(), which would
    // lock it again. The service and the callbacks are copied to locals because current may dangle
    // after the unlock.
    const auto service = current->create(current->accessor, current->websocket);
    const auto onConnected = current->onConnected;
    // Opening may wait for an earlier reader thread, which may itself be reporting a
    // failure under this mutex: never hold it here.
    lock.unlock();
    // The accessor is already stored in the listener at this point. A failure reported while
    // opening therefore finds an accessor with the matching generation and is not lost.
    websocket->open(endpoint,
                    [this, name, generation](const std::string& reason) { reportFailure(name, generation, reason); });
    logger_->info(name + ": connected at " + configuration.serverBaseUri);
    // Refused only once the owner has stopped the executor: no one is left to tell.
    static_cast<void>(requestExecutor_->execute([onConnected, service] { onConnected(service); }));
    lock.lock();
}

// Expects the mutex to be held and an accessor to be present, and returns with the mutex held
// again.
void ZulServiceRegistry::handleFailure(Listener& listener, std::unique_lock<std::mutex>& lock) {
    logger_->info(listener.serviceName + ": disconnected");
    listener.accessor->markDisconnected();
    // A missing accessor is what makes the monitor treat the listener as unconnected. Anyone still
    // sharing the old one has been told by markDisconnected().
    listener.accessor.reset();
    listener.failed = false;
    const auto websocket = listener.websocket;
    const auto onDisconnected = listener.onDisconnected;
    // Closing joins the reader thread, which may be waiting for this mutex to report.
    lock.unlock();
    if (websocket) {
        websocket->close();
    }
    if (onDisconnected) {
        // Refused only once the owner has stopped the executor: no one is left to tell.
        static_cast<void>(requestExecutor_->execute([onDisconnected] { onDisconnected(); }));
    }
    lock.lock();
}

// Only marks and wakes, and leaves the closing to the monitor: the report may come from the
// WebSocket reader thread, which the closing has to join. Reports for an older generation, or for
// a listener already flagged, change nothing.
void ZulServiceRegistry::reportFailure(const std::string& serviceName, unsigned generation, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& listener : listeners_) {
            if (listener.serviceName == serviceName && listener.accessor && listener.generation == generation &&
                !listener.failed) {
                listener.failed = true;
                listener.accessor->markDisconnected();
                logger_->debug(serviceName + ": request failed: " + reason);
            }
        }
    }
    wake_.notify_all();
}

// Asks for the service root, and any status below 500 counts as reachable: a 404 still shows that
// a server answers, while a 503 means try later. A connection error yields false, but other
// exceptions pass on to tryConnect(), which reports them to the listener.
bool ZulServiceRegistry::probe(const ServiceConfiguration& configuration) const {
    XObjectDescriptor root("", "");
    ZulAccessor::Context context;
    // Building a URL needs the configuration only, so the rest of the context stays at its
    // defaults.
    context.configuration = configuration;
    const std::string url = ZulAccessor(context).requestUrl(root);
    try {
        const HttpResult result = http_->get(url);
        return result.status < 500;
    } catch (const ZulConnectionError& e) {
        logger_->debug("probe: " + std::string(e.what()));
        return false;
    }
}

ServiceConfiguration ZulServiceRegistry::resolve(const std::string& serviceName) const {
    switch (settings_.mode) {
        case MODE_STATIC_ONLY:
            return resolveStatic(serviceName);
        case MODE_DYNAMIC_ONLY:
            return resolveDynamic(serviceName);
        case MODE_STATIC_BEFORE_DYNAMIC:
        default:
            // Any std::exception from the static look-up leads on to the registry, not just a
            // missing entry. If both fail, the two messages are joined with "; ", so the listener
            // sees both reasons.
            try {
                return resolveStatic(serviceName);
            } catch (const std::exception& staticError) {
                try {
                    return resolveDynamic(serviceName);
                } catch (const std::exception& dynamicError) {
                    throw ZulException(std::string(staticError.what()) + "; " + dynamicError.what());
                }
            }
    }
}

ServiceConfiguration ZulServiceRegistry::resolveStatic(const std::string& serviceName) const {
    if (!configManager_ || !configManager_->isServiceConfigurationKnown(serviceName)) {
        throw ZulException("no static configuration for service " + serviceName);
    }
    ServiceConfiguration configuration;
    try {
        configuration = configManager_->getServiceConfiguration(serviceName);
    } catch (const Poco::Exception& e) {
        // For Poco exceptions, what() gives only the general name of the error; displayText() adds
        // the message.
        throw ZulException("configuration of " + serviceName + ": " + e.displayText());
    }
    RequireHttpBase(serviceName, configuration.serverBaseUri);
    return configuration;
}

ServiceConfiguration ZulServiceRegistry::resolveDynamic(const std::string& serviceName) const {
    std::string base = settings_.registryUri;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    std::string encoded;
    Poco::URI::encode(serviceName, "/?#&=", encoded);
    const std::string url = base + "/services/" + encoded;
    HttpResult result;
    try {
        result = http_->get(url);
    } catch (const std::exception& e) {
        throw ZulException("service registry not reachable: " + std::string(e.what()));
    }
    if (result.status != 200) {
        throw ZulException("service registry answered " + std::to_string(result.status) + " for " + serviceName);
    }
    ServiceConfiguration configuration;
    configuration.discoveredByRegistry = true;
    try {
        const auto json = zulutil::JsonFactory::parseObject(result.body);
        configuration.serverBaseUri = json->getString("serverBaseUri");
        // This and the next two entries are optional: if one is absent or not a string, the
        // default of ServiceConfiguration remains.
        if (json->isString("serverBasePathHTTP")) {
            configuration.serverBasePath = json->getString("serverBasePathHTTP");
        }
        if (json->isString("serverBasePathWS")) {
            configuration.serverBasePathWS = json->getString("serverBasePathWS");
        }
        // The key is looked up with its double s, so the spelling must stay in step with the
        // registry's entries.
        if (json->isString("separatorAfterRessource")) {
            configuration.separatorAfterResource = json->getString("separatorAfterRessource");
        }
    } catch (const std::exception& e) {
        throw ZulException("service registry entry of " + serviceName + " is malformed: " + e.what());
    }
    const auto setting = serviceSettings_->find(serviceName);
    if (setting != serviceSettings_->end()) {
        // Applied after the registry's entry, so the local setting wins. Without a separator,
        // requestUrl() joins resource and id directly: "item" and "7" become "item7".
        if (!setting->second.useSeparator) {
            configuration.separatorAfterResource.clear();
        }
        configuration.watchdogPingInterval = setting->second.watchdogPingInterval;
        configuration.watchdogPongTimeout = setting->second.watchdogPongTimeout;
    }
    // Stands outside the try block above, so a bad address keeps its own message instead of being
    // reported as a malformed entry.
    RequireHttpBase(serviceName, configuration.serverBaseUri);
    return configuration;
}

// Both pointers may be null; unsubscribeFromAll() tests each before using it.
ElementRegistry::ElementRegistry(std::shared_ptr<ZulServiceRegistry> registry, std::shared_ptr<zulutil::ILogger> logger)
    : registry_(std::move(registry)), logger_(std::move(logger)) {}

void ElementRegistry::unsubscribeFromAll() {
    if (logger_) {
        logger_->debug("unsubscribe from all");
    }
    if (registry_) {
        // All accessors made by the registry share this book, so the call ends the subscriptions
        // of every service, not of one.
        registry_->getSubscriptionBook()->unsubscribeAll();
    }
}

}  // namespace zul
