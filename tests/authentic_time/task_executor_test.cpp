// The web-service library's task executor: order, one task at a time, and which thread
// runs a task handed over inline.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "oska_test/ThreadStats.h"
#include "zulutil/SingleThreadAsyncTaskExecutor.h"

namespace {

using zulutil::SingleThreadAsyncTaskExecutor;

class TaskExecutor_test : public ::testing::Test {
protected:
    void SetUp() override { sut_.start(); }

    void Record(int task) {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(task);
    }

    SingleThreadAsyncTaskExecutor sut_{"testExecutor", nullptr};
    std::mutex mutex_;
    std::vector<int> order_;
};

TEST_F(TaskExecutor_test, InlineTaskRunsOnTheCallerOnlyWhenNothingElseIsRunningOrQueued) {
    std::thread::id ranOn;
    ASSERT_TRUE(sut_.executeInlineIfIdle([&] {
        ranOn = std::this_thread::get_id();
        Record(1);
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "idle: run before returning, on the caller";

    // The worker is busy: the next ones queue behind it, in the order handed over.
    std::promise<void> release;
    std::promise<void> started;
    ASSERT_TRUE(sut_.execute([&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
        Record(2);
    }));
    started.get_future().wait();
    std::promise<std::thread::id> thirdRanOn;
    ASSERT_TRUE(sut_.executeInlineIfIdle([&] {
        thirdRanOn.set_value(std::this_thread::get_id());
        Record(3);
    }));
    std::promise<void> fourthDone;
    ASSERT_TRUE(sut_.execute([&] {
        Record(4);
        fourthDone.set_value();
    }));
    release.set_value();
    fourthDone.get_future().wait();
    EXPECT_NE(thirdRanOn.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(order_, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(TaskExecutor_test, InlineTasksLeaveTheIdleWorkerAsleep) {
    const auto before = oska_test::SleepsOfThread("testExecutor");
    ASSERT_TRUE(before.has_value());
    for (int task = 0; task < 100; ++task) {
        ASSERT_TRUE(sut_.executeInlineIfIdle([&, task] { Record(task); }));
    }
    EXPECT_EQ(order_.size(), 100U);
    // A worker woken for each task would have slept again about 100 times. Its first sleep (if
    // it had not gone to sleep yet when counted) and a few spurious wake-ups of its condition
    // variable, which a loaded machine and ThreadSanitizer's own threads bring, stay below 5.
    EXPECT_LT(*oska_test::SleepsOfThread("testExecutor") - *before, 5) << "the worker was woken for inline tasks";
}

TEST_F(TaskExecutor_test, ShutdownWaitsForATaskRunningInlineOnAnotherThread) {
    std::promise<void> release;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::thread caller([&, gate = release.get_future().share()] {
        EXPECT_TRUE(sut_.executeInlineIfIdle([&] {
            started.set_value();
            gate.wait();
            finished = true;
        }));
    });
    started.get_future().wait();
    ASSERT_TRUE(sut_.execute([&] { Record(1); }));  // queued behind the inline task
    std::thread stopper([&] {
        sut_.shutdown();
        EXPECT_TRUE(finished.load()) << "shutdown returned while the task still ran";
    });
    while (sut_.isRunning()) std::this_thread::yield();  // the stopper is inside shutdown
    release.set_value();
    stopper.join();
    caller.join();
    EXPECT_TRUE(order_.empty()) << "the queued task is dropped, not run";
    EXPECT_FALSE(sut_.executeInlineIfIdle([&] { Record(2); }));
    EXPECT_TRUE(order_.empty());
}

TEST_F(TaskExecutor_test, TaskRunningInlineMayShutTheExecutorDown) {
    ASSERT_TRUE(sut_.executeInlineIfIdle([&] {
        sut_.shutdown();
        Record(1);
    }));
    EXPECT_EQ(order_, std::vector<int>{1});
    EXPECT_FALSE(sut_.isRunning());
}

}  // namespace
