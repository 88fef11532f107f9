/*
 * Drives the adapter implementation inside the test process, with a fake platform API and a fake
 * owner that write into one shared journal. A test builds the adapter around the fake API, hands
 * it the owner through Initialize, then triggers a termination, a state change or the keep-alive,
 * and compares the journal and the captured log with what it expects. The adapter acts on threads
 * of its own, so tests first wait for a journal entry, a log record or a thread count and assert
 * afterwards. SIGTERM tests send a real signal to the test process itself.
 */
#include "process_lifecycle_adapter/ProcessLifecycleAdapterImpl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadNames.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/LogCapture.h"
#include "process_lifecycle_adapter/ProcessLifecycleAdapter.h"

namespace process_lifecycle_adapter {
namespace {

using namespace std::chrono_literals;

// Shared journal of the calls the adapter makes on the platform and on its owner, in
// the order they happened across threads.
class Journal {
public:
    void Add(const std::string& entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        changed_.notify_all();
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t Count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    // Returns false when 5 s pass without enough entries. Surplus entries also satisfy it, so
    // tests that need an exact number call Count afterwards.
    bool WaitForCount(const std::string& entry, std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// The adapter owns this object, so tests cannot inspect it directly; the journal it refers to is
// their view of the platform calls and has to outlive the adapter.
class FakeApi : public ProcessLifecycleAdapterApiIf {
public:
    FakeApi(Journal& journal, unsigned short aliveTime) : journal_(journal), aliveTime_(aliveTime) {}
    void Initialize(const std::string& name) override { journal_.Add("Initialize " + name); }
    // The different text lets a test tell which Initialize overload was reached.
    void Initialize(const std::string& name, ProcessLifecycleAdapterStateCallbackIf*) override {
        journal_.Add("Initialize with state callback " + name);
    }
    void Start() override { journal_.Add("Start"); }
    // Counted in steps of 100 ms: 600 means a 60 s period and 1 means 100 ms. With 0 the adapter
    // is expected to run no keep-alive thread.
    unsigned short GetIAmAliveTime() override { return aliveTime_; }
    void IAmAlive() override { journal_.Add("IAmAlive"); }
    void Terminating() override { journal_.Add("Terminating"); }
    // The state is written as its number, so kPrepSD with sequence 4 becomes "StateChanged 2 4".
    void StateChanged(ProcessState state, unsigned int sequence) override {
        journal_.Add("StateChanged " + std::to_string(static_cast<unsigned>(state)) + " " + std::to_string(sequence));
    }
    // Leaves no entry, so calls to this overload do not show up in the compared lists.
    void StateChanged(bool) override {}

private:
    Journal& journal_;
    unsigned short aliveTime_;
};

class FakeOwner : public ProcessLifecycleAdapterCallbackIf {
public:
    explicit FakeOwner(Journal& journal) : journal_(journal) {}
    void ProcessLifecycleAdapterTerminate() override { journal_.Add("OwnerTerminate"); }
    int ProcessLifecycleAdapterGetHealthStatus() override {
        journal_.Add("HealthStatus");
        return healthStatus;
    }
    // Atomic because the adapter may ask for the status on another thread than the one that sets
    // it. The tests use 0 for healthy and 1 for unhealthy.
    std::atomic<int> healthStatus{0};

private:
    Journal& journal_;
};

class ProcessLifecycleAdapterImpl_test : public ::testing::Test {
protected:
    std::unique_ptr<ProcessLifecycleAdapterImpl> MakeSut(unsigned short aliveTime) {
        return std::make_unique<ProcessLifecycleAdapterImpl>(std::make_unique<FakeApi>(journal_, aliveTime));
    }
    // Counts over the whole test process, so a keep-alive thread left behind by an earlier test
    // would be counted too.
    static std::size_t KeepAliveThreads() { return test::CountThreadsNamed(::getpid(), "keepAlive"); }

    oska_test::LogCapture log_;
    Journal journal_;
    // Declared after journal_ so that the journal is constructed before the owner and destroyed
    // after it.
    FakeOwner owner_{journal_};
};

TEST_F(ProcessLifecycleAdapterImpl_test, SendsTheFirstAliveIndicationRightAfterStart) {
    auto sut = MakeSut(600);  // 60 s period: only the first indication can come

    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);
    ASSERT_TRUE(journal_.WaitForCount("IAmAlive", 1));

    // The exact list is stable because the next indication is 60 s away. It also fixes the order:
    // the owner's health is asked before the indication is sent.
    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Initialize svc", "Start", "HealthStatus", "IAmAlive"}));
    EXPECT_TRUE(log_.ContainsExactly("ProcessKeepAliveSignalling, aliveTime =600"));
    EXPECT_EQ(KeepAliveThreads(), 1u);
    sut.reset();
    // A joined thread can stay listed under /proc for a moment after the join returns (seen
    // under qemu); one left behind would stay for the whole 60 s period.
    EXPECT_TRUE(oska_test::WaitUntil([] { return KeepAliveThreads() == 0; }, 2s));
}

TEST_F(ProcessLifecycleAdapterImpl_test, AliveTimeZeroStartsNoKeepAliveThread) {
    auto sut = MakeSut(0);

    EXPECT_EQ(sut->Initialize("svc", &owner_), 0);

    EXPECT_EQ(KeepAliveThreads(), 0u);
    // Start is missing here: without a period the platform is initialized but its supervision is
    // not started.
    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Initialize svc"}));
    EXPECT_TRUE(log_.ContainsExactly("ProcessKeepAliveSignalling, aliveTime =0"));
}

TEST_F(ProcessLifecycleAdapterImpl_test, UnhealthyOwnerStopsTheAliveIndications) {
    owner_.healthStatus = 1;
    auto sut = MakeSut(1);

    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);

    // Waiting for the health query first matters, because a thread count of zero could otherwise
    // just mean that the thread has not started yet.
    ASSERT_TRUE(journal_.WaitForCount("HealthStatus", 1));
    ASSERT_TRUE(oska_test::WaitUntil([] { return KeepAliveThreads() == 0; }, 5s));
    EXPECT_EQ(journal_.Count("IAmAlive"), 0u);
    // With a 100 ms period a surviving thread would soon ask again. The count is taken after the
    // thread has gone, so it is final.
    EXPECT_EQ(journal_.Count("HealthStatus"), 1u);
}

TEST_F(ProcessLifecycleAdapterImpl_test, TerminateReportsThenNotifiesTheOwnerAndEndsTheKeepAliveThread) {
    auto sut = MakeSut(600);
    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);
    ASSERT_TRUE(journal_.WaitForCount("IAmAlive", 1));

