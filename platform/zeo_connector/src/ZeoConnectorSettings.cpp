/*
 * Turns named text settings into a typed settings object and checks that object before a broker
 * connection is attempted. Reading is lenient: unset text counts as empty, and a bad number is
 * logged and leaves the default in place. Consistency is judged separately by ValidateSettings,
 * which parses the broker URL again and then looks at keys, files and the topic prefix. Problems
 * come back as text, with an empty string meaning none, so Read alone does not show that the
 * settings are usable.
 */
#include "zeo_connector/ZeoConnectorSettings.h"

#include "dornek/sec/crypto/TpmKeys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>

#include "hvl_logging/HVLLogging.h"

namespace zeo_connector {
namespace {

// Leaves target untouched when the setting is unset, empty, malformed or out of range, so the
// caller must put the default there first. Both bounds are inclusive, and the maximum must fit
// Number because the final cast does not check it.
template <typename Number>
void ReadNumber(const SettingLookup& lookup, const char* name, Number& target, long long minimum, long long maximum) {
    const std::string text = lookup(name).value_or(std::string());
    if (text.empty()) return;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so comparing end with the end of the
    // text rejects trailing characters: "30s" parses as 30 but stops at the "s" and is refused.
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
        hvl_logging::HVLLogging::LogError(hvl_logging::HVLLogEntry("ZeoConnector: ")
                                          << name << "=" << text << " is not a number from " << minimum << " to "
                                          << maximum << "; keeping the default");
        return;
    }
    target = static_cast<Number>(value);
}

// An empty path means the file is not configured and counts as no problem, which lets the caller
// pass optional files unconditionally.
std::string CheckReadable(const char* what, const std::string& path) {
    if (path.empty()) return {};
    if (::access(path.c_str(), R_OK) != 0) return std::string(what) + " " + path + " is not readable";
    return {};
}

}  // namespace

ZeoConnectorSettings ZeoConnectorSettings::Read(const SettingLookup& lookup) {
    const auto text = [&lookup](const char* name) { return lookup(name).value_or(std::string()); };
    ZeoConnectorSettings settings;
    // Only a non-empty value replaces the built-in URL; the text fields below are overwritten even
    // with an empty string.
    if (auto url = text("OSKA_BROKER_URL"); !url.empty()) settings.brokerUrl = url;
    settings.caFile = text("OSKA_BROKER_CA_FILE");
    settings.certFile = text("OSKA_BROKER_CERT_FILE");
    settings.keyFile = text("OSKA_BROKER_KEY_FILE");
    settings.tpmKey = text("OSKA_BROKER_TPM_KEY");
    settings.tpmTcti = text("OSKA_TPM_TCTI");
    settings.credentialsFile = text("OSKA_BROKER_CREDENTIALS_FILE");
    settings.topicPrefix = text("OSKA_TOPIC_PREFIX");
    settings.clientId = text("OSKA_MQTT_CLIENT_ID");
    ReadNumber(lookup, "OSKA_MQTT_KEEPALIVE_S", settings.keepAliveSeconds, 5, 65535);
    // The number passes through a plain integer because the field is a chrono duration; starting
    // from its current count keeps the default when nothing valid is read.
    long long timeoutMs = settings.connectTimeout.count();
    ReadNumber(lookup, "OSKA_MQTT_CONNECT_TIMEOUT_MS", timeoutMs, 100, 600000);
    settings.connectTimeout = std::chrono::milliseconds(timeoutMs);
    ReadNumber(lookup, "OSKA_MQTT_MAX_PAYLOAD", settings.maxPayloadBytes, 1, 256LL * 1024 * 1024);
    return settings;
}

