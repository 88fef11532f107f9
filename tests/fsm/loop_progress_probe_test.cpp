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
        machine->Start(dispatcher);
        probe->Attach(dispatcher);
    }

    oska_test::LogCapture log;
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<fsm::LoopProgressProbe> probe =
        std::make_shared<fsm::LoopProgressProbe>(2000ms, [this] { return now; });
    std::shared_ptr<fsm::EventDispatcher> dispatcher = std::make_shared<fsm::EventDispatcher>("probe-test", true);
    std::shared_ptr<RecordingFsm> machine =
        std::make_shared<RecordingFsm>("machine", std::make_shared<std::vector<Delivery>>());
};

// A loop that stays in one stretch of work is reported after the grace, and the report
// recovers once the loop has slept in poll again; an ended loop is never healthy again.
TEST_F(LoopProgressProbe_test, ReportsAStuckLoopAfterTheGraceOnly) {
    EXPECT_TRUE(fsm::LoopProgressProbe(2000ms, [this] { return now; }).LoopMakesProgress()) << "not attached yet";

    // A state function that blocks: each question is asked from inside it, so the loop
    // is busy all the while.
    std::vector<bool> answers;
    machine->onEvent = [&](int, int) {
        answers.push_back(probe->LoopMakesProgress());  // first seen busy
        now += 1999ms;
        answers.push_back(probe->LoopMakesProgress());
        now += 1ms;
        answers.push_back(probe->LoopMakesProgress());
    };
    machine->RaiseEvent(1, 0);
    ASSERT_TRUE(dispatcher->DispatchStep());
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(probe->LoopMakesProgress()) << "no poll since: the same stretch";

    // The next step passes through poll before it works again: a new stretch.
    machine->onEvent = nullptr;
    machine->RaiseEvent(2, 0);
    ASSERT_TRUE(dispatcher->DispatchStep());
    EXPECT_TRUE(probe->LoopMakesProgress());
    now += 1999ms;
    EXPECT_TRUE(probe->LoopMakesProgress());

    dispatcher->ExitDispatching(true);
    dispatcher->TerminateDispatching();
    EXPECT_FALSE(probe->LoopMakesProgress());
}

// A loop asleep in poll is healthy however long it sleeps, and the question does not wake it.
TEST_F(LoopProgressProbe_test, LoopAsleepInPollIsHealthyAndStaysAsleep) {
    std::thread loop([this] { EXPECT_TRUE(dispatcher->DispatchStep()); });
    while (!fsm::EventDispatcher::WaitsInPoll(dispatcher->LoopPhase())) std::this_thread::yield();
    const auto asleep = dispatcher->LoopPhase();
    for (int question = 0; question < 3; ++question) {
        now += 24h;
        EXPECT_TRUE(probe->LoopMakesProgress());
    }
    EXPECT_EQ(dispatcher->LoopPhase(), asleep) << "the probe woke the loop";
    EXPECT_EQ(dispatcher->DeliveredEventCount(), 0u);

    machine->RaiseAsyncEvent(3, 0);
    loop.join();
    EXPECT_EQ(*machine->deliveries, (std::vector<Delivery>{{"machine", 3, 0}}));
}

}  // namespace
}  // namespace fsm_test