    sut->Terminate();
    // The repeated call is logged again, but it must neither report to the platform nor notify the
    // owner a second time.
    sut->Terminate();

    // The thread is in its 60 s wait at this point, so ending within 1 s shows that Terminate
    // wakes it.
    EXPECT_TRUE(oska_test::WaitUntil([] { return KeepAliveThreads() == 0; }, 1s));
    const auto entries = journal_.Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
              (std::vector<std::string>{"Terminating", "OwnerTerminate"}));
    EXPECT_EQ(journal_.Count("Terminating"), 1u);
    EXPECT_EQ(journal_.Count("OwnerTerminate"), 1u);
    EXPECT_EQ(log_.Count("ProcessLifecycleAdapterImpl::Terminate"), 2u);
}

TEST_F(ProcessLifecycleAdapterImpl_test, ConfiguredWithoutTerminatingReportOnlyNotifiesTheOwner) {
    auto sut = MakeSut(0);
    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);
    // Given after Initialize and still effective, since the choice matters only once Terminate
    // runs.
    sut->Configure({.notifyTerminating = false});

    sut->Terminate();

    EXPECT_EQ(journal_.Count("Terminating"), 0u);
    EXPECT_EQ(journal_.Count("OwnerTerminate"), 1u);
}

TEST_F(ProcessLifecycleAdapterImpl_test, SigtermToTheProcessReachesTheOwnerThroughTheSignalThread) {
    auto sut = MakeSut(0);
    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);

    // Without the adapter's handling in place, the default action of SIGTERM would end the test
    // binary here.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

    ASSERT_TRUE(journal_.WaitForCount("OwnerTerminate", 1));
    // The platform report precedes the owner's callback, so it is already in the journal once
    // OwnerTerminate has been seen.
    EXPECT_EQ(journal_.Count("Terminating"), 1u);
    ASSERT_TRUE(log_.WaitFor("SignalHandler: SIGTERM received.", 5s));
    ASSERT_TRUE(log_.WaitFor("ProcessLifecycleAdapterImpl::Terminate", 5s));
    EXPECT_LT(log_.IndexOf("SignalHandler: SIGTERM received."), log_.IndexOf("ProcessLifecycleAdapterImpl::Terminate"));
}

