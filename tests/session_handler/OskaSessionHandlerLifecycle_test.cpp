// The session handler with the real lifecycle adapter and the real dispatcher: the
// keep-alive thread asks for the health status, and SIGTERM ends the dispatcher loop
// through the asynchronous queue.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "SessionHandlerFakes.h"
#include "fsm/EventDispatcher.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/LogCapture.h"
#include "oska_test/TempDir.h"
#include "service/ProcessLifecycleAdapterFactory.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;

TEST(OskaSessionHandlerLifecycle_test, ReportsHealthAndStopsInOrderOnSigterm) {
    oska_test::LogCapture log;
    oska_test::TempDir dir;
    // Alive indications every 100 ms: supervision cycle 2 steps, 2 indications.
    oska_test::WriteFile(dir / "phm.ini",
                         "instance-id=oska\nsupervision-entity-id=1\ncheckpoint-id=2\nsupervision-cycle=2\n"
                         "expected-alive-indications=2\n");
    ProcessLifecycleAdapterFactory lifecycleFactory(process_lifecycle_adapter::LifecycleSettings{dir / "phm.ini"});
    oska_test::FakeKeyAgreementFactory keyAgreements;
    oska_test::FakeBackEndInitiatedDhFactory backEndDhs;
    oska_test::FakeExpiryTimerFactory timers;
    auto idProvider = std::make_shared<oska_test::FakeIdProvider>();
    idProvider->SetUnavailable();
    auto dispatcher = std::make_shared<fsm::EventDispatcher>("OSKA-SH-Dispatcher", true);
    auto sut = std::make_shared<OskaSessionHandlerFsm>(
        lifecycleFactory, std::make_shared<oska_test::FakeSessionCrypto>(), idProvider, keyAgreements, backEndDhs,
        timers, 120s, 300s,
        OskaSessionHandlerFsm::ComponentMakers{
            [](const std::shared_ptr<SessionCryptoIf>&) { return nullptr; },
            [] { return std::make_shared<oska_test::FakePubSubCommunicatorFactory>(); }, nullptr,
            std::make_shared<SeededRandomSource>(1)},
        OskaSessionHandlerFsm::Timing{RetryBackoffSettings{RetryBackoffSettings::Pace::eFixed}, 0ms});
    sut->Start(dispatcher);

    std::thread platform([&log] {
        if (log.WaitFor("OSKA Session Handler: ProcessLifecycleAdapterGetHealthStatus", 10s)) {
            // To this thread, not the process: taken by the dispatcher thread between two
            // intercepted calls, ThreadSanitizer would hold the signal until that thread's
            // next one returns, for a loop asleep in poll its next timer 10 s later.
            // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): the adapter's handler takes it
            ::pthread_kill(::pthread_self(), SIGTERM);
        }
    });
    const bool result = dispatcher->DispatchEvents();
    platform.join();

    EXPECT_TRUE(result);
    EXPECT_TRUE(log.Contains("OSKA Session Handler: ProcessLifecycleAdapterTerminate"));
    EXPECT_TRUE(log.Contains("OSKA Session Handler: DefaultEventHandler - TerminateRequestevent"));
    EXPECT_TRUE(log.Contains("OSKA Session Handler: OnTerminate"));
    EXPECT_EQ(timers.timer->terminations, 1);
    EXPECT_EQ(sut->GetStateName(), "FsmStateTerminated");

    // Releasing the machine joins the adapter's threads.
    sut.reset();
    dispatcher.reset();
    EXPECT_TRUE(log.Contains("~OskaSessionHandlerFsm"));
}

}  // namespace
}  // namespace oska::session_handler
