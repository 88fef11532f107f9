/*
 * Runs small state machines on a dispatcher with a hand-driven clock and checks what they deliver
 * and log from construction to termination. Start ties a machine to a dispatcher and moves it to
 * its working state; StopFsm takes it out again. Events raised through a machine wait in the
 * dispatcher until RunDue steps it, and each delivery lands in a list shared by the machines of a
 * test. Operations that lack a dispatcher or an asynchronous queue are expected to log and return.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FsmTestMachines.h"
#include "fsm/AsyncEventQueueIf.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;
using hvl_logging::EHVLLogLevel;

class Fsm_test : public ::testing::Test {
protected:
    void SetUp() override { EnableVerboseLogging(); }

    std::shared_ptr<RecordingFsm> NewMachine(const std::string& machineName) {
        return std::make_shared<RecordingFsm>(machineName, deliveries_);
    }

    // Stops before the first event that still has to wait: a step with nothing due would sleep in
    // poll, and the manual clock does not move by itself. A failed ASSERT_TRUE leaves this
    // function but not the calling test.
    void RunDue() {
        while (dispatcher_->PendingEventCount() > 0 && dispatcher_->NextTimeoutMillisec() == 0) {
            ASSERT_TRUE(dispatcher_->DispatchStep());
        }
    }

    oska_test::LogCapture logs_;
    std::shared_ptr<std::vector<Delivery>> deliveries_ = std::make_shared<std::vector<Delivery>>();
    ManualClock clock_;
    std::shared_ptr<ManualClockDispatcher> dispatcher_ = std::make_shared<ManualClockDispatcher>(clock_, false);
};

// Adds nothing but an empty OnTerminate, so the defaults of the base class, such as its name, show
// through.
class MinimalFsm : public fsm::Fsm {
public:
    using Fsm::Fsm;
    void OnTerminate() override {}
};

// Construction itself logs the entry into the first state, hence one record per machine. The log
// prefix follows a rename, so even the destructor's record carries the new name.
TEST_F(Fsm_test, ConstructionNamesTheMachineAndStartsInNotStarted) {
    auto unnamed = std::make_shared<MinimalFsm>();
    EXPECT_EQ(unnamed->GetName(), "FsmBaseClass");
    EXPECT_EQ(unnamed->GetLogPrefix(), "FsmBaseClass: ");
    auto sut = NewMachine("Child");
    EXPECT_EQ(sut->GetStateName(), "FsmStateNotStarted");
    EXPECT_TRUE(sut->IsInState(&fsm::Fsm::FsmStateNotStarted));
    const auto records = logs_.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "FsmBaseClass: State transition to FsmStateNotStarted");
    EXPECT_EQ(records[1].text, "Child: State transition to FsmStateNotStarted");
    EXPECT_EQ(records[1].level, EHVLLogLevel::kInfo);

    sut->SetName("Renamed");
    EXPECT_EQ(sut->GetLogPrefix(), "Renamed: ");
    sut.reset();
    EXPECT_TRUE(logs_.Contains("Renamed: ~Fsm", EHVLLogLevel::kDebug));
}

// AddFsm registers the machine without the state change that Start brings. The step still returns
// true, because the event was taken from the queue even though no state handled it.
TEST_F(Fsm_test, EventBeforeTheFirstStateChangeIsLoggedAsErrorAndDropped) {
    auto sut = NewMachine("m");
    dispatcher_->AddFsm(sut);  // registered, but still in FsmStateNotStarted
    dispatcher_->RaiseEvent(nullptr, sut, 4, -2, nullptr);
    EXPECT_TRUE(dispatcher_->DispatchStep());
    EXPECT_TRUE(logs_.Contains("m: Error: no event expected in state FsmStateNotStarted, eventId: 4, eventInfo: -2",
                               EHVLLogLevel::kError));
    EXPECT_TRUE(deliveries_->empty());
    EXPECT_TRUE(sut->IsInState(&fsm::Fsm::FsmStateNotStarted));
}

TEST_F(Fsm_test, StateFunctionsOfDerivedMachinesAreCalledAndTransitionsLogged) {
    auto sut = NewMachine("m");
    sut->Start(dispatcher_);
    EXPECT_TRUE(sut->IsInState(&RecordingFsm::StateActive));
    EXPECT_TRUE(logs_.Contains("m: State transition to StateActive", EHVLLogLevel::kInfo));
    sut->RaiseEvent(1, 2);
    sut->RaiseTimerEvent(3, 4, 10);
    // Delivers event 1 alone; the timer has 10 ms left until the clock is advanced.
    RunDue();
    clock_.Advance(10ms);
    RunDue();
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 2}, {"m", 3, 4}}));
    EXPECT_TRUE(logs_.ContainsExactly("D EVENT raised m -> m, eventId 1 eventInfo 2"));
    EXPECT_TRUE(logs_.ContainsExactly("D EVENT raised m -> m, eventId 3 eventInfo 4 msec 10"));
}

// The id 77 given to Start is stored in the child and 5 travels as the event info. Both machines
// write to the same list, so the single entry also shows that the child received nothing.
TEST_F(Fsm_test, ChildReportsToItsParentUnderTheChosenEventId) {
    auto parent = NewMachine("parent");
    auto child = NewMachine("child");
    parent->Start(dispatcher_);
    child->Start(dispatcher_, parent, 77);
    EXPECT_EQ(child->GetTarget(), parent);
    child->ReportToParent(5);
    RunDue();
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"parent", 77, 5}}));
    EXPECT_TRUE(logs_.ContainsExactly("D EVENT raised child -> parent, eventId 77 eventInfo 5"));
}

TEST_F(Fsm_test, StopFsmTerminatesOnceAndLateTimersReachTheTerminatedState) {
    auto parent = NewMachine("parent");
    auto sut = NewMachine("m");
    sut->Start(dispatcher_, parent, 1);
    sut->RaiseTimerEvent(7, 8, 50);
    // Drops the records of construction and start, so the full list can be compared below.
    logs_.Clear();

    sut->StopFsm();
    EXPECT_EQ(sut->terminateCalls, 1);
    EXPECT_FALSE(dispatcher_->IsFsmRegistered(sut));
    EXPECT_TRUE(sut->IsInState(&fsm::Fsm::FsmStateTerminated));
    EXPECT_EQ(sut->GetTarget(), nullptr);
    EXPECT_EQ(sut->GetDispatcher(), nullptr);
    // The first three records give the order inside StopFsm: announce, leave the dispatcher,
    // change state. The fourth comes from the IsFsmRegistered call above, so moving that check
    // changes the list.
    EXPECT_EQ(logs_.Texts(),
              (std::vector<std::string>{"m: StopFsm", "D RemoveFsm: m", "m: State transition to FsmStateTerminated",
                                        "D IsFsmRegistered: m"}));

    // Stopping does not remove the pending timer. It still reaches the machine after 50 ms and is
    // dropped with a warning, whereas FsmStateNotStarted logs an error.
    clock_.Advance(50ms);
    RunDue();
    EXPECT_TRUE(deliveries_->empty());
    EXPECT_TRUE(logs_.Contains("m: no event expected in state FsmStateTerminated, eventId: 7, eventInfo: 8",
                               EHVLLogLevel::kWarning));

    sut->StopFsm();  // second stop: only the record
    EXPECT_EQ(sut->terminateCalls, 1);
    EXPECT_EQ(logs_.Count("m: StopFsm"), 2u);
    EXPECT_EQ(logs_.Count("D RemoveFsm: m"), 1u);
}

// A machine that was never set up has nothing to undo, so it stays in FsmStateNotStarted and does
// not move to the terminated state.
TEST_F(Fsm_test, StopFsmWithoutSetupCallsNeitherOnTerminateNorTerminate) {
    auto sut = NewMachine("m");
    sut->StopFsm();
    EXPECT_EQ(sut->terminateCalls, 0);
    EXPECT_TRUE(sut->IsInState(&fsm::Fsm::FsmStateNotStarted));
    EXPECT_TRUE(logs_.Contains("m: StopFsm", EHVLLogLevel::kDebug));
    EXPECT_FALSE(logs_.Contains("FsmStateTerminated"));
}

// Covers two stages: no dispatcher at all, then a dispatcher without the asynchronous queue. In
// the second, the raise takes ownership of the payload and must destroy it, or it would leak; the
// counter of 1 shows that.
TEST_F(Fsm_test, WithoutAsyncQueueAsyncOperationsLogFatalAndDropThePayload) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto sut = NewMachine("m");

    EXPECT_EQ(sut->GetAsyncEventQueue(), nullptr);
    EXPECT_TRUE(logs_.ContainsExactly("m: GetAsyncEventQueue: No EventDispatcher"));
    EXPECT_TRUE(logs_.Contains("m: GetAsyncEventQueue: No EventDispatcher", EHVLLogLevel::kFatal));

    sut->Start(dispatcher_);  // this dispatcher has no asynchronous queue
    sut->RaiseAsyncEvent(1, 2, std::make_unique<CountedPayload>(1, destroyed));
    EXPECT_EQ(*destroyed, 1);
    EXPECT_TRUE(logs_.ContainsExactly("m: GetAsyncEventQueue: No AsyncEventQueue"));
    EXPECT_FALSE(sut->ClearAsyncEvents());
    EXPECT_FALSE(sut->ClearAsyncEvents(1));
    EXPECT_EQ(dispatcher_->PendingEventCount(), 0u);
}

// Here the queue exists, so false means that no event matched, not that the queue is absent as in
// the test before.
TEST_F(Fsm_test, ClearAsyncEventsWithNothingPendingReturnsFalse) {
    auto asyncDispatcher = std::make_shared<fsm::EventDispatcher>("A", true);
    auto sut = NewMachine("m");
    sut->Start(asyncDispatcher);
    ASSERT_NE(sut->GetAsyncEventQueue(), nullptr);
    EXPECT_FALSE(sut->ClearAsyncEvents());
    EXPECT_FALSE(sut->ClearAsyncEvents(3));
}

// The error records carry id and info, which is all that remains of the dropped events.
TEST_F(Fsm_test, RaisingWithoutDispatcherIsAnErrorNotACrash) {
    auto sut = NewMachine("m");
    sut->RaiseEvent(1, 2);
    sut->RaiseTimerEvent(3, 4, 5);
    EXPECT_TRUE(logs_.Contains("m: RaiseEvent: No EventDispatcher, eventId: 1, eventInfo: 2", EHVLLogLevel::kError));
    EXPECT_TRUE(
        logs_.Contains("m: RaiseTimerEvent: No EventDispatcher, eventId: 3, eventInfo: 4", EHVLLogLevel::kError));
}

// Setup needs a shared_ptr to the machine itself, which an object on the stack cannot supply.
// Machines therefore have to be created with make_shared or handed to a shared_ptr before Start.
TEST_F(Fsm_test, MachineNotOwnedBySharedPointerCannotBeSetUp) {
    MinimalFsm sut("plain");
    EXPECT_THROW(sut.SetupFsm(dispatcher_, nullptr, 0), std::bad_weak_ptr);
}

}  // namespace
}  // namespace fsm_test
