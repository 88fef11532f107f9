#include "service/ConfigurationCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "oska_test/TempDir.h"

namespace oska::session_handler {
namespace {

class ConfigurationCheck_test : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir((dir_ / "zeph").c_str(), 0700);
        for (const char* file :
             {"ECU_BASE_CERT.key.pem", "ECU_BASE_CERT.chain.pem", "PRODUCT_PKI_ROOT_CERT.cert.pem"}) {
            oska_test::WriteFile(dir_ / "zeph" / file, "-----BEGIN-----\n");
        }
        oska_test::WriteFile(dir_ / "ca.pem", "ca");
        environment_ = {{"OSKA_STATE_DIR", (dir_ / "state").string()}, {"OSKA_ZEPH_DIR", (dir_ / "zeph").string()}};
    }

    std::vector<std::string> Check() const {
        return CheckConfiguration([this](const std::string& name) -> std::optional<std::string> {
            const auto found = environment_.find(name);
            return found == environment_.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
    }

    oska_test::TempDir dir_;
    std::map<std::string, std::string> environment_;
};

TEST_F(ConfigurationCheck_test, AUsableEnvironmentHasNoProblem) {
    environment_["OSKA_BROKER_URL"] = "mqtts://[::1]:8883";
    environment_["OSKA_BROKER_CA_FILE"] = (dir_ / "ca.pem").string();
    environment_["OSKA_MQTT_KEEPALIVE_S"] = "60";
    environment_["OSKA_CLIENT_CONFIG"] = (dir_ / "missing.json").string();  // tolerated: defaults
    environment_["OSKA_PHM_INI"] = "";                                      // empty counts as unset
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

// One line per unusable setting, naming the setting, its value and the reason.
TEST_F(ConfigurationCheck_test, EachUnusableSettingGivesOneLineWithNameValueAndReason) {
    struct Case {
        std::map<std::string, std::string> set;
        std::string line;
    };
    const std::string zeph = (dir_ / "zeph").string();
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
    };
    const auto base = environment_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        environment_ = base;
        for (const auto& [name, value] : c.set) environment_[name] = value;
        EXPECT_EQ(Check(), std::vector<std::string>{c.line});
    }
}

TEST_F(ConfigurationCheck_test, AMissingOrUnreadableIdentityFileIsNamed) {
    ::unlink((dir_ / "zeph" / "ECU_BASE_CERT.chain.pem").c_str());
    const std::string chain = (dir_ / "zeph" / "ECU_BASE_CERT.chain.pem").string();
    EXPECT_EQ(Check(), std::vector<std::string>{"OSKA_ZEPH_DIR=" + chain + ": no such file"});
    if (::geteuid() != 0) {  // root reads every file
        oska_test::WriteFile(chain, "x");
        ::chmod(chain.c_str(), 0);
        EXPECT_EQ(Check().size(), 1u);
        EXPECT_NE(Check().at(0).find("not readable by this user"), std::string::npos);
    }
}

}  // namespace
}  // namespace oska::session_handler
