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
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/LogCapture.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaEvents.h"
#include "session_handler/OskaSessionExpiryTimerFactory.h"

namespace oska::session_handler {
namespace {

using namespace std::chrono_literals;
using hvl_logging::EHVLLogLevel;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Events = SessionHandlerEvents;
using IdPair = std::pair<unsigned int, unsigned int>;

constexpr std::int64_t kStart = 1700000000;  // master session 118, session 2811
constexpr std::int64_t kSession = 604800;
constexpr const char* kPrefix = "OSKA Session Handler: ";

std::string Line(const std::string& text)
{
    return kPrefix + text;
}

class OskaSessionHandlerFsm_test : public ::testing::Test {
protected:
    OskaSessionHandlerFsm_test() { AuthenticTimeFrom(kStart); }

    ~OskaSessionHandlerFsm_test() override
    {
        // Breaks the parent/child reference cycles of a machine the test left running.
        if (sut && dispatcher->IsFsmRegistered(sut)) {
            sut->StopFsm();
        }
    }

    // Authentic time in whole seconds, following the simulated clock from `unixSeconds`.
    void AuthenticTimeFrom(std::int64_t unixSeconds)
    {
        const nanoseconds offset = dispatcher->Elapsed();
        idProvider->source = [this, unixSeconds, offset] {
            return TimeStamp(seconds(unixSeconds) + std::chrono::floor<seconds>(dispatcher->Elapsed() - offset));
        };
    }

    void Make()
    {
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](std::shared_ptr<SessionCryptoIf> crypto) {
                cryptoGivenToMessageFactory = std::move(crypto);
                return std::shared_ptr<MessageFactoryIf>(messageFactory);
            },
            [this] {
                auto factory = std::make_shared<oska_test::FakePubSubCommunicatorFactory>();
                pubSubFactories.push_back(factory);
                return factory;
            },
            [this](const std::string& line) { statusLines.push_back(line); }};
        sut = std::make_shared<OskaSessionHandlerFsm>(lifecycleFactory, crypto, idProvider, keyAgreements,
            backEndDhs, *expiryTimerFactory, 120s, 300s, std::move(makers));
    }

    void Start()
    {
        Make();
        sut->Start(dispatcher);
    }

    // Start, then run the start-up clean-up and the secret check.
    void StartAndSettle()
    {
        Start();
        ASSERT_TRUE(dispatcher->RunFor(500ms));
    }

    std::string State() const { return sut->GetStateName(); }
    oska_test::FakeExpiryTimer& Timer() const { return *timerFactory.timer; }

    // The machine received eventId/eventInfo from a foreign source.
    void Deliver(int eventId, int eventInfo) { dispatcher->RaiseEvent(nullptr, sut, eventId, eventInfo, nullptr); }

    oska_test::LogCapture log;
    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher = std::make_shared<oska_test::SimulatedDispatcher>(true);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::FakeSessionCrypto> crypto = std::make_shared<oska_test::FakeSessionCrypto>();
    std::shared_ptr<oska_test::FakeMessageFactory> messageFactory = std::make_shared<oska_test::FakeMessageFactory>();
    std::shared_ptr<SessionCryptoIf> cryptoGivenToMessageFactory;
    std::vector<std::shared_ptr<oska_test::FakePubSubCommunicatorFactory>> pubSubFactories;
    std::vector<std::string> statusLines;
    oska_test::FakeLifecycleAdapterFactory lifecycleFactory;
    oska_test::FakeKeyAgreementFactory keyAgreements;
    oska_test::FakeBackEndInitiatedDhFactory backEndDhs;
    oska_test::FakeExpiryTimerFactory timerFactory;
    const OskaSessionExpiryTimerFactoryIf* expiryTimerFactory = &timerFactory;
    std::shared_ptr<OskaSessionHandlerFsm> sut;
};

