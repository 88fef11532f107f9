/*
 * Turns service discovery and subscription deliveries into calls on one assigned callback. start()
 * registers a listener whose handlers publish or clear service_, and a subscribe call made before
 * a service is published fails at once. Each subscribe call creates a Sync object shared with its
 * delivery handler, registers under mutex_, then waits outside the lock for the first delivery.
 * That delivery blocks in the handler until the subscriber has decided, and the subscriber in turn
 * waits until it is handled. So deliveries have to arrive on another thread than the one
 * subscribing.
 */
#include "authentictimeclient/AuthenticTimeAccess.h"

#include <exception>
#include <vector>

#include "hvl_logging/HVLLogging.h"
#include "rasko_client/RaskoCallbackSynchronisation.h"
#include "zul/ServiceListener.h"
#include "zulobjects_ZUL/AuthentictimeService/Time.h"

namespace authentictimeclient {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;
using zulobjects_ZUL::AuthentictimeService::AuthentictimeService;
using zulobjects_ZUL::AuthentictimeService::Time;
using zulobjects_ZUL::AuthentictimeService::TimeDescriptor;

namespace {

using Sync = rasko_client::RaskoCallbackSynchronisation<std::shared_ptr<rasko_client::CBResultBase>>;
constexpr int kFirstDeliveryTimeoutMs = 5000;

// Waits for the first delivery and lets it through (true), or makes it and every later
// one be dropped and ends the subscription on a time-out (false).
template <typename Unsubscribe>
bool AwaitFirstDelivery(Sync& sync, const char* doneText, const char* timeoutText, Unsubscribe unsubscribe) {
    // The limit covers only the arrival of the delivery, not its handling. If it arrives after
    // 4900 ms and the handler takes 300 ms, the call still returns true, after about 5200 ms.
    const auto result = sync.WaitForCallback(kFirstDeliveryTimeoutMs);
    switch (result.result) {
        case Sync::eCallbackDelivered:
            // Blocks without a time limit until the handler calls SetCallbackCompleted(), so each
            // handler path that was let through must reach that call.
            sync.EnableCallback();
            HVLLogging::LogInfo(doneText);
            return true;
        case Sync::eCallbackTimeout:
            // Decide before unsubscribing: a delivery that slips in just after the time-out waits
            // in CheckCallbackEnabled() for this decision, and is then dropped.
            sync.DisableCallback();
            HVLLogging::LogError(timeoutText);
            unsubscribe();
            return false;
        default:
            sync.DisableCallback();
            HVLLogging::LogFatal("AuthenticTimeAccess: RaskoCallbackSync error");
            return false;
    }
}

}  // namespace

AuthenticTimeAccess::AuthenticTimeAccess(std::shared_ptr<zul::ZulClientServices> services)
    : zul::ZulClient(std::move(services)) {}

// Separate from the capitalised Start(), which is empty in this class. The handlers capture a bare
// this, so the object has to outlive any call the registry makes to them.
void AuthenticTimeAccess::start() {
    zul::ServiceListener<AuthentictimeService> listener(
        [this](std::shared_ptr<AuthentictimeService> service) { ServiceConnected(std::move(service)); },
        [this] { ServiceDisconnected(); },
        [](const zul::ZulException& error) {
            HVLLogging::LogDebug(HVLLogEntry("ServiceListener Error: ") << error.what());
        });
    getClientServices()->getServiceRegistry()->registerServiceListener(listener);
}

void AuthenticTimeAccess::AssignCallback(AuthenticTimeCallbackIf* callback) { callback_.store(callback); }

void AuthenticTimeAccess::ServiceConnected(std::shared_ptr<AuthentictimeService> service) {
    // Stored before the notification, so that a receiver which reacts by subscribing already finds
    // the service.
    service_.store(std::move(service));
    HVLLogging::LogInfo("AuthenticTimeAccess: ServiceConnected");
    if (auto* callback = callback_.load()) {
        callback->ConnectionNotification(true);
    }
}

void AuthenticTimeAccess::ServiceDisconnected() {
    // Cleared first, so new subscribe calls fail from here on while the existing subscriptions are
    // being ended.
    service_.store(nullptr);
    UnsubscribeAuthenticTime();
    UnsubscribeTimes();
    HVLLogging::LogInfo("AuthenticTimeAccess: ServiceDisconnected");
    // mutex_ is free again at this point, so a receiver that calls an unsubscribe method from the
    // notification does not lock it twice on this thread.
    if (auto* callback = callback_.load()) {
        callback->ConnectionNotification(false);
    }
}

// True means that the first delivery was handled, not that a time was passed on: a delivery of
// another type, or one without unixDate, also ends the wait with true.
bool AuthenticTimeAccess::SubscribeAuthenticTime(const std::string& uuid) {
    HVLLogging::LogDebug(HVLLogEntry("SubscribeAuthenticTime, uuid = ") << uuid);
    if (uuid.empty()) {
        return false;
    }
    // Shared with the handler, which keeps a copy, because later deliveries still consult it after
    // this call has returned.
    auto sync = std::make_shared<Sync>("SubscribeAuthenticTime");
    // The local pointer keeps the service alive for the whole call, even if ServiceDisconnected()
    // clears service_ meanwhile.
    const auto service = service_.load();
    if (!service) {
        HVLLogging::LogError("AuthenticTimeAccess: service not ready");
        return false;
    }
    TimeDescriptor descriptor;
    descriptor.setId(uuid);
    try {
        // The lock ends with the try block. Holding it during the wait would deadlock on a
        // time-out, since the unsubscribe step locks the same non-recursive mutex on this thread.
        std::lock_guard<std::mutex> lock(mutex_);
        elementSubscription_ =
            service->subscribeElement<Time>(descriptor, [sync, this](const std::shared_ptr<const Time>& time) {
                HVLLogging::LogDebug("AuthenticTimeAccess: SubscribeAuthenticTime Callback");
                // Code 0 is eCallbackDelivered, which sends the waiting subscriber into its
                // success branch. A dropped delivery may return without SetCallbackCompleted(),
                // because DisableCallback() does not wait for completion.
                if (!sync->CheckCallbackEnabled(0, nullptr)) {
                    return;
                }
                // Loaded once, so the null check and the call use the same pointer even if
                // AssignCallback() runs in between. The pointer is not owned, so the receiver must
                // stay alive while deliveries can arrive.
                auto* callback = callback_.load();
                if (!time || callback == nullptr) {
                    HVLLogging::LogError("AuthenticTime Element Subscription notification failed, nullptr error");
                } else if (time->getType().isValid() && time->getUnixDate().isValid()) {
                    if (time->getType().getValue() == zulobjects_ZUL::AuthentictimeService::CurrentAuthenticTime) {
                        const std::int64_t unixDate = time->getUnixDate().getValue();
                        HVLLogging::LogDebug(HVLLogEntry("SubscribeAuthenticTime, got time ") << unixDate);
                        callback->AuthenticTimeNotification(unixDate);
                    }
                } else {
                    HVLLogging::LogDebug(
                        "AuthenticTimeAccess: SubscribeAuthenticTime delivery without type or unixDate");
                }
                // Reached after the error and ignored cases too; otherwise the subscriber would
                // stay blocked in EnableCallback().
                sync->SetCallbackCompleted();
            });
    } catch (const std::exception& e) {
        HVLLogging::LogError(HVLLogEntry("AuthenticTimeAccess: SubscribeAuthenticTime subscribeElement failed. ")
                             << e.what());
        return false;
    }
    return AwaitFirstDelivery(*sync, "AuthenticTimeAccess: SubscribeAuthenticTime done",
                              "AuthenticTimeAccess: subscribeElement request timeout",
                              [this] { UnsubscribeAuthenticTime(); });
}

bool AuthenticTimeAccess::SubscribeTimes() {
    auto sync = std::make_shared<Sync>("SubscribeTimes");
    const auto service = service_.load();
    if (!service) {
        HVLLogging::LogError("AuthenticTimeAccess: service not ready");
        return false;
    }
    // No id is set, so the descriptor stands for the whole resource and not for one element.
    const TimeDescriptor descriptor;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        timesSubscription_ = service->subscribeResource<Time>(
            TimeDescriptor(descriptor),
            [sync, this](const std::vector<std::shared_ptr<const Time>>& times, const zul::SubscriptionResponse&) {
                HVLLogging::LogInfo("AuthenticTimeAccess: SubscribeTimes Callback");
                if (!sync->CheckCallbackEnabled(0, nullptr)) {
                    return;
                }
                // An empty list is not reported to the receiver, yet it still completes the
                // handshake, so SubscribeTimes() returns true without a TimesNotification().
                if (!times.empty()) {
                    auto* callback = callback_.load();
                    if (callback == nullptr) {
                        HVLLogging::LogError("AuthenticTimeAccess: Resource Subscription notification nullptr error");
                    } else {
                        std::vector<Time> copies;
                        copies.reserve(times.size());
                        for (const auto& time : times) {
                            // Null entries are skipped, so the receiver may get fewer elements
                            // than were delivered: three entries with one null give two copies.
                            // The copies are its own and do not depend on the library's shared
                            // objects.
                            if (time) {
                                copies.push_back(*time);
                            }
                        }
                        callback->TimesNotification(std::move(copies));
                    }
                }
                sync->SetCallbackCompleted();
            });
    } catch (const std::exception& e) {
        HVLLogging::LogError(HVLLogEntry("AuthenticTimeAccess: SubscribeTimes subscribeResource failed. ") << e.what());
        return false;
    }
    return AwaitFirstDelivery(*sync, "AuthenticTimeAccess: SubscribeTimes done",
                              "AuthenticTimeAccess: SubscribeTimes request timeout", [this] { UnsubscribeTimes(); });
}

void AuthenticTimeAccess::UnsubscribeAuthenticTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the pointer makes repeated calls harmless, which matters because the time-out path,
    // ServiceDisconnected() and the client can each end the same subscription.
    if (elementSubscription_) {
        elementSubscription_->unsubscribe();
        elementSubscription_.reset();
    }
}

void AuthenticTimeAccess::UnsubscribeTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timesSubscription_) {
        timesSubscription_->unsubscribe();
        timesSubscription_.reset();
    }
}

}  // namespace authentictimeclient
