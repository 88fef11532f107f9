/*
 * Builds request URLs for a service and turns a subscription into queued work. A task on the HTTP
 * executor first registers for changes on the WebSocket and then reads the current state with a
 * GET; both kinds of result reach the subscriber's callback by way of the delivery executor.
 * Queued tasks and the subscription book hold the subscription weakly, so the handle returned to
 * the subscriber decides how long deliveries go on. The book lets the owner end all remaining
 * subscriptions in one call.
 */
#include "zul/ZulAccessor.h"

#include <Poco/URI.h>

#include "zul/ZulException.h"
#include "zulutil/JsonFactory.h"

namespace zul {
namespace {

// One counter serves all accessors in the process, so ids stay distinct between services too; the
// first is "s1".
std::atomic<unsigned long> nextSubscriptionId{1};

// The manager is held weakly, so a handle that is kept for long does not keep the WebSocket object
// alive. Once the manager is gone, unsubscribing merely clears the flag.
class ServiceSubscription final : public Subscription {
public:
    ServiceSubscription(std::string id, std::weak_ptr<IWebsocketManager> websocket)
        : id_(std::move(id)), websocket_(std::move(websocket)) {}

    void unsubscribe() override {
        // The exchange lets a single caller through even when several unsubscribe at once, so the
        // manager is told once. Tasks still queued see the cleared flag and skip the callback.
        if (!active_.exchange(false)) {
            return;
        }
        if (auto websocket = websocket_.lock()) {
            websocket->unsubscribe(id_);
        }
    }
    bool isActive() const override { return active_.load(); }
    const std::string& getSubscriptionId() const override { return id_; }

private:
    const std::string id_;
    std::weak_ptr<IWebsocketManager> websocket_;
    std::atomic<bool> active_{true};
};

// Elements that are not objects are dropped without an error: an array of object, number, object
// yields two items.
std::vector<std::shared_ptr<zulutil::JsonObject>> ObjectsOf(const zulutil::JsonArray& array) {
    std::vector<std::shared_ptr<zulutil::JsonObject>> items;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (array.isObject(i)) {
            items.push_back(array.getObject(i));
        }
    }
    return items;
}

}  // namespace

ZulAccessor::ZulAccessor(Context context) : context_(std::move(context)) {}

std::string ZulAccessor::requestUrl(const XObjectDescriptor& descriptor) const {
    const auto& config = context_.configuration;
    std::string url = config.serverBaseUri;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    std::string path = config.serverBasePath.empty() ? "/" : config.serverBasePath;
    if (path.front() != '/') {
        path.insert(0, "/");
    }
    std::string encoded;
    // A slash or question mark inside a name must be escaped, or it would be taken for a delimiter
    // of the URL.
    Poco::URI::encode(descriptor.getResourceName(), "/?#&=", encoded);
    url += path + encoded;
    if (!descriptor.getId().empty()) {
        std::string id;
        Poco::URI::encode(descriptor.getId(), "/?#&=", id);
        url += config.separatorAfterResource + id;
    }
    std::string query = descriptor.getFilter().toQueryString();
    const std::string options = descriptor.getQueryOptions().toQueryString();
    if (!options.empty()) {
        query += (query.empty() ? "" : "&") + options;
    }
    if (!query.empty()) {
        url += "?" + query;
    }
    return url;
}

