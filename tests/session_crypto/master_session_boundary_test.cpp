// The master-session boundary with the real session cryptography and trust store, on the
// simulated clock: the session handler runs through a master session without the backend, and
// the clean-up at the next boundary must leave it the confirmed secret its next DH1 needs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "SessionCryptoFixture.h"
#include "SessionHandlerFakes.h"
#include "oska_ports/OskaEvents.h"
#include "oska_test/FakeIdProvider.h"
#include "oska_test/FakeMessageFactory.h"
#include "oska_test/FakePubSubCommunicator.h"
#include "oska_test/SimulatedDispatcher.h"
#include "session_handler/OskaSessionHandlerFsm.h"

namespace oska::session_handler::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Events = SessionHandlerEvents;

constexpr std::int64_t kMasterSession = std::int64_t{168} * 24 * 3600;
constexpr std::int64_t kStartOf119 = 1712793600;  // master session 118 ends here
constexpr std::int64_t kStartOf120 = kStartOf119 + kMasterSession;

class MasterSessionBoundaryTest : public SessionCryptoFixture {
protected:
    ~MasterSessionBoundaryTest() override {
        if (handler_ && dispatcher_->IsFsmRegistered(handler_)) {
            handler_->StopFsm();
        }
    }

    // Authentic time in whole seconds, following the simulated clock from `unixSeconds`.
    void StartHandlerAt(std::int64_t unixSeconds) {
        idProvider_->source = [this, unixSeconds] {
            return TimeStamp(seconds(unixSeconds) + std::chrono::floor<seconds>(dispatcher_->Elapsed()));
        };
        OskaSessionHandlerFsm::ComponentMakers makers{
            [this](const std::shared_ptr<SessionCryptoIf>&) { return std::shared_ptr<MessageFactoryIf>(messages_); },
            [] { return std::make_shared<oska_test::FakePubSubCommunicatorFactory>(); }, [](const std::string&) {},
            std::make_shared<SeededRandomSource>(1)};
        // The fixed timing: retries every 10 s, the boundary check 10 s after the boundary.
        handler_ = std::make_shared<OskaSessionHandlerFsm>(
            lifecycle_, sut_, idProvider_, agreements_, backEndDhs_, timers_, 120s, 300s, std::move(makers),
            OskaSessionHandlerFsm::Timing{RetryBackoffSettings{RetryBackoffSettings::Pace::eFixed}, 0ms});
        handler_->Start(dispatcher_);
    }

    std::shared_ptr<oska_test::SimulatedDispatcher> dispatcher_ =
        std::make_shared<oska_test::SimulatedDispatcher>(true);
    std::shared_ptr<oska_test::FakeIdProvider> idProvider_ = std::make_shared<oska_test::FakeIdProvider>();
    std::shared_ptr<oska_test::FakeMessageFactory> messages_ = std::make_shared<oska_test::FakeMessageFactory>();
    oska_test::FakeLifecycleAdapterFactory lifecycle_;
    oska_test::FakeKeyAgreementFactory agreements_;
    oska_test::FakeBackEndInitiatedDhFactory backEndDhs_;
    oska_test::FakeExpiryTimerFactory timers_;
    std::shared_ptr<OskaSessionHandlerFsm> handler_;
};

TEST_F(MasterSessionBoundaryTest, NewestConfirmedSecretOutlivesAMasterSessionWithoutTheBackend) {
    PutSms(117, true);  // older than the newest confirmed one: removed as before
    PutSms(118, true);  // confirmed before the backend went away
    // No backend: every agreement fails at once and is retried ten seconds later.
    agreements_.afterStart = [](auto& agreement) { agreement.Report(Events::eKeyAgreementFailed); };

    StartHandlerAt(kStartOf120 - 600);  // the last ten minutes of master session 119
    ASSERT_TRUE(dispatcher_->RunFor(1s));
    ASSERT_NE(agreements_.Last(), nullptr);
    EXPECT_EQ(agreements_.Last()->masterSessionId, 119u);
    EXPECT_EQ(agreements_.Last()->primaryMasterSessionId, 118u);
    EXPECT_FALSE(HasKey("shared_secret_117"));

    // Across the boundary into 120, where the timer reports the end of master session 119.
    ASSERT_TRUE(dispatcher_->RunFor(15min));
    timers_.timer->Expire(Events::eMasterSessionExpired);
    ASSERT_TRUE(dispatcher_->RunFor(30s));

    EXPECT_TRUE(HasKey("shared_secret_118"));
    EXPECT_TRUE(log_->Contains(
        "SessionCrypto: RemoveObsoleteKeys: SMS kept, id=shared_secret_118 (the newest confirmed secret)"));
    EXPECT_EQ(agreements_.Last()->masterSessionId, 120u);
    EXPECT_EQ(agreements_.Last()->primaryMasterSessionId, 118u);

    // The backend is back: the agreement for 120 is confirmed, and only now 118 goes.
    agreements_.afterStart = nullptr;
    ASSERT_TRUE(dispatcher_->RunFor(10s));
    ASSERT_TRUE(agreements_.Last()->Running());
    PutSms(120, true);
    agreements_.Last()->Report(Events::eKeyAgreementSucceeded);
    ASSERT_TRUE(dispatcher_->RunFor(1ms));

    EXPECT_FALSE(HasKey("shared_secret_118"));
    EXPECT_TRUE(HasKey("shared_secret_120"));
    unsigned int primary = 0;
    ASSERT_EQ(sut_->FindPrimaryMasterSession(121, primary), OskaReturnCodes::eOk);
    EXPECT_EQ(primary, 120u);
}

}  // namespace
}  // namespace oska::session_handler::testing
