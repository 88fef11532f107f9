#include <gtest/gtest.h>

#include "hvl_logging/HVLLogging.h"
#include "oska_test/LogCapture.h"
#include "oska_test/TempDir.h"
#include "rasko_client/ConfigurationManager.h"

namespace {

using hvl_logging::EHVLLogLevel;
using std::chrono::milliseconds;

class ConfigurationManager_test : public ::testing::Test {
protected:
    void SetUp() override { hvl_logging::HVLLogging::InitLogging("TEST", EHVLLogLevel::kVerbose); }

    // Returns the manager by value after load(), so a test receives it ready for queries. The path
    // is handed to the constructor, but the content takes effect through load(), which is why the
    // file is written first.
    rasko_client::ConfigurationManager Load(const std::string& content) {
        oska_test::WriteFile(dir_ / "ClientConfig.json", content);
        rasko_client::ConfigurationManager sut((dir_ / "ClientConfig.json").string());
        sut.load();
        return sut;
    }

    // State of a manager without usable settings: static mode, "/" for each path and separator,
    // and zero for both watchdog times. It has to hold both after a failed load and after a valid
    // file that lacks services.
    static void ExpectDefaults(const rasko_client::ConfigurationManager& sut) {
        EXPECT_EQ(sut.getRegistrySettings().mode, "static");
        EXPECT_EQ(sut.getRegistrySettings().httpUri, "http://[::1]:80");
        EXPECT_TRUE(sut.getServiceSettings()->empty());
        EXPECT_FALSE(sut.isServiceConfigurationKnown("AuthenticTime"));
        EXPECT_EQ(sut.getServerBaseUri("AuthenticTime"), "/");
        EXPECT_EQ(sut.getServerBasePath("AuthenticTime"), "/");
        EXPECT_EQ(sut.getSeparatorAfterResource("AuthenticTime"), "/");
        EXPECT_EQ(sut.getServerBasePathWS("AuthenticTime"), "/");
        EXPECT_EQ(sut.getWatchdogPingInterval("AuthenticTime"), milliseconds(0));
        EXPECT_EQ(sut.getWatchdogPongTimeout("AuthenticTime"), milliseconds(0));
    }

    oska_test::TempDir dir_;
    oska_test::LogCapture log_;
};

TEST_F(ConfigurationManager_test, UnusableFilesKeepTheDefaultsWithOneErrorLine) {
    struct Case {
        std::string path;
        std::string error;
    };
    oska_test::WriteFile(dir_ / "array.json", "[1, 2]");
    oska_test::WriteFile(dir_ / "broken.json", "{\"services\": ");
    std::filesystem::create_directory(dir_ / "sub");
    const Case cases[] = {
        {"", "Config File is not given!"},
        {(dir_ / "sub").string() + "/", "Config File is not a file: " + (dir_ / "sub").string() + "/"},
        {(dir_ / "sub").string(), "Config File is not a file: " + (dir_ / "sub").string()},
        {(dir_ / "missing.json").string(), "Config file does not exist: " + (dir_ / "missing.json").string()},
        {(dir_ / "array.json").string(), "Loading config file failed, error: "},
        {(dir_ / "broken.json").string(), "Loading config file failed, error: "},
    };
    for (const auto& c : cases) {
        log_.Clear();
        rasko_client::ConfigurationManager sut(c.path);
        sut.load();
        EXPECT_EQ(log_.Count(c.error), 1U) << c.path;
        EXPECT_EQ(log_.Count("; every client setting keeps its default"), 1U) << c.path;
        EXPECT_TRUE(log_.Contains(c.error, EHVLLogLevel::kError)) << c.path;
        ExpectDefaults(sut);
    }
}

TEST_F(ConfigurationManager_test, ReadsRegistrySettingsAndServiceValues) {
    // Of the seven service settings only the first "A" and "B" survive. The second "A" is a
    // duplicate, "C" has a string for the flag, "D" lacks the flag, "E" has a fractional time-out,
    // and the last entry is no object. The unknown key at the top level does not disturb loading.
    const auto sut = Load(R"({
      "serviceRegistrySettings": {
        "mode": "staticBeforeDynamic", "httpUri": "http://127.0.0.1:9000",
        "serviceSettings": [
          {"service": "A", "useSeparator": true, "watchdogTimeout": 1000},
          {"service": "B", "useSeparator": false, "watchdogTimeout": -5},
          {"service": "A", "useSeparator": false, "watchdogTimeout": 7},
          {"service": "C", "useSeparator": "true", "watchdogTimeout": 1},
          {"service": "D", "watchdogTimeout": 1},
          {"service": "E", "useSeparator": true, "watchdogTimeout": 1.5},
          "not an object"
        ]
      },
      "services": {
        "AuthenticTime": {"serverBaseUri": "http://127.0.0.1:8080", "serverBasePathHTTP": "/at/v1/",
                          "serverBasePathWS": "/ws", "separatorAfterRessource": "~", "watchdogTimeout": 250},
        "Flat": "not an object"
      },
      "unknownKey": 1
    })");

