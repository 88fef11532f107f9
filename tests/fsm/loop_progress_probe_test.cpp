#include "fsm/LoopProgressProbe.h"

#include <gtest/gtest.h>

#include "fsm/EventDispatcher.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;

// The probe feeds the watchdog only while the loop answers: a loop that stops dispatching
// is reported after the grace, and the report recovers once the loop runs again.
TEST(LoopProgressProbe, ReportsAStuckLoopAfterTheGraceOnly) {
    oska_test::LogCapture log;
    std::chrono::steady_clock::time_point now{};
    auto probe = std::make_shared<fsm::LoopProgressProbe>(2000ms, [&now] { return now; });
    EXPECT_TRUE(probe->LoopMakesProgress()) << "not attached yet";

    auto dispatcher = std::make_shared<fsm::EventDispatcher>("probe-test", true);
    probe->Attach(dispatcher);
    EXPECT_TRUE(probe->LoopMakesProgress());  // sends the first probe
    ASSERT_TRUE(dispatcher->DispatchStep());  // the loop answers it
    now += 500ms;
    EXPECT_TRUE(probe->LoopMakesProgress());  // answered: next probe

    // The loop no longer dispatches: healthy within the grace, stuck after it.
    now += 1999ms;
    EXPECT_TRUE(probe->LoopMakesProgress());
    now += 1ms;
    EXPECT_FALSE(probe->LoopMakesProgress());

    ASSERT_TRUE(dispatcher->DispatchStep());
    EXPECT_TRUE(probe->LoopMakesProgress());

    // An ended loop never answers again.
    dispatcher->ExitDispatching(true);
    dispatcher->TerminateDispatching();
    EXPECT_FALSE(probe->LoopMakesProgress());
}

}  // namespace
}  // namespace fsm_test
