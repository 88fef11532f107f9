/*
 * Builds the set of objects that service clients share: loggers, connection factories,
 * configuration, two executors and the service and element registries. They live in a single
 * process-wide ClientServiceBase, filled by the first CreateClientServiceBase() call and handed
 * out unchanged afterwards. CreateClientServices() then wraps the registries and the logger
 * factory for one named client, so it needs a base that has been filled before.
 */
#include "rasko_client/ClientServiceBase.h"

#include "zulutil/PocoHttpSessionFactory.h"

namespace rasko_client {

std::shared_ptr<ClientServiceBase> ClientServiceBase::getInstance() {
    static const std::shared_ptr<ClientServiceBase> instance = std::make_shared<ClientServiceBase>();
    return instance;
}

std::shared_ptr<ClientServiceBase> ClientServiceUtils::CreateClientServiceBase(const std::string& path) {
    auto base = ClientServiceBase::getInstance();
    // Once the base is filled, the path argument is ignored: a second call with another file gets
    // the configuration of the first.
    if (base->initialised) {
        return base;
    }
    base->loggerFactory = std::make_shared<RaskoLoggerFactory>();
    base->websocketManagerFactory = std::make_shared<zul::DefaultWebsocketManagerFactory>();
    base->accessFactory = std::make_shared<zul::HttpAccessFactory>(std::make_shared<zulutil::PocoHttpSessionFactory>());
    base->configurationManager = std::make_shared<ConfigurationManager>(path);
    // Loading has to precede the reads of the registry settings below. A file that is missing or
    // cannot be parsed is logged, and the set-up goes on with default settings.
    base->configurationManager->load();
    base->requestExecutor = std::make_shared<zulutil::SingleThreadAsyncTaskExecutor>(
        "zulExecutor", std::shared_ptr<zulutil::ILogger>(base->loggerFactory->createLogger("***ZulExecutor")));
    base->requestExecutor->start();
    base->httpExecutor = std::make_shared<zulutil::SingleThreadAsyncTaskExecutor>(
        "httpExecutor", std::shared_ptr<zulutil::ILogger>(base->loggerFactory->createLogger("***httpExecutor")));
    base->httpExecutor->start();

    const auto& registrySettings = base->configurationManager->getRegistrySettings();
    // The configured text must match one of the three constants exactly. Other text leaves
    // registryMode at the value it already had.
    if (registrySettings.mode == zul::ZulServiceRegistry::STR_MODE_STATIC_ONLY) {
        base->registryMode = zul::ZulServiceRegistry::MODE_STATIC_ONLY;
    } else if (registrySettings.mode == zul::ZulServiceRegistry::STR_MODE_DYNAMIC_ONLY) {
        base->registryMode = zul::ZulServiceRegistry::MODE_DYNAMIC_ONLY;
    } else if (registrySettings.mode == zul::ZulServiceRegistry::STR_MODE_STATIC_BEFORE_DYNAMIC) {
        base->registryMode = zul::ZulServiceRegistry::MODE_STATIC_BEFORE_DYNAMIC;
    }
    zul::ZulServiceRegistry::Settings settings;
    settings.mode = static_cast<zul::ZulServiceRegistry::Mode>(base->registryMode);
    settings.registryUri = registrySettings.httpUri;

    // The registry receives the objects created above, and the element registry in turn needs this
    // registry, so the order of creation is fixed.
    base->serviceRegistry = std::make_shared<zul::ZulServiceRegistry>(
        base->websocketManagerFactory, base->configurationManager, base->loggerFactory, base->accessFactory,
        base->requestExecutor, base->httpExecutor, settings, base->configurationManager->getServiceSettings());
    base->elementRegistry = std::make_shared<zul::ElementRegistry>(
        base->serviceRegistry, std::shared_ptr<zulutil::ILogger>(base->loggerFactory->createLogger("ElementRegistry")));
    // Set last: if a step above throws, the flag stays false and the next call builds everything
    // again.
    base->initialised = true;
    return base;
}

std::shared_ptr<zul::ZulClientServices> ClientServiceUtils::CreateClientServices(
    const std::shared_ptr<ClientServiceBase>& base, const std::string& /*serviceName*/, const std::string& clientName) {
    return std::make_shared<zul::ZulClientServices>(
        clientName, base->serviceRegistry, base->loggerFactory, base->elementRegistry,
        std::make_shared<std::map<std::string, std::shared_ptr<std::string>>>(), nullptr);
}

}  // namespace rasko_client
