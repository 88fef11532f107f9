/*
 * Runs the command line tools as child processes and checks what a caller sees: the exit code and
 * the printed text. The tests go through RunTool, which gives each run a fresh temporary directory
 * and returns both output streams as one string. Exit code 0 stands for success, 2 for a command
 * line that cannot be used, and 1 for a provisioning run that refuses to replace existing keys.
 * The provisioning tests also compare files before and after, since a refusal must leave no trace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "oska/Version.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/Command.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;

// The name is also test data: help must contain it and the version line is built from it.
struct Tool {
    std::string name;
    std::string path;
};

const std::vector<Tool> kTools = {
    {"oska-session-service", OSKA_SESSION_SERVICE_BINARY},
    {"oska-session-info", OSKA_SESSION_INFO_BINARY},
    {"oska-time-sim", OSKA_TIME_SIM_BINARY},
    {"oska-backend-sim", OSKA_BACKEND_SIM_BINARY},
    {"oska-provision", OSKA_PROVISION_TOOL},
};

struct Outcome {
    int exitCode;
    std::string output;  // standard output and standard error
};

// Blocks until the program ends or the bound runs out. The log is read before the temporary
// directory is removed with the end of the function.
Outcome RunTool(const std::string& program, const std::vector<std::string>& args) {
    oska_test::TempDir dir("tool-run");
    // The service must not find anything to work with should it start by mistake.
    oska_test::ChildProcess child({program,
                                   args,
                                   {{"OSKA_STATE_DIR", (dir / "state").string()},
                                    {"OSKA_CLIENT_CONFIG", (dir / "none.json").string()},
                                    {"OSKA_PHM_INI", (dir / "none.ini").string()},
                                    {"OSKA_MQTT_CLIENT_ID", ""},
                                    {"NOTIFY_SOCKET", ""}},
                                   dir / "output.log"});
    // A bound, not a pause: oska-provision makes a whole PKI, which on a loaded 2-core
    // machine took over 20 s.
    const auto code = child.WaitExitCode(120s);
    // A child that overran its bound is killed, and the result carries -1000, which no test
    // expects, so the caller's exit code check fails and prints the log.
    if (!code) child.Signal(SIGKILL);
    return {code.value_or(-1000), child.Log()};
}

TEST(ToolsCommandLine, HelpAndVersionExitZeroEverywhere) {
    for (const auto& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const auto help = RunTool(tool.path, {"--help"});
        EXPECT_EQ(help.exitCode, 0) << help.output;
        EXPECT_NE(help.output.find(tool.name), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;

        const auto version = RunTool(tool.path, {"--version"});
        EXPECT_EQ(version.exitCode, 0) << version.output;
        // Compared whole, not searched: as the log holds both streams, a stray warning on standard
        // error would fail this too.
        EXPECT_EQ(version.output, oska::VersionLine(tool.name));
    }
}

TEST(ToolsCommandLine, UnknownOptionsExitTwoWithAMessage) {
    for (const auto& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const auto result = RunTool(tool.path, {"--no-such-option"});
        EXPECT_EQ(result.exitCode, 2) << result.output;
        // The message has to repeat the offending option, so that the user can tell which one was
        // meant.
        EXPECT_NE(result.output.find("--no-such-option"), std::string::npos) << result.output;
    }
}

TEST(ToolsCommandLine, BadPortsAndNumbersExitTwoWithAMessage) {
    // The message is a fragment looked for anywhere in the output. The first row pins the full
    // wording with its range, and the next ones need just the rejected value: 65536 and 0 lie one
    // step outside 1 to 65535, and 80x has a number followed by junk.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 70000 used to be cut to 16 bits and served on port 4464.
    const std::vector<Case> cases = {
        {{"--port", "70000"}, "--port needs a whole number from 1 to 65535, got '70000'"},
        {{"--port", "65536"}, "got '65536'"},
        {{"--port", "0"}, "got '0'"},
        {{"--port", "-1"}, "got '-1'"},
        {{"--port", "80x"}, "got '80x'"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "8080", "--offset", "ten"}, "--offset needs a whole number"},
        {{"--port", "8080", "--base-path", "x"}, "--base-path must start and end with '/'"},
        {{"--host", "127.0.0.1"}, "--port is required"},
        {{"--port", "8080", "--max-connections", "0"}, "--max-connections needs a whole number from 1 to 65536"},
        {{"--port", "8080", "--max-connections"}, "--max-connections needs a value"},
    };
    for (const auto& c : cases) {
        // A row such as {"--port"} has no second argument, so the size is checked before args[1]
        // is read.
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto result = RunTool(OSKA_TIME_SIM_BINARY, c.args);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

TEST(ToolsCommandLine, BackendSimulatorRefusesUnusableBrokerSessions) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Neither directory exists, yet the expected messages speak of the options, so the options
    // must be judged before these paths matter.
    const std::vector<std::string> dirs = {"--credentials", "/nonexistent/pki", "--state", "/nonexistent/state"};
    // The expiry rows stand just outside the range of an unsigned 32-bit number: -1 is below 0,
    // and 4294967296 is one more than the largest value, 4294967295.
    const std::vector<Case> cases = {
        {{"--share-group", "a/b"}, "--share-group needs a name without '/', '+' or '#'"},
        {{"--share-group", "#"}, "--share-group needs a name"},
        {{"--client-id", ""}, "--client-id needs a value"},
        {{"--session-expiry", "-1"}, "--session-expiry needs a whole number of seconds from 0 to 4294967295"},
        {{"--session-expiry", "4294967296"}, "--session-expiry needs a whole number"},
        {{"--session-expiry", "60s"}, "--session-expiry needs a whole number"},
        // A session kept under an id made from the process id would never be found again.
        {{"--share-group", "backend"}, "needs a stable --client-id"},
        {{"--no-clean-start"}, "needs a stable --client-id"},
        {{"--session-expiry", "60"}, "needs a stable --client-id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = dirs;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = RunTool(OSKA_BACKEND_SIM_BINARY, args);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

TEST(ToolsCommandLine, ProvisionKeepsAnExistingIdentityUnlessForced) {
    oska_test::TempDir dir("provision-force");
    const auto zeph = dir / "zeph";
    // The first identity as `--out first --zeph-dir zeph` leaves it: a copy of the build's
    // provisioned PKI with its ZEPH store moved out (the forced run below makes a new one).
    const auto first = oska_test::ProvisionedPki::Copy(oska_test::ProvisionedPki::Default(), dir / "first");
    // With the store outside the PKI directory, a run with another --out can still collide with
    // it.
    std::filesystem::rename(first / "zeph", zeph);
    const auto key = oska_test::ReadFile(zeph / "ECU_BASE_CERT.key.pem");
    const auto chain = oska_test::ReadFile(zeph / "ECU_BASE_CERT.chain.pem");

    // A second PKI aimed at the same ZEPH store, and the same PKI again: both refused.
    for (const auto& out : {dir / "second", dir / "first"}) {
        // The first round has a fresh --out, so the existing ZEPH store alone must cause the
        // refusal; in the second round the PKI directory exists as well.
        SCOPED_TRACE(out.string());
        const auto refused = RunTool(OSKA_PROVISION_TOOL, {"--out", out.string(), "--zeph-dir", zeph.string()});
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        EXPECT_NE(refused.output.find("without --force"), std::string::npos) << refused.output;
        // Checked after each refusal, so a run that overwrites first and complains afterwards is
        // caught.
        EXPECT_EQ(oska_test::ReadFile(zeph / "ECU_BASE_CERT.key.pem"), key);
        EXPECT_EQ(oska_test::ReadFile(zeph / "ECU_BASE_CERT.chain.pem"), chain);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "second")) << "nothing is created when refused";

    const auto forced =
        RunTool(OSKA_PROVISION_TOOL, {"--out", (dir / "second").string(), "--zeph-dir", zeph.string(), "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.output;
    // A forced run has to make a new key, not just succeed around the old one.
    EXPECT_NE(oska_test::ReadFile(zeph / "ECU_BASE_CERT.key.pem"), key);
}

// A wrapped trust store key needs the TPM that wraps it, and an existing one is kept: the
// stores sealed under it would be lost. All refused before anything is made.
TEST(ToolsCommandLine, ProvisionWrapsATrustStoreKeyOnlyWithATpmAndKeepsAnExistingOne) {
    oska_test::TempDir dir("provision-kek");
    // The content need not be a real key, as it is just compared again at the end.
    oska_test::WriteFile(dir / "trust-store.key", "the old key");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // The first two rows are faults of the command line and exit with 2. The third is well formed
    // but meets an existing file, which gives 1.
    const Case cases[] = {
        {{"--trust-store-key-tpm", (dir / "new.key").string()}, 2, "--trust-store-key-tpm needs --tpm-tcti"},
        {{"--trust-store-key-tpm", "new.key", "--tpm-tcti", "device:/dev/tpmrm0"},
         2,
         "--trust-store-key-tpm needs an absolute path"},
        {{"--trust-store-key-tpm", (dir / "trust-store.key").string(), "--tpm-tcti", "device:/dev/tpmrm0"},
         1,
         "exists; the trust stores sealed under it need it (--force replaces it)"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, so options of one row do not leak into the next.
        std::vector<std::string> args = {"--out", (dir / "pki").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = RunTool(OSKA_PROVISION_TOOL, args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_EQ(oska_test::ReadFile(dir / "trust-store.key"), "the old key");
    EXPECT_FALSE(std::filesystem::exists(dir / "pki"));
    // This is the path the first case named; it must not appear although the run had a place to
    // write it.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.key"));
}

TEST(ToolsCommandLine, ProvisionRefusesAMissingValue) {
    // The option comes last, so there is no following argument to take as its value.
    const auto result = RunTool(OSKA_PROVISION_TOOL, {"--out"});
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("--out needs a value"), std::string::npos) << result.output;
}

}  // namespace
