#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "oska_test/TempDir.h"
#include "oska_test/TestEnvironment.h"
#include "zeo_connector/ZeoConnectorSettings.h"

namespace zeo_connector {
namespace {

struct UrlCase {
    std::string url;
    bool valid;
    bool tls;
    std::string host;
    std::uint16_t port;
};

TEST(ParseBrokerUrl_test, AcceptsOnlyMqttUrlsWithHostAndValidPort) {
    const UrlCase cases[] = {
        {"mqtt://broker.example:1884", true, false, "broker.example", 1884},
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtts://broker/", true, true, "broker", 8883},
        {"mqtts://[::1]:8884", true, true, "::1", 8884},
        {"mqtt://127.0.0.1:0", false, false, "", 0},
        {"mqtt://127.0.0.1:65536", false, false, "", 0},
        {"mqtt://127.0.0.1:", false, false, "", 0},
        {"mqtt://:1883", false, false, "", 0},
        {"mqtt://user:secret@broker:1883", false, false, "", 0},
        {"mqtt://broker:1883/path", false, false, "", 0},
        {"http://broker:1883", false, false, "", 0},
        {"broker:1883", false, false, "", 0},
        {"mqtt://bro ker", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (const auto& c : cases) {
        std::string error;
        auto endpoint = ParseBrokerUrl(c.url, error);
        ASSERT_EQ(endpoint.has_value(), c.valid) << c.url << " " << error;
        if (!c.valid) {
            EXPECT_FALSE(error.empty()) << c.url;
            EXPECT_EQ(error.find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(endpoint->tls, c.tls) << c.url;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
    }
}

TEST(ValidateSettings_test, RefusesUnsafeOrIncompleteBrokerSettings) {
    oska_test::TempDir dir;
    const auto credentials = dir / "credentials";
    oska_test::WriteFile(credentials, "vehicle\nsecret\n");
    ::chmod(credentials.c_str(), 0600);
    const auto ca = dir / "ca.pem";
    oska_test::WriteFile(ca, "x");

    ZeoConnectorSettings good;
    good.brokerUrl = "mqtts://broker:8883";
    good.caFile = ca;
    good.credentialsFile = credentials;
    EXPECT_EQ(ValidateSettings(good), "");

    auto noCa = good;
    noCa.caFile.clear();
    EXPECT_NE(ValidateSettings(noCa), "");

    auto certWithoutKey = good;
    certWithoutKey.certFile = ca;
    EXPECT_NE(ValidateSettings(certWithoutKey), "");

    // A client key in a TPM: with a certificate, instead of a key file, named by a handle
    // or an absolute path, with the TPM's transmission interface.
    auto tpmKey = good;
    tpmKey.certFile = ca;
    tpmKey.tpmKey = "handle:0x81000001";
    tpmKey.tpmTcti = "device:/dev/tpmrm0";
    EXPECT_EQ(ValidateSettings(tpmKey), "");
    struct Case {
        std::function<void(ZeoConnectorSettings&)> change;
        std::string error;
    };
    const Case tpmCases[] = {
        {[&](ZeoConnectorSettings& s) { s.keyFile = ca; },
         "OSKA_BROKER_KEY_FILE and OSKA_BROKER_TPM_KEY name two keys; set one"},
        {[](ZeoConnectorSettings& s) { s.certFile.clear(); },
         "a client certificate needs its key and a key its certificate"},
        {[](ZeoConnectorSettings& s) { s.tpmKey = "handle:0x1"; },
         "OSKA_BROKER_TPM_KEY: not a persistent handle 'handle:0x81000000' to 'handle:0x81FFFFFF'"},
        {[](ZeoConnectorSettings& s) { s.tpmKey = "client.tss2.pem"; },
         "OSKA_BROKER_TPM_KEY: neither 'handle:0x81xxxxxx' nor the absolute path of a TSS2 key file"},
        {[](ZeoConnectorSettings& s) { s.tpmTcti.clear(); },
         "OSKA_TPM_TCTI: empty: a TPM key needs the TPM's transmission interface, e.g. 'device:/dev/tpmrm0'"},
    };
    for (const auto& c : tpmCases) {
        auto changed = tpmKey;
        c.change(changed);
        EXPECT_EQ(ValidateSettings(changed), c.error);
    }

    auto missingFile = good;
    missingFile.caFile = dir / "missing.pem";
    EXPECT_NE(ValidateSettings(missingFile), "");

    auto wildcardPrefix = good;
    wildcardPrefix.topicPrefix = "vehicles/+/";
    EXPECT_NE(ValidateSettings(wildcardPrefix), "");

    ::chmod(credentials.c_str(), 0644);
    EXPECT_NE(ValidateSettings(good), "");
}

TEST(ZeoConnectorSettings_test, ReadsTheSettingsAndKeepsDefaultsForBadNumbers) {
    auto settings = ZeoConnectorSettings::Read(oska_test::SettingsTable({
        {"OSKA_BROKER_URL", "mqtt://10.0.0.1:1999"},
        {"OSKA_TOPIC_PREFIX", "vehicles/V1/"},
        {"OSKA_MQTT_KEEPALIVE_S", "2"},  // below the minimum of 5
        {"OSKA_MQTT_CONNECT_TIMEOUT_MS", "1500"},
    }));
    EXPECT_EQ(settings.brokerUrl, "mqtt://10.0.0.1:1999");
    EXPECT_EQ(settings.topicPrefix, "vehicles/V1/");
    EXPECT_EQ(settings.keepAliveSeconds, 30);
    EXPECT_EQ(settings.connectTimeout, std::chrono::milliseconds(1500));
}

TEST(DefaultClientId_test, IsDerivedFromTheHostNameWithSafeCharacters) {
    const auto id = DefaultClientId();
    ASSERT_EQ(id.rfind("oska-", 0), 0u);
    EXPECT_GT(id.size(), 5u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"),
              std::string::npos);
}

}  // namespace
}  // namespace zeo_connector
