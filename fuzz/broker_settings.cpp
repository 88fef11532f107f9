// The broker settings as the composition root reads them, the broker URL among them. Input
// lines are the values of the variables in the order below.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "FuzzTarget.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace {

constexpr const char* kVariables[] = {
    "OSKA_BROKER_URL",      "OSKA_MQTT_KEEPALIVE_S",       "OSKA_MQTT_CONNECT_TIMEOUT_MS", "OSKA_MQTT_MAX_PAYLOAD",
    "OSKA_TOPIC_PREFIX",    "OSKA_MQTT_CLIENT_ID",         "OSKA_BROKER_CA_FILE",          "OSKA_BROKER_CERT_FILE",
    "OSKA_BROKER_KEY_FILE", "OSKA_BROKER_CREDENTIALS_FILE"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = oska::fuzz::Lines(std::string_view(reinterpret_cast<const char*>(data), size));
    std::map<std::string, std::string> values;
    std::size_t next = 0;
    for (const char* variable : kVariables) {
        // The environment cannot hold a NUL; such a value is cut there, as a shell would.
        const std::string value = next < lines.size() ? lines[next].c_str() : "";
        ++next;
        if (!value.empty()) values[variable] = value;
    }
    const auto settings =
        zeo_connector::ZeoConnectorSettings::Read([&values](const std::string& name) -> std::optional<std::string> {
            const auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
    if (settings.keepAliveSeconds < 5 || settings.keepAliveSeconds > 65535 || settings.connectTimeout.count() < 100 ||
        settings.maxPayloadBytes == 0) {
        std::abort();
    }
    std::string error;
    const auto endpoint = zeo_connector::ParseBrokerUrl(settings.brokerUrl, error);
    // Exactly one of an endpoint and an error; an endpoint always names a host and a port.
    if (endpoint.has_value() == !error.empty() || (endpoint && (endpoint->host.empty() || endpoint->port == 0))) {
        std::abort();
    }
    return 0;
}
