/*
 * Drives the session handler state machine on a simulated clock, with fakes in place of its
 * collaborators. The fixture builds the machine from those fakes, and the tests then move three
 * things: simulated time, authentic time and the reports of the children. Child reports and
 * expiries reach the machine through the dispatcher, so a test has to run the dispatcher after
 * each report before it looks at the state. The results are read back from what the fakes
 * recorded, from the captured log and from the state name. Settings such as the timing, the expiry
 * timer factory and the stored secrets must be in place before the machine is built or started.
 * The later fixtures replace the fixed ten-second pace by randomly drawn waits.
 */
#include "session_handler/OskaSessionHandlerFsm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SessionHandlerFakes.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/FakeRandomSource.h"
#include "oska_test/LogCapture.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using hvl_logging::EHVLLogLevel;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Events = SessionHandlerEvents;
using IdPair = std::pair<unsigned int, unsigned int>;

// The ids are one higher than the whole quotients: 1700000000 / 14515200 gives 117 and 1700000000
// / 604800 gives 2810. From here 92800 s remain in the session and 12793600 s in the master
// session, which is where the run times used further down come from.
constexpr std::int64_t kStart = 1700000000;  // master session 118, session 2811
// One session lasts a week; 24 of them make up the 14515200 s of a master session.
constexpr std::int64_t kSession = 604800;
constexpr const char* kPrefix = "OSKA Session Handler: ";

// Some expected texts begin with a colon of their own, so the full line then holds two colons in a
// row. The comparison is on the literal text, so keep such a colon.
std::string Line(const std::string& text) { return kPrefix + text; }

// Each test gets its own set of fakes. The machine and the fakes share the crypto store, the id
// provider and the dispatcher, so a change a test makes to one of them takes effect the next time
// the machine asks for it.
class OskaSessionHandlerFsm_test : public ::testing::Test {
protected:
    // The member initialisers have run before this body, so the dispatcher and the id provider
    // that the call uses already exist.
    OskaSessionHandlerFsm_test() { AuthenticTimeFrom(kStart); }

    // A test may end without a machine, because it released it itself, or with one that has
    // already terminated and left the dispatcher. Both cases are skipped here.
    ~OskaSessionHandlerFsm_test() override {
        // Breaks the parent/child reference cycles of a machine the test left running.
        if (sut_ && dispatcher_->IsFsmRegistered(sut_)) {
            sut_->StopFsm();
        }
    }

    // Authentic time in whole seconds, following the simulated clock from `unixSeconds`.
    void AuthenticTimeFrom(std::int64_t unixSeconds) {
        // The offset makes time start at the given value at the moment of the call, however long
        // the test has run. For example, a call 501 ms into a test with kStart + 20 reads kStart +
        // 30 ten seconds later.
        const nanoseconds offset = dispatcher_->Elapsed();
        // The function is kept by the provider and reads the dispatcher at each call, so authentic
        // time moves on whenever a test runs the dispatcher. A later call of this method replaces
        // it and so makes time jump.
        idProvider_->source = [this, unixSeconds, offset] {
            return TimeStamp(seconds(unixSeconds) + std::chrono::floor<seconds>(dispatcher_->Elapsed() - offset));
        };
    }

    // Builds the machine without starting it. The timing and the expiry timer factory are read
    // here, so changing them afterwards has no effect on a machine that has already been built.
    void Make() {
        // The makers are given by position. The first notes which crypto object it was handed and
        // returns the one shared message factory, the second makes a new communicator factory for
        // each request, and the third collects the status lines.
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](std::shared_ptr<SessionCryptoIf> crypto) {
                cryptoGivenToMessageFactory_ = std::move(crypto);
                return std::shared_ptr<MessageFactoryIf>(messageFactory_);
            },
            [this] {
                // A new object per call lets a test tell by pointer which child got which factory.
                // The list keeps them in the order of the requests.
                auto factory = std::make_shared<oska_test::FakePubSubCommunicatorFactory>();
                pubSubFactories_.push_back(factory);
                return factory;
            },
            [this](const std::string& line) { statusLines_.push_back(line); }, random_};
        // The 120 s and 300 s are told apart by the tests as the jitter and the freshness that
        // reach the DH0 child. They differ so that a mix-up of the two would show.
        sut_ = std::make_shared<OskaSessionHandlerFsm>(lifecycleFactory_, crypto_, idProvider_, keyAgreements_,
                                                       backEndDhs_, *expiryTimerFactory_, 120s, 300s, std::move(makers),
                                                       timing_);
    }

    void Start() {
        Make();
        sut_->Start(dispatcher_);
    }

    // Start, then run the start-up clean-up and the secret check.
    void StartAndSettle() {
        Start();
        // The clean-up is due exactly 500 ms after the start, and the secret check follows without
        // a further wait. On return the machine has therefore started a child or is waiting to try
        // again.
        ASSERT_TRUE(dispatcher_->RunFor(500ms));
    }

    std::string State() const { return sut_->GetStateName(); }
    // Gives the fake timer, so it is of use only while the factory pointer still refers to the
    // fake factory. Tests that switch to the real timer must not call it.
    oska_test::FakeExpiryTimer& Timer() const { return *timerFactory_.timer; }

    // The machine received eventId/eventInfo from a foreign source.
    void Deliver(int eventId, int eventInfo) { dispatcher_->RaiseEvent(nullptr, sut_, eventId, eventInfo, nullptr); }

    oska_test::LogCapture log_;
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ =
        std::make_shared<oska_test::SimulatedDispatcher>(true);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::FakeSessionCrypto> crypto_ = std::make_shared<oska_test::FakeSessionCrypto>();
    std::shared_ptr<oska_test::FakeMessageFactory> messageFactory_ = std::make_shared<oska_test::FakeMessageFactory>();
    std::shared_ptr<SessionCryptoIf> cryptoGivenToMessageFactory_;
    // Index 0 belongs to the first child the machine starts, index 1 to the second, of whichever
    // kind they are.
    std::vector<std::shared_ptr<oska_test::FakePubSubCommunicatorFactory>> pubSubFactories_;
    std::vector<std::string> statusLines_;
    oska_test::FakeLifecycleAdapterFactory lifecycleFactory_;
    oska_test::FakeKeyAgreementFactory keyAgreements_;
    oska_test::FakeBackEndInitiatedDhFactory backEndDhs_;
    oska_test::FakeExpiryTimerFactory timerFactory_;
    // A pointer, so that a test can put the real timer factory here before the machine is built.
    // It is dereferenced in Make only.
    const OskaSessionExpiryTimerFactoryIf* expiryTimerFactory_ = &timerFactory_;
    // Today's pace unless a test spreads it: every retry 10 s, the boundary check 10 s after.
    OskaSessionHandlerFsm::Timing timing_{RetryBackoffSettings{RetryBackoffSettings::Pace::eFixed}, 0ms};
    std::shared_ptr<oska_test::FakeRandomSource> random_ = std::make_shared<oska_test::FakeRandomSource>();
    // Declared last and so destroyed first: the fixture gives up the machine before the fakes it
    // was built with.
    std::shared_ptr<OskaSessionHandlerFsm> sut_;
};

