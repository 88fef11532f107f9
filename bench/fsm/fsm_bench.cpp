// Costs of the event loop: immediate events through DispatchEvents, timer insert and pop,
// and cross-thread RaiseAsyncEvent to delivery. Log threshold debug, as in the service.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fsm/EventDispatcher.h"
#include "fsm/Fsm.h"
#include "hvl_logging/HVLLogEntry.h"
#include "hvl_logging/HVLLogging.h"

namespace {

using hvl_logging::EHVLLogLevel;
using hvl_logging::HVLLogging;

constexpr int kNext = 1;
constexpr int kLast = 2;

// Counts deliveries; asks the dispatcher to exit on kLast, or after `exitAfter` events.
class CountingFsm : public fsm::Fsm {
public:
    CountingFsm() : Fsm("bench") {}
    void Start(const std::shared_ptr<fsm::EventDispatcher>& dispatcher) {
        SetupFsm(dispatcher, nullptr, 0);
        SetFsmState(&CountingFsm::StateCounting, "StateCounting");
    }
    void StateCounting(int eventId, int eventInfo) {
        ++delivered;
        if (chainRemaining > 0) {
            --chainRemaining;
            RaiseEvent(kNext, eventInfo);
        } else if (eventId == kLast || delivered.load(std::memory_order_relaxed) == exitAfter) {
            GetDispatcher()->ExitDispatching(true);
        }
    }
    void OnTerminate() override {}

