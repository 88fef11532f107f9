/*
 * Answers the web-service library's questions about each service from a JSON configuration file,
 * with built-in defaults for what the file lacks. The constructor takes the path, and load() has
 * to run before the getters can reflect the file. Until then the settings keep the values given at
 * their declarations. Registry-wide settings and the JSON document are held side by side, and the
 * per-service lookups are const, so they leave both unchanged.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <Poco/JSON/Object.h>

#include "zul/IConfigManager.h"
#include "zul/ZulServiceConfigurations.h"
#include "zulutil/PocoJsonObject.h"

namespace rasko_client {

// The web-service client configuration file (JSON), read once by load(). Problems with
// the file leave the defaults in force with one error line.
class ConfigurationManager : public zul::IConfigManager {
public:
    struct ServiceRegistrySettings {
        std::string mode = "static";
        // The brackets around the IPv6 loopback literal keep its colons apart from the one before
        // the port.
        std::string httpUri = "http://[::1]:80";
        // Allocated at once, so getServiceSettings() has an object to hand out even before load().
        std::shared_ptr<zul::ZulServiceConfigurations::ServiceSettings> serviceSettings =
            std::make_shared<zul::ZulServiceConfigurations::ServiceSettings>();
    };

    explicit ConfigurationManager(std::string path);
    ~ConfigurationManager() override = default;

    std::string getServerBaseUri(const std::string& service) const override;
    std::string getServerBasePath(const std::string& service) const override;
    std::string getSeparatorAfterResource(const std::string& service) const override;
    bool isServiceConfigurationKnown(const std::string& service) const override;
    std::chrono::milliseconds getWatchdogPingInterval(const std::string& service) const override;
    std::chrono::milliseconds getWatchdogPongTimeout(const std::string& service) const override;
    zul::ServiceConfiguration getServiceConfiguration(const std::string& service) const override;
    std::string getServerBasePathWS(const std::string& service) const override;

    void load();
    // A caller that copies this pointer shares the settings object with the manager and does not
    // get a snapshot.
    const std::shared_ptr<zul::ZulServiceConfigurations::ServiceSettings>& getServiceSettings() const {
        return registrySettings_.serviceSettings;
    }
    const ServiceRegistrySettings& getRegistrySettings() const { return registrySettings_; }
    // "services"/service/key; the default when absent. A present value of another JSON
    // type throws the JSON library's conversion error.
    std::string getValueOfService(const std::string& service, const std::string& key, const std::string& def) const;
    std::int64_t getIntValueOfService(const std::string& service, const std::string& key, std::int64_t def) const;
    void parseProperties(const zulutil::PocoJsonObject& json);

private:
    Poco::JSON::Object::Ptr serviceObject(const std::string& service) const;

    std::string path_;
    ServiceRegistrySettings registrySettings_;
    // A default-constructed Poco pointer is null, so a lookup made before load() has no document
    // to search.
    Poco::JSON::Object::Ptr document_;
};

}  // namespace rasko_client
