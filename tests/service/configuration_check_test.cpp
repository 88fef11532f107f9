/*
 * Tests the two ways the service treats its settings: CheckConfiguration, which lists the unusable
 * ones as text lines, and ReadVehicleSettings with ReadProcessSettings, which turn them into typed
 * values for the layers. Settings come in through a lookup function, so the tests supply them from
 * a map or table and leave the real process environment alone. The fixture prepares files and a
 * map that pass the check; tests then change single entries or files and compare the resulting
 * lines.
 */
#include "service/ConfigurationCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "oska_test/TempDir.h"
#include "oska_test/TestEnvironment.h"
#include "service/ServiceSettings.h"

namespace oska::session_handler {
namespace {

class ConfigurationCheck_test : public ::testing::Test {
protected:
    // The state directory is named in the map but not created, so its absence must not count as a
    // problem.
    void SetUp() override {
        ::mkdir((dir_ / "zeph").c_str(), 0700);
        // The contents are placeholders. The check accepts them, so it looks at whether the files
        // can be used as files and does not parse keys or certificates.
        for (const char* file :
             {"ECU_BASE_CERT.key.pem", "ECU_BASE_CERT.chain.pem", "PRODUCT_PKI_ROOT_CERT.cert.pem"}) {
            oska_test::WriteFile(dir_ / "zeph" / file, "-----BEGIN-----\n");
        }
        oska_test::WriteFile(dir_ / "ca.pem", "ca");
        environment_ = {{"OSKA_STATE_DIR", (dir_ / "state").string()}, {"OSKA_ZEPH_DIR", (dir_ / "zeph").string()}};
    }