std::optional<BrokerEndpoint> ParseBrokerUrl(const std::string& url, std::string& error) {
    BrokerEndpoint endpoint;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        endpoint.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        endpoint.tls = true;
        endpoint.port = 8883;
    } else {
        error = "broker URL must start with mqtt:// or mqtts://";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        error = "broker URL must not carry user information; use the credentials file";
        return std::nullopt;
    }
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
        error = "broker URL must not carry a path";
        return std::nullopt;
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {  // IPv6 literal
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "broker URL has an unterminated IPv6 address";
            return std::nullopt;
        }
        endpoint.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "broker URL has text after the IPv6 address";
                return std::nullopt;
            }
            portText = after.substr(1);
            if (portText.empty()) {
                error = "broker URL has an empty port";
                return std::nullopt;
            }
        }
    } else {
        // Splits at the first colon, so an IPv6 address needs brackets: "::1" without them leaves
        // an empty host. In "a:1:2" the port text becomes "1:2", which the number check below
        // refuses.
        const auto colon = rest.find(':');
        endpoint.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                error = "broker URL has an empty port";
                return std::nullopt;
            }
        }
    }
    if (endpoint.host.empty()) {
        error = "broker URL has no host";
        return std::nullopt;
    }
    // The colon is allowed for the bracketed IPv6 form. A zone suffix such as "%eth0" is refused
    // because of the percent sign.
    for (unsigned char c : endpoint.host) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) {
            error = "broker URL host contains an invalid character";
            return std::nullopt;
        }
    }
    if (!portText.empty()) {
        unsigned value = 0;
        auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (parseError != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            error = "broker URL has an invalid port";
            return std::nullopt;
        }
        endpoint.port = static_cast<std::uint16_t>(value);
    }
    return endpoint;
}

// Returns the first problem found, or an empty string.
std::string ValidateSettings(const ZeoConnectorSettings& settings) {
    std::string error;
    auto endpoint = ParseBrokerUrl(settings.brokerUrl, error);
    if (!endpoint) return error;
    if (endpoint->tls && settings.caFile.empty()) return "mqtts needs OSKA_BROKER_CA_FILE to verify the broker";
    if (!settings.keyFile.empty() && !settings.tpmKey.empty())
        return "OSKA_BROKER_KEY_FILE and OSKA_BROKER_TPM_KEY name two keys; set one";
    // The two sides differ when just one half of the pair is set: a certificate without any key
    // gives false != true and is refused, while both or neither pass.
    if (settings.certFile.empty() != (settings.keyFile.empty() && settings.tpmKey.empty()))
        return "a client certificate needs its key and a key its certificate";
    if (!settings.tpmKey.empty()) {
        if (auto problem = dornek::sec::crypto::KeyReferenceProblem(settings.tpmKey))
            return "OSKA_BROKER_TPM_KEY: " + *problem;
        if (auto problem = dornek::sec::crypto::TctiProblem(settings.tpmTcti)) return "OSKA_TPM_TCTI: " + *problem;
    }
    // The pairs hold pointers into settings, so the paths are not copied.
    for (auto [what, path] :
         {std::pair{"CA file", &settings.caFile}, std::pair{"certificate file", &settings.certFile},
          std::pair{"key file", &settings.keyFile}, std::pair{"credentials file", &settings.credentialsFile}}) {
        if (auto problem = CheckReadable(what, *path); !problem.empty()) return problem;
    }
    if (!settings.credentialsFile.empty()) {
        struct stat info {};
        if (::stat(settings.credentialsFile.c_str(), &info) != 0) return "credentials file cannot be read";
        // Tests only the permission bits for others: mode 0640 passes, 0644 does not.
        if ((info.st_mode & S_IRWXO) != 0) return "credentials file must not be accessible to others (chmod o-rwx)";
    }
    if (!settings.keyFile.empty()) {
        struct stat info {};
        if (::stat(settings.keyFile.c_str(), &info) == 0 && (info.st_mode & S_IRWXO) != 0)
            return "key file must not be accessible to others (chmod o-rwx)";
    }
    if (settings.topicPrefix.find_first_of("+#") != std::string::npos)
        return "topic prefix must not contain MQTT wildcards";
    return {};
}

std::string DefaultClientId() {
    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the final zero in place even if the name is cut
    // short.
    if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    std::string id = "oska-";
    for (const char* p = host; *p != '\0'; ++p) {
        // isalnum needs a value in the unsigned char range; a negative char would be undefined
        // behaviour.
        const unsigned char c = static_cast<unsigned char>(*p);
        id += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    // Five is the length of "oska-", so this holds only when the host name was empty or could not
    // be read, giving "oska-vehicle".
    if (id.size() == 5) id += "vehicle";
    return id;
}

}  // namespace zeo_connector
