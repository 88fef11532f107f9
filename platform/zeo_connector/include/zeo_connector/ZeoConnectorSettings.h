#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zeo_connector {

// Looks one setting up by its variable name; empty optional when it is not set. The
// composition root binds it to its environment; tests bind it to a table.
using SettingLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Where and how to reach the broker. Built once at the composition root from its
// environment (see docs/settings.md) and handed to every connector; nothing here is taken
// from the command line, and the password never leaves the credentials file except
// towards the broker.
struct ZeoConnectorSettings {
    std::string brokerUrl = "mqtt://localhost:1883";  // OSKA_BROKER_URL: mqtt://host:port or mqtts://host:port
    std::string caFile;    // OSKA_BROKER_CA_FILE: CA bundle that verifies the broker (required for mqtts)
    std::string certFile;  // OSKA_BROKER_CERT_FILE: optional client certificate (PEM)
    std::string keyFile;   // OSKA_BROKER_KEY_FILE: its private key (PEM)
    // OSKA_BROKER_TPM_KEY instead of keyFile: the client key is held by a TPM 2.0 reached
    // through OSKA_TPM_TCTI ("handle:0x81xxxxxx" or the absolute path of a TSS2 key file).
    std::string tpmKey;
    std::string tpmTcti;          // OSKA_TPM_TCTI
    std::string credentialsFile;  // OSKA_BROKER_CREDENTIALS_FILE: line 1 user name, line 2 password
    std::string topicPrefix;      // OSKA_TOPIC_PREFIX: put in front of every oid to form the MQTT topic
    std::string clientId;         // OSKA_MQTT_CLIENT_ID: empty derives one from the host name
    int keepAliveSeconds = 30;    // OSKA_MQTT_KEEPALIVE_S
    std::chrono::milliseconds connectTimeout{30000};  // OSKA_MQTT_CONNECT_TIMEOUT_MS
    std::size_t maxPayloadBytes =
        std::size_t{256} * 1024;  // OSKA_MQTT_MAX_PAYLOAD: larger incoming messages are dropped

    // Reads the OSKA_BROKER_* and OSKA_MQTT_* settings; a number out of range keeps its
    // default (logged).
    static ZeoConnectorSettings Read(const SettingLookup& lookup);
};

struct BrokerEndpoint {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
};

// Parses mqtt://host[:port][/] and mqtts://host[:port][/] (default ports 1883 and 8883,
// IPv6 literals in brackets). User information in the URL is refused: credentials come
// from the credentials file only. On failure returns nothing and sets `error`.
std::optional<BrokerEndpoint> ParseBrokerUrl(const std::string& url, std::string& error);

// Checks the files named in the settings (readable, credentials file not readable by
// others, key given exactly when a certificate is). Empty result: valid.
std::string ValidateSettings(const ZeoConnectorSettings& settings);

// Default client id: "oska-" followed by the host name (reduced to [A-Za-z0-9._-]).
std::string DefaultClientId();

}  // namespace zeo_connector
