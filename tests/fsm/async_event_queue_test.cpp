/*
 * Exercises the queue that takes events raised asynchronously, from the loop's own thread or from
 * others, and hands them to the dispatcher loop. Raising writes to a pipe that the loop polls, and
 * the tests check that bytes and queued events stay paired when events are cleared, when the pipe
 * is full and after a stop. The fixture starts one machine, which makes the dispatcher create the
 * queue, then drives the loop by single Step() calls or by DispatchEvents() until a hook calls
 * ExitDispatching(). Results are read from the shared delivery log and from captured log texts, so
 * the wording of messages matters here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FsmTestMachines.h"
#include "fsm/AsyncEventQueue.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;
using hvl_logging::EHVLLogLevel;

class AsyncEventQueue_test : public ::testing::Test {
protected:
    // Marks the events that Step() raises itself. DeliveriesTo() filters them out, so a test that
    // used -1 as its own event id would not see its deliveries there.
    static constexpr int kStepEvent = -1;

    void SetUp() override {
        EnableVerboseLogging();
        // Has to come before GetAsyncEventQueue(), because the first registration is what creates
        // the queue.
        machine_->Start(dispatcher_);
        queue_ = dispatcher_->GetAsyncEventQueue();
    }

    // One dispatcher iteration that cannot block: an immediate event for a bystander keeps
    // the poll time-out at 0.
    void Step() {
        dispatcher_->RaiseEvent(nullptr, bystander_, kStepEvent, 0, nullptr);
        EXPECT_TRUE(dispatcher_->DispatchStep());
    }

    std::vector<Delivery> DeliveriesTo(const std::string& machineName) const {
        std::vector<Delivery> result;
        for (const auto& delivery : *deliveries_) {
            if (delivery.machine == machineName && delivery.eventId != kStepEvent) result.push_back(delivery);
        }
        return result;
    }

    // Declared first, so it is built before the dispatcher and the machines and captures what
    // their constructors log.
    oska_test::LogCapture logs_;
    std::shared_ptr<std::vector<Delivery>> deliveries_ = std::make_shared<std::vector<Delivery>>();
    std::shared_ptr<fsm::EventDispatcher> dispatcher_ = std::make_shared<fsm::EventDispatcher>("D", true);
    std::shared_ptr<RecordingFsm> machine_ = std::make_shared<RecordingFsm>("m", deliveries_);
    std::shared_ptr<RecordingFsm> bystander_ = std::make_shared<RecordingFsm>("bystander", deliveries_);
    std::shared_ptr<fsm::AsyncEventQueueIf> queue_;
};

TEST_F(AsyncEventQueue_test, FirstRegistrationCreatesTheQueueAheadOfTheMachine) {
    ASSERT_NE(queue_, nullptr);
    EXPECT_EQ(logs_.Texts()[0], "m: State transition to FsmStateNotStarted");
    // The queue is registered as a machine of its own, after the machine whose registration caused
    // its creation.
    EXPECT_LT(logs_.IndexOf("AddFsm: m"), logs_.IndexOf("AddFsm: D/AsyncEventQueue"));
    EXPECT_TRUE(logs_.Contains("D/AsyncEventQueue: State transition to StateDispatchEvents"));
    bystander_->Start(dispatcher_);
    EXPECT_EQ(dispatcher_->GetAsyncEventQueue(), queue_);  // one queue per dispatcher
    EXPECT_EQ(logs_.Count("AddFsm: D/AsyncEventQueue"), 1u);
}

TEST_F(AsyncEventQueue_test, DeliversOnePerIterationInRaiseOrderWithSequenceNumbers) {
    machine_->RaiseAsyncEvent(1, 10);
    machine_->RaiseAsyncEvent(2, 20);
    bystander_->Start(dispatcher_);
    machine_->RaiseAsyncEvent(bystander_, 3, 30);

    // Each step delivers one asynchronous event. After the first only {m, 1, 10} has arrived; the
    // next two steps bring {m, 2, 20} and then the bystander's event 3.
    Step();
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 1, 10}}));
    Step();
    Step();
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 1, 10}, {"m", 2, 20}}));
    EXPECT_EQ(DeliveriesTo("bystander").back(), (Delivery{"bystander", 3, 30}));

    EXPECT_TRUE(logs_.ContainsExactly("D/AsyncEventQueue EVENT async dispatch #0 -> m, eventId 1 eventInfo 10"));
    EXPECT_TRUE(logs_.ContainsExactly("D/AsyncEventQueue EVENT async dispatch #1 -> m, eventId 2 eventInfo 20"));
    EXPECT_TRUE(
        logs_.ContainsExactly("D/AsyncEventQueue EVENT async dispatch #2 -> bystander, eventId 3 eventInfo 30"));
    const auto raised = logs_.IndexOf("D/AsyncEventQueue EVENT async raised #2 by 0x");
    // A negative index would turn into a huge one in the cast below, so the test stops here.
    ASSERT_GE(raised, 0);
    const std::string text = logs_.Texts()[static_cast<std::size_t>(raised)];
    const std::string prefix = "D/AsyncEventQueue EVENT async raised #2 by 0x";
    // The raiser is printed as an address that differs between runs. The text is therefore checked
    // around it: 16 hexadecimal digits after the prefix, then the fixed remainder.
    EXPECT_EQ(text.substr(prefix.size() + 16), " -> bystander, eventId 3 eventInfo 30");
    EXPECT_EQ(text.substr(prefix.size(), 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(logs_.Contains("error"));
}

TEST_F(AsyncEventQueue_test, ClearingTwoOfThreeConsumesTwoBytesAndTheThirdIsStillDelivered) {
    machine_->RaiseAsyncEvent(1, 0);
    machine_->RaiseAsyncEvent(2, 0);
    machine_->RaiseAsyncEvent(1, 1);
    // Removes the first and the third event, which share id 1, and leaves event 2. Their two bytes
    // have to leave the pipe as well; a byte left over would make one of the three steps below
    // read the pipe with no event queued, which is logged.
    EXPECT_TRUE(machine_->ClearAsyncEvents(1));
    Step();
    Step();
    Step();
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 2, 0}}));
    EXPECT_FALSE(logs_.Contains(" reading pipe, but no event"));
    EXPECT_FALSE(logs_.Contains("error"));
    EXPECT_FALSE(machine_->ClearAsyncEvents());
}

TEST_F(AsyncEventQueue_test, ClearAsyncEventMatchesTargetIdAndInfoAndStopsAfterFirstUnlessAll) {
    bystander_->Start(dispatcher_);
    machine_->RaiseAsyncEvent(1, 0);
    machine_->RaiseAsyncEvent(bystander_, 1, 0);
    machine_->RaiseAsyncEvent(1, 5);
    machine_->RaiseAsyncEvent(1, 6);
    fsm::Fsm* const target = machine_.get();
    // With false the search ends at the first match: m's event with info 0 goes, while infos 5 and
    // 6 stay although they match too. The bystander's event has the same id but another target and
    // is kept.
    EXPECT_TRUE(queue_->ClearAsyncEvent(
        [target](const std::shared_ptr<fsm::Fsm>& t, int id, int) { return t.get() == target && id == 1; }, false));
    EXPECT_TRUE(
        queue_->ClearAsyncEvent([](const std::shared_ptr<fsm::Fsm>&, int, int info) { return info == 6; }, true));
    // No event carries info 9, so nothing is removed and the result is false.
    EXPECT_FALSE(
        queue_->ClearAsyncEvent([](const std::shared_ptr<fsm::Fsm>&, int, int info) { return info == 9; }, true));
    // Two events are left, {bystander, 1, 0} and {m, 1, 5}. Four steps are two more than they
    // need, so a surplus byte would show up as a read without an event.
    for (int i = 0; i < 4; ++i) Step();
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 1, 5}}));
    EXPECT_EQ(DeliveriesTo("bystander").back(), (Delivery{"bystander", 1, 0}));
    EXPECT_FALSE(logs_.Contains(" reading pipe, but no event"));
}

TEST_F(AsyncEventQueue_test, ReadinessWithoutAByteIsAnErrorAndDeliversNothing) {
    machine_->RaiseAsyncEvent(1, 0);
    Step();
    auto concrete = std::dynamic_pointer_cast<fsm::AsyncEventQueue>(queue_);
    ASSERT_NE(concrete, nullptr);
    // Calls the state function directly, in place of the dispatcher. The byte of event 1 was
    // consumed by Step(), so the read returns -1 instead of waiting for input.
    concrete->StateDispatchEvents(0, POLLIN);  // a spurious report: the pipe is empty
    EXPECT_TRUE(logs_.ContainsExactly("D/AsyncEventQueue StateDispatchEvents error reading pipe: -1"));
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 1, 0}}));
    machine_->RaiseAsyncEvent(2, 0);  // the queue goes on working
    Step();
    EXPECT_EQ(DeliveriesTo("m").back(), (Delivery{"m", 2, 0}));
}

TEST_F(AsyncEventQueue_test, RaisingThroughAHeldQueueAfterStopIsAnErrorAndDropsTheEvent) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    machine_->RaiseAsyncEvent(1, 0, std::make_unique<CountedPayload>(1, destroyed));  // pending at the stop
    dispatcher_->TerminateDispatching();
    EXPECT_EQ(dispatcher_->GetAsyncEventQueue(), nullptr);
    EXPECT_TRUE(logs_.Contains("D/AsyncEventQueue: StopFsm", EHVLLogLevel::kDebug));
    EXPECT_TRUE(logs_.Contains("D RemoveFsm: D/AsyncEventQueue"));

    // The fixture's own pointer keeps the queue object alive after the dispatcher has let go of
    // it. The write fails and payload 2 is destroyed with its event, while payload 1 still sits in
    // the queue, so the count is 1 and not 2.
    queue_->RaiseAsyncEvent(machine_, 2, 0, std::make_unique<CountedPayload>(2, destroyed));
    EXPECT_TRUE(logs_.ContainsExactly("D/AsyncEventQueue RaiseAsyncEvent error writing pipe: -1"));
    EXPECT_TRUE(logs_.Contains(" error writing pipe: ", EHVLLogLevel::kError));
    EXPECT_EQ(*destroyed, 1);
    EXPECT_FALSE(logs_.Contains("close() failed"));

    // Through the machine, the dispatcher no longer hands out a queue.
    machine_->RaiseAsyncEvent(3, 0);
    EXPECT_TRUE(logs_.ContainsExactly("m: GetAsyncEventQueue: No AsyncEventQueue"));

    queue_.reset();  // the event pending at the stop dies with the queue
    EXPECT_EQ(*destroyed, 2);
    EXPECT_TRUE(logs_.Contains("D/AsyncEventQueue: ~AsyncEventQueue", EHVLLogLevel::kDebug));
}

TEST_F(AsyncEventQueue_test, EventRaisedFromAnAsyncDeliveryIsDeliveredLater) {
    // Both events go back into the queue from inside their own delivery, event 1 to raise and
    // event 2 to clear. If the queue kept its lock while delivering, these calls could hang the
    // test.
    machine_->onEvent = [&](int eventId, int) {
        if (eventId == 1) machine_->RaiseAsyncEvent(2, 0);
        if (eventId == 2) {
            EXPECT_TRUE(machine_->ClearAsyncEvents(99) == false);  // the lock is free here as well
            dispatcher_->ExitDispatching(true);
        }
    };
    machine_->RaiseAsyncEvent(1, 0);
    EXPECT_TRUE(dispatcher_->DispatchEvents());
    EXPECT_EQ(DeliveriesTo("m"), (std::vector<Delivery>{{"m", 1, 0}, {"m", 2, 0}}));
    EXPECT_EQ(dispatcher_->GetAsyncEventQueue(), nullptr);
}

TEST_F(AsyncEventQueue_test, EventsFromOtherThreadsArriveCompleteAndInOrder) {
    constexpr int kEventsPerThread = 2000;
    // Replaces the verbose level from SetUp(), so the 4000 events of this test produce less log
    // output.
    hvl_logging::HVLLogging::InitLogging("FSM-TEST", EHVLLogLevel::kDebug);
    // Starting at -1 makes 0 the first sequence number expected from each thread.
    std::vector<int> lastSeen(2, -1);
    int received = 0;
    bool ordered = true;
    // The event id carries the thread index and the info its sequence number. Order is required
    // per thread only: 0/0, 1/0, 0/1 passes, while 0/0 followed by 0/2 does not. The hook runs on
    // the thread that calls DispatchEvents(), so these plain variables need no lock.
    machine_->onEvent = [&](int thread, int sequence) {
        ordered = ordered && sequence == lastSeen[static_cast<std::size_t>(thread)] + 1;
        lastSeen[static_cast<std::size_t>(thread)] = sequence;
        // Ends the loop at the 4000th event. A lost event would leave the loop running, so the
        // test would hang rather than fail.
        if (++received == 2 * kEventsPerThread) dispatcher_->ExitDispatching(true);
    };
    std::vector<std::thread> raisers;
    raisers.reserve(2);
    for (int thread = 0; thread < 2; ++thread) {
        raisers.emplace_back([this, thread] {
            for (int i = 0; i < kEventsPerThread; ++i) machine_->RaiseAsyncEvent(thread, i);
        });
    }
    // Runs while the threads are still raising; they are joined only afterwards. At one byte per
    // event at most 4000 bytes wait in the pipe, well below the usual 64 KiB capacity on Linux, so
    // no raise is refused for lack of room.
    EXPECT_TRUE(dispatcher_->DispatchEvents());
    for (auto& raiser : raisers) raiser.join();
    EXPECT_EQ(received, 2 * kEventsPerThread);
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(logs_.Contains("error"));
}

TEST_F(AsyncEventQueue_test, FullPipeDropsEventsInsteadOfBlockingAndKeepsBytesAndEventsInStep) {
    hvl_logging::HVLLogging::InitLogging("FSM-TEST", EHVLLogLevel::kDebug);
    int raised = 0;
    // Nothing reads the pipe during this loop, so it fills up until a write is refused. The bound
    // of 4194304 raises ends the loop even if that never happens.
    while (!logs_.Contains(" error writing pipe: -1") && raised < (1 << 22)) {
        machine_->RaiseAsyncEvent(1, raised++);
    }
    ASSERT_TRUE(logs_.Contains("D/AsyncEventQueue RaiseAsyncEvent error writing pipe: -1"));
    // The last raise is the one that was refused. With raised at 5, infos 0 to 3 were accepted and
    // info 4 was dropped, so accepted is 4.
    const int accepted = raised - 1;
    machine_->onEvent = [&](int, int info) {
        // Matches the last accepted event. Were there fewer bytes than events, the loop would wait
        // for input before reaching it.
        if (info == accepted - 1) dispatcher_->ExitDispatching(true);
    };
    EXPECT_TRUE(dispatcher_->DispatchEvents());
    EXPECT_EQ(static_cast<int>(deliveries_->size()), accepted);
    EXPECT_FALSE(logs_.Contains("but no event"));
}

// Without the listing's own descriptor, which is closed again by the time this returns.
std::set<int> OpenDescriptors() {
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed.insert(std::stoi(entry.path().filename().string()));
    }
    std::set<int> open;
    for (const int fd : listed) {
        // F_GETFD fails on a closed descriptor. That drops the one the directory iterator used,
        // since the iterator is gone once the first loop ends.
        if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
    }
    return open;
}

// A child process started by the service must neither keep the pipe nor wake the loop.
TEST(AsyncEventQueuePipe, IsClosedOnExec) {
    // Taken before the dispatcher exists, so the descriptors found later but missing here are the
    // ends of the queue's pipe.
    const std::set<int> before = OpenDescriptors();
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("E", true);
    auto machine = std::make_shared<RecordingFsm>("m", std::make_shared<std::vector<Delivery>>());
    machine->Start(dispatcher);
    ASSERT_NE(dispatcher->GetAsyncEventQueue(), nullptr);

    int pipeEnds = 0;
    for (const int fd : OpenDescriptors()) {
        if (before.count(fd) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        ++pipeEnds;
        // Without FD_CLOEXEC a program started by exec would inherit this end.
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(pipeEnds, 2);
    machine->StopFsm();
    dispatcher->TerminateDispatching();
}

// A queue whose pipe cannot be created stops itself and is not kept: the failure is logged
// as fatal and asynchronous raising then fails without a crash.
TEST(AsyncEventQueueWithoutPipe, IsNotKeptAndLaterRaisesFail) {
    EnableVerboseLogging();
    oska_test::LogCapture logs;
    auto deliveries = std::make_shared<std::vector<Delivery>>();
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("P", true);
    auto machine = std::make_shared<RecordingFsm>("m", deliveries);
    {
        // UBSan checks the dynamic type behind a polymorphic call the first time it meets the
        // pair of types, and reads the vtable through a pipe for that (so that a wild pointer
        // gives a report, not a crash): with no descriptor left, every such check fails as an
        // invalid vptr. The same calls on objects of the same types, made here while
        // descriptors are free, leave no check to do under the limit.
        auto warmUpDispatcher = std::make_shared<fsm::EventDispatcher>("W", true);
        std::make_shared<RecordingFsm>("w", std::make_shared<std::vector<Delivery>>())->Start(warmUpDispatcher);
        warmUpDispatcher->TerminateDispatching();
    }
    {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit none = saved;
        // Only the soft limit drops to 0, so it can be raised again afterwards. Descriptors that
        // are already open keep working.
        none.rlim_cur = 0;  // no descriptor can be opened
        ::setrlimit(RLIMIT_NOFILE, &none);
        // Start() is the one call made under the limit, because registration is when the queue
        // tries to create its pipe.
        machine->Start(dispatcher);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    EXPECT_TRUE(logs.Contains("P/AsyncEventQueue: StopFsm"));
    EXPECT_TRUE(logs.Contains("P/AsyncEventQueue: State transition to FsmStateTerminated"));
    EXPECT_FALSE(logs.Contains("close() failed"));
    // The failure concerns the queue alone: the machine stays registered and still receives event
    // 2 below, while asynchronous event 1 is lost.
    EXPECT_TRUE(dispatcher->IsFsmRegistered(machine));
    EXPECT_EQ(dispatcher->GetAsyncEventQueue(), nullptr);
    EXPECT_TRUE(
        logs.Contains("P AddFsm: the asynchronous event queue could not be created;"
                      " no other thread can reach the state machines",
                      EHVLLogLevel::kFatal));

    machine->RaiseAsyncEvent(1, 0);
    EXPECT_TRUE(logs.Contains("m: GetAsyncEventQueue: No AsyncEventQueue", EHVLLogLevel::kFatal));
    machine->RaiseEvent(2, 0);
    EXPECT_TRUE(dispatcher->DispatchStep());  // no descriptor left: the queue still serves immediate events
    EXPECT_EQ(*deliveries, (std::vector<Delivery>{{"m", 2, 0}}));
}

}  // namespace
}  // namespace fsm_test