TEST_F(ProcessLifecycleAdapterImpl_test, TerminateBeforeThePlatformObjectExistsOnlyWarns) {
    // Built from the owner alone, so there is no platform object to report to, yet the owner must
    // still be notified.
    ProcessLifecycleAdapterImpl sut(&owner_);

    sut.Terminate();

    EXPECT_TRUE(
        log_.Contains("Cannot notify Terminating, adapter not instantiated", hvl_logging::EHVLLogLevel::kWarning));
    EXPECT_EQ(journal_.Count("OwnerTerminate"), 1u);
}

TEST_F(ProcessLifecycleAdapterImpl_test, SigtermBeforeInitializeReachesTheOwnerOnceInitializeSetsIt) {
    auto sut = MakeSut(0);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // This record proves that the termination was processed while no owner was known, which makes
    // the zero count below meaningful.
    ASSERT_TRUE(log_.WaitFor("ProcessLifecycleAdapterImpl::Terminate", 5s));
    EXPECT_EQ(journal_.Count("OwnerTerminate"), 0u);

    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);
    // The first Initialize delivers the pending termination; the second must not deliver it again.
    ASSERT_EQ(sut->Initialize("svc", &owner_), 0);

    EXPECT_TRUE(journal_.WaitForCount("OwnerTerminate", 1));
    sut.reset();
    EXPECT_EQ(journal_.Count("OwnerTerminate"), 1u);
    EXPECT_EQ(journal_.Count("Terminating"), 1u);
}

TEST_F(ProcessLifecycleAdapterImpl_test, StateOperationsReachThePlatformObject) {
    Journal stateJournal;
    auto sut = MakeSut(0);
    struct NoStateUser : ProcessLifecycleAdapterStateCallbackIf {
        void ProcessLifecycleAdapterStateChangeRequested(ProcessState, unsigned int) override {}
    } stateUser;

    ASSERT_EQ(sut->NotifyInit("svc", &stateUser), 0);
    sut->StateChanged(ProcessState::kPrepSD, 4);
    sut->StateChanged(true);

    // StateChanged(true) adds nothing to the list because the fake ignores that overload.
    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Initialize with state callback svc", "StateChanged 2 4"}));
}

TEST_F(ProcessLifecycleAdapterImpl_test, FrontObjectForwardsToTheImplementation) {
    // The front object takes over an implementation built on the same journal, so forwarded calls
    // can be read there. kOn is written as 1.
    ProcessLifecycleAdapter sut(MakeSut(0));

    ASSERT_EQ(sut.Initialize("front", &owner_), 0);
    sut.StateChanged(ProcessState::kOn, 9);

    EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Initialize front", "StateChanged 1 9"}));
}

}  // namespace
}  // namespace process_lifecycle_adapter
