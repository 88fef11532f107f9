/*
 * Turns raw JSON deliveries into typed objects for the application. Both subscribe methods wrap
 * the caller's callback in a lambda that builds a T from each JSON item, then hand it with the
 * descriptor and the WebSocket manager to the shared ZulAccessor, which runs the subscription. The
 * service itself keeps no list of subscriptions.
 */
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "zul/IWebsocketManager.h"
#include "zul/Subscription.h"
#include "zul/XObjectDescriptor.h"
#include "zul/ZulAccessor.h"
#include "zul/ZulException.h"

namespace zul {

// A reachable service. Generated service classes derive from it and add their name.
// T must be constructible from a std::shared_ptr<zulutil::JsonObject>.
class Service {
public:
    // Derived classes need a constructor with these same two arguments, because ZulServiceRegistry
    // builds them with make_shared<T>(accessor, websocket).
    Service(std::shared_ptr<ZulAccessor> accessor, std::shared_ptr<IWebsocketManager> websocket)
        : accessor_(std::move(accessor)), websocket_(std::move(websocket)) {}
    virtual ~Service() = default;

    // Deliveries of one element (the descriptor's id), on a library thread.
    template <typename T>
    std::shared_ptr<Subscription> subscribeElement(const XObjectDescriptor& descriptor,
                                                   std::function<void(std::shared_ptr<const T>)> callback) {
        // Checked before the accessor is involved, so the exception reaches the caller directly
        // and no subscription is started.
        if (descriptor.getId().empty()) {
            throw ZulException("subscribeElement needs an element id");
        }
        return accessor_->subscribe(
            descriptor, true,
            [callback](const std::vector<std::shared_ptr<zulutil::JsonObject>>& items, SubscriptionResponse::Kind) {
                // One call per item: three items give three calls, an empty delivery gives none.
                // The kind is dropped, so the callback cannot tell initial state from change.
                for (const auto& item : items) {
                    callback(std::make_shared<const T>(item));
                }
            },
            websocket_);
    }

    // Deliveries of the resource's list of elements, on a library thread.
    template <typename T>
    std::shared_ptr<Subscription> subscribeResource(
        const XObjectDescriptor& descriptor,
        std::function<void(const std::vector<std::shared_ptr<const T>>&, const SubscriptionResponse&)> callback) {
        return accessor_->subscribe(
            descriptor, false,
            [callback](const std::vector<std::shared_ptr<zulutil::JsonObject>>& items,
                       SubscriptionResponse::Kind kind) {
                // Lives only for this delivery; a callback that wants to keep elements must copy
                // the pointers, not the reference to the vector.
                std::vector<std::shared_ptr<const T>> objects;
                objects.reserve(items.size());
                for (const auto& item : items) {
                    objects.push_back(std::make_shared<const T>(item));
                }
                // Called once per delivery even when the list is empty, unlike subscribeElement(),
                // so an empty resource can still be seen.
                callback(objects, SubscriptionResponse(kind));
            },
            websocket_);
    }

    bool isConnected() const { return accessor_->isConnected(); }

protected:
    const std::shared_ptr<ZulAccessor>& accessor() const { return accessor_; }

private:
    std::shared_ptr<ZulAccessor> accessor_;
    std::shared_ptr<IWebsocketManager> websocket_;
};

}  // namespace zul
