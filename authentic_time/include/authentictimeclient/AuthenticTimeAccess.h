#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "authentictimeclient/AuthenticTimeClientIf.h"
#include "zul/Subscription.h"
#include "zul/ZulClientServices.h"
#include "zulobjects_ZUL/AuthentictimeService/AuthentictimeService.h"

namespace authentictimeclient {

// Listens for the service "AuthenticTime", subscribes to "times" and to one element of
// it, and turns the deliveries into callback notifications.
class AuthenticTimeAccess : public zul::ZulClient, public AuthenticTimeClientIf {
public:
    explicit AuthenticTimeAccess(std::shared_ptr<zul::ZulClientServices> services);
    void start() override;
    ~AuthenticTimeAccess() override = default;

    void Start() override {}
    void Stop() override {}
    void AssignCallback(AuthenticTimeCallbackIf* callback) override;
    [[nodiscard]] bool SubscribeAuthenticTime(const std::string& uuid) override;
    [[nodiscard]] bool SubscribeTimes() override;
    void UnsubscribeAuthenticTime() override;
    void UnsubscribeTimes() override;

    // Listener handlers; public so that they can be driven directly.
    void ServiceConnected(std::shared_ptr<zulobjects_ZUL::AuthentictimeService::AuthentictimeService> service);
    void ServiceDisconnected();

private:
    std::atomic<AuthenticTimeCallbackIf*> callback_{nullptr};
    // Replaced on the client thread, read by the web-service library's threads.
    std::atomic<std::shared_ptr<zulobjects_ZUL::AuthentictimeService::AuthentictimeService>> service_;
    std::shared_ptr<zul::Subscription> elementSubscription_;
    std::shared_ptr<zul::Subscription> timesSubscription_;
    std::mutex mutex_;  // guards both subscriptions
};

}  // namespace authentictimeclient