std::string ZulAccessor::websocketUrl() const {
    const auto& config = context_.configuration;
    std::string url = config.serverBaseUri;
    if (url.rfind("http://", 0) == 0) {
        url.replace(0, 4, "ws");
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    std::string path = config.serverBasePathWS.empty() ? "/" : config.serverBasePathWS;
    if (path.front() != '/') {
        path.insert(0, "/");
    }
    return url + path;
}

std::shared_ptr<Subscription> ZulAccessor::subscribe(const XObjectDescriptor& descriptor, bool element,
                                                     RawDelivery deliver,
                                                     const std::shared_ptr<IWebsocketManager>& websocket) {
    if (!isConnected()) {
        throw ZulException("service " + context_.serviceName + " is not connected");
    }
    const std::string id = "s" + std::to_string(nextSubscriptionId.fetch_add(1));
    auto subscription = std::make_shared<ServiceSubscription>(id, websocket);

    auto request = zulutil::JsonFactory::createObject();
    request->set("action", "subscribe");
    request->set("subscriptionId", id);
    request->set("resource", descriptor.getResourceName());
    if (element) {
        request->set("id", descriptor.getId());
    }
    const std::string url = requestUrl(descriptor);

    // Deliveries go through the delivery executor only, so a subscription's callbacks never
    // overlap and the initial state comes before any change queued after it. A change that
    // finds the executor idle runs at once on the WebSocket reader that received it: in
    // the same order, without a second thread woken per push.
    auto deliveries = context_.deliveryExecutor;
    // The change callback is handed to the WebSocket manager. A strong reference in it could keep
    // the subscription alive after the subscriber has dropped the handle.
    std::weak_ptr<ServiceSubscription> weak = subscription;
    auto post = [deliveries, weak, deliver = std::move(deliver)](
                    std::vector<std::shared_ptr<zulutil::JsonObject>> items, SubscriptionResponse::Kind kind) {
        auto task = [weak, deliver, items = std::move(items), kind] {
            const auto alive = weak.lock();
            // Checked when the task runs, not when it is posted, because the subscriber may
            // unsubscribe in between. The locked pointer also keeps the subscription alive during
            // the callback.
            if (alive && alive->isActive()) {
                deliver(items, kind);
            }
        };
        // Refused only once the owner has stopped the executor, when deliveries end anyway.
        if (kind == SubscriptionResponse::Kind::Change) {
            static_cast<void>(deliveries->executeInlineIfIdle(std::move(task)));
        } else {
            static_cast<void>(deliveries->execute(std::move(task)));
        }
    };
    auto onChange = [post, element, logger = context_.logger](const std::shared_ptr<zulutil::JsonObject>& message) {
        if (element && message->isObject("data")) {
            post({message->getObject("data")}, SubscriptionResponse::Kind::Change);
        } else if (!element && message->isArray("data")) {
            post(ObjectsOf(*message->getArray("data")), SubscriptionResponse::Kind::Change);
        } else {
            logger->error("change message without usable data: " + message->toString());
        }
    };

    const bool queued = context_.httpExecutor->execute([context = context_, weak, request, url, element, post, onChange,
                                                        websocket] {
        // The subscription may have ended while this task was queued; then nothing is registered
        // or fetched.
        const auto alive = weak.lock();
        if (!alive || !alive->isActive()) {
            return;
        }
        try {
            // Changes are requested before the current state is read, so none falls in between.
            websocket->subscribe(alive->getSubscriptionId(), *request, onChange);
            const HttpResult result = context.http->get(url);
            if (result.status != 200) {
                context.logger->error("GET " + url + " answered " + std::to_string(result.status));
                return;
            }
            if (element) {
                post({zulutil::JsonFactory::parseObject(result.body)}, SubscriptionResponse::Kind::Initial);
            } else {
                post(ObjectsOf(*zulutil::JsonFactory::parseArray(result.body)), SubscriptionResponse::Kind::Initial);
            }
        } catch (const ZulConnectionError& e) {
            context.logger->error(e.what());
            context.reportFailure(e.what());
        } catch (const std::exception& e) {
            context.logger->error("subscription to " + url + " failed: " + e.what());
        }
    });
    if (!queued) {
        throw ZulException("the web-service client is shut down");
    }
    context_.subscriptions->add(subscription);
    return subscription;
}

void SubscriptionBook::add(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing expired entries on each add keeps the book from growing with subscriptions that
    // were simply dropped.
    std::erase_if(subscriptions_, [](const auto& weak) { return weak.expired(); });
    subscriptions_.push_back(subscription);
}

void SubscriptionBook::unsubscribeAll() {
    std::vector<std::weak_ptr<Subscription>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the list out lets the calls into the WebSocket managers run without the mutex. A
        // subscription added after the swap stays in the book for the next call.
        all.swap(subscriptions_);
    }
    for (const auto& weak : all) {
        if (const auto subscription = weak.lock()) {
            subscription->unsubscribe();
        }
    }
}

}  // namespace zul
