#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rasko_client/ConfigurationManager.h"
#include "rasko_client/RaskoLogger.h"
#include "zul/ElementRegistry.h"
#include "zul/HttpAccessFactory.h"
#include "zul/IWebsocketManager.h"
#include "zul/ZulClientServices.h"
#include "zul/ZulServiceRegistry.h"
#include "zulutil/SingleThreadAsyncTaskExecutor.h"

namespace rasko_client {

// The one process-wide bundle of web-service library objects, built once from the
// client configuration by ClientServiceUtils::CreateClientServiceBase.
class ClientServiceBase {
public:
    static std::shared_ptr<ClientServiceBase> getInstance();

    std::shared_ptr<zul::DefaultWebsocketManagerFactory> websocketManagerFactory;
    std::shared_ptr<RaskoLoggerFactory> loggerFactory;
    std::shared_ptr<zul::HttpAccessFactory> accessFactory;
    std::shared_ptr<ConfigurationManager> configurationManager;
    std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> requestExecutor;
    std::shared_ptr<zulutil::SingleThreadAsyncTaskExecutor> httpExecutor;
    std::shared_ptr<zul::ZulServiceRegistry> serviceRegistry;
    std::shared_ptr<zul::ElementRegistry> elementRegistry;
    std::int32_t registryMode = zul::ZulServiceRegistry::MODE_DYNAMIC_ONLY;
    bool initialised = false;
};

class ClientServiceUtils {
public:
    // The bundle, initialised on the first call from the configuration at `path`; later
    // calls return it unchanged. Errors of the first build propagate.
    static std::shared_ptr<ClientServiceBase> CreateClientServiceBase(const std::string& path);
    static std::shared_ptr<zul::ZulClientServices> CreateClientServices(const std::shared_ptr<ClientServiceBase>& base,
                                                                        const std::string& serviceName,
                                                                        const std::string& clientName);
};

template <typename T>
std::shared_ptr<T> CreateClient(const std::shared_ptr<zul::ZulClientServices>& services) {
    return std::make_shared<T>(services);
}

}  // namespace rasko_client
