#pragma once

#include <memory>
#include <string>

#include "authentictimeclient/AuthenticTimeAccess.h"
#include "authentictimeclient/AuthenticTimeClientIf.h"
#include "rasko_client/ClientServiceBase.h"

namespace authentictimeclient {

// Builds the web-service stack for this client and forwards to the access object.
// Without an access object (a later construction step failed) Start and Stop do nothing
// and both subscriptions fail.
class AuthenticTimeClientImpl : public AuthenticTimeClientIf {
public:
    static constexpr const char* kDefaultConfigurationPath = "/var/run/hvl/config/rasko-client/ClientConfig.json";

    // The configuration file is `configurationFile` (OSKA_CLIENT_CONFIG, from the
    // composition root), or kDefaultConfigurationPath when it is empty.
    explicit AuthenticTimeClientImpl(const std::string& configurationFile);
    ~AuthenticTimeClientImpl() override = default;

    void Start() override;
    void Stop() override;
    void AssignCallback(AuthenticTimeCallbackIf* callback) override;
    [[nodiscard]] bool SubscribeAuthenticTime(const std::string& uuid) override;
    [[nodiscard]] bool SubscribeTimes() override;
    void UnsubscribeAuthenticTime() override;
    void UnsubscribeTimes() override;

    static std::string ConfigurationPath(const std::string& configurationFile);

private:
    std::shared_ptr<rasko_client::ClientServiceBase> clientServiceBase_;
    std::shared_ptr<AuthenticTimeAccess> access_;
};

class AuthenticTimeClient : public AuthenticTimeClientIf {
public:
    explicit AuthenticTimeClient(const std::string& configurationFile)
        : impl_(std::make_shared<AuthenticTimeClientImpl>(configurationFile)) {}
    ~AuthenticTimeClient() override = default;

    void Start() override { impl_->Start(); }
    void Stop() override { impl_->Stop(); }
    void AssignCallback(AuthenticTimeCallbackIf* callback) override { impl_->AssignCallback(callback); }
    [[nodiscard]] bool SubscribeAuthenticTime(const std::string& uuid) override {
        return impl_->SubscribeAuthenticTime(uuid);
    }
    [[nodiscard]] bool SubscribeTimes() override { return impl_->SubscribeTimes(); }
    void UnsubscribeAuthenticTime() override { impl_->UnsubscribeAuthenticTime(); }
    void UnsubscribeTimes() override { impl_->UnsubscribeTimes(); }

private:
    std::shared_ptr<AuthenticTimeClientImpl> impl_;
};

}  // namespace authentictimeclient
