#include <exception>

#include "authentictimeclient/AuthenticTimeClient.h"
#include "hvl_logging/HVLLogging.h"
#include "zulobjects_ZUL/AuthentictimeService/AuthentictimeService.h"

namespace authentictimeclient {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

std::string AuthenticTimeClientImpl::ConfigurationPath(const std::string& configurationFile) {
    return configurationFile.empty() ? std::string(kDefaultConfigurationPath) : configurationFile;
}

AuthenticTimeClientImpl::AuthenticTimeClientImpl(const std::string& configurationFile)
    : clientServiceBase_(
          rasko_client::ClientServiceUtils::CreateClientServiceBase(ConfigurationPath(configurationFile))) {
    try {
        const std::string& serviceName = zulobjects_ZUL::AuthentictimeService::AuthentictimeService::getServiceName();
        auto services = rasko_client::ClientServiceUtils::CreateClientServices(clientServiceBase_, serviceName,
                                                                               "AuthenticTime client");
        access_ = rasko_client::CreateClient<AuthenticTimeAccess>(services);
    } catch (const std::exception& e) {
        HVLLogging::LogError(HVLLogEntry(" Exception: ") << e.what());
    } catch (...) {
        HVLLogging::LogError("Unknown exception ");
    }
}

void AuthenticTimeClientImpl::Start() {
    if (access_) {
        access_->start();
    }
}

void AuthenticTimeClientImpl::Stop() {
    if (!access_) {
        return;
    }
    HVLLogging::LogInfo("AuthenticTimeClientImpl:Stop(), unsubscribe");
    // Unsubscribing comes before the shutdowns below, so that work it hands to the executors can
    // still run. The base is the process-wide instance, which means these shutdowns reach whoever
    // else uses it.
    access_->UnsubscribeAuthenticTime();
    access_->UnsubscribeTimes();
    const auto& base = *clientServiceBase_;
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
    access_->Stop();
}

void AuthenticTimeClientImpl::AssignCallback(AuthenticTimeCallbackIf* callback) {
    if (access_) {
        access_->AssignCallback(callback);
    }
}

bool AuthenticTimeClientImpl::SubscribeAuthenticTime(const std::string& uuid) {
    return access_ ? access_->SubscribeAuthenticTime(uuid) : false;
}

bool AuthenticTimeClientImpl::SubscribeTimes() { return access_ ? access_->SubscribeTimes() : false; }

void AuthenticTimeClientImpl::UnsubscribeAuthenticTime() {
    if (access_) {
        access_->UnsubscribeAuthenticTime();
    }
}

void AuthenticTimeClientImpl::UnsubscribeTimes() {
    if (access_) {
        access_->UnsubscribeTimes();
    }
}

}  // namespace authentictimeclient
