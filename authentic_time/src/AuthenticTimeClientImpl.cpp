#include <cstdlib>
#include <exception>

#include "authentictimeclient/AuthenticTimeClient.h"
#include "hvl_logging/HVLLogging.h"
#include "zulobjects_ZUL/AuthentictimeService/AuthentictimeService.h"

namespace authentictimeclient {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {
constexpr const char* kConfigurationPath = "/var/run/hvl/config/rasko-client/ClientConfig.json";
constexpr const char* kConfigurationPathVariable = "OSKA_CLIENT_CONFIG";
}  // namespace

std::string AuthenticTimeClientImpl::ConfigurationPath() {
    const char* overridden = std::getenv(kConfigurationPathVariable);
    return overridden != nullptr && *overridden != '\0' ? std::string(overridden) : std::string(kConfigurationPath);
}

AuthenticTimeClientImpl::AuthenticTimeClientImpl()
    : mClientServiceBase(rasko_client::ClientServiceUtils::CreateClientServiceBase(ConfigurationPath())) {
    try {
        const std::string& serviceName = zulobjects_ZUL::AuthentictimeService::AuthentictimeService::getServiceName();
        auto services =
            rasko_client::ClientServiceUtils::CreateClientServices(mClientServiceBase, serviceName, "AuthenticTime client");
        mAccess = rasko_client::CreateClient<AuthenticTimeAccess>(services);
    } catch (const std::exception& e) {
        HVLLogging::LogError(HVLLogEntry(" Exception: ") << e.what());
    } catch (...) {
        HVLLogging::LogError("Unknown exception ");
    }
}

void AuthenticTimeClientImpl::Start() {
    if (mAccess) {
        mAccess->start();
    }
}

void AuthenticTimeClientImpl::Stop() {
    if (!mAccess) {
        return;
    }
    HVLLogging::LogInfo("AuthenticTimeClientImpl:Stop(), unsubscribe");
    mAccess->UnsubscribeAuthenticTime();
    mAccess->UnsubscribeTimes();
    const auto& base = *mClientServiceBase;
    if (base.elementRegistry) {
        base.elementRegistry->unsubscribeFromAll();
    }
    if (base.requestExecutor) {
        base.requestExecutor->shutdown();
    }
    if (base.httpExecutor) {
        base.httpExecutor->shutdown();
    }
    if (base.serviceRegistry) {
        base.serviceRegistry->shutdown();
    }
    if (base.websocketManagerFactory) {
        base.websocketManagerFactory->stopAndClearAll();
        base.websocketManagerFactory->stopAndClear("AuthenticTime");
    }
    mAccess->Stop();
}

void AuthenticTimeClientImpl::AssignCallback(AuthenticTimeCallbackIf* callback) {
    if (mAccess) {
        mAccess->AssignCallback(callback);
    }
}

bool AuthenticTimeClientImpl::SubscribeAuthenticTime(const std::string& uuid) {
    return mAccess ? mAccess->SubscribeAuthenticTime(uuid) : false;
}

bool AuthenticTimeClientImpl::SubscribeTimes() { return mAccess ? mAccess->SubscribeTimes() : false; }

void AuthenticTimeClientImpl::UnsubscribeAuthenticTime() {
    if (mAccess) {
        mAccess->UnsubscribeAuthenticTime();
    }
}

void AuthenticTimeClientImpl::UnsubscribeTimes() {
    if (mAccess) {
        mAccess->UnsubscribeTimes();
    }
}

}  // namespace authentictimeclient
