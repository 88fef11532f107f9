/*
 * Runs the probe program as a child process and watches it from outside, through the messages it
 * sends to a notify socket, its log file, its thread names and its exit code. Start writes the
 * supervision file, launches the probe and waits until it is initialized; the tests then read
 * READY=1, check whether alive messages follow, and finish with ExpectOrderlyStop. The socket
 * delivers messages in order, so each Receive depends on the ones before it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "ThreadNames.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/NotifySocket.h"
#include "oska_test/TempDir.h"

namespace process_lifecycle_adapter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oska_test::ChildProcess;

// Some of the bad-file cases below add their defect to this content, so the defect alone is what
// turns supervision off.
const std::string kValidIni =
    "instance-id=oska-session-service\nsupervision-entity-id=1\ncheckpoint-id=1\n"
    "supervision-cycle=10\nexpected-alive-indications=2\n";

// Socket, supervision file and log live in the temporary directory of the test, so runs do not
// share state.
class ProcessLifecycleProcess_test : public ::testing::Test {
protected:
    // Starts the probe with the given health-supervision file (nothing: no file).
    std::unique_ptr<ChildProcess> Start(const std::optional<std::string>& ini) {
        const auto iniPath = dir_ / "oska-session-service-phm.ini";
        // Without content no file is written, but the probe still gets the path, so it meets a
        // missing file and not an unset variable.
        if (ini) oska_test::WriteFile(iniPath, *ini);
        auto probe = std::make_unique<ChildProcess>(ChildProcess::Options{LIFECYCLE_ADAPTER_PROBE,
                                                                          {},
                                                                          {{"NOTIFY_SOCKET", notify_.Path().string()},
                                                                           {"OSKA_PHM_INI", iniPath.string()},
                                                                           {"OSKA_LOG_LEVEL", "debug"},
                                                                           {"JOURNAL_STREAM", ""}},
                                                                          dir_ / "probe.log"});
        // Result 0 is expected for missing and faulty supervision files as well: they turn
        // supervision off but do not fail Initialize.
        EXPECT_TRUE(probe->WaitForLog("probe: initialized, result 0", 5s)) << probe->Log();
        return probe;
    }

    // SIGTERM: terminating is reported and the process exits 0 within one second.
    void ExpectOrderlyStop(ChildProcess& probe) {
        // Taken before the signal is sent, so the 1 s limit covers the whole stop. The 2 s waits
        // are longer, which lets a slow stop fail on the limit itself.
        const auto signalled = Clock::now();
        probe.Signal(SIGTERM);
        // Alive messages may still arrive ahead of this one, so the wait names the message it
        // needs.
        EXPECT_TRUE(notify_.WaitFor("STOPPING=1", 2s));
        EXPECT_EQ(probe.WaitExitCode(2s), 0) << probe.Log();
        EXPECT_LT(Clock::now() - signalled, 1s);
        // Read after the process has exited, so no further records can follow. Their positions
        // give the order: the adapter's Terminate, the report to the platform, then the owner's
        // callback.
        const std::string log = probe.Log();
        const auto terminate = log.find("ProcessLifecycleAdapterImpl::Terminate");
        const auto reported = log.find("ReportApplicationState kTerminating");
        const auto callback = log.find("probe: terminate requested");
        ASSERT_NE(terminate, std::string::npos) << log;
        EXPECT_LT(terminate, reported);
        EXPECT_LT(reported, callback);
        EXPECT_NE(log.find("probe: stopped"), std::string::npos) << log;
    }

    oska_test::TempDir dir_;
    // Declared after dir_ because its path lies in that directory, and so that it is destroyed
    // before the directory.
    oska_test::NotifySocket notify_{dir_ / "notify.sock"};
};

TEST_F(ProcessLifecycleProcess_test, ReportsReadyThenAliveEveryHalfSecondThenStopping) {
    auto sut = Start(kValidIni);
    EXPECT_EQ(notify_.Receive(2s), "READY=1");
    EXPECT_EQ(test::CountThreadsNamed(sut->Pid(), "keepAlive"), 1u);

    std::vector<Clock::time_point> alive;
    // Four arrival times give three gaps to check. A message other than WATCHDOG=1 ends the test.
    while (alive.size() < 4) {
        const auto message = notify_.Receive(2s);
        ASSERT_EQ(message, "WATCHDOG=1");
        alive.push_back(Clock::now());
    }
    // Supervision cycle 10 (x 100 ms) with 2 indications: one every 500 ms.
    for (std::size_t i = 1; i < alive.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(alive[i] - alive[i - 1]);
        // The limits leave room for scheduling delays around the nominal 500 ms, while a rate
        // twice as high, with gaps of 250 ms, would still fail.
        EXPECT_GT(gap, 300ms);
        EXPECT_LT(gap, 1200ms);
    }

    ExpectOrderlyStop(*sut);
}

TEST_F(ProcessLifecycleProcess_test, WithoutConfigurationRunsUnsupervisedUntilSigterm) {
    auto sut = Start(std::nullopt);
    EXPECT_EQ(notify_.Receive(2s), "READY=1");

    // Longer than the 500 ms period of the valid file, so an indication sent at that rate would be
    // seen.
    EXPECT_EQ(notify_.Receive(700ms), std::nullopt);
    EXPECT_TRUE(sut->Running());
    EXPECT_TRUE(
        sut->WaitForLog("Configuration parameter \"instance-id\" not found from INI file for component "
                        "oska-session-service",
                        2s))
        << sut->Log();

    ExpectOrderlyStop(*sut);
}

// The name becomes part of the test name and must therefore consist of letters and digits; record
// is the log text that has to appear for the content.
struct BadFileCase {
    const char* name;
    std::string content;
    std::string record;
};

// Uses WithParamInterface because the base fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class BadConfigurationProcess_test : public ProcessLifecycleProcess_test,
                                     public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadConfigurationProcess_test, LogsTheReasonStartsNoKeepAliveAndStillStopsInOrder) {
    auto sut = Start(GetParam().content);
    EXPECT_EQ(notify_.Receive(2s), "READY=1");

    // The keep-alive thread would exist by now and would have sent its first indication.
    EXPECT_EQ(test::CountThreadsNamed(sut->Pid(), "keepAlive"), 0u);
    EXPECT_EQ(notify_.Receive(300ms), std::nullopt);
    EXPECT_TRUE(sut->WaitForLog(GetParam().record, 2s)) << sut->Log();
    EXPECT_TRUE(sut->WaitForLog("ProcessKeepAliveSignalling, aliveTime =0", 2s)) << sut->Log();

    ExpectOrderlyStop(*sut);
}

// The over-long line is a comment of 2002 characters in front of valid settings, so length is
// checked even where the text carries no setting. The non-ASCII bytes also sit in a comment, after
// valid settings, and still disable supervision. That literal is split before the "e" because a
// hex escape takes in every hex digit that follows, and "e" is one. The last two files hold a
// number out of range and a word in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Files, BadConfigurationProcess_test,
    ::testing::Values(
        BadFileCase{"OverLongLine", "#" + std::string(2001, 'x') + "\n" + kValidIni,
                    "IniFileReader: Incorrect format. Line too long."},
        BadFileCase{"NonAscii",
                    kValidIni + "# gr\xC3\xBC\xC3\x9F"
                                "e\n",
                    "IniFileReader: Incorrect format. Non-ASCII character in file."},
        BadFileCase{"OutOfRange", "instance-id=x\nsupervision-entity-id=70000\n",
                    "Configuration parameter \"supervision-entity-id\" was invalid for component oska-session-service"},
        BadFileCase{"NonNumeric", "instance-id=x\nsupervision-entity-id=1\ncheckpoint-id=one\n",
                    "Configuration parameter \"checkpoint-id\" was invalid for component oska-session-service"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(ProcessLifecycleProcess_test, UnreadableConfigurationIsReportedAndIgnored) {
    std::filesystem::create_directory(dir_ / "oska-session-service-phm.ini");  // exists, cannot be read as a file
    // Called without content so that Start does not try to write a file over the directory.
    auto sut = Start(std::nullopt);
    EXPECT_EQ(notify_.Receive(2s), "READY=1");

    EXPECT_EQ(test::CountThreadsNamed(sut->Pid(), "keepAlive"), 0u);
    // The text the system gives for EISDIR, so the cause of the failed read reaches the log.
    EXPECT_TRUE(sut->WaitForLog("failed: Is a directory", 2s)) << sut->Log();

    ExpectOrderlyStop(*sut);
}

}  // namespace
}  // namespace process_lifecycle_adapter