// Separates what building does from what starting does: the adapter exists after the first step
// but is initialised only by the second. The health status is already 0 in between.
TEST_F(OskaSessionHandlerFsm_test, BuildsItsPartsAndStartsTheExpiryTimerAndLifecycleReporting) {
    Make();
    EXPECT_EQ(lifecycleFactory_.creations, 1);
    EXPECT_EQ(timerFactory_.idProvider, idProvider_);
    EXPECT_EQ(cryptoGivenToMessageFactory_, crypto_);
    EXPECT_EQ(sut_->ProcessLifecycleAdapterGetHealthStatus(), 0);
    EXPECT_EQ(lifecycleFactory_.adapter->initializations, 0);

    sut_->Start(dispatcher_);

    EXPECT_TRUE(dispatcher_->IsFsmRegistered(sut_));
    EXPECT_EQ(lifecycleFactory_.adapter->name, "oska-session-service");
    EXPECT_EQ(lifecycleFactory_.adapter->callback,
              static_cast<process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*>(sut_.get()));
    EXPECT_EQ(Timer().reportId, kSessionExpiryTimerReportId);
    // The fake holds its parent weakly, hence the lock before the comparison.
    EXPECT_EQ(Timer().parent.lock(), sut_);
    EXPECT_EQ(State(), "FsmStateStartupCleanup");

    // Checks both sides of the deadline: nothing is cleaned up after 499 ms, and one more
    // millisecond brings the clean-up. That pins the delay to 500 ms rather than to some time
    // before it.
    ASSERT_TRUE(dispatcher_->RunFor(499ms));
    EXPECT_TRUE(crypto_->obsoleteKeys.empty());
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_EQ(crypto_->obsoleteKeys, std::vector<unsigned int>{118});
    EXPECT_EQ(crypto_->obsoleteSessionKeys, std::vector<IdPair>{IdPair(118, 2811)});
    EXPECT_TRUE(log_.ContainsExactly(Line("FsmStateStartupCleanup eventId=0, eventInfo=0")));
    EXPECT_EQ(sut_->ProcessLifecycleAdapterGetHealthStatus(), 0);
}

// A confirmed secret for the current master session makes the machine skip the key agreement and
// go straight to waiting for DH0. The rest checks that the child was given the fixture's own
// objects and settings.
TEST_F(OskaSessionHandlerFsm_test, WaitsForDh0WhenTheCurrentMasterSessionHasAConfirmedSecret) {
    crypto_->confirmed[118] = true;
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_TRUE(keyAgreements_.created.empty());
    ASSERT_EQ(backEndDhs_.created.size(), 1u);
    const auto& dh = *backEndDhs_.Last();
    EXPECT_EQ(dh.reportId, kBackEndInitiatedDhReportId);
    EXPECT_EQ(dh.parent.lock(), sut_);
    EXPECT_EQ(backEndDhs_.idProviders[0], idProvider_);
    EXPECT_EQ(backEndDhs_.messageFactories[0], messageFactory_);
    EXPECT_EQ(backEndDhs_.pubSubFactories[0], pubSubFactories_.at(0));
    EXPECT_EQ(backEndDhs_.jitter, 120s);
    EXPECT_EQ(backEndDhs_.freshness, 300s);
    EXPECT_TRUE(log_.ContainsExactly(Line("SMS for the current session is already available, MSID: 118, SID: 2811")));
}

// Lists the master sessions that have a confirmed secret and the primary expected from them. An
// expected primary of 0 means that none was found, which is also when the warning is due.
struct PrimaryCase {
    const char* name;
    std::vector<unsigned int> confirmed;
    unsigned int expectedPrimary;
    bool warns;
};

class OskaSessionHandlerFsm_primary : public OskaSessionHandlerFsm_test,
                                      public ::testing::WithParamInterface<PrimaryCase> {};

// The current master session is 118 and has no secret in these cases. With 115 and 117 confirmed
// the newest older one, 117, is chosen; with 119 alone nothing qualifies, because a newer secret
// does not count, and the result is 0.
TEST_P(OskaSessionHandlerFsm_primary, StartsAKeyAgreementWithTheNewestOlderConfirmedSecret) {
    for (unsigned int id : GetParam().confirmed) {
        crypto_->confirmed[id] = true;
    }
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    const auto& agreement = *keyAgreements_.Last();
    EXPECT_EQ(agreement.masterSessionId, 118u);
    EXPECT_EQ(agreement.primaryMasterSessionId, GetParam().expectedPrimary);
    EXPECT_EQ(agreement.reportId, kKeyAgreementReportId);
    EXPECT_EQ(agreement.parent.lock(), sut_);
    EXPECT_EQ(keyAgreements_.cryptos[0], crypto_);
    EXPECT_EQ(keyAgreements_.idProviders[0], idProvider_);
    EXPECT_EQ(keyAgreements_.messageFactories[0], messageFactory_);
    EXPECT_EQ(keyAgreements_.pubSubFactories[0], pubSubFactories_.at(0));
    EXPECT_TRUE(backEndDhs_.created.empty());
    // Compared with a flag instead of merely expected, so that the case with a usable primary also
    // proves the warning stays away.
    EXPECT_EQ(log_.Contains(Line("StartKeyAgreement: Error in finding primary master session"), EHVLLogLevel::kWarning),
              GetParam().warns);
    EXPECT_EQ(
        log_.ContainsExactly(Line("Neither the primary nor the secondary SMS are available, MSID: 118, SID: 2811")),
        GetParam().warns);
}