    std::vector<std::string> Check() const {
        // An absent name gives nullopt while an entry set to "" gives an empty string, so the
        // check itself has to treat the two alike where empty counts as unset.
        return CheckConfiguration([this](const std::string& name) -> std::optional<std::string> {
            const auto found = environment_.find(name);
            return found == environment_.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
    }

    oska_test::TempDir dir_;
    std::map<std::string, std::string> environment_;
};

TEST_F(ConfigurationCheck_test, AUsableEnvironmentHasNoProblem) {
    // An mqtts URL needs the CA file set on the next line; without it the check would report
    // OSKA_BROKER_CA_FILE. The brackets enclose an IPv6 address, here closed properly.
    environment_["OSKA_BROKER_URL"] = "mqtts://[::1]:8883";
    environment_["OSKA_BROKER_CA_FILE"] = (dir_ / "ca.pem").string();
    environment_["OSKA_MQTT_KEEPALIVE_S"] = "60";
    environment_["OSKA_CLIENT_CONFIG"] = (dir_ / "missing.json").string();  // tolerated: defaults
    environment_["OSKA_PHM_INI"] = "";                                      // empty counts as unset
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

// One line per unusable setting, naming the setting, its value and the reason.
TEST_F(ConfigurationCheck_test, EachUnusableSettingGivesOneLineWithNameValueAndReason) {
    // The entries in set are laid over the usable environment, and line is the complete output
    // expected for them.
    struct Case {
        std::map<std::string, std::string> set;
        std::string line;
    };
    const std::string zeph = (dir_ / "zeph").string();
    // The setting named is not always the one changed. An empty OSKA_ZEPH_DIR falls back to "zeph"
    // below the state directory, so the line names OSKA_STATE_DIR with that derived path, and an
    // mqtts URL without a CA file is reported under OSKA_BROKER_CA_FILE with an empty value.
    // Numbers must be whole and without a unit, so "30s" is refused. Several sit just outside
    // their range: 99 for a minimum of 100, 19 for 20, 86401 for a maximum of 86400. Handle
    // 0x80000001 lies below the persistent range starting at 0x81000000.
    const Case cases[] = {
        {{{"OSKA_STATE_DIR", "var/lib/oska"}}, "OSKA_STATE_DIR=var/lib/oska: not an absolute path"},
        {{{"OSKA_ZEPH_DIR", "zeph"}}, "OSKA_ZEPH_DIR=zeph: not an absolute path"},
        {{{"OSKA_ZEPH_DIR", "/nonexistent/zeph"}},
         "OSKA_ZEPH_DIR=/nonexistent/zeph: ZEPH store (ECU identity) directory missing"},
        {{{"OSKA_ZEPH_DIR", ""}, {"OSKA_STATE_DIR", (dir_ / "state").string()}},
         "OSKA_STATE_DIR=" + (dir_ / "state" / "zeph").string() + ": ZEPH store (ECU identity) directory missing"},
        {{{"OSKA_TRUST_STORE_KEY_FILE", (dir_ / "none.key").string()}},
         "OSKA_TRUST_STORE_KEY_FILE=" + (dir_ / "none.key").string() + ": no such file"},
        {{{"OSKA_CLIENT_CONFIG", "ClientConfig.json"}}, "OSKA_CLIENT_CONFIG=ClientConfig.json: not an absolute path"},
        {{{"OSKA_PHM_INI", "./phm.ini"}}, "OSKA_PHM_INI=./phm.ini: not an absolute path"},
        {{{"OSKA_BROKER_URL", "mqtt://[::1"}},
         "OSKA_BROKER_URL=mqtt://[::1: broker URL has an unterminated IPv6 address"},
        {{{"OSKA_BROKER_URL", "mqtts://broker:8883"}}, "OSKA_BROKER_CA_FILE=: required by an mqtts:// broker URL"},
        {{{"OSKA_BROKER_CA_FILE", "/nonexistent/ca.pem"}}, "OSKA_BROKER_CA_FILE=/nonexistent/ca.pem: no such file"},
        {{{"OSKA_BROKER_CA_FILE", dir_.Path().string()}},
         "OSKA_BROKER_CA_FILE=" + dir_.Path().string() + ": not a regular file"},
        {{{"OSKA_BROKER_CERT_FILE", (dir_ / "ca.pem").string()}},
         "OSKA_BROKER_CERT_FILE=" + (dir_ / "ca.pem").string() + ": needs OSKA_BROKER_KEY_FILE"},
        {{{"OSKA_MQTT_KEEPALIVE_S", "30s"}}, "OSKA_MQTT_KEEPALIVE_S=30s: not a whole number from 5 to 65535"},
        {{{"OSKA_MQTT_CONNECT_TIMEOUT_MS", "99"}},
         "OSKA_MQTT_CONNECT_TIMEOUT_MS=99: not a whole number from 100 to 600000"},
        {{{"OSKA_MQTT_MAX_PAYLOAD", "-1"}}, "OSKA_MQTT_MAX_PAYLOAD=-1: not a whole number from 1 to 268435456"},
        {{{"OSKA_TOPIC_PREFIX", "vehicles/+/"}}, "OSKA_TOPIC_PREFIX=vehicles/+/: contains an MQTT wildcard (+ or #)"},
        {{{"OSKA_TRANSACTION_TYPE_ACTIVATED", "yes"}}, "OSKA_TRANSACTION_TYPE_ACTIVATED=yes: not one of true, false"},
        {{{"OSKA_CRL_POLICY", "hard"}}, "OSKA_CRL_POLICY=hard: not one of strict, soft"},
        {{{"OSKA_RETRY_PACE", "linear"}}, "OSKA_RETRY_PACE=linear: not one of backoff, fixed"},
        {{{"OSKA_RETRY_CAP_S", "19"}}, "OSKA_RETRY_CAP_S=19: not a whole number from 20 to 86400"},
        {{{"OSKA_RETRY_CAP_S", "15min"}}, "OSKA_RETRY_CAP_S=15min: not a whole number from 20 to 86400"},
        {{{"OSKA_BOUNDARY_SPREAD_S", "-1"}}, "OSKA_BOUNDARY_SPREAD_S=-1: not a whole number from 0 to 86400"},
        {{{"OSKA_BOUNDARY_SPREAD_S", "86401"}}, "OSKA_BOUNDARY_SPREAD_S=86401: not a whole number from 0 to 86400"},
        {{{"OSKA_AGREE_AHEAD", "yes"}}, "OSKA_AGREE_AHEAD=yes: not one of on, off"},
        // TPM keys: refused from their texts alone, before any TPM is asked.
        {{{"OSKA_ECU_TPM_KEY", "handle:0x81000001"}},
         "OSKA_ECU_TPM_KEY=handle:0x81000001: needs OSKA_TPM_TCTI (e.g. device:/dev/tpmrm0)"},
        {{{"OSKA_ECU_TPM_KEY", "handle:0x80000001"}, {"OSKA_TPM_TCTI", "device:/dev/tpmrm0"}},
         "OSKA_ECU_TPM_KEY=handle:0x80000001: not a persistent handle 'handle:0x81000000' to 'handle:0x81FFFFFF'"},
        {{{"OSKA_ECU_TPM_KEY", "ecu.tss2.pem"}, {"OSKA_TPM_TCTI", "device:/dev/tpmrm0"}},
         "OSKA_ECU_TPM_KEY=ecu.tss2.pem: neither 'handle:0x81xxxxxx' nor the absolute path of a TSS2 key file"},
        {{{"OSKA_TRUST_STORE_KEY_TPM_KEY", "/etc/kek.tss2.pem"}},
         "OSKA_TRUST_STORE_KEY_TPM_KEY=/etc/kek.tss2.pem: needs OSKA_TPM_TCTI (e.g. device:/dev/tpmrm0)"},
        {{{"OSKA_TRUST_STORE_KEY_TPM_KEY", "handle:0x1"}, {"OSKA_TPM_TCTI", "device:/dev/tpmrm0"}},
         "OSKA_TRUST_STORE_KEY_TPM_KEY=handle:0x1: not a persistent handle 'handle:0x81000000' to 'handle:0x81FFFFFF'"},
        {{{"OSKA_TPM_TCTI", "device:/dev/tpm rm0"}},
         "OSKA_TPM_TCTI=device:/dev/tpm rm0: only letters, digits and ':=/._,+-' are allowed"},
    };
    // Kept so that each case starts from the usable environment again; otherwise the entries of
    // earlier cases would add lines of their own.
    const auto base = environment_;
    for (const auto& c : cases) {
        // Shows the expected line with a failure, which tells the cases of this loop apart.
        SCOPED_TRACE(c.line);
        environment_ = base;
        // Assignment replaces an entry of the base environment or adds a new one; an empty value
        // stays in the map as an empty string.
        for (const auto& [name, value] : c.set) environment_[name] = value;
        // Comparing the whole vector also fails when a case causes a second, unexpected line.
        EXPECT_EQ(Check(), std::vector<std::string>{c.line});
    }
}

TEST_F(ConfigurationCheck_test, AMissingOrUnreadableIdentityFileIsNamed) {
    ::unlink((dir_ / "zeph" / "ECU_BASE_CERT.chain.pem").c_str());
    const std::string chain = (dir_ / "zeph" / "ECU_BASE_CERT.chain.pem").string();
    // The line keeps the name of the directory setting but gives the full path of the missing file
    // as its value.
    EXPECT_EQ(Check(), std::vector<std::string>{"OSKA_ZEPH_DIR=" + chain + ": no such file"});
    if (::geteuid() != 0) {  // root reads every file
        // The file exists again but will have mode 0, so the reason must change from missing to
        // not readable.
        oska_test::WriteFile(chain, "x");
        ::chmod(chain.c_str(), 0);
        EXPECT_EQ(Check().size(), 1u);
        // at() throws on an empty result, so a check that finds nothing fails the test without
        // reading past the end.
        EXPECT_NE(Check().at(0).find("not readable by this user"), std::string::npos);
    }
}

// Every setting is read once, here, into the value of the layer that uses it.
TEST_F(ConfigurationCheck_test, EverySettingIsHandedToTheLayerThatUsesIt) {
    // The test does not create these paths, so reading the settings must succeed without the files
    // being there. OSKA_ZEPH_DIR is left out on purpose for the derived value checked below.
    const auto lookup = oska_test::SettingsTable({{"OSKA_BROKER_URL", "mqtt://broker:1999"},
                                                  {"OSKA_TOPIC_PREFIX", "vehicles/V1/"},
                                                  {"OSKA_MQTT_CLIENT_ID", "V1"},
                                                  {"OSKA_MQTT_KEEPALIVE_S", "60"},
                                                  {"OSKA_TRANSACTION_TYPE_ACTIVATED", "false"},
                                                  {"OSKA_TRANSACTION_TYPE_CONNECTION", "OnDemand"},
                                                  {"OSKA_STATE_DIR", "/var/lib/v1"},
                                                  {"OSKA_CRL_POLICY", "strict"},
                                                  {"OSKA_PHM_INI", "/etc/v1-phm.ini"},
                                                  {"OSKA_CLIENT_CONFIG", "/etc/v1.json"},
                                                  {"OSKA_LOG_LEVEL", "warning"},
                                                  {"OSKA_RETRY_PACE", "fixed"},
                                                  {"OSKA_RETRY_CAP_S", "600"},
                                                  {"OSKA_BOUNDARY_SPREAD_S", "7200"},
                                                  {"OSKA_AGREE_AHEAD", "on"},
                                                  {"NOTIFY_SOCKET", "/run/systemd/notify"}});
    std::string problem;
    const auto vehicle = ReadVehicleSettings(lookup, problem);
    // The lines below dereference the result, so the test stops here when reading failed and
    // prints the reason from problem.
    ASSERT_TRUE(vehicle) << problem;
    EXPECT_EQ(vehicle->broker.brokerUrl, "mqtt://broker:1999");
    EXPECT_EQ(vehicle->broker.topicPrefix, "vehicles/V1/");
    EXPECT_EQ(vehicle->broker.clientId, "V1");
    EXPECT_EQ(vehicle->broker.keepAliveSeconds, 60);
    EXPECT_FALSE(vehicle->gate.activated);
    // The text "OnDemand" selects this enumerator.
    EXPECT_EQ(vehicle->gate.connectionState, zeo_connector::SCConnectionState::eOnDemand);
    EXPECT_EQ(vehicle->crypto.stateDirectory, "/var/lib/v1");
    // Derived, since no ZEPH directory is given: the state directory "/var/lib/v1" with "/zeph"
    // appended.
    EXPECT_EQ(vehicle->crypto.zephDirectory, "/var/lib/v1/zeph");
    EXPECT_TRUE(vehicle->crypto.strictRevocation);
    EXPECT_EQ(vehicle->lifecycle.healthSupervisionFile, "/etc/v1-phm.ini");
    EXPECT_EQ(vehicle->clientConfigurationFile, "/etc/v1.json");
    EXPECT_EQ(vehicle->timing.retry.pace, RetryBackoffSettings::Pace::eFixed);
    // The plain number in the text is taken as seconds, so "600" equals ten minutes and "7200"
    // below equals two hours.
    EXPECT_EQ(vehicle->timing.retry.cap, std::chrono::seconds(600));
    EXPECT_EQ(vehicle->timing.boundarySpread, std::chrono::seconds(7200));
    EXPECT_TRUE(vehicle->timing.agreeAhead);

    // Takes no problem string, unlike ReadVehicleSettings: the process settings are returned
    // directly and not as an optional result.
    const auto process = ReadProcessSettings(lookup);
    // The level name "warning" arrives as the number 3.
    EXPECT_EQ(process.log.levelOverride, 3);
    EXPECT_FALSE(process.log.journal);
    EXPECT_EQ(process.notifySocket, "/run/systemd/notify");

    // A value that the check would have refused is still named, never half-read.
    EXPECT_FALSE(ReadVehicleSettings(oska_test::SettingsTable({{"OSKA_ZEPH_DIR", "zeph"}}), problem));
    EXPECT_NE(problem.find("OSKA_ZEPH_DIR"), std::string::npos);
    EXPECT_FALSE(ReadVehicleSettings(oska_test::SettingsTable({{"OSKA_BOUNDARY_SPREAD_S", "1h"}}), problem));
    // The same wording as the line from CheckConfiguration, so a refused value reads alike
    // wherever it is found.
    EXPECT_EQ(problem, "OSKA_BOUNDARY_SPREAD_S=1h: not a whole number from 0 to 86400");
    // The choice is case-sensitive: "ON" is refused although "on" is accepted.
    EXPECT_FALSE(ReadVehicleSettings(oska_test::SettingsTable({{"OSKA_AGREE_AHEAD", "ON"}}), problem));
    EXPECT_EQ(problem, "OSKA_AGREE_AHEAD=ON: not one of on, off");
}

TEST_F(ConfigurationCheck_test, UnsetTimingSettingsGiveJitteredRetriesUpToFifteenMinutesAndAnHourOfSpread) {
    std::string problem;
    // The pace is present but empty and must lead to the default, just like the settings left out
    // of the table.
    const auto vehicle = ReadVehicleSettings(oska_test::SettingsTable({{"OSKA_RETRY_PACE", ""}}), problem);
    ASSERT_TRUE(vehicle) << problem;
    EXPECT_EQ(vehicle->timing.retry.pace, RetryBackoffSettings::Pace::eJittered);
    // 20 s is also the smallest cap the check accepts for OSKA_RETRY_CAP_S, so an accepted cap is
    // never shorter than this first window.
    EXPECT_EQ(vehicle->timing.retry.firstWindow, std::chrono::seconds(20));
    EXPECT_EQ(vehicle->timing.retry.cap, std::chrono::minutes(15));
    EXPECT_EQ(vehicle->timing.boundarySpread, std::chrono::hours(1));
    EXPECT_FALSE(vehicle->timing.agreeAhead);
}

}  // namespace
}  // namespace oska::session_handler
