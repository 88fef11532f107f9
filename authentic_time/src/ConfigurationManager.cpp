#include "rasko_client/ConfigurationManager.h"

#include <algorithm>
#include <limits>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include "hvl_logging/HVLLogging.h"

namespace rasko_client {

using hvl_logging::HVLLogEntry;
using hvl_logging::HVLLogging;

namespace {

// Watchdog times: negative means none; the pong time-out is three times the ping
// interval, so the interval is kept small enough for that product to exist.
std::int64_t WatchdogMs(std::int64_t configured) {
    // For example, -5 becomes 0 and 20000 stays as it is. The largest result is
    // 3074457345618258602, and three times that is 9223372036854775806, one below the 64-bit
    // maximum.
    return std::clamp<std::int64_t>(configured, 0, std::numeric_limits<std::int64_t>::max() / 3);
}

bool NamesDirectory(const std::string& path) {
    // back() needs a non-empty string, which load() ensures by testing for an empty path first. A
    // trailing slash settles the answer without touching the file system.
    if (path.back() == '/') {
        return true;
    }
    try {
        const Poco::File file(path);
        // exists() is asked first because isDirectory() throws for a path that is not there. A
        // missing path thus gives false, and load() reports it with its own message.
        return file.exists() && file.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Ends every line about a file that could not be used: the service goes on without it, and
// the operator must see that it does.
constexpr const char* kDefaultsApply = "; every client setting keeps its default";

}  // namespace

ConfigurationManager::ConfigurationManager(std::string path) : path_(std::move(path)) {}

void ConfigurationManager::load() {
    if (path_.empty()) {
        HVLLogging::LogError(HVLLogEntry("Config File is not given!") << kDefaultsApply);
        return;
    }
    if (NamesDirectory(path_)) {
        HVLLogging::LogError(HVLLogEntry("Config File is not a file: ") << path_ << kDefaultsApply);
        return;
    }
    if (!Poco::File(path_).exists()) {
        HVLLogging::LogError(HVLLogEntry("Config file does not exist: ") << path_ << kDefaultsApply);
        return;
    }
    HVLLogging::LogInfo(HVLLogEntry("Found config file: ") << path_ << " - try to load it");
    try {
        Poco::FileInputStream stream(path_);
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(stream);
        const auto& document = root.extract<Poco::JSON::Object::Ptr>();
        parseProperties(zulutil::PocoJsonObject(document));
        document_ = document;
    } catch (const Poco::Exception& e) {
        registrySettings_ = ServiceRegistrySettings{};
        HVLLogging::LogError(HVLLogEntry("Loading config file failed, error: ") << e.displayText() << kDefaultsApply);
    } catch (...) {
        registrySettings_ = ServiceRegistrySettings{};
        HVLLogging::LogError(HVLLogEntry("Unknown exception when loading config file ") << path_ << kDefaultsApply);
    }
}

void ConfigurationManager::parseProperties(const zulutil::PocoJsonObject& json) {
    if (!json.isObject("serviceRegistrySettings")) {
        return;
    }
    const auto settings = json.getObject("serviceRegistrySettings");
    // Mode and URI are taken independently of each other. One that is missing or not a string
    // keeps its present value and does not stop the rest from being read.
    if (settings->isString("mode")) {
        registrySettings_.mode = settings->getString("mode");
    }
    if (settings->isString("httpUri")) {
        registrySettings_.httpUri = settings->getString("httpUri");
    }
    if (!settings->isArray("serviceSettings")) {
        return;
    }
    const auto entries = settings->getArray("serviceSettings");
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (!entries->isObject(i)) {
            continue;
        }
        const auto entry = entries->getObject(i);
        // An entry counts only if all three members are there with the expected type. Others are
        // skipped without a message, and the loop goes on with the next one.
        if (!entry->isString("service") || !entry->isBoolean("useSeparator") || !entry->isInteger("watchdogTimeout")) {
            continue;
        }
        // A watchdogTimeout of 10000 gives the pair 10000 ms and 30000 ms; a negative one gives 0
        // for both.
        const std::int64_t timeout = WatchdogMs(entry->getInt64("watchdogTimeout"));
        registrySettings_.serviceSettings->emplace(
            entry->getString("service"), zul::ZulServiceConfigurations::ServiceSetting(
                                             entry->getBoolean("useSeparator"), std::chrono::milliseconds(timeout),
                                             std::chrono::milliseconds(3 * timeout)));
    }
}

Poco::JSON::Object::Ptr ConfigurationManager::serviceObject(const std::string& service) const {
    if (document_.isNull()) {
        return {};
    }
    const Poco::Dynamic::Var services = document_->get("services");
    // Comparing the type first keeps extract() from throwing. A missing key yields an empty Var,
    // whose type differs as well, so absent and wrongly typed members both end in a null pointer.
    if (services.type() != typeid(Poco::JSON::Object::Ptr)) {
        return {};
    }
    const Poco::Dynamic::Var member = services.extract<Poco::JSON::Object::Ptr>()->get(service);
    if (member.type() != typeid(Poco::JSON::Object::Ptr)) {
        return {};
    }
    return member.extract<Poco::JSON::Object::Ptr>();
}

std::string ConfigurationManager::getValueOfService(const std::string& service, const std::string& key,
                                                    const std::string& def) const {
    const auto object = serviceObject(service);
    // The default covers an unknown service and a missing key. A key that is present goes to
    // getString() whatever its type.
    if (object.isNull() || !object->has(key)) {
        return def;
    }
    return zulutil::PocoJsonObject(object).getString(key);
}

std::int64_t ConfigurationManager::getIntValueOfService(const std::string& service, const std::string& key,
                                                        std::int64_t def) const {
    const auto object = serviceObject(service);
    if (object.isNull() || !object->has(key)) {
        return def;
    }
    return zulutil::PocoJsonObject(object).getInt64(key);
}

std::string ConfigurationManager::getServerBaseUri(const std::string& service) const {
    return getValueOfService(service, "serverBaseUri", "/");
}

std::string ConfigurationManager::getServerBasePath(const std::string& service) const {
    return getValueOfService(service, "serverBasePathHTTP", "/");
}

std::string ConfigurationManager::getSeparatorAfterResource(const std::string& service) const {
    // The key is looked up in exactly this spelling, with a double s. A file that spells it
    // otherwise gets the default "/".
    return getValueOfService(service, "separatorAfterRessource", "/");
}

std::string ConfigurationManager::getServerBasePathWS(const std::string& service) const {
    return getValueOfService(service, "serverBasePathWS", "/");
}

bool ConfigurationManager::isServiceConfigurationKnown(const std::string& service) const {
    return !serviceObject(service).isNull();
}

std::chrono::milliseconds ConfigurationManager::getWatchdogPingInterval(const std::string& service) const {
    // This value comes from the service's own entry under "services", not from the
    // "serviceSettings" list that parseProperties() reads. A missing value gives 0.
    return std::chrono::milliseconds(WatchdogMs(getIntValueOfService(service, "watchdogTimeout", 0)));
}

std::chrono::milliseconds ConfigurationManager::getWatchdogPongTimeout(const std::string& service) const {
    // The product cannot overflow, because the interval was already limited to a third of the
    // range.
    return 3 * getWatchdogPingInterval(service);
}

// A service the file does not mention still gets a complete result, with "/" for the four texts
// and 0 ms for both watchdog times. Callers that must tell the difference use
// isServiceConfigurationKnown().
zul::ServiceConfiguration ConfigurationManager::getServiceConfiguration(const std::string& service) const {
    zul::ServiceConfiguration configuration;
    configuration.serverBaseUri = getServerBaseUri(service);
    configuration.serverBasePath = getServerBasePath(service);
    configuration.separatorAfterResource = getSeparatorAfterResource(service);
    configuration.watchdogPingInterval = getWatchdogPingInterval(service);
    configuration.watchdogPongTimeout = getWatchdogPongTimeout(service);
    configuration.discoveredByRegistry = false;
    configuration.serverBasePathWS = getServerBasePathWS(service);
    return configuration;
}

}  // namespace rasko_client
