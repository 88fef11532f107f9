/*
 * Checks a timed event queue for order, waiting time, clearing, payload ownership and logging,
 * using a clock that moves when a test advances it. Tests raise immediate and timer events for
 * machines that merely serve as targets, advance the clock, and pop what is due into plain records
 * to compare. The clock stands still between raises, so equal due times are exact and the order of
 * raising decides. Reading the queue's modified flag also resets it, so a test that raised events
 * must read it once before it can judge a later call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FsmTestMachines.h"
#include "oska_test/LogCapture.h"

namespace fsm_test {
namespace {

using namespace std::chrono_literals;

// Equality compares the pointer, so two machines with the same name still differ. The record owns
// nothing; a test keeps its own shared_ptr while it compares.
struct Popped {
    fsm::Fsm* machine;
    int eventId;
    int eventInfo;
    bool operator==(const Popped&) const = default;
};

class EventQueue_test : public ::testing::Test {
protected:
    void SetUp() override { EnableVerboseLogging(); }

    std::shared_ptr<RecordingFsm> NewMachine(const std::string& machineName) {
        return std::make_shared<RecordingFsm>(machineName, deliveries_);
    }

    // Pops until the queue refuses, keeping the order. Events not yet due stay queued, so an empty
    // result does not prove an empty queue. Payloads are not recorded and are gone at the latest
    // on return.
    std::vector<Popped> PopAllDue() {
        std::vector<Popped> popped;
        std::shared_ptr<fsm::Fsm> machine;
        int eventId = 0;
        int eventInfo = 0;
        std::unique_ptr<fsm::FsmEventData> data;
        while (sut_.PopNextEvent(machine, eventId, eventInfo, data))
            popped.push_back({machine.get(), eventId, eventInfo});
        return popped;
    }

    // Declared first, hence destroyed last: it still exists when the queue is torn down and logs
    // that.
    oska_test::LogCapture logs_;
    std::shared_ptr<std::vector<Delivery>> deliveries_ = std::make_shared<std::vector<Delivery>>();
    ManualClock clock_;
    // Built from clock_, which must therefore stay declared above it.
    ManualClockQueue sut_{clock_};
};

// With the clock at 0, event 5 is due at -20 ms, events 1 to 4 at 0 ms, and 10 and 11 at 5 ms. A
// raise without delay ranks like a 0 ms timer, so event 3 keeps its place between 2 and 4.
TEST_F(EventQueue_test, DeliversEqualDueTimesInRaiseOrderAndTimersByDueTime) {
    auto a = NewMachine("a");
    auto b = NewMachine("b");
    sut_.RaiseTimerEvent(a, a, 10, 0, nullptr, 5);
    sut_.RaiseEvent(a, a, 1, 0, nullptr);
    sut_.RaiseEvent(a, b, 2, 0, nullptr);
    sut_.RaiseTimerEvent(nullptr, a, 3, 0, nullptr, 0);  // same due time as the immediate ones
    sut_.RaiseEvent(b, a, 4, 0, nullptr);
    sut_.RaiseTimerEvent(a, b, 11, 0, nullptr, 5);   // same due time as the first timer
    sut_.RaiseTimerEvent(a, a, 5, 0, nullptr, -20);  // negative: already overdue, comes first

    EXPECT_EQ(PopAllDue(), (std::vector<Popped>{
                               {a.get(), 5, 0}, {a.get(), 1, 0}, {b.get(), 2, 0}, {a.get(), 3, 0}, {a.get(), 4, 0}}));
    clock_.Advance(5ms);
    EXPECT_EQ(PopAllDue(), (std::vector<Popped>{{a.get(), 10, 0}, {b.get(), 11, 0}}));
    EXPECT_EQ(sut_.NextTimeoutMillisec(), -1);
}

// The time left is cut to whole milliseconds, and an event is due once that gives 0. After 18.5 of
// 20 ms, 1.5 ms are left and give 1, so nothing pops. Time-out and pop must share this limit; a
// time-out of 0 with a refused pop would make a waiting loop spin.
TEST_F(EventQueue_test, NextTimeoutRoundsSoAWaitNeverEndsMoreThanOneMillisecondEarly) {
    auto a = NewMachine("a");
    sut_.RaiseTimerEvent(a, a, 1, 2, nullptr, 20);
    EXPECT_EQ(sut_.NextTimeoutMillisec(), 20);
    EXPECT_TRUE(PopAllDue().empty());

    clock_.Advance(18500us);
    EXPECT_EQ(sut_.NextTimeoutMillisec(), 1);
    EXPECT_TRUE(PopAllDue().empty());

    clock_.Advance(600us);  // 19.1 ms: 0.9 ms before the due time counts as due
    EXPECT_EQ(sut_.NextTimeoutMillisec(), 0);
    EXPECT_EQ(PopAllDue(), (std::vector<Popped>{{a.get(), 1, 2}}));
}

// An overdue event must give 0, because -1 already means an empty queue. One nanosecond turns 1 ms
// into 0 (999,999 ns left), while 3 ms less 999,999 ns leaves 2.000001 ms and gives 2. The largest
// int must come through without overflow.
TEST_F(EventQueue_test, NextTimeoutBoundaries) {
    auto a = NewMachine("a");
    // {timer ms, clock advance, expected time-out}
    const std::vector<std::tuple<int, std::chrono::nanoseconds, int>> cases = {
        {0, 0ns, 0},         {1, 0ns, 1},       {1, 1ns, 0},
        {0, 999'999ns, 0},    // overdue by less than 1 ms
        {0, 1'000'000ns, 0},  // overdue by 1 ms or more
        {0, 5s, 0},          {3, 999'999ns, 2}, {std::numeric_limits<int>::max(), 0ns, std::numeric_limits<int>::max()},
    };
    for (const auto& [msec, advance, expected] : cases) {
        // A fresh clock and queue per case keep events and elapsed time from carrying over.
        ManualClock localClock;
        ManualClockQueue queue(localClock);
        queue.RaiseTimerEvent(a, a, 1, 0, nullptr, msec);
        localClock.Advance(advance);
        EXPECT_EQ(queue.NextTimeoutMillisec(), expected) << msec << " ms after " << advance.count() << " ns";
    }
}

// -1 is also what poll takes for waiting without limit. A pop that finds nothing leaves the
// caller's event id as it was.
TEST_F(EventQueue_test, EmptyQueueWaitsWithoutLimitAndPopsNothing) {
    EXPECT_EQ(sut_.NextTimeoutMillisec(), -1);
    std::shared_ptr<fsm::Fsm> machine;
    int eventId = 7;
    int eventInfo = 8;
    std::unique_ptr<fsm::FsmEventData> data;
    EXPECT_FALSE(sut_.PopNextEvent(machine, eventId, eventInfo, data));
    EXPECT_EQ(eventId, 7);
    EXPECT_FALSE(sut_.EventQueueModified());
}

TEST_F(EventQueue_test, ClearEventRemovesFirstOrAllMatchesAndTracksModified) {
    auto a = NewMachine("a");
    auto b = NewMachine("b");
    // Raise order and due order differ on purpose: for target a and id 1, infos 10, 20 and 30 are
    // due after 30, 10 and 20 ms. The last two entries differ in id or target and must survive
    // each clear. The second read proves the flag is reset.
    const auto fill = [&] {
        sut_.RaiseTimerEvent(a, a, 1, 10, nullptr, 30);
        sut_.RaiseTimerEvent(a, a, 1, 20, nullptr, 10);
        sut_.RaiseTimerEvent(a, a, 1, 30, nullptr, 20);
        sut_.RaiseTimerEvent(a, a, 2, 20, nullptr, 5);
        sut_.RaiseTimerEvent(b, b, 1, 20, nullptr, 5);
        EXPECT_TRUE(sut_.EventQueueModified());
        EXPECT_FALSE(sut_.EventQueueModified());
    };
    // One hour is past every due time used here, so this empties the queue for the next fill().
    const auto remaining = [&] {
        clock_.Advance(1h);
        return PopAllDue();
    };

    fill();
    EXPECT_TRUE(sut_.ClearEvent(a, 1, false));  // the earliest match only (due in 10 ms)
    EXPECT_TRUE(sut_.EventQueueModified());
    EXPECT_EQ(remaining(),
              (std::vector<Popped>{{a.get(), 2, 20}, {b.get(), 1, 20}, {a.get(), 1, 30}, {a.get(), 1, 10}}));

    fill();
    EXPECT_TRUE(sut_.ClearEvent(a, 1, true));
    EXPECT_EQ(remaining(), (std::vector<Popped>{{a.get(), 2, 20}, {b.get(), 1, 20}}));

    fill();
    EXPECT_TRUE(sut_.ClearEvent(a, 1, 20, true));  // same target and id, other infos stay
    EXPECT_EQ(remaining(),
              (std::vector<Popped>{{a.get(), 2, 20}, {b.get(), 1, 20}, {a.get(), 1, 30}, {a.get(), 1, 10}}));

    // Clears without a match must leave all five events and the flag, just reset by fill(),
    // unchanged.
    fill();
    EXPECT_FALSE(sut_.ClearEvent(a, 3, true));
    EXPECT_FALSE(sut_.ClearEvent(a, 1, 99, false));
    EXPECT_FALSE(sut_.ClearEvent(NewMachine("a"), 1, true));  // same name, other object
    EXPECT_FALSE(sut_.EventQueueModified());
    EXPECT_EQ(remaining().size(), 5u);
}

TEST_F(EventQueue_test, PoppingHandsOverThePayloadWithoutSettingModified) {
    auto a = NewMachine("a");
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    sut_.RaiseEvent(a, a, 1, 0, std::make_unique<CountedPayload>(42, destroyed));
    sut_.RaiseEvent(a, a, 2, 0, std::make_unique<CountedPayload>(43, destroyed));
    // Discards the flag set by the two raises, so the last check speaks for the pops alone.
    sut_.EventQueueModified();

    std::shared_ptr<fsm::Fsm> machine;
    int eventId = 0;
    int eventInfo = 0;
    std::unique_ptr<fsm::FsmEventData> data;
    ASSERT_TRUE(sut_.PopNextEvent(machine, eventId, eventInfo, data));
    EXPECT_EQ(dynamic_cast<CountedPayload&>(*data).value, 42);
    ASSERT_TRUE(sut_.PopNextEvent(machine, eventId, eventInfo, data));  // replaces and destroys the first
    EXPECT_EQ(*destroyed, 1);
    EXPECT_EQ(dynamic_cast<CountedPayload&>(*data).value, 43);
    EXPECT_FALSE(sut_.EventQueueModified());
}

// Each pending event holds a shared_ptr to its target: two events plus the local variable make 3.
// The sut_ queue outlives the block, so the logged destruction is that of the inner queue.
TEST_F(EventQueue_test, DestructionDestroysPendingPayloadsAndReleasesTargets) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto a = NewMachine("a");
    {
        ManualClockQueue queue(clock_);
        queue.RaiseTimerEvent(nullptr, a, 1, 0, std::make_unique<CountedPayload>(1, destroyed), 100);
        queue.RaiseEvent(nullptr, a, 2, 0, std::make_unique<CountedPayload>(2, destroyed));
        EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(*destroyed, 2);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_TRUE(logs_.ContainsExactly("~EventQueue"));
}

// A null sender is logged as NOFSM, and the delay appears for timer events alone. The last check
// matches part of a record, and its level too.
TEST_F(EventQueue_test, LogsRaisedEventsAtVerbose) {
    auto a = NewMachine("a");
    auto b = NewMachine("b");
    sut_.RaiseEvent(a, b, 3, -4, nullptr);
    sut_.RaiseEvent(nullptr, b, 5, 6, nullptr);
    sut_.RaiseTimerEvent(b, a, 7, 8, nullptr, 250);
    EXPECT_TRUE(logs_.ContainsExactly("Q EVENT raised a -> b, eventId 3 eventInfo -4"));
    EXPECT_TRUE(logs_.ContainsExactly("Q EVENT raised NOFSM -> b, eventId 5 eventInfo 6"));
    EXPECT_TRUE(logs_.ContainsExactly("Q EVENT raised b -> a, eventId 7 eventInfo 8 msec 250"));
    EXPECT_TRUE(logs_.Contains("Q EVENT raised b -> a", hvl_logging::EHVLLogLevel::kVerbose));
}

}  // namespace
}  // namespace fsm_test