    EXPECT_EQ(sut.getRegistrySettings().mode, "staticBeforeDynamic");
    EXPECT_EQ(sut.getRegistrySettings().httpUri, "http://127.0.0.1:9000");
    const auto& settings = *sut.getServiceSettings();
    ASSERT_EQ(settings.size(), 2U);
    EXPECT_TRUE(settings.at("A").useSeparator);  // the first of two entries wins
    EXPECT_EQ(settings.at("A").watchdogPingInterval, milliseconds(1000));
    // The pong time-out is three times the ping interval: 1000 gives 3000 here, and 250 gives 750
    // for AuthenticTime below.
    EXPECT_EQ(settings.at("A").watchdogPongTimeout, milliseconds(3000));
    // A negative time-out does not discard the entry; -5 becomes zero for both times.
    EXPECT_EQ(settings.at("B").watchdogPingInterval, milliseconds(0));
    EXPECT_EQ(settings.at("B").watchdogPongTimeout, milliseconds(0));

    EXPECT_TRUE(sut.isServiceConfigurationKnown("AuthenticTime"));
    // A service whose name is present but whose value is not an object counts as unknown, and its
    // getters fall back to "/" as they do for a name that is absent.
    EXPECT_FALSE(sut.isServiceConfigurationKnown("Flat"));
    EXPECT_FALSE(sut.isServiceConfigurationKnown("Other"));
    const auto config = sut.getServiceConfiguration("AuthenticTime");
    EXPECT_EQ(config.serverBaseUri, "http://127.0.0.1:8080");
    EXPECT_EQ(config.serverBasePath, "/at/v1/");
    EXPECT_EQ(config.serverBasePathWS, "/ws");
    EXPECT_EQ(config.separatorAfterResource, "~");
    EXPECT_EQ(config.watchdogPingInterval, milliseconds(250));
    EXPECT_EQ(config.watchdogPongTimeout, milliseconds(750));
    EXPECT_FALSE(config.discoveredByRegistry);
    EXPECT_EQ(sut.getServerBaseUri("Other"), "/");
    EXPECT_EQ(sut.getServerBaseUri("Flat"), "/");
    EXPECT_TRUE(log_.Contains("Found config file: "));
}

TEST_F(ConfigurationManager_test, WithoutServicesEveryLookupGivesItsDefault) {
    // Wrong types in the registry section fall back to the defaults without an exception, unlike
    // wrong types inside a service, which throw when queried.
    const auto sut = Load(R"({"serviceRegistrySettings": {"mode": 3, "httpUri": false, "serviceSettings": {}}})");
    ExpectDefaults(sut);
    // The generic getters return the caller's own default, not the "/" or zero used by the named
    // getters.
    EXPECT_EQ(sut.getValueOfService("X", "serverBaseUri", "dflt"), "dflt");
    EXPECT_EQ(sut.getIntValueOfService("X", "watchdogTimeout", 42), 42);
}

TEST_F(ConfigurationManager_test, ValueOfTheWrongTypeFailsThatQueryOnly) {
    const auto sut = Load(R"({"services": {"S": {"serverBaseUri": 12, "watchdogTimeout": "100",
                                                   "serverBasePathHTTP": "/ok/"}}})");
    // A key that is present with the wrong type throws instead of yielding the default. The
    // combined configuration includes these values, so it throws too, while the well-formed base
    // path of the same service stays readable.
    EXPECT_THROW((void)sut.getServerBaseUri("S"), std::exception);
    EXPECT_THROW((void)sut.getWatchdogPingInterval("S"), std::exception);
    EXPECT_THROW((void)sut.getServiceConfiguration("S"), std::exception);
    EXPECT_EQ(sut.getServerBasePath("S"), "/ok/");
}

}  // namespace
