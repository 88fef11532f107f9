/*
 * Sends real signals to a separate probe process and judges the handler by that process's log and
 * exit status. Each test starts a probe, waits until it is ready, signals it and then checks the
 * order or number of log lines. Tests in which the probe survives a signal finish with SIGTERM,
 * which also shows that the handler still works.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "oska_test/ChildProcess.h"
#include "oska_test/TempDir.h"

namespace {

using namespace std::chrono_literals;
using oska_test::ChildProcess;

class SignalHandlerProcess_test : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> StartProbe(std::vector<std::string> args = {}) {
        auto probe =
            std::make_unique<ChildProcess>(ChildProcess::Options{SIGNAL_HANDLER_PROBE,
                                                                 std::move(args),
                                                                 {{"OSKA_LOG_LEVEL", "debug"}, {"JOURNAL_STREAM", ""}},
                                                                 dir_ / "probe.log"});
        // The probe logs this line after constructing its handler. A signal sent earlier could
        // meet the default action and kill it. EXPECT is used because ASSERT cannot return from a
        // function with a result.
        EXPECT_TRUE(probe->WaitForLog("probe: ready", 5s)) << probe->Log();
        return probe;
    }

    static std::size_t Position(const std::string& log, const std::string& text) {
        const auto position = log.find(text);
        EXPECT_NE(position, std::string::npos) << "missing \"" << text << "\" in\n" << log;
        return position;
    }

    oska_test::TempDir dir_;
};

TEST_F(SignalHandlerProcess_test, SigtermIsLoggedThenCallsTheCallbackOnce) {
    auto sut = StartProbe();

    sut->Signal(SIGTERM);

    // Waiting for the exit first means the log read next is complete.
    ASSERT_EQ(sut->WaitExitCode(5s), 0) << sut->Log();
    const std::string log = sut->Log();
    const auto caught = Position(log, "SignalHandler: Signal 15 caught");
    const auto received = Position(log, "SignalHandler: SIGTERM received.");
    const auto callback = Position(log, "probe: stop callback");
    EXPECT_LT(caught, received);
    EXPECT_LT(received, callback);
    EXPECT_NE(log.find("probe: stopped after callbacks: 1"), std::string::npos) << log;
    // The signal thread had already ended: no stop message was needed to end it.
    EXPECT_EQ(log.find("STOP message received."), std::string::npos) << log;
}

TEST_F(SignalHandlerProcess_test, SigpipeIsLoggedAndTheProcessKeepsWaiting) {
    auto sut = StartProbe();

    sut->Signal(SIGPIPE);
    // The first signal must be seen before the second is sent, because pending standard signals of
    // the same number merge into one.
    ASSERT_TRUE(sut->WaitForLog("SignalHandler: Signal 13 caught", 5s)) << sut->Log();
    sut->Signal(SIGPIPE);
    // The first and last match differ only when the text occurs at least twice. With one match, or
    // none, both searches give the same position.
    ASSERT_TRUE(oska_test::WaitUntil(
        [&] {
            const std::string log = sut->Log();
            return log.find("Signal 13 caught") != log.rfind("Signal 13 caught");
        },
        5s))
        << sut->Log();
    EXPECT_TRUE(sut->Running());
    EXPECT_EQ(sut->Log().find("probe: stop callback"), std::string::npos);

    sut->Signal(SIGTERM);
    EXPECT_EQ(sut->WaitExitCode(5s), 0) << sut->Log();
}

TEST_F(SignalHandlerProcess_test, WriteToAPipeWithoutReaderDoesNotEndTheProcess) {
    auto sut = StartProbe({"write-to-closed-pipe"});

    // A result of -1 shows that the write failed with an error and the process lived on to log it.
    ASSERT_TRUE(sut->WaitForLog("probe: write to closed pipe returned -1", 5s)) << sut->Log();
    ASSERT_TRUE(sut->WaitForLog("SignalHandler: Signal 13 caught", 5s)) << sut->Log();
    EXPECT_TRUE(sut->Running());

    sut->Signal(SIGTERM);
    EXPECT_EQ(sut->WaitExitCode(5s), 0) << sut->Log();
}

TEST_F(SignalHandlerProcess_test, SigintKeepsItsDefaultAction) {
    auto sut = StartProbe();

    sut->Signal(SIGINT);

    // A negative value means the signal itself ended the process, so SIGINT gives -2 and not a
    // normal exit code.
    EXPECT_EQ(sut->WaitExitCode(5s), -SIGINT) << sut->Log();
}

}  // namespace
