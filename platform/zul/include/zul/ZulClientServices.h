/*
 * Bundles the shared objects a client works with and gives application clients a common base. An
 * application builds one ZulClientServices, passes it to its ZulClient subclass, and the subclass
 * reaches the registry, loggers and dictionaries through getClientServices(). Everything but the
 * client name is held by shared_ptr, so several clients can use the same objects, which live as
 * long as a holder remains.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zul/ElementRegistry.h"
#include "zul/ZulServiceRegistry.h"
#include "zulutil/LoggerFactory.h"

namespace zul {

// Application-side dictionary of values a client may hand to the library; not used by
// the library itself.
class IValueDictionary {
public:
    // Gives implementations a common base that can be deleted through this type; what they offer
    // beyond that is up to the application.
    virtual ~IValueDictionary() = default;
};

// What one client needs of the library.
class ZulClientServices {
public:
    // Pointers are stored as given, null included, so code that uses a getter has to know what was
    // passed here.
    ZulClientServices(std::string clientName, std::shared_ptr<ZulServiceRegistry> registry,
                      std::shared_ptr<zulutil::LoggerFactory> loggerFactory,
                      std::shared_ptr<ElementRegistry> elementRegistry,
                      std::shared_ptr<std::map<std::string, std::shared_ptr<std::string>>> names,
                      std::shared_ptr<IValueDictionary> valueDictionary)
        : clientName_(std::move(clientName)),
          registry_(std::move(registry)),
          loggerFactory_(std::move(loggerFactory)),
          elementRegistry_(std::move(elementRegistry)),
          names_(std::move(names)),
          valueDictionary_(std::move(valueDictionary)) {}

    const std::string& getClientName() const { return clientName_; }
    const std::shared_ptr<ZulServiceRegistry>& getServiceRegistry() const { return registry_; }
    const std::shared_ptr<zulutil::LoggerFactory>& getLoggerFactory() const { return loggerFactory_; }
    const std::shared_ptr<ElementRegistry>& getElementRegistry() const { return elementRegistry_; }
    // Hands out the shared map itself, not a copy: a change made by one holder is seen by the
    // others, and no lock is taken here.
    const std::shared_ptr<std::map<std::string, std::shared_ptr<std::string>>>& getNames() const { return names_; }
    const std::shared_ptr<IValueDictionary>& getValueDictionary() const { return valueDictionary_; }

private:
    std::string clientName_;
    std::shared_ptr<ZulServiceRegistry> registry_;
    std::shared_ptr<zulutil::LoggerFactory> loggerFactory_;
    std::shared_ptr<ElementRegistry> elementRegistry_;
    std::shared_ptr<std::map<std::string, std::shared_ptr<std::string>>> names_;
    std::shared_ptr<IValueDictionary> valueDictionary_;
};

// Base of an application's client of one or more services.
class ZulClient {
public:
    // Does not call start(), which is pure virtual and cannot reach the subclass during
    // construction; call it once the object is complete.
    explicit ZulClient(std::shared_ptr<ZulClientServices> services) : services_(std::move(services)) {}
    virtual void start() = 0;
    virtual ~ZulClient() = default;

protected:
    const std::shared_ptr<ZulClientServices>& getClientServices() const { return services_; }

private:
    std::shared_ptr<ZulClientServices> services_;
};

}  // namespace zul
