#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oska_test/ChildProcess.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;

// One line each, as the service writes them.
// clang-format off
const std::vector<std::string> kUsageLines = {
    "DEBUG OSKA-SESSION OSKA Session Handler Service could not started invalid amount of arguments!",
    "DEBUG OSKA-SESSION Usage: ",
    "DEBUG OSKA-SESSION oska-session-service ",
    "DEBUG OSKA-SESSION  No arguments, when authentic time jitter = default (120s), DH0 freshness timeframe = default (300s)",
    "DEBUG OSKA-SESSION  or ",
    "DEBUG OSKA-SESSION oska-session-service <Authentic time jitter in sec> <DH0 freshness timeframe in sec>",
};
// clang-format on

// The records of the log in order, each without its timestamp.
std::vector<std::string> RecordsWithoutTime(const std::string& log) {
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const std::size_t space = line.find(' ');
        std::string record = space == std::string::npos ? line : line.substr(space + 1);
        // The level is padded to a fixed width; collapse that padding.
        const std::size_t levelEnd = record.find(' ');
        const std::size_t textStart = record.find_first_not_of(' ', levelEnd);
        if (levelEnd != std::string::npos && textStart != std::string::npos) {
            record = record.substr(0, levelEnd) + " " + record.substr(textStart);
        }
        records.push_back(record);
        start = end + 1;
    }
    return records;
}

// The environment of a service run that stays inside `dir`: its own trust store, an
// authentic-time configuration that names no reachable service, and the given INI.
std::map<std::string, std::string> IsolatedEnvironment(const oska_test::TempDir& dir, const std::string& phmIni,
                                                       const std::string& notifySocket) {
    return {{"OSKA_LOG_LEVEL", ""},
            {"JOURNAL_STREAM", ""},
            {"OSKA_STATE_DIR", (dir / "state").string()},
            {"OSKA_ZEPH_DIR", (oska_test::ProvisionedPki::Default() / "zeph").string()},
            {"OSKA_CLIENT_CONFIG", (dir / "no-client-config.json").string()},
            {"OSKA_PHM_INI", phmIni},
            {"NOTIFY_SOCKET", notifySocket}};
}

TEST(ServiceProcess, WrongOrMalformedArgumentsLogTheUsageTextAndExitWithZero) {
    const std::vector<std::vector<std::string>> argumentSets = {
        {"1"}, {"1", "2", "3"}, {"abc", "5"}, {"30", "x600"}, {"2147483648", "5"}, {"5", "-2147483649"},
    };
    for (const auto& args : argumentSets) {
        oska_test::TempDir dir;
        oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, args,
                                         IsolatedEnvironment(dir, (dir / "none.ini").string(), ""),
                                         dir / "service.log"});
        ASSERT_EQ(service.WaitExitCode(10s), 0) << args.front();
        const auto records = RecordsWithoutTime(service.Log());
        ASSERT_GE(records.size(), 8u) << service.Log();
        EXPECT_EQ(records[0], "INFO OSKA-SESSION OSKA Session Handler Service started!");
        EXPECT_EQ(records[1], "INFO OSKA-SESSION OSKA Session Handler version: 1.0.1-support-1.3.0");
        // The crypto object and the time provider are created before the command line is
        // read and released after the usage text; their own records, some from the time
        // client's threads, may stand around it and between its lines.
        const auto first = std::find(records.begin(), records.end(), kUsageLines.front());
        ASSERT_NE(first, records.end()) << service.Log();
        std::vector<std::string> usage;
        std::copy_if(first, records.end(), std::back_inserter(usage), [](const std::string& record) {
            return std::find(kUsageLines.begin(), kUsageLines.end(), record) != kUsageLines.end();
        });
        usage.resize(std::min(usage.size(), kUsageLines.size()));
        EXPECT_EQ(usage, kUsageLines) << service.Log();
        EXPECT_EQ(service.Log().find("OSKA Session Handler Service STOPPED!"), std::string::npos);
        EXPECT_EQ(service.Log().find("OskaSessionHandlerFsm"), std::string::npos)
            << "no state machine on a usage error";
    }
}