INSTANTIATE_TEST_SUITE_P(Secrets, OskaSessionHandlerFsm_primary,
                         ::testing::Values(PrimaryCase{"NoneAtAll", {}, 0, true},
                                           PrimaryCase{"OlderOnes", {115, 117}, 117, false},
                                           PrimaryCase{"OnlyNewerOnes", {119}, 0, true}),
                         [](const ::testing::TestParamInfo<PrimaryCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Success leads to a second clean-up, a second look for the secret and then the DH0 wait. The
// lists therefore hold the same ids twice, once from the start-up and once from here.
TEST_F(OskaSessionHandlerFsm_test, CleansUpAndWaitsForDh0AfterASuccessfulAgreement) {
    StartAndSettle();
    ASSERT_TRUE(dispatcher_->RunFor(30s));
    keyAgreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    // A report is only handled when the dispatcher runs; one millisecond is enough for it and for
    // the steps that follow without a delay.
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_TRUE(log_.ContainsExactly(Line("FsmStateWaitKeyAgreement: succesfully done")));
    EXPECT_EQ(crypto_->obsoleteKeys, (std::vector<unsigned int>{118, 118}));
    EXPECT_EQ(crypto_->obsoleteSessionKeys, (std::vector<IdPair>{{118, 2811}, {118, 2811}}));
    ASSERT_EQ(backEndDhs_.created.size(), 1u);
    // Every child gets a communicator factory of its own.
    ASSERT_EQ(pubSubFactories_.size(), 2u);
    EXPECT_EQ(backEndDhs_.pubSubFactories[0], pubSubFactories_[1]);
}

// Without time neither the obsolete ids nor the current master session can be worked out, so the
// machine keeps the keys and waits. It asks again when the retry is due, rather than assuming that
// the agreement just finished is still the current one.
TEST_F(OskaSessionHandlerFsm_test, SkipsTheCleanUpAfterAnAgreementWhenTimeIsGoneAndChecksAgainLater) {
    StartAndSettle();
    idProvider_->SetUnavailable();
    keyAgreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_TRUE(log_.ContainsExactly(
        Line("FsmStateWaitKeyAgreement: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto_->obsoleteKeys.size(), 1u);
    // Without time it is unknown whether the agreement ended in the next master session.
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    crypto_->confirmed[118] = true;
    // The retry is still pending here; the time returns before it falls due, and the retry then
    // finds the secret for 118 confirmed. No second agreement is started.
    AuthenticTimeFrom(kStart + 20);
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(keyAgreements_.created.size(), 1u);
}

// Varies whether the expiry report arrives while the agreement still runs and whether the new
// master session already has a secret. The expected state depends on the secret alone, not on
// whether the report came.
struct StraddleCase {
    const char* name;
    bool currentSecretExists;  // the new master session got a secret meanwhile (e.g. a parallel run)
    bool masterExpiryDuringAgreement;
    const char* expectedState;
};

class OskaSessionHandlerFsm_straddle : public OskaSessionHandlerFsm_test,
                                       public ::testing::WithParamInterface<StraddleCase> {};

// An agreement started in the last minutes of master session 118 and confirmed in 119:
// the service must not wait for DH0 with no secret for 119.
TEST_P(OskaSessionHandlerFsm_straddle, AgreesForTheCurrentMasterSessionWhenAnAgreementEndsAfterItsBoundary) {
    const StraddleCase& c = GetParam();
    // Ten minutes before the boundary at 1712793600 the machine still asks for master session 118.
    // The 30 minutes run below end about 20 minutes into 119.
    AuthenticTimeFrom(1712793600 - 600);
    StartAndSettle();
    ASSERT_EQ(keyAgreements_.Last()->masterSessionId, 118u);

    ASSERT_TRUE(dispatcher_->RunFor(30min));  // waiting for DH2 across the boundary
    if (c.masterExpiryDuringAgreement) {
        // An expiry during an agreement must not abort it, so the state stays the same and the
        // running child goes on to report.
        Timer().Expire(Events::eMasterSessionExpired);
        ASSERT_TRUE(dispatcher_->RunFor(1ms));
        EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    }
    // The finished agreement delivers the secret of the old master session. It does not serve for
    // 119, but it can be the primary of the agreement that follows.
    crypto_->confirmed[118] = true;
    if (c.currentSecretExists) {
        crypto_->confirmed[119] = true;
    }
    // The success makes the machine look up the current master session anew instead of relying on
    // the id it started the agreement with.
    keyAgreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_EQ(State(), c.expectedState);
    if (c.currentSecretExists) {
        EXPECT_EQ(keyAgreements_.created.size(), 1u);
        return;
    }
    ASSERT_EQ(keyAgreements_.created.size(), 2u);
    EXPECT_EQ(keyAgreements_.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements_.Last()->primaryMasterSessionId, 118u);
    // Now the current master session has its secret, so the same success report ends in the DH0
    // wait and not in a third agreement.
    crypto_->confirmed[119] = true;
    keyAgreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OskaSessionHandlerFsm_straddle,
    ::testing::Values(StraddleCase{"ExpiryReportedDuringTheAgreement", false, true, "FsmStateWaitKeyAgreement"},
                      StraddleCase{"ExpiryNotYetReported", false, false, "FsmStateWaitKeyAgreement"},
                      StraddleCase{"CurrentSecretAlreadyThere", true, true, "FsmStateWaitDh0"}),
    [](const ::testing::TestParamInfo<StraddleCase>& paramInfo) { return std::string(paramInfo.param.name); });

// The wait is counted from the handling of the failure, not from the start of the agreement.
TEST_F(OskaSessionHandlerFsm_test, RetriesAFailedAgreementWithANewInstanceAfterTenSeconds) {
    StartAndSettle();
    keyAgreements_.Last()->Report(Events::eKeyAgreementFailed);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_TRUE(
        log_.Contains(Line("FsmStateWaitKeyAgreement: Key Agreement failed, retry in 10s"), EHVLLogLevel::kInfo));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    // One millisecond has already passed since the report, so this stops at 9.999 s, just short of
    // the retry. The next millisecond completes the ten seconds.
    ASSERT_TRUE(dispatcher_->RunFor(10s - 2ms));
    EXPECT_EQ(keyAgreements_.created.size(), 1u);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    ASSERT_EQ(keyAgreements_.created.size(), 2u);
    // Compares the objects themselves: a failed agreement is replaced, not started again.
    EXPECT_NE(keyAgreements_.created[0], keyAgreements_.created[1]);
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    // The service manager's status line names the phase, the master session and the failure.
    ASSERT_FALSE(statusLines_.empty());
    // Only the beginning is compared; the text behind the bracket is left open.
    EXPECT_TRUE(statusLines_.back().starts_with(
        "key agreement running; master session 118; last failure: key agreement failed ("))
        << statusLines_.back();
}

// Whether the secret is confirmed decides which child is tried, and so which error line and which
// state after the retry are expected.
struct StartFailureCase {
    const char* name;
    bool secretConfirmed;  // decides which child is started
    const char* errorLine;
    const char* stateAfterRetry;
};

class OskaSessionHandlerFsm_startFailure : public OskaSessionHandlerFsm_test,
                                           public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(OskaSessionHandlerFsm_startFailure, RetriesAChildThatCannotStartAfterTenSeconds) {
    const StartFailureCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto_->confirmed[118] = true;
    }
    // Both fakes are told to fail, although a case reaches only one of them. That keeps the test
    // body the same for both children.
    keyAgreements_.nextStartSucceeds = false;
    backEndDhs_.nextStartSucceeds = false;
    StartAndSettle();

    EXPECT_TRUE(log_.Contains(Line(c.errorLine), EHVLLogLevel::kError));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    keyAgreements_.nextStartSucceeds = true;
    backEndDhs_.nextStartSucceeds = true;
    // No report has to be delivered first, since the start fails within the 500 ms already run.
    // The full ten seconds therefore count from here.
    ASSERT_TRUE(dispatcher_->RunFor(10s - 1ms));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_TRUE(log_.ContainsExactly(Line("FsmStateWaitTimeout eventId=5, eventInfo=0")));
    EXPECT_EQ(State(), c.stateAfterRetry);
    // One child that failed to start and one that succeeded. The sum works for both cases because
    // each uses one kind of child only.
    EXPECT_EQ(keyAgreements_.created.size() + backEndDhs_.created.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Children, OskaSessionHandlerFsm_startFailure,
    ::testing::Values(StartFailureCase{"KeyAgreement", false, "OskaKeyAgreement failed to start, retry after 10000ms",
                                       "FsmStateWaitKeyAgreement"},
                      StartFailureCase{"BackEndInitiatedDh", true, "Backend intiated DH0 Fsm could not started.",
                                       "FsmStateWaitDh0"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(OskaSessionHandlerFsm_test, RepeatsTheStartupCleanupEveryTenSecondsWhileTimeIsUnavailable) {
    idProvider_->SetUnavailable();
    Start();
    // Attempts fall at 0.5 s, 10.5 s and so on up to 50.5 s, which makes the six log lines
    // expected below. The next one would come at 60.5 s.
    ASSERT_TRUE(dispatcher_->RunFor(60s));

    EXPECT_EQ(log_.Count(Line("Current time is not available, retry check in 10000 ms")), 6u);
    EXPECT_EQ(State(), "FsmStateStartupCleanup");
    // Neither the store nor a child may be touched before the time is known, as there is no id yet
    // to work with.
    EXPECT_TRUE(crypto_->obsoleteKeys.empty());
    EXPECT_TRUE(crypto_->existsAsked.empty());
    EXPECT_TRUE(keyAgreements_.created.empty());
    EXPECT_TRUE(backEndDhs_.created.empty());

    AuthenticTimeFrom(kStart);
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    EXPECT_EQ(crypto_->obsoleteKeys, std::vector<unsigned int>{118});
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
}

TEST_F(OskaSessionHandlerFsm_test, RetriesTheSecretCheckWhenTimeVanishesAfterTheCleanup) {
    int calls = 0;
    // The first reading serves the clean-up and succeeds; the ones after it fail, so time is
    // missing exactly at the secret check. The counter is a local held by reference, and the
    // source is replaced further down, before the counter goes away.
    idProvider_->source = [&calls] { return ++calls == 1 ? TimeStamp(seconds(kStart)) : TimeStamp(); };
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    EXPECT_EQ(log_.Count(Line("Current time is not available, retry check in 10000 ms")), 1u);
    // The store was not asked at all: the check ends at the missing time, before an id could be
    // formed.
    EXPECT_TRUE(crypto_->existsAsked.empty());

    AuthenticTimeFrom(kStart);
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    EXPECT_EQ(crypto_->existsAsked, std::vector<unsigned int>{118});
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
}

// After an accepted DH0 the store is empty, so the agreement is for the same master session but
// has no primary to build on. The week run beforehand shows that moving on to another session
// within 118 does not change the id.
TEST_F(OskaSessionHandlerFsm_test, RunsANewAgreementWithoutPrimaryAfterAnAcceptedDh0) {
    crypto_->confirmed[118] = true;
    StartAndSettle();
    ASSERT_TRUE(dispatcher_->RunFor(seconds(kSession)));  // now in session 2812
    (void)crypto_->ClearSecureStorage({});                // what accepting DH0 does
    backEndDhs_.Last()->Report(Events::eDh0Accepted);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    EXPECT_EQ(keyAgreements_.Last()->masterSessionId, 118u);
    EXPECT_EQ(keyAgreements_.Last()->primaryMasterSessionId, 0u);
}

// The agreement needs the current master session id, so with no time the accepted DH0 ends in a
// retry wait and no child is created.
TEST_F(OskaSessionHandlerFsm_test, RetriesAnAcceptedDh0WhenTimeIsUnavailable) {
    crypto_->confirmed[118] = true;
    StartAndSettle();
    idProvider_->SetUnavailable();
    backEndDhs_.Last()->Report(Events::eDh0Accepted);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_TRUE(log_.Contains(Line(": Backend initiated DH, but current time is not available. Retry in 10s"),
                              EHVLLogLevel::kWarning));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    EXPECT_TRUE(keyAgreements_.created.empty());
}

// The parameter is the reported info. Besides the two named failures it includes 9, to show that
// an unknown info from this child is handled as a failure, unlike an unknown info from the key
// agreement.
class OskaSessionHandlerFsm_dh0Failure : public OskaSessionHandlerFsm_test,
                                         public ::testing::WithParamInterface<int> {};

TEST_P(OskaSessionHandlerFsm_dh0Failure, WaitsTenSecondsSilentlyAndWaitsForDh0Again) {
    crypto_->confirmed[118] = true;
    StartAndSettle();
    // Remembered so that the level check below is not satisfied merely because nothing was logged
    // after the report.
    const std::size_t recordsBefore = log_.Records().size();
    backEndDhs_.Last()->Report(GetParam());
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    for (const auto& record : log_.Records()) {
        EXPECT_GT(record.level, EHVLLogLevel::kWarning) << record.text;
    }
    EXPECT_GT(log_.Records().size(), recordsBefore);
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(backEndDhs_.created.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Infos, OskaSessionHandlerFsm_dh0Failure,
                         ::testing::Values(static_cast<int>(Events::eDh0Failed),
                                           static_cast<int>(Events::eDh0UnexpectedEvent), 9));

// A session end concerns session keys only: the list for session keys grows with the new session
// id, while the one for master sessions keeps its single entry. The child waiting for DH0 is left
// running.
TEST_F(OskaSessionHandlerFsm_test, CleansSessionKeysOnASessionExpiryWhileWaitingForDh0) {
    crypto_->confirmed[118] = true;
    StartAndSettle();
    // The 92800 s take the clock from kStart to the session boundary. The expiry itself has to be
    // sent by hand, since the fake timer does not follow the clock.
    ASSERT_TRUE(dispatcher_->RunFor(seconds(92800)));  // session 2812 has begun
    Timer().Expire(Events::eSessionExpired);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_TRUE(
        log_.Contains(Line("FsmStateWaitDh0: Session expired, clean up obsolete session keys"), EHVLLogLevel::kInfo));
    EXPECT_EQ(crypto_->obsoleteSessionKeys.back(), IdPair(118, 2812));
    EXPECT_EQ(crypto_->obsoleteKeys.size(), 1u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");

    // Two more reports follow, one with the time gone and one with an unknown info. Neither adds a
    // clean-up nor moves the machine out of its state.
    idProvider_->SetUnavailable();
    Timer().Expire(Events::eSessionExpired);
    Timer().Expire(7);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_TRUE(
        log_.ContainsExactly(Line("FsmStateWaitDh0: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto_->obsoleteSessionKeys.size(), 2u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(backEndDhs_.created.size(), 1u);
}

TEST_F(OskaSessionHandlerFsm_test, StopsTheOldDh0WaiterAndAgreesANewSecretWhenTheMasterSessionExpires) {
    crypto_->confirmed[118] = true;
    StartAndSettle();
    // Kept because the child must be examined after the machine has let go of it.
    auto oldWaiter = backEndDhs_.Last();
    // Authentic time jumps to the boundary before the expiry is reported, because the machine
    // takes the new id from the time and not from the report.
    AuthenticTimeFrom(1712793600);  // master session 119 has begun
    Timer().Expire(Events::eMasterSessionExpired);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_TRUE(
        log_.Contains(Line("FsmStateWaitDh0: Master session expired, trigger key agreement"), EHVLLogLevel::kInfo));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    // The secret two master sessions back goes now, not only after the next agreement.
    EXPECT_EQ(crypto_->obsoleteKeys, (std::vector<unsigned int>{118, 119}));
    EXPECT_EQ(oldWaiter->terminations, 1);
    EXPECT_FALSE(dispatcher_->IsFsmRegistered(oldWaiter));

    // With the spread set to 0 ms, just the fixed ten seconds lie between the expiry and the
    // check. The secret for 118 is still confirmed and becomes the primary for 119.
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    EXPECT_EQ(keyAgreements_.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements_.Last()->primaryMasterSessionId, 118u);
}

// Chooses between two states in which an expiry must not interrupt anything: while an agreement
// runs and while the retry after a failed one is pending.
struct ExpiryElsewhereCase {
    const char* name;
    bool agreementFailsFirst;  // waiting for the retry instead of for the agreement
    const char* state;
};

class OskaSessionHandlerFsm_expiryElsewhere : public OskaSessionHandlerFsm_test,
                                              public ::testing::WithParamInterface<ExpiryElsewhereCase> {};

// Outside the DH0 wait an expiry does not change the course, but the keys it made
// obsolete go at once instead of a week later.
TEST_P(OskaSessionHandlerFsm_expiryElsewhere, CleansUpAndCarriesOn) {
    const ExpiryElsewhereCase& c = GetParam();
    StartAndSettle();
    if (c.agreementFailsFirst) {
        keyAgreements_.Last()->Report(Events::eKeyAgreementFailed);
        ASSERT_TRUE(dispatcher_->RunFor(1ms));
    }
    ASSERT_EQ(State(), c.state);
    AuthenticTimeFrom(kStart + kSession);  // session 2812
    Timer().Expire(Events::eSessionExpired);
    Timer().Expire(Events::eMasterSessionExpired);
    // An info that is neither kind of expiry is logged and has no other effect.
    Timer().Expire(5);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_TRUE(log_.Contains(Line("DefaultEventHandler Session expired, clean up obsolete session keys"),
                              EHVLLogLevel::kInfo));
    EXPECT_TRUE(
        log_.Contains(Line("DefaultEventHandler Master session expired, clean up obsolete keys"), EHVLLogLevel::kInfo));
    EXPECT_TRUE(log_.ContainsExactly(Line("DefaultEventHandler eventId=2, eventInfo=5")));
    EXPECT_EQ(State(), c.state);
    // The first pair is from the start-up, the second from the session expiry and the third from
    // the master-session expiry, which clears session keys as well. The unknown info adds nothing,
    // and neither does the failed agreement in the second case.
    EXPECT_EQ(crypto_->obsoleteSessionKeys, (std::vector<IdPair>{{118, 2811}, {118, 2812}, {118, 2812}}));
    EXPECT_EQ(crypto_->obsoleteKeys, (std::vector<unsigned int>{118, 118}));

    idProvider_->SetUnavailable();
    Timer().Expire(Events::eSessionExpired);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_TRUE(log_.ContainsExactly(
        Line("DefaultEventHandler: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto_->obsoleteSessionKeys.size(), 3u);
    EXPECT_EQ(State(), c.state);
}

INSTANTIATE_TEST_SUITE_P(States, OskaSessionHandlerFsm_expiryElsewhere,
                         ::testing::Values(ExpiryElsewhereCase{"WaitKeyAgreement", false, "FsmStateWaitKeyAgreement"},
                                           ExpiryElsewhereCase{"WaitTimeout", true, "FsmStateWaitTimeout"}),
                         [](const ::testing::TestParamInfo<ExpiryElsewhereCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The ids used here are those under which children report: 3 for a key agreement and 4 for DH0.
// Each case sends one that does not fit the state, or an id or info the machine does not know.
struct UnexpectedCase {
    const char* name;
    bool secretConfirmed;
    int eventId;
    int eventInfo;
    const char* errorLine;
};

class OskaSessionHandlerFsm_unexpected : public OskaSessionHandlerFsm_test,
                                         public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(OskaSessionHandlerFsm_unexpected, LogsAnErrorStopsItsChildrenAndEndsTheLoop) {
    const UnexpectedCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto_->confirmed[118] = true;
    }
    StartAndSettle();
    Deliver(c.eventId, c.eventInfo);

    // False means that the loop has ended. Delivering the event only queues it, so the error, the
    // stop and the end of the loop all happen within this call.
    EXPECT_FALSE(dispatcher_->RunFor(1s));
    EXPECT_TRUE(log_.Contains(Line(c.errorLine), EHVLLogLevel::kError));
    // The error must be logged before the termination, so that the log shows the cause ahead of
    // its effect.
    EXPECT_GT(log_.IndexOf(Line("OnTerminate")), log_.IndexOf(Line(c.errorLine)));
    EXPECT_EQ(State(), "FsmStateTerminated");
    EXPECT_FALSE(dispatcher_->IsFsmRegistered(sut_));
    EXPECT_EQ(Timer().terminations, 1);
    // Each child must have been stopped exactly once. A case creates children of one kind only, so
    // one of the two loops has nothing to visit.
    for (const auto& child : keyAgreements_.created) {
        EXPECT_EQ(child->terminations, 1);
        EXPECT_FALSE(child->Running());
    }
    for (const auto& child : backEndDhs_.created) {
        EXPECT_EQ(child->terminations, 1);
        EXPECT_FALSE(child->Running());
    }
}

INSTANTIATE_TEST_SUITE_P(Events, OskaSessionHandlerFsm_unexpected,
                         ::testing::Values(UnexpectedCase{"AgreementResultWhileWaitingForDh0", true, 3, 0,
                                                          "DefaultEventHandler - unexpected eventId=3, eventInfo=0"},
                                           UnexpectedCase{"UnknownAgreementInfo", false, 3, 7,
                                                          ": KeyAgreement raised unexpected eventInfo 7"},
                                           UnexpectedCase{"Dh0ResultDuringAnAgreement", false, 4, 0,
                                                          "DefaultEventHandler - unexpected eventId=4, eventInfo=0"},
                                           UnexpectedCase{"UnknownEventId", true, 42, 1,
                                                          "DefaultEventHandler - unexpected eventId=42, eventInfo=1"}),
                         [](const ::testing::TestParamInfo<UnexpectedCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Each case brings the machine into a different state by its stored secret, a failing child start
// and the time to run before the request.
struct TerminateCase {
    const char* state;
    bool secretConfirmed;
    bool agreementStartFails;
    std::chrono::milliseconds runBefore;
    bool oneMoreIteration;  // to stop between two deliveries
};

class OskaSessionHandlerFsm_terminate : public OskaSessionHandlerFsm_test,
                                        public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(OskaSessionHandlerFsm_terminate, StopsInOrderOnATerminateRequestFromAnotherThread) {
    const TerminateCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto_->confirmed[118] = true;
    }
    keyAgreements_.nextStartSucceeds = !c.agreementStartFails;
    Start();
    ASSERT_TRUE(dispatcher_->RunFor(c.runBefore));
    EXPECT_EQ(sut_->ProcessLifecycleAdapterGetHealthStatus(), 0);
    if (c.oneMoreIteration) {
        // At 499 ms the clean-up is still pending. A single step delivers it and stops before the
        // secret check, which is the only way here to see that short-lived state, because RunFor
        // would go straight through it.
        ASSERT_TRUE(dispatcher_->StepOnce());
    }
    ASSERT_EQ(State(), c.state);

    // The request comes from a foreign thread, as the lifecycle callback may. Joining before the
    // dispatcher runs makes the order certain: the request is queued while the loop stands still
    // and is handled on the test's own thread afterwards.
    std::thread lifecycleThread([this] { sut_->ProcessLifecycleAdapterTerminate(); });
    lifecycleThread.join();

    EXPECT_FALSE(dispatcher_->RunFor(1ms));
    const long requested = log_.IndexOf(Line("ProcessLifecycleAdapterTerminate"));
    const long entered = log_.IndexOf(Line(std::string(c.state) + " eventId=6, eventInfo=0"));
    const long handled = log_.IndexOf(Line("DefaultEventHandler - TerminateRequestevent"));
    const long terminated = log_.IndexOf(Line("OnTerminate"));
    // The first index proves that the request was logged; each of the others has to be larger,
    // which proves both that the line exists and that the order holds.
    EXPECT_GE(requested, 0);
    EXPECT_GT(entered, requested);
    EXPECT_GT(handled, entered);
    EXPECT_GT(terminated, handled);
    EXPECT_EQ(State(), "FsmStateTerminated");
    EXPECT_EQ(Timer().terminations, 1);
    for (const auto& child : keyAgreements_.created) {
        EXPECT_FALSE(child->Running());
    }
    for (const auto& child : backEndDhs_.created) {
        EXPECT_FALSE(child->Running());
    }
    // The loop has ended: no alive indication may follow.
    EXPECT_EQ(sut_->ProcessLifecycleAdapterGetHealthStatus(), 1);
    // No timer of the stopped machine is left to hold it: its owner releases it, not the
    // dispatcher's destructor.
    EXPECT_EQ(dispatcher_->PendingEventCount(), 0u);
    // A weak pointer does not keep the machine alive, so once the fixture's pointer is reset it
    // shows whether a child, a timer or a queued event still holds a reference.
    const std::weak_ptr<OskaSessionHandlerFsm> released = sut_;
    sut_.reset();
    EXPECT_TRUE(released.expired());
}

INSTANTIATE_TEST_SUITE_P(States, OskaSessionHandlerFsm_terminate,
                         ::testing::Values(TerminateCase{"FsmStateStartupCleanup", false, false, 100ms, false},
                                           TerminateCase{"FsmStateCheckSharedSecret", false, false, 499ms, true},
                                           TerminateCase{"FsmStateWaitKeyAgreement", false, false, 500ms, false},
                                           TerminateCase{"FsmStateWaitDh0", true, false, 500ms, false},
                                           TerminateCase{"FsmStateWaitTimeout", false, true, 500ms, false}),
                         [](const ::testing::TestParamInfo<TerminateCase>& paramInfo) {
                             return std::string(paramInfo.param.state);
                         });

// Two master sessions on the real expiry timer: every session end cleans session keys,
// every master-session end leads to a new agreement chained to the previous secret.
TEST_F(OskaSessionHandlerFsm_test, KeepsASecretPerMasterSessionOverTwoMasterSessions) {
    // The boot clock is the dispatcher's own elapsed time, so there is no suspend in this run and
    // expiries come from the clock instead of from the test.
    OskaSessionExpiryTimerFactory realTimers([this] { return dispatcher_->Elapsed(); });
    expiryTimerFactory_ = &realTimers;
    crypto_->confirmed[118] = true;
    // Makes each agreement succeed as soon as it starts. The secret is confirmed before the
    // success is reported, because the machine looks for it after a success and would otherwise
    // start another agreement.
    keyAgreements_.afterStart = [this](oska_test::FakeChild<OskaKeyAgreementIf>& child) {
        crypto_->confirmed[static_cast<oska_test::FakeKeyAgreement&>(child).masterSessionId] = true;
        child.Report(Events::eKeyAgreementSucceeded);
    };
    Start();

    // Up to 30 s after the first master-session end (1712793600).
    ASSERT_TRUE(dispatcher_->RunFor(seconds(12793600 + 30)));
    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    EXPECT_EQ(keyAgreements_.created[0]->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements_.created[0]->primaryMasterSessionId, 118u);
    // One waiter from before the boundary and one from after the new agreement. Only the second
    // may still run.
    ASSERT_EQ(backEndDhs_.created.size(), 2u);
    EXPECT_FALSE(backEndDhs_.created[0]->Running());
    EXPECT_TRUE(backEndDhs_.created[1]->Running());
    EXPECT_EQ(State(), "FsmStateWaitDh0");

    std::vector<IdPair> expected{{118, 2811}};
    // The 21 session ends within master session 118 begin sessions 2812 to 2832. The boundary into
    // 2833 is also the master-session end and is reported as that alone, so it is not part of this
    // loop.
    for (unsigned int sid = 2812; sid <= 2832; ++sid) {
        expected.emplace_back(118, sid);
    }
    expected.emplace_back(119, 2833);  // on the master-session expiry
    expected.emplace_back(119, 2833);  // after the new agreement
    EXPECT_EQ(crypto_->obsoleteSessionKeys, expected);
    EXPECT_EQ(crypto_->obsoleteKeys, (std::vector<unsigned int>{118, 119, 119}));

    ASSERT_TRUE(dispatcher_->RunFor(seconds(14515200)));
    ASSERT_EQ(keyAgreements_.created.size(), 2u);
    EXPECT_EQ(keyAgreements_.created[1]->masterSessionId, 120u);
    EXPECT_EQ(keyAgreements_.created[1]->primaryMasterSessionId, 119u);
    EXPECT_EQ(backEndDhs_.created.size(), 3u);
    // Another 24 boundaries pass: 23 plain session ends with one clean-up each, and the
    // master-session end with two, one at the expiry and one after the agreement.
    EXPECT_EQ(crypto_->obsoleteSessionKeys.size(), expected.size() + 23 + 2);
    EXPECT_EQ(log_.Count("DefaultEventHandler - unexpected"), 0u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

// An uptime of 168 days is a whole master session, the longest span over which the drift can build
// up before a boundary.
struct DriftCase {
    const char* name;
    std::int64_t ppm;         // how much faster the local clocks run than authentic time
    std::int64_t uptimeDays;  // from the start to the master-session end
};

class OskaSessionHandlerFsm_drift : public OskaSessionHandlerFsm_test,
                                    public ::testing::WithParamInterface<DriftCase> {};

// With the local clocks off by a few ppm, the secret for the new master session must
// still be agreed right after the authentic boundary, not 168 days later.
TEST_P(OskaSessionHandlerFsm_drift, AgreesForTheNewMasterSessionRightAfterItsAuthenticStart) {
    const DriftCase& c = GetParam();
    constexpr std::int64_t kBoundary = 1712793600;  // master session 119 begins
    const std::int64_t start = kBoundary - c.uptimeDays * 86400;
    idProvider_->source = [this, start, ppm = c.ppm] {
        const nanoseconds local = dispatcher_->Elapsed();
        // At 20 ppm a local week of 604800 s is about 12 s longer than the authentic time that has
        // passed. A timer counting local seconds alone would thus report some 12 s early, while
        // the time still belongs to master session 118. Dividing first keeps the product small and
        // costs less than ppm nanoseconds.
        return TimeStamp(seconds(start) + std::chrono::floor<seconds>(local - local / 1000000 * ppm));
    };
    OskaSessionExpiryTimerFactory realTimers([this] { return dispatcher_->Elapsed(); });
    expiryTimerFactory_ = &realTimers;
    crypto_->confirmed[118] = true;
    std::int64_t agreedAt = 0;
    // Notes the authentic time at which the agreement starts, since the limits below are set
    // against the authentic boundary and not against the local clock.
    keyAgreements_.afterStart = [this, &agreedAt](oska_test::FakeChild<OskaKeyAgreementIf>& child) {
        agreedAt = idProvider_->source().ToUnixTime();
        crypto_->confirmed[static_cast<oska_test::FakeKeyAgreement&>(child).masterSessionId] = true;
        child.Report(Events::eKeyAgreementSucceeded);
    };
    Start();

    // Run until one hour (authentic) after the boundary.
    const double localPerAuthentic = 1.0 / (1.0 - static_cast<double>(c.ppm) / 1e6);
    ASSERT_TRUE(
        dispatcher_->RunFor(seconds(static_cast<std::int64_t>((kBoundary + 3600 - start) * localPerAuthentic))));

    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    EXPECT_EQ(keyAgreements_.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements_.Last()->primaryMasterSessionId, 118u);
    // The report comes within 2 s of the boundary, the check 10 s after the report.
    EXPECT_GE(agreedAt, kBoundary + 10);
    EXPECT_LE(agreedAt, kBoundary + 12);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

INSTANTIATE_TEST_SUITE_P(Clocks, OskaSessionHandlerFsm_drift,
                         ::testing::Values(DriftCase{"Fast20ppmOneWeek", 20, 7}, DriftCase{"Fast10ppmTwoWeeks", 10, 14},
                                           DriftCase{"Fast1ppm147Days", 1, 147},
                                           DriftCase{"Fast100ppmWholeMasterSession", 100, 168},
                                           DriftCase{"Slow100ppmWholeMasterSession", -100, 168},
                                           DriftCase{"Slow20ppmOneWeek", -20, 7}, DriftCase{"Exact", 0, 30}),
                         [](const ::testing::TestParamInfo<DriftCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

namespace spreading {

using std::chrono::milliseconds;

// The service's default timing on the fake random source.
class OskaSessionHandlerFsm_spread : public OskaSessionHandlerFsm_test {
protected:
    // Replaces the fixed pace and zero spread of the base fixture. It has to happen before Make,
    // which hands the timing to the machine.
    OskaSessionHandlerFsm_spread() { timing_ = OskaSessionHandlerFsm::Timing{}; }

    // The running agreement fails; the next one must start exactly `wait` later.
    void FailAndExpectTheNextAgreementAfter(milliseconds wait) {
        // Counts relative to the agreements so far, so the helper can be called repeatedly in one
        // test.
        const std::size_t before = keyAgreements_.created.size();
        keyAgreements_.Last()->Report(Events::eKeyAgreementFailed);
        // A draw of 0 gives no wait at all. There is no millisecond before it to check, so the
        // dispatcher just handles what is due now.
        if (wait > 0ms) {
            ASSERT_TRUE(dispatcher_->RunFor(wait - 1ms));
            // A failed ASSERT leaves only this helper, not the test that called it. That is why
            // the callers wrap the call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_EQ(keyAgreements_.created.size(), before) << "started before " << wait.count() << " ms";
            ASSERT_TRUE(dispatcher_->RunFor(1ms));
        } else {
            ASSERT_TRUE(dispatcher_->RunFor(0ms));
        }
        ASSERT_EQ(keyAgreements_.created.size(), before + 1) << "not started after " << wait.count() << " ms";
        EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    }
};

// The draws are handed out first and in order; once they are used up the fallback answers. A case
// may therefore list more waits than draws.
struct RetryCase {
    const char* name;
    RetryBackoffSettings::Pace pace;
    std::vector<std::uint64_t> draws;
    std::vector<milliseconds> waits;  // after the 1st, 2nd, ... consecutive failure
};

class OskaSessionHandlerFsm_retries : public OskaSessionHandlerFsm_spread,
                                      public ::testing::WithParamInterface<RetryCase> {};

TEST_P(OskaSessionHandlerFsm_retries, WaitsAfterEachFailureAsDrawnAndStartsAgainAfterASuccess) {
    const RetryCase& c = GetParam();
    timing_.retry.pace = c.pace;
    for (const std::uint64_t bits : c.draws) random_->Queue(bits);
    // All bits set yields the whole window, so waits without a queued draw equal the upper limit
    // of their window.
    random_->fallback = oska_test::FakeRandomSource::kAllOnes;
    StartAndSettle();
    for (const milliseconds wait : c.waits) {
        ASSERT_NO_FATAL_FAILURE(FailAndExpectTheNextAgreementAfter(wait));
    }
    // A success and then a DH0: the agreement that follows fails into the first window.
    crypto_->confirmed[118] = true;
    // The success is what resets the count of failures. The DH0 afterwards is only a way to get
    // another agreement running, which is then made to fail.
    keyAgreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    ASSERT_EQ(State(), "FsmStateWaitDh0");
    crypto_->confirmed.clear();  // accepting the DH0 wiped the store
    backEndDhs_.Last()->Report(Events::eDh0Accepted);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    ASSERT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_NO_FATAL_FAILURE(
        FailAndExpectTheNextAgreementAfter(c.pace == RetryBackoffSettings::Pace::eFixed ? milliseconds(10s) : 20s));
    // The fixed pace must not use the random source. Otherwise each failure takes exactly one
    // draw: one per listed wait and one for the failure after the success.
    EXPECT_EQ(random_->draws, c.pace == RetryBackoffSettings::Pace::eFixed ? 0 : static_cast<int>(c.waits.size()) + 1);
}

// After 640 s the next doubling would give 1280 s, which is cut to 900 s and stays there. In the
// second case the three queued draws are used up by the fourth failure, so the fallback gives it
// the whole 160 s window.
INSTANTIATE_TEST_SUITE_P(
    Cases, OskaSessionHandlerFsm_retries,
    ::testing::Values(
        // Whole windows: 20 s doubling to the 15-minute cap.
        RetryCase{"JitteredWholeWindows",
                  RetryBackoffSettings::Pace::eJittered,
                  {},
                  {20s, 40s, 80s, 160s, 320s, 640s, 900s, 900s}},
        // Uniform within each window: half of 20 s, a quarter of 40 s, nothing of 80 s.
        RetryCase{"JitteredParts",
                  RetryBackoffSettings::Pace::eJittered,
                  {oska_test::FakeRandomSource::kAllOnes / 2, oska_test::FakeRandomSource::kAllOnes / 4, 0},
                  {10s, 10s, 0ms, 160s}},
        RetryCase{"FixedPace", RetryBackoffSettings::Pace::eFixed, {}, {10s, 10s, 10s, 10s, 10s}}),
    [](const ::testing::TestParamInfo<RetryCase>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(OskaSessionHandlerFsm_spread, LogsTheDrawnWaitOfAFailedAgreement) {
    // The logged and the actual wait come from the same draw, so a quarter of the first window has
    // to show up as 5 s in the text.
    random_->Queue(oska_test::FakeRandomSource::kAllOnes / 4);  // 5 s of the first 20 s
    StartAndSettle();
    keyAgreements_.Last()->Report(Events::eKeyAgreementFailed);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_TRUE(
        log_.Contains(Line("FsmStateWaitKeyAgreement: Key Agreement failed, retry in 5s"), EHVLLogLevel::kInfo));
    ASSERT_FALSE(statusLines_.empty());
    EXPECT_TRUE(statusLines_.back().starts_with("waiting to retry")) << statusLines_.back();
}

TEST_F(OskaSessionHandlerFsm_spread, PollsForTimeWithinTheFirstWindowWithoutGrowing) {
    idProvider_->SetUnavailable();
    random_->fallback = oska_test::FakeRandomSource::kAllOnes;
    Start();
    // Polls fall at 0.5 s, 20.5 s and so on up to 100.5 s, the last exactly at the end of the run,
    // which makes six. With windows that grew to 40 s and 80 s there would be only three.
    ASSERT_TRUE(dispatcher_->RunFor(500ms + 5 * 20s));
    EXPECT_EQ(log_.Count(Line("Current time is not available, retry check in 20000 ms")), 6u);
    EXPECT_TRUE(keyAgreements_.created.empty());
}

// A DH0 wait that had really been listening counts as a success for the backoff, even though it
// fails later. One that never got that far lets the window go on growing.
TEST_F(OskaSessionHandlerFsm_spread, DropsTheCountWhenABrokenDh0WaitHadStood) {
    crypto_->confirmed[118] = true;
    random_->fallback = oska_test::FakeRandomSource::kAllOnes;
    StartAndSettle();
    // Two waits that never got their subscription: 20 s, then 40 s.
    for (const milliseconds wait : {milliseconds(20s), milliseconds(40s)}) {
        backEndDhs_.Last()->Report(Events::eDh0Failed);
        ASSERT_TRUE(dispatcher_->RunFor(wait - 1ms));
        ASSERT_EQ(State(), "FsmStateWaitTimeout");
        ASSERT_TRUE(dispatcher_->RunFor(1ms));
        ASSERT_EQ(State(), "FsmStateWaitDh0");
    }
    // This one stood before its connection broke: the next wait is of the first window.
    backEndDhs_.Last()->listened = true;
    // Without the reset this third failure would draw from an 80 s window. Returning after exactly
    // 20 s shows that the count started again.
    backEndDhs_.Last()->Report(Events::eDh0Failed);
    ASSERT_TRUE(dispatcher_->RunFor(20s - 1ms));
    ASSERT_EQ(State(), "FsmStateWaitTimeout");
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(backEndDhs_.created.size(), 4u);
}

// The wait has a fixed part of ten seconds and a drawn part between 0 and 3600 s, so that the new
// agreements spread over an hour.
struct BoundaryCase {
    const char* name;
    std::uint64_t draw;
    milliseconds wait;  // from the master-session expiry to the new agreement
};

class OskaSessionHandlerFsm_boundary : public OskaSessionHandlerFsm_spread,
                                       public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(OskaSessionHandlerFsm_boundary, StartsTheNewMasterSessionsAgreementTenSecondsPlusADrawOfTheSpreadLater) {
    const BoundaryCase& c = GetParam();
    crypto_->confirmed[118] = true;
    StartAndSettle();
    // Failures before the boundary do not carry over into the new master session.
    backEndDhs_.Last()->Report(Events::eDh0Failed);
    // The failure draws the fallback, half of the 20 s window, so the machine is waiting for DH0
    // again well within this run.
    ASSERT_TRUE(dispatcher_->RunFor(20s));
    ASSERT_EQ(State(), "FsmStateWaitDh0");
    // Taken after the earlier failure, which used a draw of its own. The queued value is thus
    // certain to be the next one handed out.
    const int drawsBefore = random_->draws;
    random_->Queue(c.draw);
    AuthenticTimeFrom(1712793600);  // master session 119 has begun
    Timer().Expire(Events::eMasterSessionExpired);
    // Delivers the expiry without moving the clock, so the wait checked below starts exactly at
    // the expiry.
    ASSERT_TRUE(dispatcher_->RunFor(0ms));
    EXPECT_TRUE(log_.Contains(
        Line("FsmStateWaitDh0: key agreement for the new master session in " + std::to_string(c.wait.count()) + " ms"),
        EHVLLogLevel::kInfo));
    EXPECT_EQ(random_->draws, drawsBefore + 1);
    ASSERT_FALSE(statusLines_.empty());
    // The status line rounds milliseconds to whole seconds: a wait of 1810000 ms becomes (1810000
    // + 500) / 1000 = 1810 s.
    EXPECT_TRUE(statusLines_.back().starts_with("new master session, key agreement in " +
                                                std::to_string((c.wait.count() + 500) / 1000) + " s; "))
        << statusLines_.back();

    ASSERT_TRUE(dispatcher_->RunFor(c.wait - 1ms));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    EXPECT_TRUE(keyAgreements_.created.empty());
    ASSERT_TRUE(dispatcher_->RunFor(1ms));
    ASSERT_EQ(keyAgreements_.created.size(), 1u);
    EXPECT_EQ(keyAgreements_.Last()->masterSessionId, 119u);
    // A first failure in the new master session draws from the first window again.
    ASSERT_NO_FATAL_FAILURE(FailAndExpectTheNextAgreementAfter(10s));  // the fallback: half of 20 s
}

// Draws of none, half and all bits give 10 s, 1810 s and 3610 s, which covers both ends of the
// spread and its middle.
INSTANTIATE_TEST_SUITE_P(
    Draws, OskaSessionHandlerFsm_boundary,
    ::testing::Values(BoundaryCase{"Earliest", 0, 10s},
                      BoundaryCase{"Middle", oska_test::FakeRandomSource::kAllOnes / 2, 10s + 1800s},
                      BoundaryCase{"Latest", oska_test::FakeRandomSource::kAllOnes, 10s + 3600s}),
    [](const ::testing::TestParamInfo<BoundaryCase>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace spreading

}  // namespace
}  // namespace oska::session_handler
