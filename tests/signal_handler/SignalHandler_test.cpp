#include "signal_handler/SignalHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"

namespace signal_handler {
namespace {

using namespace std::chrono_literals;

class SignalHandler_test : public ::testing::Test {
protected:
    oska_test::LogCapture log_;
    std::atomic<int> callbacks_{0};
};

TEST_F(SignalHandler_test, DestroyingWithoutSignalSendsTheStopMessageAndSkipsTheCallback) {
    {
        SignalHandler sut([this] { ++callbacks_; });
    }

    const long caught = log_.IndexOf("SignalHandler: Signal " + std::to_string(SIGRTMIN) + " caught");
    ASSERT_GE(caught, 0);
    EXPECT_GT(log_.IndexOf("SignalHandler: STOP message received.", caught), caught);
    EXPECT_EQ(callbacks_, 0);
}

TEST_F(SignalHandler_test, OnlyTheFirstSigtermCallsTheCallbackAndDestructionThenReturns) {
    auto sut = std::make_unique<SignalHandler>([this] { ++callbacks_; });

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(oska_test::WaitUntil([this] { return callbacks_ == 1; }, 5s));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    sut.reset();

    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(log_.Count("SignalHandler: SIGTERM received."), 1u);
    EXPECT_FALSE(log_.Contains("STOP message received."));
}

TEST_F(SignalHandler_test, DestroyingTheOlderOfTwoInstancesStopsItsOwnThread) {
    auto older = std::make_unique<SignalHandler>([this] { ++callbacks_; });
    auto newer = std::make_unique<SignalHandler>([this] { ++callbacks_; });

    // Destroyed on a helper thread, so a destructor that hangs fails the test instead of
    // blocking it; the helper is left behind in that case.
    std::promise<void> destroyed;
    auto done = destroyed.get_future();
    std::thread([&older, promise = std::move(destroyed)]() mutable {
        older.reset();
        promise.set_value();
    }).detach();

    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the older instance's destructor hangs";
    // The newer instance still owns SIGTERM.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(oska_test::WaitUntil([this] { return callbacks_ == 1; }, 5s));
    newer.reset();
}

TEST_F(SignalHandler_test, HandleSignalWritesTheSignalNumberToTheThread) {
    SignalHandler sut([this] { ++callbacks_; });

    HandleSignal(SIGPIPE);

    EXPECT_TRUE(log_.WaitFor("SignalHandler: Signal 13 caught", 5s));
    EXPECT_EQ(callbacks_, 0);
}

TEST_F(SignalHandler_test, WithoutAPipeTheThreadReportsTheInvalidDescriptorAndEnds) {
    // An instance made beforehand lets the runtime and the sanitizers do their one-time
    // set-up (which needs descriptors of its own) while descriptors are still free.
    {
        SignalHandler warmUp([] {});
    }
    // Allow one further descriptor only: the signal pipe needs two.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto sut = std::make_unique<SignalHandler>([this] { ++callbacks_; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(log_.WaitFor("SignalHandler: Invalid pipe descriptor", 5s));
    sut.reset();
    EXPECT_EQ(callbacks_, 0);
}

}  // namespace
}  // namespace signal_handler