    std::atomic<long> delivered{0};
    long exitAfter = -1;
    long chainRemaining = 0;
};

// Time stands still: timers never become due unless asked.
class FrozenClockDispatcher : public fsm::EventDispatcher {
public:
    FrozenClockDispatcher() : EventDispatcher("bench", false, [this] { return now; }) {}
    TimePoint now{std::chrono::hours(1)};
};

void InitBenchLogging() { HVLLogging::InitLogging("FSM-BENCH", EHVLLogLevel::kDebug); }

// A dispatcher with one started machine. Leaving DispatchEvents stops the asynchronous
// queue, so each round that needs a fresh loop calls Renew (outside the timed part).
struct Loop {
    explicit Loop(bool asyncQueue) : asyncQueueEnabled(asyncQueue) { Renew(); }
    ~Loop() { machine->StopFsm(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    void Renew() {
        if (machine) machine->StopFsm();
        dispatcher = std::make_shared<fsm::EventDispatcher>("bench", asyncQueueEnabled);
        machine = std::make_shared<CountingFsm>();
        machine->Start(dispatcher);
    }
    bool asyncQueueEnabled;
    std::shared_ptr<fsm::EventDispatcher> dispatcher;
    std::shared_ptr<CountingFsm> machine;
};

// A batch of immediate events raised up front and delivered in one loop run.
// Arg: 0 without, 1 with the asynchronous queue (its descriptor makes every step poll).
void BM_ImmediateEventsBatch(benchmark::State& state) {
    InitBenchLogging();
    constexpr int kBatch = 1000;
    Loop loop(state.range(0) != 0);
    for (auto _ : state) {
        for (int i = 0; i < kBatch - 1; ++i) loop.machine->RaiseEvent(kNext, i);
        loop.machine->RaiseEvent(kLast, 0);
        if (!loop.dispatcher->DispatchEvents()) state.SkipWithError("the loop ended without its exit request");
        state.PauseTiming();
        loop.Renew();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ImmediateEventsBatch)->Arg(0)->Arg(1);

// Each delivery raises the next event, so every event ends a loop iteration (and, with the
// asynchronous queue's descriptor registered, costs one poll with time-out 0).
void BM_ImmediateEventsChain(benchmark::State& state) {
    InitBenchLogging();
    constexpr int kChain = 1000;
    Loop loop(state.range(0) != 0);
    for (auto _ : state) {
        loop.machine->chainRemaining = kChain - 1;
        loop.machine->exitAfter = kChain;
        loop.machine->RaiseEvent(kNext, 0);
        if (!loop.dispatcher->DispatchEvents()) state.SkipWithError("the loop ended without its exit request");
        state.PauseTiming();
        loop.Renew();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}
BENCHMARK(BM_ImmediateEventsChain)->Arg(0)->Arg(1);

// One timer inserted and popped while `range(0)` other timers are pending.
void BM_TimerInsertAndPop(benchmark::State& state) {
    InitBenchLogging();
    auto queue = std::make_shared<FrozenClockDispatcher>();
    auto machine = std::make_shared<CountingFsm>();
    machine->Start(queue);
    for (long i = 0; i < state.range(0); ++i) machine->RaiseTimerEvent(kNext, 0, 1000 + static_cast<int>(i % 977));
    std::shared_ptr<fsm::Fsm> target;
    int eventId = 0;
    int eventInfo = 0;
    std::unique_ptr<fsm::FsmEventData> data;
    for (auto _ : state) {
        machine->RaiseTimerEvent(kNext, 0, 0);
        benchmark::DoNotOptimize(queue->PopNextEvent(target, eventId, eventInfo, data));
    }
    state.SetItemsProcessed(state.iterations());
    machine->StopFsm();
}
BENCHMARK(BM_TimerInsertAndPop)->Arg(0)->Arg(16)->Arg(1024);

// Cancelling a timer walks the whole queue.
void BM_TimerInsertAndClear(benchmark::State& state) {
    InitBenchLogging();
    auto queue = std::make_shared<FrozenClockDispatcher>();
    auto machine = std::make_shared<CountingFsm>();
    machine->Start(queue);
    for (long i = 0; i < state.range(0); ++i) machine->RaiseTimerEvent(kNext, 0, 1000 + static_cast<int>(i % 977));
    auto self = std::static_pointer_cast<fsm::Fsm>(machine);
    for (auto _ : state) {
        machine->RaiseTimerEvent(kLast, 0, 5000);  // after all others: a full walk
        benchmark::DoNotOptimize(queue->ClearEvent(self, kLast, false));
    }
    state.SetItemsProcessed(state.iterations());
    machine->StopFsm();
}
BENCHMARK(BM_TimerInsertAndClear)->Arg(0)->Arg(16)->Arg(1024);

// Throughput: another thread raises a batch while the dispatcher thread delivers it.
void BM_AsyncEventsCrossThread(benchmark::State& state) {
    InitBenchLogging();
    constexpr int kBatch = 1000;
    Loop loop(true);
    for (auto _ : state) {
        loop.machine->exitAfter = kBatch;
        std::thread raiser([machine = loop.machine] {
            for (int i = 0; i < kBatch; ++i) machine->RaiseAsyncEvent(kNext, i);
        });
        if (!loop.dispatcher->DispatchEvents()) state.SkipWithError("the loop ended without its exit request");
        raiser.join();
        state.PauseTiming();
        loop.Renew();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncEventsCrossThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Latency: one event raised on another thread, timed until its state function has run.
void BM_AsyncEventRoundTrip(benchmark::State& state) {
    InitBenchLogging();
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("bench", true);
    auto machine = std::make_shared<CountingFsm>();
    machine->Start(dispatcher);
    std::atomic<bool> exitedAsAsked{false};
    std::thread loop([&dispatcher, &exitedAsAsked] { exitedAsAsked = dispatcher->DispatchEvents(); });
    long expected = 0;
    for (auto _ : state) {
        machine->RaiseAsyncEvent(kNext, 0);
        ++expected;
        while (machine->delivered.load(std::memory_order_acquire) != expected) std::this_thread::yield();
    }
    machine->RaiseAsyncEvent(kLast, 0);
    loop.join();
    if (!exitedAsAsked) state.SkipWithError("the loop ended without its exit request");
    state.SetItemsProcessed(state.iterations());
    machine->StopFsm();
}
BENCHMARK(BM_AsyncEventRoundTrip)->UseRealTime();

// What one verbose record's text costs to build: the work the dispatcher skips per
// raised and per delivered event while verbose is disabled.
void BM_VerboseRecordTextBuilt(benchmark::State& state) {
    const std::string queueName = "OSKA-SH-Dispatcher";
    const std::string source = "OskaSessionHandlerFsm";
    const std::string target = "OskaKeyAgreement";
    int eventId = 0;
    for (auto _ : state) {
        hvl_logging::HVLLogEntry entry(queueName);
        entry << " EVENT raised " << source << " -> " << target << ", eventId " << ++eventId << " eventInfo " << 7;
        HVLLogging::LogVerbose(entry);
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_VerboseRecordTextBuilt);

void BM_VerboseRecordSkipped(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HVLLogging::IsEnabled(EHVLLogLevel::kVerbose));
}
BENCHMARK(BM_VerboseRecordSkipped);

}  // namespace

BENCHMARK_MAIN();