TEST_F(OskaSessionHandlerFsm_test, BuildsItsPartsAndStartsTheExpiryTimerAndLifecycleReporting)
{
    Make();
    EXPECT_EQ(lifecycleFactory.creations, 1);
    EXPECT_EQ(timerFactory.idProvider, idProvider);
    EXPECT_EQ(cryptoGivenToMessageFactory, crypto);
    EXPECT_EQ(sut->ProcessLifecycleAdapterGetHealthStatus(), 0);
    EXPECT_EQ(lifecycleFactory.adapter->initializations, 0);

    sut->Start(dispatcher);

    EXPECT_TRUE(dispatcher->IsFsmRegistered(sut));
    EXPECT_EQ(lifecycleFactory.adapter->name, "oska-session-service");
    EXPECT_EQ(lifecycleFactory.adapter->callback,
        static_cast<process_lifecycle_adapter::ProcessLifecycleAdapterCallbackIf*>(sut.get()));
    EXPECT_EQ(Timer().reportId, kSessionExpiryTimerReportId);
    EXPECT_EQ(Timer().parent.lock(), sut);
    EXPECT_EQ(State(), "FsmStateStartupCleanup");

    ASSERT_TRUE(dispatcher->RunFor(499ms));
    EXPECT_TRUE(crypto->obsoleteKeys.empty());
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_EQ(crypto->obsoleteKeys, std::vector<unsigned int>{118});
    EXPECT_EQ(crypto->obsoleteSessionKeys, std::vector<IdPair>{IdPair(118, 2811)});
    EXPECT_TRUE(log.ContainsExactly(Line("FsmStateStartupCleanup eventId=0, eventInfo=0")));
    EXPECT_EQ(sut->ProcessLifecycleAdapterGetHealthStatus(), 0);
}

TEST_F(OskaSessionHandlerFsm_test, WaitsForDh0WhenTheCurrentMasterSessionHasAConfirmedSecret)
{
    crypto->confirmed[118] = true;
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_TRUE(keyAgreements.created.empty());
    ASSERT_EQ(backEndDhs.created.size(), 1u);
    const auto& dh = *backEndDhs.Last();
    EXPECT_EQ(dh.reportId, kBackEndInitiatedDhReportId);
    EXPECT_EQ(dh.parent.lock(), sut);
    EXPECT_EQ(backEndDhs.idProviders[0], idProvider);
    EXPECT_EQ(backEndDhs.messageFactories[0], messageFactory);
    EXPECT_EQ(backEndDhs.pubSubFactories[0], pubSubFactories.at(0));
    EXPECT_EQ(backEndDhs.jitter, 120s);
    EXPECT_EQ(backEndDhs.freshness, 300s);
    EXPECT_TRUE(log.ContainsExactly(Line("SMS for the current session is already available, MSID: 118, SID: 2811")));
}

struct PrimaryCase {
    const char* name;
    std::vector<unsigned int> confirmed;
    unsigned int expectedPrimary;
    bool warns;
};

class OskaSessionHandlerFsm_primary : public OskaSessionHandlerFsm_test,
                                      public ::testing::WithParamInterface<PrimaryCase> {};

TEST_P(OskaSessionHandlerFsm_primary, StartsAKeyAgreementWithTheNewestOlderConfirmedSecret)
{
    for (unsigned int id : GetParam().confirmed) {
        crypto->confirmed[id] = true;
    }
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements.created.size(), 1u);
    const auto& agreement = *keyAgreements.Last();
    EXPECT_EQ(agreement.masterSessionId, 118u);
    EXPECT_EQ(agreement.primaryMasterSessionId, GetParam().expectedPrimary);
    EXPECT_EQ(agreement.reportId, kKeyAgreementReportId);
    EXPECT_EQ(agreement.parent.lock(), sut);
    EXPECT_EQ(keyAgreements.cryptos[0], crypto);
    EXPECT_EQ(keyAgreements.idProviders[0], idProvider);
    EXPECT_EQ(keyAgreements.messageFactories[0], messageFactory);
    EXPECT_EQ(keyAgreements.pubSubFactories[0], pubSubFactories.at(0));
    EXPECT_TRUE(backEndDhs.created.empty());
    EXPECT_EQ(log.Contains(Line("StartKeyAgreement: Error in finding primary master session"), EHVLLogLevel::kWarning),
        GetParam().warns);
    EXPECT_EQ(log.ContainsExactly(Line("Neither the primary nor the secondary SMS are available, MSID: 118, SID: 2811")),
        GetParam().warns);
}

INSTANTIATE_TEST_SUITE_P(Secrets, OskaSessionHandlerFsm_primary,
    ::testing::Values(PrimaryCase{"NoneAtAll", {}, 0, true}, PrimaryCase{"OlderOnes", {115, 117}, 117, false},
        PrimaryCase{"OnlyNewerOnes", {119}, 0, true}),
    [](const ::testing::TestParamInfo<PrimaryCase>& info) { return std::string(info.param.name); });

