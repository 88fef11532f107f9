/*
 * Drives the dispatcher loop one step at a time and checks what it delivers, in which order, and
 * how it answers misuse. A step polls the watched descriptors and delivers the ready ones, then
 * serves the event queue; real pipes supply the readiness and a manual clock decides when timers
 * are due. Many tests give a machine a hook that changes the dispatcher from inside a delivery, to
 * see what happens to the rest of that step. Tests that depend on real waiting create a plain
 * EventDispatcher instead of using the fixture's.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FsmTestMachines.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;
using fsm::EventDispatcher;
using hvl_logging::EHVLLogLevel;

// A real pipe whose ends are closed with it.
class Pipe {
public:
    Pipe() {
        int fds[2];
        // Throws because gtest's fatal assertions return from the function and cannot be used in a
        // constructor.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe() {
        ::close(readEnd);
        ::close(writeEnd);
    }
    // A copy would close the same two descriptors a second time, perhaps after their numbers had
    // been given to something else.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // A failing ASSERT leaves only this function; the calling test is marked as failed but runs
    // on.
    void Put() const { ASSERT_EQ(::write(writeEnd, "x", 1), 1); }
    // The pipe is in blocking mode, so call this only when a byte is waiting.
    void Take() const {
        char byte;
        ASSERT_EQ(::read(readEnd, &byte, 1), 1);
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// Lowers the soft descriptor limit while it lives, to make poll() and pipe() fail for real.
class DescriptorLimit {
public:
    // Changes the soft limit and keeps the hard one, since a process may raise its soft limit
    // again up to the hard limit. That is what lets the destructor restore the old value.
    // Descriptors already open stay usable.
    explicit DescriptorLimit(rlim_t softLimit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = softLimit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

class EventDispatcher_test : public ::testing::Test {
protected:
    void SetUp() override { EnableVerboseLogging(); }

    // Once started, the machine is also owned by the dispatcher, so a test can drop the returned
    // pointer and the machine lives on.
    std::shared_ptr<RecordingFsm> StartedMachine(const std::string& machineName) {
        auto machine = std::make_shared<RecordingFsm>(machineName, deliveries_);
        machine->Start(sut_);
        return machine;
    }

    // Ties the descriptor to the machine and the event id first, then switches reading on;
    // configuring a descriptor that was not added is refused. The delivered event has this id,
    // with the poll flags as its info.
    void WatchForInput(const std::shared_ptr<fsm::Fsm>& machine, const Pipe& pipe, int eventId) {
        sut_->AddIoDescriptor(machine, pipe.readEnd, eventId);
        sut_->ConfigureIoDescriptor(machine, pipe.readEnd, EventDispatcher::eIoRead, true);
    }

    oska_test::LogCapture logs_;
    std::shared_ptr<std::vector<Delivery>> deliveries_ = std::make_shared<std::vector<Delivery>>();
    // Must stay above sut_, which keeps a reference to it: members are destroyed in reverse order,
    // so the clock goes after the dispatcher.
    ManualClock clock_;
    // Without the asynchronous queue the dispatcher has no pipe of its own to watch, so the tests
    // decide which descriptors are polled.
    std::shared_ptr<ManualClockDispatcher> sut_ = std::make_shared<ManualClockDispatcher>(clock_, false);
};

TEST_F(EventDispatcher_test, DeliversReadyDescriptorsInRegistrationOrderThenQueuedEvents) {
    auto first = StartedMachine("first");
    auto second = StartedMachine("second");
    Pipe idle, pipeOfFirst, pipeOfSecond;
    WatchForInput(second, idle, 30);
    WatchForInput(first, pipeOfFirst, 10);
    WatchForInput(second, pipeOfSecond, 20);
    second->RaiseEvent(1, 0);
    first->RaiseEvent(2, 0);
    // The pipes are filled in the opposite order to their registration. Event 10 still comes
    // before event 20, so registration decides and not arrival; the queued events keep the order
    // in which they were raised, 1 before 2.
    pipeOfSecond.Put();
    pipeOfFirst.Put();

    EXPECT_TRUE(sut_->DispatchStep());

    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{
                                {"first", 10, POLLIN}, {"second", 20, POLLIN}, {"second", 1, 0}, {"first", 2, 0}}));
    EXPECT_TRUE(
        logs_.ContainsExactly("D EVENT dispatch <IOEVENT> -> first, eventId 10 eventInfo POLLIN  (0x00000001)"));
    EXPECT_TRUE(logs_.ContainsExactly("D EVENT dispatch <EVENT QUEUE> -> second, eventId 1 eventInfo 0"));
    EXPECT_LT(logs_.IndexOf("<IOEVENT> -> second"), logs_.IndexOf("<EVENT QUEUE> -> second"));
}

TEST_F(EventDispatcher_test, WithoutDescriptorsTheStepServesTheQueue) {
    auto machine = StartedMachine("m");
    EXPECT_TRUE(sut_->DispatchStep());  // nothing at all: returns at once
    machine->RaiseTimerEvent(1, 0, 25);
    // The manual clock has not moved, so the timer is not due however long this step takes. After
    // Advance(25ms) the clock stands exactly on the deadline, and that is enough.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_TRUE(deliveries_->empty());
    clock_.Advance(25ms);
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 0}}));
}

TEST_F(EventDispatcher_test, WithoutDescriptorsTheStepSleepsUntilTheTimerIsDueInsteadOfSpinning) {
    auto real = std::make_shared<EventDispatcher>("R", false);
    auto machine = std::make_shared<RecordingFsm>("m", deliveries_);
    machine->Start(real);
    machine->RaiseTimerEvent(2, 0, 25);

    // A step that returned at once would leave the log empty, so finding event 2 after a single
    // call shows that the step waited for the timer.
    EXPECT_TRUE(real->DispatchStep());  // one step: it waits in poll, then the timer is due

    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 2, 0}}));
    machine->StopFsm();
}

TEST_F(EventDispatcher_test, NegativeDescriptorIsRefusedSoSuspendingItCannotPollStandardInput) {
    auto machine = StartedMachine("m");
    Pipe input;
    input.Put();
    const int savedStdin = ::dup(STDIN_FILENO);
    // Puts a pipe with a waiting byte in the place of standard input, so that polling descriptor 0
    // by mistake would report input.
    ASSERT_EQ(::dup2(input.readEnd, STDIN_FILENO), STDIN_FILENO);  // input is waiting on descriptor 0

    sut_->AddIoDescriptor(machine, -1, 4);
    sut_->ConfigureIoDescriptor(machine, -1, EventDispatcher::eIoRead, true);
    // Suspending inverts the bits of the descriptor, and poll() ignores negative entries: 5
    // becomes -6 and is skipped. For -1 the same step would give 0, which is standard input, hence
    // the refusal in AddIoDescriptor().
    sut_->ConfigureIoDescriptor(machine, -1, EventDispatcher::eIoSuspend, true);  // ~(-1) == 0
    machine->RaiseEvent(5, 0);
    // The result is kept and checked further down, after standard input has been put back.
    const bool stepped = sut_->DispatchStep();
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);

    EXPECT_TRUE(stepped);
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 5, 0}}));
    EXPECT_TRUE(logs_.Contains("D AddIoDescriptor: IO descriptor must not be negative : FSM m", EHVLLogLevel::kFatal));
    EXPECT_TRUE(logs_.Contains("D ConfigureIoDescriptor: FSM m IO descriptor not found", EHVLLogLevel::kFatal));
}

TEST_F(EventDispatcher_test, PollWaitsForTheEarliestTimerOnTheRealClock) {
    auto real = std::make_shared<EventDispatcher>("R", false);
    auto machine = std::make_shared<RecordingFsm>("m", deliveries_);
    machine->Start(real);
    Pipe idle;
    // Gives the step something to poll that never becomes ready, so the timer alone can end the
    // wait.
    real->AddIoDescriptor(machine, idle.readEnd, 1);
    real->ConfigureIoDescriptor(machine, idle.readEnd, EventDispatcher::eIoRead, true);
    machine->RaiseTimerEvent(2, 0, 25);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(real->DispatchStep());  // one poll that times out, then the timer is due
    // The start is taken after the timer was raised, so the measured time can fall a little short
    // of 25 ms; the bound leaves one millisecond for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 24ms);
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 2, 0}}));
    machine->StopFsm();
}

TEST_F(EventDispatcher_test, SuspendedDescriptorIsNotReportedUntilResumed) {
    auto machine = StartedMachine("m");
    Pipe pipe;
    WatchForInput(machine, pipe, 5);
    pipe.Put();
    // The byte is already in the pipe, so only the suspension keeps event 5 from being delivered
    // in the next step.
    sut_->ConfigureIoDescriptor(machine, pipe.readEnd, EventDispatcher::eIoSuspend, true);
    machine->RaiseEvent(1, 0);  // time-out 0, so the step cannot block
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 0}}));

    sut_->ConfigureIoDescriptor(machine, pipe.readEnd, EventDispatcher::eIoSuspend, false);
    // Nobody has read the byte, so the resumed descriptor is reported by the very next poll.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(deliveries_->back(), (Delivery{"m", 5, POLLIN}));

    // Disabling input in place works without a rebuild as well.
    sut_->ConfigureIoDescriptor(machine, pipe.readEnd, EventDispatcher::eIoRead, false);
    // The byte is still unread here too. With reading switched off event 5 does not come again,
    // and the log ends with three entries: 1, 5, 2.
    machine->RaiseEvent(2, 0);
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(deliveries_->back(), (Delivery{"m", 2, 0}));
    EXPECT_EQ(deliveries_->size(), 3u);
}

TEST_F(EventDispatcher_test, WritableAndHangupAreReportedWithTheirFlags) {
    auto machine = StartedMachine("m");
    Pipe pipe;
    sut_->AddIoDescriptor(machine, pipe.writeEnd, 8);
    sut_->ConfigureIoDescriptor(machine, pipe.writeEnd, EventDispatcher::eIoWrite, true);
    // An empty pipe has room for writing, so poll() returns at once and the step does not wait.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(deliveries_->back(), (Delivery{"m", 8, POLLOUT}));
    EXPECT_TRUE(logs_.ContainsExactly("D EVENT dispatch <IOEVENT> -> m, eventId 8 eventInfo POLLOUT  (0x00000004)"));

    // Has to precede the close below, or the dispatcher would go on polling a closed descriptor
    // number.
    sut_->RemoveIoDescriptor(machine, pipe.writeEnd);
    WatchForInput(machine, pipe, 9);
    ::close(pipe.writeEnd);
    pipe.writeEnd = ::dup(pipe.readEnd);  // keep the destructor's close harmless
    // The dup keeps no writer, so the read end reports hang-up.
    EXPECT_TRUE(sut_->DispatchStep());
    // Only reading was asked for, but poll() reports hang-up whether requested or not. The pipe is
    // empty, so POLLIN is not set beside it.
    EXPECT_EQ(deliveries_->back(), (Delivery{"m", 9, POLLHUP}));
}

TEST_F(EventDispatcher_test, EventRaisedByAStateFunctionEndsTheIteration) {
    auto machine = StartedMachine("m");
    Pipe idle;
    WatchForInput(machine, idle, 5);  // makes every step poll
    machine->onEvent = [&](int eventId, int) {
        if (eventId == 1) machine->RaiseEvent(3, 0);
    };
    machine->RaiseEvent(1, 0);
    machine->RaiseEvent(2, 0);

    // Event 2 is due as well, but the hook raises event 3 while event 1 is being delivered, and a
    // changed queue ends the iteration. Events 2 and 3 are left for the second step, which
    // delivers both because nothing is raised during it.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 0}}));
    EXPECT_EQ(sut_->NextTimeoutMillisec(), 0);  // the next poll does not wait
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 0}, {"m", 2, 0}, {"m", 3, 0}}));
}

TEST_F(EventDispatcher_test, ClearingAnEventFromAStateFunctionAlsoEndsTheIteration) {
    auto machine = StartedMachine("m");
    machine->onEvent = [&](int eventId, int) {
        // Removes the pending timer 9 from inside the delivery of event 1. Taking an event out
        // ends the iteration just as adding one does. Of the three events raised, one is delivered
        // and one cleared, so event 2 is the single one still pending.
        if (eventId == 1) sut_->ClearEvent(machine, 9, true);
    };
    machine->RaiseEvent(1, 0);
    machine->RaiseEvent(2, 0);
    machine->RaiseTimerEvent(9, 0, 1000);
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, 0}}));
    EXPECT_EQ(sut_->PendingEventCount(), 1u);
}

TEST_F(EventDispatcher_test, DescriptorChangesDuringDeliveryDeferRemainingReadyEntries) {
    auto machine = StartedMachine("m");
    Pipe a, b;
    WatchForInput(machine, a, 1);
    WatchForInput(machine, b, 2);
    // Both pipes are ready in the same poll. Removing a's descriptor changes the set the
    // dispatcher is working through, so it does not go on to b with the results of that poll.
    machine->onEvent = [&](int eventId, int) {
        if (eventId == 1) {
            a.Take();
            sut_->RemoveIoDescriptor(machine, a.readEnd);
        }
    };
    a.Put();
    b.Put();
    machine->RaiseEvent(7, 0);
    EXPECT_TRUE(sut_->DispatchStep());
    // b stays ready for the next poll; the queue is still served in this iteration.
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, POLLIN}, {"m", 7, 0}}));
    machine->RaiseEvent(8, 0);
    // The byte in b was never taken, so the new poll reports it again, and event 2 comes before
    // the queued event 8.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 1, POLLIN}, {"m", 7, 0}, {"m", 2, POLLIN}, {"m", 8, 0}}));
}

TEST_F(EventDispatcher_test, MachineStoppingItselfDuringDeliveryStaysAliveUntilItReturns) {
    std::weak_ptr<RecordingFsm> watched;
    {
        auto machine = StartedMachine("m");
        Pipe pipe;
        WatchForInput(machine, pipe, 1);
        // Captures a raw pointer on purpose: a shared_ptr stored in the machine's own hook would
        // make the machine own itself, and the weak pointer below would never expire.
        machine->onEvent = [raw = machine.get()](int, int) { raw->StopFsm(); };
        watched = machine;
        pipe.Put();
        machine.reset();  // only the dispatcher owns it now
        EXPECT_TRUE(sut_->DispatchStep());
    }
    // StopFsm() ends the dispatcher's ownership in the middle of the delivery. The machine has to
    // last until the hook returns, and after the step no owner may be left.
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(logs_.Contains("m: State transition to FsmStateTerminated"));
}

TEST_F(EventDispatcher_test, RegistrationMisuseIsLoggedFatalAndIgnored) {
    auto machine = StartedMachine("m");
    auto stranger = std::make_shared<RecordingFsm>("stranger", deliveries_);
    Pipe pipe;
    WatchForInput(machine, pipe, 1);
    // The same machine and descriptor a second time, with another event id. The call is refused,
    // so the id stays 1, as the last expectation confirms.
    sut_->AddIoDescriptor(machine, pipe.readEnd, 2);
    sut_->AddIoDescriptor(stranger, pipe.readEnd, 3);
    sut_->AddIoDescriptor(machine, -1, 4);
    sut_->ConfigureIoDescriptor(stranger, pipe.readEnd, EventDispatcher::eIoRead, true);
    sut_->ConfigureIoDescriptor(machine, 999, EventDispatcher::eIoSuspend, true);
    // A value outside the known event types is reported twice, once for ioData and once for
    // PollStruct, which is why this one call accounts for two of the expected messages.
    sut_->ConfigureIoDescriptor(machine, pipe.readEnd, static_cast<EventDispatcher::IoEventType>(7), true);
    sut_->RemoveIoDescriptor(stranger, pipe.readEnd);
    sut_->RemoveIoDescriptor(machine, 998);
    sut_->RemoveFsm(stranger);

    const std::vector<std::string> expected = {
        "D AddIoDescriptor: FSM m cannot add IO descriptor again",
        "D AddIoDescriptor: FSM stranger not found",
        "D AddIoDescriptor: IO descriptor must not be negative : FSM m",
        "D ConfigureIoDescriptor: FSM stranger FSM not found",
        "D ConfigureIoDescriptor: FSM m IO descriptor not found",
        "D ConfigureIoDescriptor: FSM m unknown event type in ioData set: 7",
        "D ConfigureIoDescriptor: FSM m unknown event type in PollStruct set: 7",
        "D RemoveIoDescriptor: fsm stranger not found",
        "D RemoveIoDescriptor 998 not found",
        "D RemoveFsm: fsm stranger not found",
    };
    for (const auto& text : expected) {
        EXPECT_TRUE(logs_.Contains(text, EHVLLogLevel::kFatal)) << text;
    }

    // The original registration still works: event id 1, input watched, not suspended.
    pipe.Put();
    // Keeps the step from waiting in poll() if the registration had been damaged; the test then
    // fails instead of hanging.
    machine->RaiseEvent(5, 0);
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(deliveries_->front(), (Delivery{"m", 1, POLLIN}));
}

TEST_F(EventDispatcher_test, RegistrationQueriesAndRemovalAreLogged) {
    auto machine = StartedMachine("m");
    EXPECT_TRUE(logs_.Contains("AddFsm: m", EHVLLogLevel::kInfo));
    EXPECT_TRUE(sut_->IsFsmRegistered(machine));
    EXPECT_TRUE(logs_.Contains("D IsFsmRegistered: m", EHVLLogLevel::kDebug));
    sut_->AddFsm(machine);  // no duplicate check: two groups
    // Takes away one of the two registrations. The machine counts as registered until the second
    // removal.
    sut_->RemoveFsm(machine);
    EXPECT_TRUE(sut_->IsFsmRegistered(machine));
    sut_->RemoveFsm(machine);
    EXPECT_FALSE(sut_->IsFsmRegistered(machine));
    EXPECT_EQ(logs_.Count("D RemoveFsm: m"), 2u);
}

TEST_F(EventDispatcher_test, PayloadIsHandedOverOrDestroyedRightAfterTheStateFunction) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto machine = StartedMachine("m");
    std::unique_ptr<fsm::FsmEventData> taken;
    machine->onEvent = [&](int eventId, int) {
        // A state function may move the payload out of the dispatcher and so keep it. Payload 11
        // survives this way; payload 22 is not taken and is gone before event 3 is delivered, so
        // the count is 1 there and also at the end.
        if (eventId == 1) taken = std::move(machine->GetDispatcher()->currentEventData);
        if (eventId == 3) {
            EXPECT_EQ(*destroyed, 1);  // payload of event 2 is gone already
        }
    };
    machine->RaiseEvent(1, 0, std::make_unique<CountedPayload>(11, destroyed));
    machine->RaiseEvent(2, 0, std::make_unique<CountedPayload>(22, destroyed));
    machine->RaiseEvent(3, 0);
    EXPECT_TRUE(sut_->DispatchStep());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(dynamic_cast<CountedPayload&>(*taken).value, 11);
    EXPECT_EQ(*destroyed, 1);
}

TEST_F(EventDispatcher_test, ExitDispatchingEndsTheLoopWithItsResultAndStopsTheAsyncQueue) {
    // Runs with both values, so DispatchEvents() has to return what ExitDispatching() was given
    // and cannot pass with a constant.
    for (const bool result : {false, true}) {
        auto dispatcher = std::make_shared<EventDispatcher>("X", true);
        auto machine = std::make_shared<RecordingFsm>("m", deliveries_);
        machine->Start(dispatcher);
        machine->onEvent = [&](int eventId, int) {
            if (eventId == 2) dispatcher->ExitDispatching(result);
        };
        machine->RaiseEvent(1, 0);
        machine->RaiseTimerEvent(2, 0, 1);
        // Falls due one millisecond after the timer that ends the loop, so it is still in the
        // queue afterwards and makes the pending count 1.
        machine->RaiseTimerEvent(3, 0, 2);  // never delivered
        EXPECT_EQ(dispatcher->DispatchEvents(), result);
        EXPECT_EQ(dispatcher->GetAsyncEventQueue(), nullptr);
        EXPECT_TRUE(logs_.Contains("X/AsyncEventQueue: StopFsm"));
        EXPECT_TRUE(logs_.Contains("X ExitDispatching", EHVLLogLevel::kInfo));
        EXPECT_EQ(deliveries_->back(), (Delivery{"m", 2, 0}));
        EXPECT_EQ(dispatcher->PendingEventCount(), 1u);
        machine->StopFsm();
        // Otherwise the second round could pass on messages left by the first.
        logs_.Clear();
    }
}

TEST_F(EventDispatcher_test, FailingPollIsLoggedAndRetriedWithoutServingTheQueue) {
    auto machine = StartedMachine("m");
    Pipe a, b;
    WatchForInput(machine, a, 1);
    WatchForInput(machine, b, 2);
    machine->RaiseEvent(3, 0);
    {
        // Two watched descriptors against a limit of 1 make poll() fail with EINVAL; this is why
        // the test needs a second pipe. Event 3 is already due but stays queued, because a failed
        // poll ends the step before the queue is served.
        DescriptorLimit limit(1);  // poll() refuses more entries than the descriptor limit
        EXPECT_TRUE(sut_->DispatchStep());
    }
    EXPECT_TRUE(logs_.ContainsExactly("D poll result -1 errno: " + std::to_string(EINVAL)));
    EXPECT_TRUE(logs_.Contains("D poll result", EHVLLogLevel::kDebug));
    EXPECT_TRUE(deliveries_->empty());
    // The limit is back to normal here, so the retry succeeds and event 3 is delivered.
    EXPECT_TRUE(sut_->DispatchStep());
    EXPECT_EQ(*deliveries_, (std::vector<Delivery>{{"m", 3, 0}}));
}

TEST_F(EventDispatcher_test, DestructionLogsAndReleasesMachinesAndPendingEvents) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto machine = StartedMachine("m");
    // The manual clock stands still, so this timer never falls due, and its payload can only die
    // together with the queue.
    machine->RaiseTimerEvent(1, 0, 100, std::make_unique<CountedPayload>(1, destroyed));
    std::weak_ptr<RecordingFsm> watched = machine;
    machine.reset();
    sut_.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(*destroyed, 1);
    // The three messages give the order of destruction: the dispatcher first, then the queue with
    // the timer in it, and the machine last.
    const long dispatcherGone = logs_.IndexOf("~EventDispatcher");
    ASSERT_GE(dispatcherGone, 0);
    // The pending timer holds the machine until the queue itself goes.
    EXPECT_LT(dispatcherGone, logs_.IndexOf("~EventQueue"));
    EXPECT_LT(logs_.IndexOf("~EventQueue"), logs_.IndexOf("m: ~Fsm"));
}

TEST(PollFlags, NamesEachFlagInFixedOrder) {
    // Each name is followed by a space, including the last. The order of names does not depend on
    // the numeric values: POLLRDHUP comes last although POLLNVAL is followed by it only in the
    // text. A flag without a name, such as POLLPRI, gives an empty string.
    const std::vector<std::tuple<int, std::string>> cases = {
        {0, ""},
        {POLLIN, "POLLIN "},
        {POLLIN | POLLHUP, "POLLIN POLLHUP "},
        {POLLRDHUP | POLLNVAL | POLLERR | POLLHUP | POLLOUT | POLLIN,
         "POLLIN POLLOUT POLLHUP POLLERR POLLNVAL POLLRDHUP "},
        {POLLPRI, ""},
    };
    for (const auto& [flags, text] : cases) EXPECT_EQ(fsm::PollFlagString(flags), text) << flags;
    EXPECT_TRUE(fsm::IoEventReadable(POLLIN));
    EXPECT_TRUE(fsm::IoEventWritable(POLLOUT));
    EXPECT_TRUE(fsm::IoEventHangup(POLLHUP));
    EXPECT_TRUE(fsm::IoEventRdhup(POLLRDHUP));
    EXPECT_TRUE(fsm::IoEventError(POLLERR));
    EXPECT_TRUE(fsm::IoEventInvalid(POLLNVAL));
    // A value with other flags set must not count as readable, so the check has to test its own
    // bit and not just for a nonzero value.
    EXPECT_FALSE(fsm::IoEventReadable(POLLOUT | POLLHUP));
}

TEST(SetNonBlocking, SetsTheFlagAndReportsFailures) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(fsm::SetNonBlocking(fds[0]), 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    char byte;
    // The write end is still open and the pipe is empty, so without the flag this read would wait
    // forever.
    EXPECT_EQ(::read(fds[0], &byte, 1), -1);  // would block
    ::close(fds[0]);
    ::close(fds[1]);
    // Both ends are closed, so the number no longer refers to a descriptor and the call fails.
    // Nothing may be opened between the close and this line, since the number could be reused.
    EXPECT_EQ(fsm::SetNonBlocking(fds[0]), -1);
}

}  // namespace
}  // namespace fsm_test
