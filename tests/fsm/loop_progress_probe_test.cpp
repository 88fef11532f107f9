#include "fsm/LoopProgressProbe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FsmTestMachines.h"
#include "fsm/EventDispatcher.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;

class LoopProgressProbe_test : public ::testing::Test {
protected:
    void SetUp() override {
        machine_->Start(dispatcher_);
        probe_->Attach(dispatcher_);
    }

    oska_test::LogCapture log_;
    std::chrono::steady_clock::time_point now_{};
    std::shared_ptr<fsm::LoopProgressProbe> probe_ =
        std::make_shared<fsm::LoopProgressProbe>(2000ms, [this] { return now_; });
    std::shared_ptr<fsm::EventDispatcher> dispatcher_ = std::make_shared<fsm::EventDispatcher>("probe-test", true);
    std::shared_ptr<RecordingFsm> machine_ =
        std::make_shared<RecordingFsm>("machine", std::make_shared<std::vector<Delivery>>());
};

// A loop that stays in one stretch of work is reported after the grace, and the report
// recovers once the loop has slept in poll again; an ended loop is never healthy again.
TEST_F(LoopProgressProbe_test, ReportsAStuckLoopAfterTheGraceOnly) {
    EXPECT_TRUE(fsm::LoopProgressProbe(2000ms, [this] { return now_; }).LoopMakesProgress()) << "not attached yet";

    // A state function that blocks: each question is asked from inside it, so the loop
    // is busy all the while.
    std::vector<bool> answers;
    machine_->onEvent = [&](int, int) {
        answers.push_back(probe_->LoopMakesProgress());  // first seen busy
        now_ += 1999ms;
        answers.push_back(probe_->LoopMakesProgress());
        now_ += 1ms;
        answers.push_back(probe_->LoopMakesProgress());
    };
    machine_->RaiseEvent(1, 0);
    ASSERT_TRUE(dispatcher_->DispatchStep());
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(probe_->LoopMakesProgress()) << "no poll since: the same stretch";

    // The next step passes through poll before it works again: a new stretch.
    machine_->onEvent = nullptr;
    machine_->RaiseEvent(2, 0);
    ASSERT_TRUE(dispatcher_->DispatchStep());
    EXPECT_TRUE(probe_->LoopMakesProgress());
    now_ += 1999ms;
    EXPECT_TRUE(probe_->LoopMakesProgress());

    dispatcher_->ExitDispatching(true);
    dispatcher_->TerminateDispatching();
    EXPECT_FALSE(probe_->LoopMakesProgress());
}

// A loop asleep in poll is healthy however long it sleeps, and the question does not wake it.
TEST_F(LoopProgressProbe_test, LoopAsleepInPollIsHealthyAndStaysAsleep) {
    std::thread loop([this] { EXPECT_TRUE(dispatcher_->DispatchStep()); });
    while (!fsm::EventDispatcher::WaitsInPoll(dispatcher_->LoopPhase())) std::this_thread::yield();
    const auto asleep = dispatcher_->LoopPhase();
    for (int question = 0; question < 3; ++question) {
        now_ += 24h;
        EXPECT_TRUE(probe_->LoopMakesProgress());
    }
    EXPECT_EQ(dispatcher_->LoopPhase(), asleep) << "the probe woke the loop";
    EXPECT_EQ(dispatcher_->DeliveredEventCount(), 0u);

    machine_->RaiseAsyncEvent(3, 0);
    loop.join();
    EXPECT_EQ(*machine_->deliveries, (std::vector<Delivery>{{"machine", 3, 0}}));
}

}  // namespace
}  // namespace fsm_test