TEST_F(OskaSessionHandlerFsm_test, CleansUpAndWaitsForDh0AfterASuccessfulAgreement)
{
    StartAndSettle();
    ASSERT_TRUE(dispatcher->RunFor(30s));
    keyAgreements.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_TRUE(log.ContainsExactly(Line("FsmStateWaitKeyAgreement: succesfully done")));
    EXPECT_EQ(crypto->obsoleteKeys, (std::vector<unsigned int>{118, 118}));
    EXPECT_EQ(crypto->obsoleteSessionKeys, (std::vector<IdPair>{{118, 2811}, {118, 2811}}));
    ASSERT_EQ(backEndDhs.created.size(), 1u);
    // Every child gets a communicator factory of its own.
    ASSERT_EQ(pubSubFactories.size(), 2u);
    EXPECT_EQ(backEndDhs.pubSubFactories[0], pubSubFactories[1]);
}

TEST_F(OskaSessionHandlerFsm_test, SkipsTheCleanUpAfterAnAgreementWhenTimeIsGoneAndChecksAgainLater)
{
    StartAndSettle();
    idProvider->SetUnavailable();
    keyAgreements.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_TRUE(log.ContainsExactly(
        Line("FsmStateWaitKeyAgreement: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto->obsoleteKeys.size(), 1u);
    // Without time it is unknown whether the agreement ended in the next master session.
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    crypto->confirmed[118] = true;
    AuthenticTimeFrom(kStart + 20);
    ASSERT_TRUE(dispatcher->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(keyAgreements.created.size(), 1u);
}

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
TEST_P(OskaSessionHandlerFsm_straddle, AgreesForTheCurrentMasterSessionWhenAnAgreementEndsAfterItsBoundary)
{
    const StraddleCase& c = GetParam();
    AuthenticTimeFrom(1712793600 - 600);
    StartAndSettle();
    ASSERT_EQ(keyAgreements.Last()->masterSessionId, 118u);

    ASSERT_TRUE(dispatcher->RunFor(30min));  // waiting for DH2 across the boundary
    if (c.masterExpiryDuringAgreement) {
        Timer().Expire(Events::eMasterSessionExpired);
        ASSERT_TRUE(dispatcher->RunFor(1ms));
        EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    }
    crypto->confirmed[118] = true;
    if (c.currentSecretExists) {
        crypto->confirmed[119] = true;
    }
    keyAgreements.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_EQ(State(), c.expectedState);
    if (c.currentSecretExists) {
        EXPECT_EQ(keyAgreements.created.size(), 1u);
        return;
    }
    ASSERT_EQ(keyAgreements.created.size(), 2u);
    EXPECT_EQ(keyAgreements.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements.Last()->primaryMasterSessionId, 118u);
    crypto->confirmed[119] = true;
    keyAgreements.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

INSTANTIATE_TEST_SUITE_P(Cases, OskaSessionHandlerFsm_straddle,
    ::testing::Values(StraddleCase{"ExpiryReportedDuringTheAgreement", false, true, "FsmStateWaitKeyAgreement"},
        StraddleCase{"ExpiryNotYetReported", false, false, "FsmStateWaitKeyAgreement"},
        StraddleCase{"CurrentSecretAlreadyThere", true, true, "FsmStateWaitDh0"}),
    [](const ::testing::TestParamInfo<StraddleCase>& info) { return std::string(info.param.name); });

TEST_F(OskaSessionHandlerFsm_test, RetriesAFailedAgreementWithANewInstanceAfterTenSeconds)
{
    StartAndSettle();
    keyAgreements.Last()->Report(Events::eKeyAgreementFailed);
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_TRUE(log.Contains(Line("FsmStateWaitKeyAgreement: Key Agreement failed, retry in 10s"), EHVLLogLevel::kInfo));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    ASSERT_TRUE(dispatcher->RunFor(10s - 2ms));
    EXPECT_EQ(keyAgreements.created.size(), 1u);
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    ASSERT_EQ(keyAgreements.created.size(), 2u);
    EXPECT_NE(keyAgreements.created[0], keyAgreements.created[1]);
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    // The service manager's status line names the phase, the master session and the failure.
    ASSERT_FALSE(statusLines.empty());
    EXPECT_TRUE(statusLines.back().starts_with("key agreement running; master session 118; last failure: key agreement failed ("))
        << statusLines.back();
}

struct StartFailureCase {
    const char* name;
    bool secretConfirmed;  // decides which child is started
    const char* errorLine;
    const char* stateAfterRetry;
};

class OskaSessionHandlerFsm_startFailure : public OskaSessionHandlerFsm_test,
                                           public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(OskaSessionHandlerFsm_startFailure, RetriesAChildThatCannotStartAfterTenSeconds)
{
    const StartFailureCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto->confirmed[118] = true;
    }
    keyAgreements.nextStartSucceeds = false;
    backEndDhs.nextStartSucceeds = false;
    StartAndSettle();

    EXPECT_TRUE(log.Contains(Line(c.errorLine), EHVLLogLevel::kError));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");

    keyAgreements.nextStartSucceeds = true;
    backEndDhs.nextStartSucceeds = true;
    ASSERT_TRUE(dispatcher->RunFor(10s - 1ms));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_TRUE(log.ContainsExactly(Line("FsmStateWaitTimeout eventId=5, eventInfo=0")));
    EXPECT_EQ(State(), c.stateAfterRetry);
    EXPECT_EQ(keyAgreements.created.size() + backEndDhs.created.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Children, OskaSessionHandlerFsm_startFailure,
    ::testing::Values(StartFailureCase{"KeyAgreement", false, "OskaKeyAgreement failed to start, retry after 10000ms",
                          "FsmStateWaitKeyAgreement"},
        StartFailureCase{"BackEndInitiatedDh", true, "Backend intiated DH0 Fsm could not started.", "FsmStateWaitDh0"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

TEST_F(OskaSessionHandlerFsm_test, RepeatsTheStartupCleanupEveryTenSecondsWhileTimeIsUnavailable)
{
    idProvider->SetUnavailable();
    Start();
    ASSERT_TRUE(dispatcher->RunFor(60s));

    EXPECT_EQ(log.Count(Line("Current time is not available, retry check in 10000 ms")), 6u);
    EXPECT_EQ(State(), "FsmStateStartupCleanup");
    EXPECT_TRUE(crypto->obsoleteKeys.empty());
    EXPECT_TRUE(crypto->existsAsked.empty());
    EXPECT_TRUE(keyAgreements.created.empty());
    EXPECT_TRUE(backEndDhs.created.empty());

    AuthenticTimeFrom(kStart);
    ASSERT_TRUE(dispatcher->RunFor(10s));
    EXPECT_EQ(crypto->obsoleteKeys, std::vector<unsigned int>{118});
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
}

TEST_F(OskaSessionHandlerFsm_test, RetriesTheSecretCheckWhenTimeVanishesAfterTheCleanup)
{
    int calls = 0;
    idProvider->source = [&calls] { return ++calls == 1 ? TimeStamp(seconds(kStart)) : TimeStamp(); };
    StartAndSettle();

    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    EXPECT_EQ(log.Count(Line("Current time is not available, retry check in 10000 ms")), 1u);
    EXPECT_TRUE(crypto->existsAsked.empty());

    AuthenticTimeFrom(kStart);
    ASSERT_TRUE(dispatcher->RunFor(10s));
    EXPECT_EQ(crypto->existsAsked, std::vector<unsigned int>{118});
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
}

TEST_F(OskaSessionHandlerFsm_test, RunsANewAgreementWithoutPrimaryAfterAnAcceptedDh0)
{
    crypto->confirmed[118] = true;
    StartAndSettle();
    ASSERT_TRUE(dispatcher->RunFor(seconds(kSession)));  // now in session 2812
    (void)crypto->ClearSecureStorage({});  // what accepting DH0 does
    backEndDhs.Last()->Report(Events::eDh0Accepted);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements.created.size(), 1u);
    EXPECT_EQ(keyAgreements.Last()->masterSessionId, 118u);
    EXPECT_EQ(keyAgreements.Last()->primaryMasterSessionId, 0u);
}

TEST_F(OskaSessionHandlerFsm_test, RetriesAnAcceptedDh0WhenTimeIsUnavailable)
{
    crypto->confirmed[118] = true;
    StartAndSettle();
    idProvider->SetUnavailable();
    backEndDhs.Last()->Report(Events::eDh0Accepted);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_TRUE(log.Contains(Line(": Backend initiated DH, but current time is not available. Retry in 10s"),
        EHVLLogLevel::kWarning));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    EXPECT_TRUE(keyAgreements.created.empty());
}

class OskaSessionHandlerFsm_dh0Failure : public OskaSessionHandlerFsm_test,
                                         public ::testing::WithParamInterface<int> {};

TEST_P(OskaSessionHandlerFsm_dh0Failure, WaitsTenSecondsSilentlyAndWaitsForDh0Again)
{
    crypto->confirmed[118] = true;
    StartAndSettle();
    const std::size_t recordsBefore = log.Records().size();
    backEndDhs.Last()->Report(GetParam());
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    for (const auto& record : log.Records()) {
        EXPECT_GT(record.level, EHVLLogLevel::kWarning) << record.text;
    }
    EXPECT_GT(log.Records().size(), recordsBefore);
    ASSERT_TRUE(dispatcher->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(backEndDhs.created.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Infos, OskaSessionHandlerFsm_dh0Failure,
    ::testing::Values(static_cast<int>(Events::eDh0Failed), static_cast<int>(Events::eDh0UnexpectedEvent), 9));

TEST_F(OskaSessionHandlerFsm_test, CleansSessionKeysOnASessionExpiryWhileWaitingForDh0)
{
    crypto->confirmed[118] = true;
    StartAndSettle();
    ASSERT_TRUE(dispatcher->RunFor(seconds(92800)));  // session 2812 has begun
    Timer().Expire(Events::eSessionExpired);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_TRUE(log.Contains(Line("FsmStateWaitDh0: Session expired, clean up obsolete session keys"), EHVLLogLevel::kInfo));
    EXPECT_EQ(crypto->obsoleteSessionKeys.back(), IdPair(118, 2812));
    EXPECT_EQ(crypto->obsoleteKeys.size(), 1u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");

    idProvider->SetUnavailable();
    Timer().Expire(Events::eSessionExpired);
    Timer().Expire(7);
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_TRUE(
        log.ContainsExactly(Line("FsmStateWaitDh0: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto->obsoleteSessionKeys.size(), 2u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
    EXPECT_EQ(backEndDhs.created.size(), 1u);
}

TEST_F(OskaSessionHandlerFsm_test, StopsTheOldDh0WaiterAndAgreesANewSecretWhenTheMasterSessionExpires)
{
    crypto->confirmed[118] = true;
    StartAndSettle();
    auto oldWaiter = backEndDhs.Last();
    AuthenticTimeFrom(1712793600);  // master session 119 has begun
    Timer().Expire(Events::eMasterSessionExpired);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_TRUE(log.Contains(Line("FsmStateWaitDh0: Master session expired, trigger key agreement"), EHVLLogLevel::kInfo));
    EXPECT_EQ(State(), "FsmStateWaitTimeout");
    // The secret two master sessions back goes now, not only after the next agreement.
    EXPECT_EQ(crypto->obsoleteKeys, (std::vector<unsigned int>{118, 119}));
    EXPECT_EQ(oldWaiter->terminations, 1);
    EXPECT_FALSE(dispatcher->IsFsmRegistered(oldWaiter));

    ASSERT_TRUE(dispatcher->RunFor(10s));
    EXPECT_EQ(State(), "FsmStateWaitKeyAgreement");
    ASSERT_EQ(keyAgreements.created.size(), 1u);
    EXPECT_EQ(keyAgreements.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements.Last()->primaryMasterSessionId, 118u);
}

struct ExpiryElsewhereCase {
    const char* name;
    bool agreementFailsFirst;  // waiting for the retry instead of for the agreement
    const char* state;
};

class OskaSessionHandlerFsm_expiryElsewhere : public OskaSessionHandlerFsm_test,
                                              public ::testing::WithParamInterface<ExpiryElsewhereCase> {};

// Outside the DH0 wait an expiry does not change the course, but the keys it made
// obsolete go at once instead of a week later.
TEST_P(OskaSessionHandlerFsm_expiryElsewhere, CleansUpAndCarriesOn)
{
    const ExpiryElsewhereCase& c = GetParam();
    StartAndSettle();
    if (c.agreementFailsFirst) {
        keyAgreements.Last()->Report(Events::eKeyAgreementFailed);
        ASSERT_TRUE(dispatcher->RunFor(1ms));
    }
    ASSERT_EQ(State(), c.state);
    AuthenticTimeFrom(kStart + kSession);  // session 2812
    Timer().Expire(Events::eSessionExpired);
    Timer().Expire(Events::eMasterSessionExpired);
    Timer().Expire(5);
    ASSERT_TRUE(dispatcher->RunFor(1ms));

    EXPECT_TRUE(log.Contains(Line("DefaultEventHandler Session expired, clean up obsolete session keys"),
        EHVLLogLevel::kInfo));
    EXPECT_TRUE(log.Contains(Line("DefaultEventHandler Master session expired, clean up obsolete keys"),
        EHVLLogLevel::kInfo));
    EXPECT_TRUE(log.ContainsExactly(Line("DefaultEventHandler eventId=2, eventInfo=5")));
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(crypto->obsoleteSessionKeys, (std::vector<IdPair>{{118, 2811}, {118, 2812}, {118, 2812}}));
    EXPECT_EQ(crypto->obsoleteKeys, (std::vector<unsigned int>{118, 118}));

    idProvider->SetUnavailable();
    Timer().Expire(Events::eSessionExpired);
    ASSERT_TRUE(dispatcher->RunFor(1ms));
    EXPECT_TRUE(log.ContainsExactly(
        Line("DefaultEventHandler: Current time is not available, cannot do obsolete key cleanup")));
    EXPECT_EQ(crypto->obsoleteSessionKeys.size(), 3u);
    EXPECT_EQ(State(), c.state);
}

INSTANTIATE_TEST_SUITE_P(States, OskaSessionHandlerFsm_expiryElsewhere,
    ::testing::Values(ExpiryElsewhereCase{"WaitKeyAgreement", false, "FsmStateWaitKeyAgreement"},
        ExpiryElsewhereCase{"WaitTimeout", true, "FsmStateWaitTimeout"}),
    [](const ::testing::TestParamInfo<ExpiryElsewhereCase>& info) { return std::string(info.param.name); });

struct UnexpectedCase {
    const char* name;
    bool secretConfirmed;
    int eventId;
    int eventInfo;
    const char* errorLine;
};

class OskaSessionHandlerFsm_unexpected : public OskaSessionHandlerFsm_test,
                                         public ::testing::WithParamInterface<UnexpectedCase> {};

TEST_P(OskaSessionHandlerFsm_unexpected, LogsAnErrorStopsItsChildrenAndEndsTheLoop)
{
    const UnexpectedCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto->confirmed[118] = true;
    }
    StartAndSettle();
    Deliver(c.eventId, c.eventInfo);

    EXPECT_FALSE(dispatcher->RunFor(1s));
    EXPECT_TRUE(log.Contains(Line(c.errorLine), EHVLLogLevel::kError));
    EXPECT_GT(log.IndexOf(Line("OnTerminate")), log.IndexOf(Line(c.errorLine)));
    EXPECT_EQ(State(), "FsmStateTerminated");
    EXPECT_FALSE(dispatcher->IsFsmRegistered(sut));
    EXPECT_EQ(Timer().terminations, 1);
    for (const auto& child : keyAgreements.created) {
        EXPECT_EQ(child->terminations, 1);
        EXPECT_FALSE(child->Running());
    }
    for (const auto& child : backEndDhs.created) {
        EXPECT_EQ(child->terminations, 1);
        EXPECT_FALSE(child->Running());
    }
}

INSTANTIATE_TEST_SUITE_P(Events, OskaSessionHandlerFsm_unexpected,
    ::testing::Values(
        UnexpectedCase{"AgreementResultWhileWaitingForDh0", true, 3, 0, "DefaultEventHandler - unexpected eventId=3, eventInfo=0"},
        UnexpectedCase{"UnknownAgreementInfo", false, 3, 7, ": KeyAgreement raised unexpected eventInfo 7"},
        UnexpectedCase{"Dh0ResultDuringAnAgreement", false, 4, 0, "DefaultEventHandler - unexpected eventId=4, eventInfo=0"},
        UnexpectedCase{"UnknownEventId", true, 42, 1, "DefaultEventHandler - unexpected eventId=42, eventInfo=1"}),
    [](const ::testing::TestParamInfo<UnexpectedCase>& info) { return std::string(info.param.name); });

struct TerminateCase {
    const char* state;
    bool secretConfirmed;
    bool agreementStartFails;
    std::chrono::milliseconds runBefore;
    bool oneMoreIteration;  // to stop between two deliveries
};

class OskaSessionHandlerFsm_terminate : public OskaSessionHandlerFsm_test,
                                        public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(OskaSessionHandlerFsm_terminate, StopsInOrderOnATerminateRequestFromAnotherThread)
{
    const TerminateCase& c = GetParam();
    if (c.secretConfirmed) {
        crypto->confirmed[118] = true;
    }
    keyAgreements.nextStartSucceeds = !c.agreementStartFails;
    Start();
    ASSERT_TRUE(dispatcher->RunFor(c.runBefore));
    EXPECT_EQ(sut->ProcessLifecycleAdapterGetHealthStatus(), 0);
    if (c.oneMoreIteration) {
        ASSERT_TRUE(dispatcher->StepOnce());
    }
    ASSERT_EQ(State(), c.state);

    std::thread lifecycleThread([this] { sut->ProcessLifecycleAdapterTerminate(); });
    lifecycleThread.join();

    EXPECT_FALSE(dispatcher->RunFor(1ms));
    const long requested = log.IndexOf(Line("ProcessLifecycleAdapterTerminate"));
    const long entered = log.IndexOf(Line(std::string(c.state) + " eventId=6, eventInfo=0"));
    const long handled = log.IndexOf(Line("DefaultEventHandler - TerminateRequestevent"));
    const long terminated = log.IndexOf(Line("OnTerminate"));
    EXPECT_GE(requested, 0);
    EXPECT_GT(entered, requested);
    EXPECT_GT(handled, entered);
    EXPECT_GT(terminated, handled);
    EXPECT_EQ(State(), "FsmStateTerminated");
    EXPECT_EQ(Timer().terminations, 1);
    for (const auto& child : keyAgreements.created) {
        EXPECT_FALSE(child->Running());
    }
    for (const auto& child : backEndDhs.created) {
        EXPECT_FALSE(child->Running());
    }
    // The loop has ended: no alive indication may follow.
    EXPECT_EQ(sut->ProcessLifecycleAdapterGetHealthStatus(), 1);
    // No timer of the stopped machine is left to hold it: its owner releases it, not the
    // dispatcher's destructor.
    EXPECT_EQ(dispatcher->PendingEventCount(), 0u);
    const std::weak_ptr<OskaSessionHandlerFsm> released = sut;
    sut.reset();
    EXPECT_TRUE(released.expired());
}

INSTANTIATE_TEST_SUITE_P(States, OskaSessionHandlerFsm_terminate,
    ::testing::Values(TerminateCase{"FsmStateStartupCleanup", false, false, 100ms, false},
        TerminateCase{"FsmStateCheckSharedSecret", false, false, 499ms, true},
        TerminateCase{"FsmStateWaitKeyAgreement", false, false, 500ms, false},
        TerminateCase{"FsmStateWaitDh0", true, false, 500ms, false},
        TerminateCase{"FsmStateWaitTimeout", false, true, 500ms, false}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.state); });

// Two master sessions on the real expiry timer: every session end cleans session keys,
// every master-session end leads to a new agreement chained to the previous secret.
TEST_F(OskaSessionHandlerFsm_test, KeepsASecretPerMasterSessionOverTwoMasterSessions)
{
    OskaSessionExpiryTimerFactory realTimers([this] { return dispatcher->Elapsed(); });
    expiryTimerFactory = &realTimers;
    crypto->confirmed[118] = true;
    keyAgreements.afterStart = [this](oska_test::FakeChild<OskaKeyAgreementIf>& child) {
        crypto->confirmed[static_cast<oska_test::FakeKeyAgreement&>(child).masterSessionId] = true;
        child.Report(Events::eKeyAgreementSucceeded);
    };
    Start();

    // Up to 30 s after the first master-session end (1712793600).
    ASSERT_TRUE(dispatcher->RunFor(seconds(12793600 + 30)));
    ASSERT_EQ(keyAgreements.created.size(), 1u);
    EXPECT_EQ(keyAgreements.created[0]->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements.created[0]->primaryMasterSessionId, 118u);
    ASSERT_EQ(backEndDhs.created.size(), 2u);
    EXPECT_FALSE(backEndDhs.created[0]->Running());
    EXPECT_TRUE(backEndDhs.created[1]->Running());
    EXPECT_EQ(State(), "FsmStateWaitDh0");

    std::vector<IdPair> expected{{118, 2811}};
    for (unsigned int sid = 2812; sid <= 2832; ++sid) {
        expected.emplace_back(118, sid);
    }
    expected.emplace_back(119, 2833);  // on the master-session expiry
    expected.emplace_back(119, 2833);  // after the new agreement
    EXPECT_EQ(crypto->obsoleteSessionKeys, expected);
    EXPECT_EQ(crypto->obsoleteKeys, (std::vector<unsigned int>{118, 119, 119}));

    ASSERT_TRUE(dispatcher->RunFor(seconds(14515200)));
    ASSERT_EQ(keyAgreements.created.size(), 2u);
    EXPECT_EQ(keyAgreements.created[1]->masterSessionId, 120u);
    EXPECT_EQ(keyAgreements.created[1]->primaryMasterSessionId, 119u);
    EXPECT_EQ(backEndDhs.created.size(), 3u);
    EXPECT_EQ(crypto->obsoleteSessionKeys.size(), expected.size() + 23 + 2);
    EXPECT_EQ(log.Count("DefaultEventHandler - unexpected"), 0u);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

struct DriftCase {
    const char* name;
    std::int64_t ppm;          // how much faster the local clocks run than authentic time
    std::int64_t uptimeDays;   // from the start to the master-session end
};

class OskaSessionHandlerFsm_drift : public OskaSessionHandlerFsm_test,
                                    public ::testing::WithParamInterface<DriftCase> {};

// With the local clocks off by a few ppm, the secret for the new master session must
// still be agreed right after the authentic boundary, not 168 days later.
TEST_P(OskaSessionHandlerFsm_drift, AgreesForTheNewMasterSessionRightAfterItsAuthenticStart)
{
    const DriftCase& c = GetParam();
    constexpr std::int64_t kBoundary = 1712793600;  // master session 119 begins
    const std::int64_t start = kBoundary - c.uptimeDays * 86400;
    idProvider->source = [this, start, ppm = c.ppm] {
        const nanoseconds local = dispatcher->Elapsed();
        return TimeStamp(seconds(start) + std::chrono::floor<seconds>(local - local / 1000000 * ppm));
    };
    OskaSessionExpiryTimerFactory realTimers([this] { return dispatcher->Elapsed(); });
    expiryTimerFactory = &realTimers;
    crypto->confirmed[118] = true;
    std::int64_t agreedAt = 0;
    keyAgreements.afterStart = [this, &agreedAt](oska_test::FakeChild<OskaKeyAgreementIf>& child) {
        agreedAt = idProvider->source().ToUnixTime();
        crypto->confirmed[static_cast<oska_test::FakeKeyAgreement&>(child).masterSessionId] = true;
        child.Report(Events::eKeyAgreementSucceeded);
    };
    Start();

    // Run until one hour (authentic) after the boundary.
    const double localPerAuthentic = 1.0 / (1.0 - static_cast<double>(c.ppm) / 1e6);
    ASSERT_TRUE(dispatcher->RunFor(seconds(static_cast<std::int64_t>((kBoundary + 3600 - start) * localPerAuthentic))));

    ASSERT_EQ(keyAgreements.created.size(), 1u);
    EXPECT_EQ(keyAgreements.Last()->masterSessionId, 119u);
    EXPECT_EQ(keyAgreements.Last()->primaryMasterSessionId, 118u);
    // The report comes within 2 s of the boundary, the check 10 s after the report.
    EXPECT_GE(agreedAt, kBoundary + 10);
    EXPECT_LE(agreedAt, kBoundary + 12);
    EXPECT_EQ(State(), "FsmStateWaitDh0");
}

INSTANTIATE_TEST_SUITE_P(Clocks, OskaSessionHandlerFsm_drift,
    ::testing::Values(DriftCase{"Fast20ppmOneWeek", 20, 7}, DriftCase{"Fast10ppmTwoWeeks", 10, 14},
        DriftCase{"Fast1ppm147Days", 1, 147}, DriftCase{"Fast100ppmWholeMasterSession", 100, 168},
        DriftCase{"Slow100ppmWholeMasterSession", -100, 168}, DriftCase{"Slow20ppmOneWeek", -20, 7},
        DriftCase{"Exact", 0, 30}),
    [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oska::session_handler
