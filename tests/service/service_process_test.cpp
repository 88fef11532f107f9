/*
 * Runs the session service binary as a child process and judges it only from outside, by its exit
 * status, its log file and the messages it sends to a notify socket. Each test makes a temporary
 * directory, takes the environment from IsolatedEnvironment, overrides the variables it is about
 * and only then starts the child, since a process receives its environment at launch. A notify
 * socket or a software TPM has to be up before the child that uses it. The tests cover the usage
 * text, ready and alive reports, an orderly stop, and starts refused with status 78.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oska_test/ChildProcess.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/SoftwareTpm.h"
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
    // Example: "10:00:00 INFO  OSKA-SESSION started" loses everything up to the first space and
    // then the extra blank after the level, which leaves "INFO OSKA-SESSION started".
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last line without a newline still counts as a record; start then moves past the end of
        // the log and the loop stops.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const std::size_t space = line.find(' ');
        // A line without a space has no timestamp to cut off and is kept whole, so unexpected
        // output still shows up in the records.
        std::string record = space == std::string::npos ? line : line.substr(space + 1);
        // The level is padded to a fixed width; collapse that padding.
        const std::size_t levelEnd = record.find(' ');
        const std::size_t textStart = record.find_first_not_of(' ', levelEnd);
        // Only the gap after the level is collapsed. Double blanks further on, as in "OSKA-SESSION
        // or ", and trailing blanks survive, because kUsageLines is compared with them included. A
        // record of a single word stays as it is.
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
    // These are defaults: callers overwrite single entries before they start the child. Nothing
    // here creates the state directory, which lets tests take its absence as proof that the
    // service wrote nothing. The client configuration file is not created by the tests either.
    return {{"OSKA_LOG_LEVEL", ""},
            {"JOURNAL_STREAM", ""},
            {"OSKA_STATE_DIR", (dir / "state").string()},
            {"OSKA_ZEPH_DIR", (oska_test::ProvisionedPki::Default() / "zeph").string()},
            {"OSKA_CLIENT_CONFIG", (dir / "no-client-config.json").string()},
            {"OSKA_PHM_INI", phmIni},
            {"NOTIFY_SOCKET", notifySocket},
            {"WATCHDOG_USEC", ""},
            {"WATCHDOG_PID", ""},
            {"CREDENTIALS_DIRECTORY", ""}};
}

// The arguments are judged before the settings: with unusable settings as well, a wrong
// command line gets the usage text and exit status 0, not exit 78.
TEST(ServiceProcess, WrongOrMalformedArgumentsLogTheUsageTextAndExitWithZero) {
    // Two sets have the wrong number of arguments, two hold text that is not a number, and two lie
    // one step outside the 32-bit signed range: 2147483647 is the largest value and -2147483648
    // the smallest.
    const std::vector<std::vector<std::string>> argumentSets = {
        {"1"}, {"1", "2", "3"}, {"abc", "5"}, {"30", "x600"}, {"2147483648", "5"}, {"5", "-2147483649"},
    };
    // Six argument sets under two kinds of settings make twelve runs, each with its own directory
    // and therefore its own log.
    for (const bool usableSettings : {true, false})
        for (const auto& args : argumentSets) {
            SCOPED_TRACE(usableSettings ? "usable settings" : "unusable settings");
            oska_test::TempDir dir;
            auto environment = IsolatedEnvironment(dir, (dir / "none.ini").string(), "");
            // This value alone ends a start with status 78, as
            // UnusableSettingsExitWith78AndNameTheSetting shows, so an exit status of 0 here
            // proves that the arguments were judged first.
            if (!usableSettings) environment["OSKA_CRL_POLICY"] = "bogus";
            oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, args, environment, dir / "service.log"});
            ASSERT_EQ(service.WaitExitCode(10s), 0) << args.front();
            EXPECT_EQ(service.Log().find("unusable setting"), std::string::npos) << service.Log();
            const auto records = RecordsWithoutTime(service.Log());
            // Two opening records and six usage lines make eight. The check is fatal because the
            // next lines index into the vector.
            ASSERT_GE(records.size(), 8u) << service.Log();
            EXPECT_EQ(records[0], "INFO OSKA-SESSION OSKA Session Handler Service started!");
            EXPECT_EQ(records[1], "INFO OSKA-SESSION OSKA Session Handler version: 1.0.1-support-1.3.0");
            // The crypto object and the time provider are created before the command line is
            // read and released after the usage text; their own records, some from the time
            // client's threads, may stand around it and between its lines.
            const auto first = std::find(records.begin(), records.end(), kUsageLines.front());
            ASSERT_NE(first, records.end()) << service.Log();
            std::vector<std::string> usage;
            // Keeps the records that equal some usage line, in log order. Foreign records between
            // them drop out, while a missing, changed or swapped usage line still makes the
            // comparison below fail.
            std::copy_if(first, records.end(), std::back_inserter(usage), [](const std::string& record) {
                return std::find(kUsageLines.begin(), kUsageLines.end(), record) != kUsageLines.end();
            });
            // This can only shorten the list: matches after the sixth are dropped, and a list that
            // is too short stays short and fails the comparison.
            usage.resize(std::min(usage.size(), kUsageLines.size()));
            EXPECT_EQ(usage, kUsageLines) << service.Log();
            // The STOPPED record belongs to the stop after SIGTERM, which the tests below expect;
            // a usage error ends before the service has run.
            EXPECT_EQ(service.Log().find("OSKA Session Handler Service STOPPED!"), std::string::npos);
            EXPECT_EQ(service.Log().find("OskaSessionHandlerFsm"), std::string::npos)
                << "no state machine on a usage error";
        }
}

TEST(ServiceProcess, ReportsReadyAndAliveAndStopsInOrderOnSigterm) {
    oska_test::TempDir dir;
    // The cycle counts in units of 100 ms, as the 4000 ms reported for a cycle of 40 with one
    // indication shows further down. Here 10 units are 1000 ms, and two indications in that time
    // give one every 500 ms.
    oska_test::WriteFile(dir / "phm.ini",
                         "instance-id=oska-session-service\nsupervision-entity-id=1\ncheckpoint-id=1\n"
                         "supervision-cycle=10\nexpected-alive-indications=2\n");
    // The socket is bound before the child starts, so the service finds it at its first report.
    oska_test::NotifySocket notify(dir / "notify.sock");
    auto environment = IsolatedEnvironment(dir, (dir / "phm.ini").string(), notify.Path().string());
    environment["WATCHDOG_USEC"] = "3000000";  // the unit's WatchdogSec=3: 500 ms is often enough
    oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, {}, environment, dir / "service.log"});
    ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << service.Log();
    // One alive indication at once, then one every 500 ms.
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s)) << service.Log();
    // The clock starts after the first indication. Two more at 500 ms each take about 1000 ms; the
    // limit of 600 ms leaves room for a first one that was read late, yet still fails if the
    // indications come in a burst.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    EXPECT_GT(std::chrono::steady_clock::now() - before, 600ms);
    // Without authentic time the service waits and touches no key.
    ASSERT_TRUE(service.WaitForLog("Current time is not available", 10s)) << service.Log();

    // The signal arrives while the service is still waiting for authentic time, so the stop has to
    // interrupt that wait.
    service.Signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 2s)) << service.Log();
    ASSERT_EQ(service.WaitExitCode(2s), 0) << service.Log();
    // The two waits above allow 2 s each, more than the limit checked here. A stop that is
    // somewhat slow therefore still delivers its exit status and log, and fails on the time alone.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    const std::string log = service.Log();
    EXPECT_NE(log.find("OSKA Session Handler Service STOPPED!"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dispatcher Error!"), std::string::npos);
}

// A missing INI file is acceptable only because WATCHDOG_USEC is empty here. With a watchdog of
// 3000000 the same situation ends the start with status 78, which is a case of the next test.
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
    // The loop above ends at the first 1500 ms without a message, three times the 500 ms period of
    // the test before. That the child still runs shows the silence does not come from an early
    // exit.
    EXPECT_TRUE(service.Running());
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExitCode(2s), 0) << service.Log();
    EXPECT_NE(service.Log().find("OSKA Session Handler Service STOPPED!"), std::string::npos);
}

// A setting or file the service cannot use stops the start with status 78 and one line that
// names the setting, its value and the reason: no abort, no core, no READY=1 that would make
// a service without identity look healthy, and nothing the unit would restart.
TEST(ServiceProcess, UnusableSettingsExitWith78AndNameTheSetting) {
    // The env entries are laid over the isolated environment, and line is the text expected after
    // "unusable setting ", up to the end of the log line.
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string line;
    };
    oska_test::TempDir dir;
    // Cases and expected lines both build their paths with this helper, so the message is compared
    // with the very value the service was given.
    const auto path = [&dir](const char* name) { return (dir / name).string(); };
    // Setting permissions replaces the whole mode and leaves the file readable by its owner only.
    // Use each name once, since an ordinary user cannot write the file again afterwards.
    const auto privateFile = [&dir](const char* name, const std::string& content) {
        oska_test::WriteFile(dir / name, content);
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read);
    };
    // 16 bytes are neither 32 raw bytes nor 64 hexadecimal digits, and the expected line reports
    // the 16.
    privateFile("short.key", std::string(16, 'k'));
    // The directory has to exist before the credential is written into it.
    std::filesystem::create_directory(dir / "credentials");
    privateFile("credentials/oska-trust-store-key", "absent");  // the unit's stand-in
    // The byte 0xE4 lies above 0x7F, the last 7-bit code. The backslash of the newline also ends
    // the hexadecimal escape, which would otherwise swallow any hex digits that follow.
    oska_test::WriteFile(dir / "non-ascii.ini", "instance-id=oska\xe4\n");
    // The other four keys are valid, so the word "ten" is the only possible reason for the
    // refusal.
    oska_test::WriteFile(dir / "bad-value.ini",
                         "instance-id=oska\nsupervision-entity-id=1\ncheckpoint-id=1\nsupervision-cycle=ten\n"
                         "expected-alive-indications=2\n");
    // 40 units of 100 ms with one indication give a period of 4000 ms, longer than the 3000 ms of
    // the watchdog it is paired with.
    oska_test::WriteFile(dir / "slow.ini",
                         "instance-id=oska\nsupervision-entity-id=1\ncheckpoint-id=1\nsupervision-cycle=40\n"
                         "expected-alive-indications=1\n");
    // Four keys are missing, and the expected line names the first of them, supervision-entity-id.
    oska_test::WriteFile(dir / "partial.ini", "instance-id=oska\n# the rest forgotten\n");
    // In whole numbers 5 / 10 is 0, so these values, each valid by itself, ask for no alive
    // indications.
    oska_test::WriteFile(dir / "silent.ini",
                         "instance-id=oska\nsupervision-entity-id=1\ncheckpoint-id=1\nsupervision-cycle=5\n"
                         "expected-alive-indications=10\n");
    // A directory at the place of a file exists but is not a regular file, which separates this
    // case from a missing client configuration, which the service accepts.
    std::filesystem::create_directory(dir / "config-dir");
    // Each case breaks one thing and leaves the rest at the defaults. Where WATCHDOG_USEC is the
    // only override, the expected line still names OSKA_PHM_INI, because the loop below sets that
    // variable to none.ini, a file that is never created.
    const Case cases[] = {
        {"relative state",
         {{"OSKA_STATE_DIR", "relative/state"}},
         "OSKA_STATE_DIR=relative/state: not an absolute path"},
        {"no identity",
         {{"OSKA_ZEPH_DIR", path("no-identity")}},
         "OSKA_ZEPH_DIR=" + path("no-identity") + ": ZEPH store (ECU identity) directory missing"},
        {"no CA file",
         {{"OSKA_BROKER_CA_FILE", path("no-ca.pem")}},
         "OSKA_BROKER_CA_FILE=" + path("no-ca.pem") + ": no such file"},
        {"keep-alive text",
         {{"OSKA_MQTT_KEEPALIVE_S", "thirty"}},
         "OSKA_MQTT_KEEPALIVE_S=thirty: not a whole number from 5 to 65535"},
        {"revocation policy", {{"OSKA_CRL_POLICY", "bogus"}}, "OSKA_CRL_POLICY=bogus: not one of strict, soft"},
        {"retry pace", {{"OSKA_RETRY_PACE", "never"}}, "OSKA_RETRY_PACE=never: not one of backoff, fixed"},
        {"agreement ahead", {{"OSKA_AGREE_AHEAD", "1"}}, "OSKA_AGREE_AHEAD=1: not one of on, off"},
        {"short key file",
         {{"OSKA_TRUST_STORE_KEY_FILE", path("short.key")}},
         "OSKA_TRUST_STORE_KEY_FILE=" + path("short.key") + ": key file " + path("short.key") +
             " holds 16 bytes; a trust store key is 32 raw bytes or 64 hexadecimal digits"},
        {"key credential not loaded",
         {{"CREDENTIALS_DIRECTORY", path("credentials")}},
         "CREDENTIALS_DIRECTORY=" + path("credentials") + ": " + path("credentials/oska-trust-store-key") +
             " is the unit's stand-in: systemd found no file to load the credential oska-trust-store-key from "
             "(LoadCredential=)"},
        {"health supervision not ASCII",
         {{"OSKA_PHM_INI", path("non-ascii.ini")}},
         "OSKA_PHM_INI=" + path("non-ascii.ini") +
             ": a line longer than 2000 characters or a byte outside 7-bit ASCII (see the line before)"},
        {"health supervision bad value",
         {{"OSKA_PHM_INI", path("bad-value.ini")}},
         "OSKA_PHM_INI=" + path("bad-value.ini") +
             ": key \"supervision-cycle\" is ten, not a whole number from 0 to 65535"},
        {"health supervision key missing",
         {{"OSKA_PHM_INI", path("partial.ini")}},
         "OSKA_PHM_INI=" + path("partial.ini") + ": key \"supervision-entity-id\" missing"},
        {"no alive indications under a watchdog",
         {{"OSKA_PHM_INI", path("silent.ini")}, {"WATCHDOG_USEC", "3000000"}},
         "OSKA_PHM_INI=" + path("silent.ini") +
             ": gives no alive indications (supervision-cycle / expected-alive-indications is 0), but the service "
             "manager expects an alive indication within 3000 ms (WatchdogSec=)"},
        {"health supervision missing under a watchdog",
         {{"WATCHDOG_USEC", "3000000"}},
         "OSKA_PHM_INI=" + path("none.ini") +
             ": missing, and the service manager expects an alive indication within 3000 ms (WatchdogSec=)"},
        {"alive period beyond the watchdog",
         {{"OSKA_PHM_INI", path("slow.ini")}, {"WATCHDOG_USEC", "3000000"}},
         "OSKA_PHM_INI=" + path("slow.ini") +
             ": one alive indication every 4000 ms, but the service manager expects an alive indication within "
             "3000 ms (WatchdogSec=)"},
        {"client configuration not a file",
         {{"OSKA_CLIENT_CONFIG", path("config-dir")}},
         "OSKA_CLIENT_CONFIG=" + path("config-dir") + ": not a regular file"},
    };
    // The cases share one directory, so the number gives each its own socket and log; a line from
    // one run cannot satisfy the check of another.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case-" + std::to_string(++number);
        oska_test::NotifySocket notify(dir / (name + ".sock"));
        auto environment = IsolatedEnvironment(dir, path("none.ini"), notify.Path().string());
        // Assignment replaces a default that is already present, whereas insert would keep it and
        // the case would test nothing.
        for (const auto& [key, value] : c.env) environment[key] = value;
        oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, {}, environment, dir / (name + ".log")});
        ASSERT_EQ(service.WaitExitCode(10s), 78) << service.Log();
        const std::string log = service.Log();
        // The newline in the search text makes the match reach the end of the log line, so nothing
        // may follow the stated reason.
        EXPECT_NE(log.find("ERROR OSKA-SESSION OSKA Session Handler: unusable setting " + c.line + "\n"),
                  std::string::npos)
            << log;
        // This is what the GNU C++ runtime prints when an exception goes uncaught.
        EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
        // The child has already exited, so a READY=1 would be waiting in the socket and a short
        // wait is enough.
        EXPECT_FALSE(notify.WaitFor("READY=1", 200ms));
    }
    // One check after the loop covers the runs together, since a state directory made by an
    // earlier case would still be there.
    EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "nothing is made before the settings are judged";
}

// A TPM key that cannot be used stops the start like any other unusable setting: the line
// names the setting and tells what the TPM answered, and nothing is written (no trust
// store, no state directory). So does a trust store key the TPM cannot unwrap.
TEST(ServiceProcess, AnAbsentTpmAMissingKeyHandleOrALockoutExitsWith78BeforeAnythingIsWritten) {
    // The skip returns from the test before a software TPM is constructed.
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    oska_test::TempDir dir;
    const oska_test::SoftwareTpm tpm;
    ASSERT_TRUE(tpm.Started());
    // The value of key goes into the environment variable that variable names. The defaults suit
    // the ECU key cases, which give at most the key; the trust store cases override all three
    // defaulted members.
    struct Case {
        const char* what;
        std::string tcti;
        std::string line;
        std::string key = "handle:0x81000001";
        std::string variable = "OSKA_ECU_TPM_KEY";
        std::string trustStoreKeyFile = "";  // OSKA_TRUST_STORE_KEY_FILE, when set
    };
    // Nothing creates this socket, so a connection through it has to fail.
    const std::string absent = "swtpm:path=" + (dir / "no-tpm.sock").string();
    // The same handle is tried against a TPM that is not there and against one that answers but
    // holds no key at it; the two must be told apart in the message.
    std::vector<Case> cases = {
        {"absent", absent,
         "OSKA_ECU_TPM_KEY=handle:0x81000001: the TPM cannot be reached through '" + absent + "' (tpm2 provider)"},
        {"no key at the handle", tpm.Tcti(),
         "OSKA_ECU_TPM_KEY=handle:0x81000001: no key 'handle:0x81000001' in the TPM at '" + tpm.Tcti() + "'"},
    };
    // A key the TPM made, then refused in dictionary-attack lockout.
    const oska_test::SoftwareTpm lockedTpm;
    // The lockout goes to a second TPM, because the first one is still needed in working order for
    // the trust store cases below.
    const auto lockedKey = dir / "locked.tss2.pem";
    ASSERT_TRUE(lockedTpm.MakeKey(lockedKey));
    // The key is made first, so that the refusal concerns an existing key and not a failed
    // creation.
    ASSERT_TRUE(lockedTpm.ForceLockout());
    cases.push_back(
        {"in lockout", lockedTpm.Tcti(),
         "OSKA_ECU_TPM_KEY=" + lockedKey.string() + ": the TPM does not sign with key '" + lockedKey.string() + "'",
         lockedKey.string()});
    // The trust store's key-encryption key wrapped by an RSA key of the TPM: a TPM that is not
    // there, a key that does not unwrap it, a damaged wrapped file.
    const auto kekKey = dir / "kek.tss2.pem";
    // Only kekKey wraps the file. This second key is just as usable but does not match, which
    // gives the case of the wrong key.
    const auto otherKekKey = dir / "other-kek.tss2.pem";
    const auto wrapped = dir / "trust-store.key";
    // 32 bytes is a valid raw key length, so the refusals below come from the wrapping and not
    // from the key inside.
    oska_test::WriteFile(dir / "kek.plain", std::string(32, '\x5a'));
    ASSERT_TRUE(tpm.MakeRsaKey(kekKey) && tpm.MakeRsaKey(otherKekKey));
    ASSERT_TRUE(tpm.Wrap(kekKey, dir / "kek.plain", wrapped));
    const std::string text = oska_test::ReadFile(wrapped);
    const auto damaged = dir / "damaged.key";
    // Cutting the text before its END marker leaves a block that opens but never closes.
    oska_test::WriteFile(damaged, text.substr(0, text.find("-----END")));
    std::filesystem::permissions(damaged, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string kek = "OSKA_TRUST_STORE_KEY_TPM_KEY";
    // Shared by the two cases that get as far as unwrapping. A missing TCTI and a damaged file are
    // refused earlier and have their own wording.
    const std::string unwrap = ": wrapped key file " + wrapped.string() + " cannot be unwrapped: ";
    cases.push_back({"trust store key, absent TPM", absent,
                     kek + "=" + kekKey.string() + unwrap + "the TPM cannot be reached through '" + absent + "'",
                     kekKey.string(), kek, wrapped.string()});
    // The empty TCTI leaves the service without any way to a TPM, and the message has to name the
    // setting that is needed.
    cases.push_back({"trust store key, no TCTI", "", kek + "=" + kekKey.string() + ": needs OSKA_TPM_TCTI",
                     kekKey.string(), kek, wrapped.string()});
    cases.push_back({"trust store key, another key", tpm.Tcti(),
                     kek + "=" + otherKekKey.string() + unwrap + "the TPM does not unwrap it with key '" +
                         otherKekKey.string() + "'",
                     otherKekKey.string(), kek, wrapped.string()});
    cases.push_back({"trust store key, damaged", tpm.Tcti(),
                     kek + "=" + kekKey.string() + ": wrapped key file " + damaged.string() +
                         " is not one -----BEGIN OSKA WRAPPED TRUST STORE KEY----- block",
                     kekKey.string(), kek, damaged.string()});
    // OpenSSL 3.0 keeps what a provider allocated when its start fails (515 bytes here, also
    // in a bare OSSL_PROVIDER_load of "tpm2" without a TPM); LeakSanitizer builds then
    // report it at exit. Only these children carry that suppression.
    const auto suppressions = dir / "openssl-provider-start.supp";
    // A leak pattern matches module names too, so this one covers allocations made through
    // libcrypto and leaves other leaks reported.
    oska_test::WriteFile(suppressions, "leak:libcrypto.so.3\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto environment = IsolatedEnvironment(dir, (dir / "none.ini").string(), "");
        environment["OSKA_TPM_TCTI"] = c.tcti;
        environment[c.variable] = c.key;
        // Empty for the ECU key cases, which leaves the TPM key as the only thing to refuse.
        environment["OSKA_TRUST_STORE_KEY_FILE"] = c.trustStoreKeyFile;
        environment["LSAN_OPTIONS"] = "suppressions=" + suppressions.string();
        // All cases log to the same file. The check after the loop looks there for the lockout
        // text, although the lockout case is the third of seven, so it relies on the output of
        // earlier runs staying in the file.
        oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, {}, environment, dir / "tpm.log"});
        ASSERT_EQ(service.WaitExitCode(30s), 78) << service.Log();
        // Unlike in the test before, no newline ends the search text, so further detail may follow
        // the expected reason.
        EXPECT_NE(service.Log().find("ERROR OSKA-SESSION OSKA Session Handler: unusable setting " + c.line),
                  std::string::npos)
            << service.Log();
        EXPECT_FALSE(std::filesystem::exists(dir / "state"));
    }
    // The TPM's own reason has to reach the log as well; DA stands for dictionary attack.
    EXPECT_NE(oska_test::ReadFile(dir / "tpm.log").find("DA lockout mode"), std::string::npos);
}

// A software TPM serves one client at a time: while the test holds it, the service's key check
// waits inside the TPM libraries, and the start's deadline ends it with the TPM named.
TEST(ServiceProcess, ABusyTpmEndsTheStartWith78AfterItsDeadline) {
    if (const auto why = oska_test::SoftwareTpm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    oska_test::TempDir dir;
    const oska_test::SoftwareTpm tpm;
    ASSERT_TRUE(tpm.Started());
    // Leaves the bare path: "swtpm:path=/tmp/a.sock" becomes "/tmp/a.sock".
    const std::string socketPath = tpm.Tcti().substr(std::string("swtpm:path=").size());
    const int holder = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must be strictly smaller, because copy adds no terminator: the zero left over
    // from the initialisation of address ends the path.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    // The connection is made before the child starts and sends nothing. Merely staying open, it
    // occupies the TPM.
    ASSERT_EQ(::connect(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    auto environment = IsolatedEnvironment(dir, (dir / "none.ini").string(), "");
    environment["OSKA_TPM_TCTI"] = tpm.Tcti();
    // The TPM holds no key here, but the check never gets far enough to find out. That is why the
    // expected line names OSKA_TPM_TCTI and not the key.
    environment["OSKA_ECU_TPM_KEY"] = "handle:0x81000001";
    oska_test::ChildProcess service({OSKA_SESSION_SERVICE_BINARY, {}, environment, dir / "busy.log"});
    // The wait is far longer than the 10 s deadline, so the service has to end by itself. From
    // here on failures are not fatal, so the connection is closed in either case.
    EXPECT_EQ(service.WaitExitCode(60s), 78) << service.Log();
    EXPECT_NE(service.Log().find("ERROR OSKA-SESSION OSKA Session Handler: unusable setting OSKA_TPM_TCTI=" +
                                 tpm.Tcti() + ": the TPM did not answer within 10 s"),
              std::string::npos)
        << service.Log();
    EXPECT_FALSE(std::filesystem::exists(dir / "state"));
    ::close(holder);
}

}  // namespace