TEST(ServiceProcess, ReportsReadyAndAliveAndStopsInOrderOnSigterm) {
    oska_test::TempDir dir;
    oska_test::WriteFile(dir / "phm.ini",
                         "instance-id=oska-session-service\nsupervision-entity-id=1\ncheckpoint-id=1\n"
                         "supervision-cycle=10\nexpected-alive-indications=2\n");
    oska_test::NotifySocket notify(dir / "notify.sock");
    oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY,
                                     {},
                                     IsolatedEnvironment(dir, (dir / "phm.ini").string(), notify.Path().string()),
                                     dir / "service.log"});
    ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << service.Log();
    // One alive indication at once, then one every 500 ms.
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s)) << service.Log();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    EXPECT_GT(std::chrono::steady_clock::now() - before, 600ms);
    // Without authentic time the service waits and touches no key.
    ASSERT_TRUE(service.WaitForLog("Current time is not available", 10s)) << service.Log();

    service.Signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 2s)) << service.Log();
    ASSERT_EQ(service.WaitExitCode(2s), 0) << service.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    const std::string log = service.Log();
    EXPECT_NE(log.find("OSKA Session Handler Service STOPPED!"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dispatcher Error!"), std::string::npos);
}

TEST(ServiceProcess, RunsWithoutAliveSupervisionWhenTheIniFileIsMissing) {
    oska_test::TempDir dir;
    oska_test::NotifySocket notify(dir / "notify.sock");
    oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY,
                                     {},
                                     IsolatedEnvironment(dir, (dir / "missing.ini").string(), notify.Path().string()),
                                     dir / "service.log"});
    ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << service.Log();
    ASSERT_TRUE(
        service.WaitForLog("Configuration parameter \"instance-id\" not found from INI file for component ", 5s))
        << service.Log();
    // No alive indications, however long it runs; it keeps running until SIGTERM.
    std::optional<std::string> message;
    while ((message = notify.Receive(1500ms))) EXPECT_EQ(message->find("WATCHDOG=1"), std::string::npos) << *message;
    EXPECT_TRUE(service.Running());
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExitCode(2s), 0) << service.Log();
    EXPECT_NE(service.Log().find("OSKA Session Handler Service STOPPED!"), std::string::npos);
}

// A setting the service cannot use stops the start with status 78 and one line that names
// the setting, its value and the reason: no abort, no core, no READY=1 that would make a
// service without identity look healthy.
TEST(ServiceProcess, UnusableSettingsExitWith78AndNameTheSetting) {
    struct Case {
        const char* name;
        std::string value;
        std::string line;
    };
    oska_test::TempDir dir;
    const Case cases[] = {
        {"OSKA_STATE_DIR", "relative/state", "OSKA_STATE_DIR=relative/state: not an absolute path"},
        {"OSKA_ZEPH_DIR", (dir / "no-identity").string(),
         "OSKA_ZEPH_DIR=" + (dir / "no-identity").string() + ": ZEPH store (ECU identity) directory missing"},
        {"OSKA_BROKER_CA_FILE", (dir / "no-ca.pem").string(),
         "OSKA_BROKER_CA_FILE=" + (dir / "no-ca.pem").string() + ": no such file"},
        {"OSKA_MQTT_KEEPALIVE_S", "thirty", "OSKA_MQTT_KEEPALIVE_S=thirty: not a whole number from 5 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oska_test::NotifySocket notify(dir / (std::string(c.name) + ".sock"));
        auto environment = IsolatedEnvironment(dir, (dir / "none.ini").string(), notify.Path().string());
        environment[c.name] = c.value;
        oska_test::ChildProcess service(
            {OSKA_SESSION_SERVICE_BINARY, {}, environment, dir / (std::string(c.name) + ".log")});
        ASSERT_EQ(service.WaitExitCode(10s), 78) << service.Log();
        const std::string log = service.Log();
        EXPECT_NE(log.find("ERROR OSKA-SESSION OSKA Session Handler: unusable setting " + c.line), std::string::npos)
            << log;
        EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
        EXPECT_FALSE(notify.WaitFor("READY=1", 200ms));
    }
}

}  // namespace
